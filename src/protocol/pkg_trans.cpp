// Wire and JSON layouts of the file-transfer and share packets.
#include "protocol/pkg_trans.h"

#include <algorithm>
#include <cstring>

#include "protocol/pkg_fields.h"

// ---- PcsPkg_TransFile ----

int PcsPkg_TransFile::PackBody(uint8_t* out, int cap) {
  // The chained Put calls fix the wire order of the body, which UnpackBody must read back field
  // for field; adding, dropping or moving a field here without the same change there puts every
  // later field out of step.
  PkgCursor c(out, cap);
  c.PutU8(tMethod).PutU8(tType).PutU8(tCtrl).PutId32(tId).PutId32(tKeeper);
  c.PutStr(tParam).PutWStr(tName).PutU64(tSize).PutU32(tCnt).PutU32(fIndex);
  c.PutWStr(fName).PutU32(fAttr).PutU64(fTime).PutU64(fSize).PutU64(fOffset).PutU64(fAsk);
  return c.result();
}

int PcsPkg_TransFile::UnpackBody(const uint8_t* in, int len) {
  // Only version 1 bodies are read; any other version returns 0 and leaves every field as it was.
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(tMethod).GetU8(tType).GetU8(tCtrl).GetId32(tId).GetId32(tKeeper);
  c.GetStr(tParam).GetWStr(tName).GetU64(tSize).GetU32(tCnt).GetU32(fIndex);
  c.GetWStr(fName).GetU32(fAttr).GetU64(fTime).GetU64(fSize).GetU64(fOffset).GetU64(fAsk);
  return c.result();
}

// GUIDs go out as text, and the 64-bit values are wrapped in Json::UInt64 so that jsoncpp stores
// them unsigned and at full width.
void PcsPkg_TransFile::ToJson(Json::Value& out) const {
  out["tMethod"] = tMethod;
  out["tType"] = tType;
  out["tCtrl"] = tCtrl;
  out["tId"] = GuidToText(tId);
  out["tKeeper"] = GuidToText(tKeeper);
  out["tParam"] = tParam;
  out["tName"] = WideToUtf8(tName);
  out["tSize"] = Json::UInt64(tSize);
  out["tCnt"] = tCnt;
  out["fIndex"] = fIndex;
  out["fName"] = WideToUtf8(fName);
  out["fAttr"] = fAttr;
  out["fTime"] = Json::UInt64(fTime);
  out["fSize"] = Json::UInt64(fSize);
  out["fOffset"] = Json::UInt64(fOffset);
  out["fAsk"] = Json::UInt64(fAsk);
}

// The one-byte fields are narrowed from 32 bits and keep only the low 8 bits: a "tMethod" of 258
// becomes 2.
void PcsPkg_TransFile::FromJson(const Json::Value& in) {
  tMethod = static_cast<uint8_t>(JsonU32(in, "tMethod"));
  tType = static_cast<uint8_t>(JsonU32(in, "tType"));
  tCtrl = static_cast<uint8_t>(JsonU32(in, "tCtrl"));
  GuidFromText(tId, JsonText(in, "tId"));
  GuidFromText(tKeeper, JsonText(in, "tKeeper"));
  tParam = JsonText(in, "tParam");
  tName = Utf8ToWide(JsonText(in, "tName"));
  tSize = JsonU64(in, "tSize");
  tCnt = JsonU32(in, "tCnt");
  fIndex = JsonU32(in, "fIndex");
  fName = Utf8ToWide(JsonText(in, "fName"));
  fAttr = JsonU32(in, "fAttr");
  fTime = JsonU64(in, "fTime");
  fSize = JsonU64(in, "fSize");
  fOffset = JsonU64(in, "fOffset");
  fAsk = JsonU64(in, "fAsk");
}

// ---- PcsPkg_TransData ----

PcsPkg_TransData::PcsPkg_TransData(size_t capacity) : PPkg(kCmdTransData, 1) {
  // A capacity above kMaxPiece makes Reserve return false, which is not checked here; the packet
  // then starts with an empty buffer.
  Reserve(capacity);
}

bool PcsPkg_TransData::Reserve(size_t n) {
  // kMaxPiece is 65535, the largest value the uint16_t fLength holds, so the cast in SetData
  // cannot lose bits.
  if (n > kMaxPiece) return false;
  // The buffer only grows; resize zero-fills the new bytes and leaves the earlier ones in place.
  if (n > buf_.size()) buf_.resize(n);
  return true;
}

bool PcsPkg_TransData::SetData(const void* p, size_t n) {
  if (!Reserve(n)) return false;
  // With n of 0 nothing is copied, so p is never read.
  if (n > 0) std::memcpy(buf_.data(), p, n);
  fLength = static_cast<uint16_t>(n);
  return true;
}

// The buffer and its bytes stay as they are.
void PcsPkg_TransData::ClearPiece() {
  tId = OxGuid();
  method = 0;
  fIndex = 0;
  fOffset = 0;
  fLength = 0;
  // Without this reset, a reused packet would still leave its data unwritten when packed.
  data_outside_ = false;
}

// The data starts after the packet header, the header extension when the mark has kMarkExt, and
// the fixed body of kFixedBody bytes (a 32-byte id field plus 15 bytes).
uint32_t PcsPkg_TransData::DataAtInFrame() const {
  const int ext = (h.mark & kMarkExt) != 0 ? kPkgExtSize : 0;
  return static_cast<uint32_t>(kPkgHeaderSize + ext + kFixedBody);
}

int PcsPkg_TransData::PackBody(uint8_t* out, int cap) {
  // fLength is public and can be set past the buffer, so the check comes before anything is
  // written.
  if (fLength > buf_.size()) return 0;
  PkgCursor c(out, cap);
  c.PutId32(tId).PutU8(method).PutU32(fIndex).PutU64(fOffset).PutU16(fLength);
  // An empty piece ends after its length field.
  if (fLength == 0) return c.result();
  if (data_outside_) {
    // The cursor moves past fLength bytes without filling them, so the result still counts them
    // and the sender writes them itself from data().
    c.advance(fLength);
  } else {
    c.PutBytes(buf_.data(), fLength);
  }
  return c.result();
}

int PcsPkg_TransData::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  // The length is read into a local, so a failed read leaves fLength unchanged.
  c.GetId32(tId).GetU8(method).GetU32(fIndex).GetU64(fOffset).GetU16(n);
  // The length is checked against the bytes left before the buffer grows. A length of 1000 with
  // 400 bytes left fails the read and allocates nothing.
  if (!c.ok() || n > c.remaining()) {
    FailRead(c);
    return c.result();
  }
  // Reserve cannot fail here, because a uint16_t n is at most kMaxPiece.
  Reserve(n);
  fLength = n;
  if (n > 0) c.GetBytes(buf_.data(), n);
  return c.result();
}

void PcsPkg_TransData::ToJson(Json::Value& out) const {
  out["tId"] = GuidToText(tId);
  out["fIndex"] = fIndex;
  out["fOffset"] = Json::UInt64(fOffset);
  out["fLength"] = fLength;
}

// method and the data are not set from JSON. fLength is clamped to the current buffer: 5000 with a
// 4096-byte buffer becomes 4096.
void PcsPkg_TransData::FromJson(const Json::Value& in) {
  GuidFromText(tId, JsonText(in, "tId"));
  fIndex = JsonU32(in, "fIndex");
  fOffset = JsonU64(in, "fOffset");
  // The length describes bytes the buffer must hold.
  fLength = static_cast<uint16_t>(std::min<uint64_t>(JsonU64(in, "fLength"), buf_.size()));
}

// ---- PcsPkg_TransRemove ----

int PcsPkg_TransRemove::PackBody(uint8_t* out, int cap) {
  // The wire order is tid, keeper, type, name, param, and UnpackBody reads them in that same
  // order.
  PkgCursor c(out, cap);
  c.PutId32(tid).PutId32(keeper).PutU8(type).PutWStr(name).PutStr(param);
  return c.result();
}

int PcsPkg_TransRemove::UnpackBody(const uint8_t* in, int len) {
  // Versions other than 1 return 0 with the fields untouched.
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetId32(tid).GetId32(keeper).GetU8(type).GetWStr(name).GetStr(param);
  return c.result();
}

void PcsPkg_TransRemove::ToJson(Json::Value& out) const {
  out["tid"] = GuidToText(tid);
  out["keeper"] = GuidToText(keeper);
  out["type"] = type;
  out["name"] = WideToUtf8(name);
  out["param"] = param;
}

void PcsPkg_TransRemove::FromJson(const Json::Value& in) {
  GuidFromText(tid, JsonText(in, "tid"));
  GuidFromText(keeper, JsonText(in, "keeper"));
  type = static_cast<uint8_t>(JsonU32(in, "type"));
  name = Utf8ToWide(JsonText(in, "name"));
  param = JsonText(in, "param");
}

// ---- Packets the node forwards undecoded ----

int PcsPkg_Online_ShareRight::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // The count written is the clamped one, so a reader stays in step: with 6000 ids, 5000 go out
  // and the count says 5000.
  const uint32_t n = static_cast<uint32_t>(std::min(ids.size(), kMaxIds));
  c.PutU8(mode).PutU8(n2).PutWStr(path).PutU32(n4).PutU32(n5).PutU32(n);
  // The loop stops as soon as the cursor's result turns negative.
  for (uint32_t i = 0; i < n && c.result() >= 0; ++i) c.PutU32(ids[i]);
  return c.result();
}

int PcsPkg_Online_ShareRight::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint32_t n = 0;
  c.GetU8(mode).GetU8(n2).GetWStr(path).GetU32(n4).GetU32(n5).GetU32(n);
  // ids are cleared before the check, so a failed read leaves none.
  ids.clear();
  const size_t take = std::min<size_t>(n, kMaxIds);
  // Each id takes 4 bytes. A count of 10 with 30 bytes left needs 40 bytes and fails the read; a
  // count of 7000 reads 5000 ids.
  if (!c.ok() || take * 4 > static_cast<size_t>(c.remaining())) {
    FailRead(c);
    return c.result();
  }
  ids.resize(take);
  for (uint32_t& id : ids) c.GetU32(id);
  return c.result();
}

int PccPkg_TransAsk::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  c.PutU8(n1).PutU8(n2).PutId32(id).PutU8(flag).PutU32(n5).PutU64(n6).PutU64(n7);
  // The 512-byte block is present only when flag is 0; with any other flag the body ends after n7.
  if (flag == 0) c.PutBytes(block.data(), static_cast<int>(kBlockLen));
  return c.result();
}

int PccPkg_TransAsk::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(n1).GetU8(n2).GetId32(id).GetU8(flag).GetU32(n5).GetU64(n6).GetU64(n7);
  if (flag == 0) c.GetBytes(block.data(), static_cast<int>(kBlockLen));
  return c.result();
}

int PcsPkg_FileList::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // The same n is written as the count and passed to PutRecords, so the count and the records that
  // follow agree.
  const uint16_t n = Count16(files.size());
  c.PutU8(n1).PutU32(n2).PutU16(n);
  PutRecords(c, files, n, 0);
  return c.result();
}

int PcsPkg_FileList::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetU8(n1).GetU32(n2).GetU16(n);
  GetRecords(c, n, files, 0);
  return c.result();
}
