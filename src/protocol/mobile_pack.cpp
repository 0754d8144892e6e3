// Mobile packet framing: packets as JSON texts behind the binary header.
#include "protocol/mobile_pack.h"

#include <algorithm>
#include <cstring>

#include "oxlib/cipher.h"
#include "oxlib/fs.h"
#include "protocol/json_form.h"
#include "protocol/pkg_fields.h"

namespace {

// The limit of each 16-bit length field in the header.
constexpr int kMaxU16 = 0xFFFF;
// Build writes these two keys before the kind's members, so a member written under the same key
// would replace them.
constexpr char kBodyCmdKey[] = "h_cmd";
constexpr char kBodyVerKey[] = "h_ver";

// Sets the rejected bit on the packet and passes the code through, so every failure path in Read
// is a single return.
int Reject(PPkg& pkg, int code) {
  pkg.h.mark |= kMarkRejected;
  return code;
}

}  // namespace

// Works in place on n bytes; Emit and Read call it only when the area is non-empty.
bool MobilePack::Crypt(bool encrypt, uint8_t* bytes, int n) const {
  const size_t len = static_cast<size_t>(n);
  return encrypt ? BlowfishEncrypt(key_.data(), key_.size(), bytes, len)
                 : BlowfishDecrypt(key_.data(), key_.size(), bytes, len);
}

// Every text and the header are reset first, so a reused framer keeps nothing from the previous
// packet.
int MobilePack::Build(const PPkg& pkg, bool encrypt) {
  body.clear();
  ext.clear();
  tail.clear();
  h = PkgHeader{};
  h.cmd = pkg.h.cmd;
  h.ver = pkg.h.ver;
  h.r = pkg.h.r;
  h.s = pkg.h.s;
  h.mark = pkg.h.mark | kMarkMobileFramed;

  const PkgJsonOps* ops = PkgJsonOpsOf(pkg);
  // Without a JSON form the framer is left with empty texts, and the 0 return tells the caller
  // nothing was framed.
  if (ops == nullptr) return 0;
  Json::Value obj(Json::objectValue);
  obj[kBodyCmdKey] = pkg.h.cmd;
  obj[kBodyVerKey] = pkg.h.ver;
  ops->to_json(pkg, obj);
  if (!PkgJsonToText(obj, body)) return 0;
  if (ops->ext_to_text != nullptr) ops->ext_to_text(pkg, ext);

  Json::Value trailer;  // null when the trailer is empty
  PkgTrailerToJson(pkg, trailer);
  if (!PkgJsonToText(trailer, tail)) return 0;
  return Layout(encrypt) ? h.len : 0;
}

bool MobilePack::Layout(bool encrypt) {
  const size_t texts = body.size() + ext.size();
  size_t padded = texts;
  // Rounds up to whole cipher blocks: 45 bytes of text become 48.
  if (encrypt) padded = (texts + kMobileCipherBlock - 1) / kMobileCipherBlock * kMobileCipherBlock;
  const size_t total = kPkgHeaderSize + padded + tail.size();
  // body_len and ext_len are 16-bit fields, and so is the whole frame length.
  if (body.size() > kMaxU16 || ext.size() > kMaxU16 || total > kMaxU16) return false;
  area = static_cast<int>(padded);
  h.body_len = static_cast<uint16_t>(body.size());
  h.ext_len = static_cast<uint16_t>(ext.size());
  h.tail_len = static_cast<uint16_t>(tail.size());
  h.len = static_cast<uint16_t>(total);
  return true;
}

int MobilePack::Write(const PPkg& pkg, uint8_t* out, int cap, bool encrypt) {
  if (Build(pkg, encrypt) == 0) return 0;
  return Emit(out, cap, encrypt);
}

int MobilePack::Emit(uint8_t* out, int cap, bool encrypt) {
  if (!Layout(encrypt)) return 0;
  const int len = h.len;
  // The negated length lets the caller retry with a larger buffer through Emit without building
  // again.
  if (cap < len) return -len;
  PkgCursor c(out, cap);
  h.Write(c);
  if (!c.ok()) return 0;
  uint8_t* a = out + kPkgHeaderSize;
  std::memcpy(a, body.data(), body.size());
  std::memcpy(a + body.size(), ext.data(), ext.size());
  // Zeroes the padding between the texts and the end of the area, so the encrypted bytes never
  // depend on old buffer contents.
  std::memset(a + body.size() + ext.size(), 0, static_cast<size_t>(area) - body.size() - ext.size());
  if (encrypt && area > 0 && !Crypt(true, a, area)) return 0;
  std::memcpy(a + area, tail.data(), tail.size());
  return len;
}

int MobilePack::Read(PPkg& pkg, const uint8_t* in, int len, bool decrypt) {
  if (len < kPkgHeaderSize) return kMobileWait;
  // The frame length is the big-endian first header field; nothing is parsed until the whole frame
  // is buffered.
  const int frame_len = in[0] << 8 | in[1];
  if (len < frame_len) return kMobileWait;
  PkgCursor c(in, len);
  // A length field below the header size could never complete: refuse it
  // rather than wait for bytes that would not help.
  if (!h.Read(c)) return Reject(pkg, kMobileBadLength);
  // The area is what lies between header and trailer: a 100-byte frame with a 10-byte trailer has
  // an area of 70.
  area = h.len - h.tail_len - kPkgHeaderSize;
  if (h.body_len + h.ext_len > area) return Reject(pkg, kMobileBadLength);

  // Decryption works on a copy, so the input bytes are unchanged.
  std::string plain(reinterpret_cast<const char*>(in) + kPkgHeaderSize, static_cast<size_t>(area));
  if (decrypt && area > 0 &&
      !Crypt(false, reinterpret_cast<uint8_t*>(plain.data()), area)) {
    return Reject(pkg, kMobileBadCipher);
  }
  body.assign(plain, 0, h.body_len);
  ext.assign(plain, h.body_len, h.ext_len);
  tail.assign(reinterpret_cast<const char*>(in) + kPkgHeaderSize + area, h.tail_len);

  pkg.h.len = h.len;
  pkg.h.tail_len = h.tail_len;
  pkg.h.mark = h.mark;
  pkg.h.r = h.r;
  pkg.h.s = h.s;
  // The kind is chosen by the caller's packet object, not by the header bytes.
  const PkgJsonOps* ops = PkgJsonOpsOf(pkg);
  Json::Value obj;
  const JsonRead body_read = ReadJsonText(obj, body);
  if (body_read == JsonRead::kTooDeep) return Reject(pkg, kMobileBadText);
  // A body that parses to something other than an object leaves cmd, ver and the members as they
  // were.
  if (body_read == JsonRead::kParsed && obj.isObject()) {
    pkg.h.cmd = static_cast<uint8_t>(JsonU32(obj, kBodyCmdKey));
    pkg.h.ver = static_cast<uint8_t>(JsonU32(obj, kBodyVerKey));
    if (ops != nullptr) ops->from_json(pkg, obj);
  }
  // The extension hook runs even when the body text did not parse.
  if (ops != nullptr && ops->text_to_ext != nullptr) ops->text_to_ext(pkg, ext);

  if (!PkgTrailerFromText(pkg, tail)) return Reject(pkg, kMobileBadText);
  return h.len;
}

int MobileWriteFrame(const PPkg& pkg, std::vector<uint8_t>& out, bool encrypt,
                     const MobileKey& key) {
  MobilePack pack(key);
  // The first attempt uses 4096 bytes; a negative result is the exact size needed, and Emit reuses
  // the texts already built.
  out.resize(kMobileFirstBuffer);
  int n = pack.Write(pkg, out.data(), kMobileFirstBuffer, encrypt);
  if (n < 0) {
    out.resize(static_cast<size_t>(-n));
    n = pack.Emit(out.data(), -n, encrypt);
  }
  // On failure the vector is emptied, so callers never see a partial frame.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return std::max(n, 0);
}
