// Wire and JSON layouts of the configuration, session and sync packets.
#include "protocol/pkg_config.h"

#include <algorithm>

#include "oxlib/digest.h"
#include "oxlib/fs.h"
#include "oxlib/keys.h"
#include "protocol/pkg_fields.h"

// ---- PkgSysCfg ----

void PkgSysCfg::Write(PkgCursor& c, uint64_t) const {
  // Field order here is the wire layout, and Read must follow it field for field; the mask
  // argument is ignored.
  c.PutStr(k).PutStr(v).PutU8(f).PutU8(s).PutU8(n5).PutU8(n6);
}

void PkgSysCfg::Read(PkgCursor& c, uint64_t) {
  c.GetStr(k).GetStr(v).GetU8(f).GetU8(s).GetU8(n5).GetU8(n6);
}

// Only k, v, f and s go to JSON; n5 and n6 travel on the wire only, and FromJson leaves them as
// they were.
void PkgSysCfg::ToJson(Json::Value& out) const {
  out["k"] = k;
  out["v"] = v;
  out["f"] = f;
  out["s"] = s;
}

void PkgSysCfg::FromJson(const Json::Value& in) {
  k = JsonText(in, "k");
  v = JsonText(in, "v");
  f = static_cast<uint8_t>(JsonU32(in, "f"));
  s = static_cast<uint8_t>(JsonU32(in, "s"));
}

// ---- Rights ----

namespace {

// Member of the parent object that holds the rights object, in both directions.
constexpr const char* kRightsKey = "type_s";
constexpr const char* kPublishKey = "publish";

// Pairs a JSON key with the rights bits it stands for; a key may cover several bits, as publish
// covers three.
struct RightKey {
  const char* key;
  uint32_t bits;
};
// In the order the keys are written.
constexpr RightKey kRightKeys[] = {
    {"manager", kRightManager},
    {kPublishKey, kRightPublish},
    {"announce", kRightAnnounce},
    {"remind", kRightRemind},
    {"msgsign", kRightMsgSign},
    {"mobile_disable", kRightMobileDisable},
    {"webim", kRightWebIm},
    {"sharefile_public", kRightSharefilePublic},
    {"no_user_sharefile", kRightNoUserSharefile},
    {"invisible", kRightInvisible},
    {"show_tech", kRightShowTech},
    {"server_status_report", kRightServerStatusReport},
    {"see_other_ip", kRightSeeOtherIp},
    {"no_user_group", kRightNoUserGroup},
    {"no_crossdept_group_chat", kRightNoCrossDeptGroupChat},
    {"no_group_chat", kRightNoGroupChat},
};

// True when `obj` names one of the single publishing rights.
bool NamesPublishPart(const Json::Value& obj) {
  // Only the single rights inside the publish group count here: announce, remind and msgsign share
  // bits with kRightPublish without equalling it, and publish itself is excluded.
  for (const RightKey& r : kRightKeys) {
    if ((r.bits & kRightPublish) != 0 && r.bits != kRightPublish && obj.isMember(r.key)) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Each entry is tested for overlap with any of its bits, so a group key is written when one of its
// bits is set; rights 0x8 gives {publish:1, remind:1}, since 0x8 lies inside kRightPublish (0x1A).
void PkgRightsToJson(uint32_t rights, Json::Value& parent) {
  Json::Value obj(Json::objectValue);
  for (const RightKey& r : kRightKeys) {
    if (rights & r.bits) obj[r.key] = 1;
  }
  // Replaces any existing type_s member; a rights word of 0 still writes an empty object.
  parent[kRightsKey] = std::move(obj);
}

uint32_t PkgRightsFromJson(const Json::Value& parent) {
  // A non-object parent, or a type_s that is missing or not an object, yields no rights.
  if (!parent.isObject()) return 0;
  const Json::Value& obj = parent[kRightsKey];
  if (!obj.isObject()) return 0;
  // Decided once before the loop, so the publish entry can be skipped wherever it sits in the
  // table.
  const bool publish_parts = NamesPublishPart(obj);
  uint32_t rights = 0;
  for (const RightKey& r : kRightKeys) {
    // Example: {publish:1, remind:1} reads as 0x8 because remind is named, while {publish:1} alone
    // reads as 0x1A, all three publishing bits.
    if (publish_parts && r.bits == kRightPublish) continue;
    // Any non-zero number grants the right, not only 1.
    if (JsonU64(obj, r.key) != 0) rights |= r.bits;
  }
  return rights;
}

// ---- PkgSession ----

void PkgSession::Write(PkgCursor& c, bool whole) const {
  // ret leads the body and the key follows the session id only in the whole form; Read takes the
  // same flag so both sides agree on the layout.
  if (whole) c.PutU8(ret);
  c.PutU8(method).PutU32(mask).PutU16(bits).PutSid(xid);
  if (whole) c.PutBytes(key, kKeyLen);
  c.PutU32(creator).PutU32(a1).PutU32(a2).PutU64(btime).PutWStr(title);
  c.PutStr(dept).PutStr(staff).PutStr(allow).PutStr(disallow);
  c.PutU32(timeout).PutU32(status);
}

// Mirrors Write step for step; reading with a different whole flag than was written shifts every
// later field.
void PkgSession::Read(PkgCursor& c, bool whole) {
  if (whole) c.GetU8(ret);
  c.GetU8(method).GetU32(mask).GetU16(bits).GetSid(xid);
  if (whole) c.GetBytes(key, kKeyLen);
  c.GetU32(creator).GetU32(a1).GetU32(a2).GetU64(btime).GetWStr(title);
  c.GetStr(dept).GetStr(staff).GetStr(allow).GetStr(disallow);
  c.GetU32(timeout).GetU32(status);
}

void PkgSession::ToJson(Json::Value& out) const {
  out["ret"] = ret;
  out["method"] = method;
  out["mask"] = mask;
  out["bits"] = bits;
  // xid and key are stored as text, btime as an unsigned 64-bit JSON value so large stamps keep
  // their range, and title is converted from wide text to UTF-8.
  out["xid"] = xid.ToText();
  out["key"] = HexEncode(key, kKeyLen, true);
  out["creator"] = creator;
  out["a1"] = a1;
  out["a2"] = a2;
  out["btime"] = Json::UInt64(btime);
  out["title"] = WideToUtf8(title);
  out["dept"] = dept;
  out["staff"] = staff;
  out["allow"] = allow;
  out["disallow"] = disallow;
  out["timeout"] = timeout;
  out["status"] = status;
}

void PkgSession::FromJson(const Json::Value& in) {
  ret = static_cast<uint8_t>(JsonU32(in, "ret"));
  method = static_cast<uint8_t>(JsonU32(in, "method"));
  mask = JsonU32(in, "mask");
  bits = static_cast<uint16_t>(JsonU32(in, "bits"));
  xid.FromText(JsonText(in, "xid"));
  // Zeroing first means any bytes HexDecode does not write are zero rather than left over from an
  // earlier value.
  std::fill(std::begin(key), std::end(key), 0);
  HexDecode(JsonText(in, "key"), key, kKeyLen);
  creator = JsonU32(in, "creator");
  a1 = JsonU32(in, "a1");
  a2 = JsonU32(in, "a2");
  btime = JsonU64(in, "btime");
  title = Utf8ToWide(JsonText(in, "title"));
  dept = JsonText(in, "dept");
  staff = JsonText(in, "staff");
  allow = JsonText(in, "allow");
  disallow = JsonText(in, "disallow");
  timeout = JsonU32(in, "timeout");
  status = JsonU32(in, "status");
}

// ---- PcsPkg_SysCfg ----

int PcsPkg_SysCfg::PackBody(uint8_t* out, int cap) {
  // Header fields come before the records: method, mask, total, offset, then the count of records
  // that follow.
  PkgCursor c(out, cap);
  const uint16_t n = Count16(entries.size());
  // total is written as at least n, so total 0 with three entries goes out as 3.
  c.PutU8(method).PutU64(mask).PutU16(std::max(total, n)).PutU16(offset).PutU16(n);
  PutRecords(c, entries, n, mask);
  return c.result();
}

int PcsPkg_SysCfg::UnpackBody(const uint8_t* in, int len) {
  // Bodies of any version other than 1 are not decoded and give 0.
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetU8(method).GetU64(mask).GetU16(total).GetU16(offset).GetU16(n);
  GetRecords(c, n, entries, mask);
  // Raised after reading so that total never falls below the records actually read, the same rule
  // PackBody keeps.
  total = std::max(total, Count16(entries.size()));
  return c.result();
}

// ---- Packets the node forwards undecoded ----

int PcsPkg_ServerChg::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // mask comes before the server record and decides whether that record carries its private text.
  c.PutU8(ret).PutU8(type).PutU8(method).PutU64(mask).PutU64(n5).PutU32(n6);
  // Only type 2 appends a server record; for other types the body ends after n6.
  if (type == kTypeServer) server.Write(c, mask);
  return c.result();
}

int PcsPkg_ServerChg::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(ret).GetU8(type).GetU8(method).GetU64(mask).GetU64(n5).GetU32(n6);
  if (type == kTypeServer) server.Read(c, mask);
  return c.result();
}

int PcsPkg_Session::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // Full form, with ret and key.
  session.Write(c);
  return c.result();
}

int PcsPkg_Session::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  session.Read(c);
  return c.result();
}

int PcsPkg_Session_Switch::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // The switch notice puts the source session id first and sends the settings without ret and key.
  c.PutU8(n1).PutSid(from);
  session.Write(c, false);
  return c.result();
}

int PcsPkg_Session_Switch::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(n1).GetSid(from);
  session.Read(c, false);
  return c.result();
}

// Name, then the two 64-bit values; the mask is unused.
void PkgNamedItem::Write(PkgCursor& c, uint64_t) const { c.PutWStr(name).PutU64(a).PutU64(b); }

void PkgNamedItem::Read(PkgCursor& c, uint64_t) { c.GetWStr(name).GetU64(a).GetU64(b); }

int PcsPkg_Online_SessionContent::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  c.PutU8(n1).PutU8(n2).PutU8(kind).PutSid(xid);
  // kind 1 writes one item with no count; an empty list still writes a default item, so the reader
  // finds the one record it expects.
  if (kind == kKindOne) {
    (items.empty() ? Item() : items.front()).Write(c);
  } else if (kind == kKindList) {
    // kind 2 writes a 32-bit count before the items; any other kind writes nothing after xid.
    c.PutU32(static_cast<uint32_t>(items.size()));
    PutRecords(c, items, items.size(), 0);
  }
  return c.result();
}

int PcsPkg_Online_SessionContent::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(n1).GetU8(n2).GetU8(kind).GetSid(xid);
  // Cleared first so that kinds other than 1 and 2 leave no items from an earlier read.
  items.clear();
  if (kind == kKindOne) {
    // Exactly one record, matching the uncounted item of kind 1.
    GetRecords(c, 1, items, 0);
  } else if (kind == kKindList) {
    uint32_t n = 0;
    c.GetU32(n);
    GetRecords(c, n, items, 0);
  }
  return c.result();
}

void PcsPkg_SyncCommon::ToJson(Json::Value& out) const {
  // Each member is written only when set, so an all-default notice packs as an empty object.
  if (xid.len != 0) out["xid"] = xid.ToText();
  if (!GuidIsEmpty(guid)) out["guid"] = GuidToText(guid);
  if (u1 != 0) out["u1"] = Json::UInt64(u1);
  if (u2 != 0) out["u2"] = Json::UInt64(u2);
  if (!str.empty()) out["str"] = str;
  if (!title.empty()) out["title"] = title;
  if (!content.empty()) out["content"] = content;
}

void PcsPkg_SyncCommon::FromJson(const Json::Value& in) {
  // Every member is overwritten from in whether or not its key is present, so no value from an
  // earlier read survives.
  xid.FromText(JsonText(in, "xid"));
  GuidFromText(guid, JsonText(in, "guid"));
  u1 = JsonU64(in, "u1");
  u2 = JsonU64(in, "u2");
  str = JsonText(in, "str");
  title = JsonText(in, "title");
  content = JsonText(in, "content");
}

int PcsPkg_SyncCommon::PackBody(uint8_t* out, int cap) {
  Json::Value obj(Json::objectValue);
  ToJson(obj);
  std::string body;
  // The whole body is the JSON text produced with body_key; a failed conversion packs nothing and
  // returns 0.
  if (!JsonToString(body, obj, &body_key, false)) return 0;
  PkgCursor c(out, cap);
  c.PutBytes(body.data(), static_cast<int>(body.size()));
  return c.result();
}

int PcsPkg_SyncCommon::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  Json::Value obj;
  // All len bytes are the encoded JSON; no cursor is used for this body.
  const std::string_view body(reinterpret_cast<const char*>(in), static_cast<size_t>(len));
  // A failed decode or a non-object result returns -1; success returns len, meaning the whole body
  // was consumed.
  if (!JsonFromString(obj, body, &body_key) || !obj.isObject()) return -1;
  FromJson(obj);
  return len;
}

int PcsPkg_SyncFile::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // Layout: ret, type, guid, name, uid, xid, then sync id, sync stamp and the begin and end
  // offsets.
  c.PutU8(ret).PutU8(type).PutId32(guid).PutWStr(name).PutU32(uid).PutSid(xid);
  c.PutU64(syncid).PutU64(syncts).PutU32(offset_b).PutU32(offset_e);
  return c.result();
}

int PcsPkg_SyncFile::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(ret).GetU8(type).GetId32(guid).GetWStr(name).GetU32(uid).GetSid(xid);
  c.GetU64(syncid).GetU64(syncts).GetU32(offset_b).GetU32(offset_e);
  return c.result();
}

int PcsPkg_SyncData::PackBody(uint8_t* out, int cap) {
  // The length travels as 16 bits, so larger data is refused with 0 before anything is written.
  if (data.size() > kMaxFieldString) return 0;
  PkgCursor c(out, cap);
  c.PutId32(guid).PutU64(offset).PutU16(static_cast<uint16_t>(data.size()));
  // Empty data writes only the zero length.
  if (!data.empty()) c.PutBytes(data.data(), static_cast<int>(data.size()));
  return c.result();
}

int PcsPkg_SyncData::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetId32(guid).GetU64(offset).GetU16(n);
  // The length is checked against the bytes left before resizing, so a count larger than the body
  // fails the read instead of growing data to a size the body cannot fill.
  if (!c.ok() || n > c.remaining()) {
    FailRead(c);
    return c.result();
  }
  data.resize(n);
  if (n > 0) c.GetBytes(data.data(), n);
  return c.result();
}
