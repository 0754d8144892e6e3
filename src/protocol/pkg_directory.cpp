// Wire layouts of the directory records and their packets.
#include "protocol/pkg_directory.h"

#include <cstring>

#include "oxlib/fs.h"
#include "protocol/pkg_fields.h"

// ---- PkgServer ----

void PkgServer::Write(PkgCursor& c, uint64_t mask) const {
  // ver through n10 are fixed; private_text is present only when the mask has kMaskPrivate, and
  // the four trailing strings always follow.
  c.PutU8(ver).PutU8(status).PutId32(guid).PutU32(id).PutAddr(ip);
  c.PutU16(tcp_port).PutU16(udp_port).PutU32(n8).PutU32(n9).PutU32(n10);
  if (mask & kMaskPrivate) c.PutStr(private_text);
  c.PutStr(s12).PutStr(cfg_center).PutStr(cfg_self).PutStr(s15);
}

void PkgServer::Read(PkgCursor& c, uint64_t mask) {
  c.GetU8(ver).GetU8(status).GetId32(guid).GetU32(id).GetAddr(ip);
  c.GetU16(tcp_port).GetU16(udp_port).GetU32(n8).GetU32(n9).GetU32(n10);
  // Cleared when absent, so a record read without the private bit keeps no text from an earlier
  // read.
  if (mask & kMaskPrivate) {
    c.GetStr(private_text);
  } else {
    private_text.clear();
  }
  c.GetStr(s12).GetStr(cfg_center).GetStr(cfg_self).GetStr(s15);
}

// JSON carries only the identity, address, ports and the two configuration texts; FromJson leaves
// n8 to n10, s12, s15 and private_text untouched.
void PkgServer::ToJson(Json::Value& out) const {
  out["ver"] = ver;
  out["status"] = status;
  out["guid"] = GuidToText(guid);
  out["id"] = id;
  out["ip"] = AddrToText(ip);
  out["tcp_port"] = tcp_port;
  out["udp_port"] = udp_port;
  out["cfg_center"] = cfg_center;
  out["cfg_self"] = cfg_self;
}

void PkgServer::FromJson(const Json::Value& in) {
  ver = static_cast<uint8_t>(JsonU32(in, "ver"));
  status = static_cast<uint8_t>(JsonU32(in, "status"));
  GuidFromText(guid, JsonText(in, "guid"));
  id = JsonU32(in, "id");
  TextToAddr(JsonText(in, "ip"), ip);
  tcp_port = static_cast<uint16_t>(JsonU32(in, "tcp_port"));
  udp_port = static_cast<uint16_t>(JsonU32(in, "udp_port"));
  cfg_center = JsonText(in, "cfg_center");
  cfg_self = JsonText(in, "cfg_self");
}

// ---- PkgOrg ----

void PkgOrg::Write(PkgCursor& c, uint64_t mask) const {
  // The org layout has two private key slots: one before rsa_pub, filled only with kMaskPrivate
  // and otherwise an empty string, and a second after rsa_pub that is present only with that bit.
  const bool priv = (mask & kMaskPrivate) != 0;
  c.PutU8(ver).PutU8(status).PutId32(guid).PutU32(admin).PutU32(a1).PutU32(a2);
  c.PutU64(cfg_t).PutU64(member_t).PutU64(dept_t).PutU64(staff_t);
  c.PutStr(mate).PutStr(priv ? std::string_view(rsa_pri) : std::string_view());
  c.PutStr(rsa_pub);
  if (priv) c.PutStr(rsa_pri);
  c.PutStr(cfg);
}

void PkgOrg::Read(PkgCursor& c, uint64_t mask) {
  c.GetU8(ver).GetU8(status).GetId32(guid).GetU32(admin).GetU32(a1).GetU32(a2);
  c.GetU64(cfg_t).GetU64(member_t).GetU64(dept_t).GetU64(staff_t);
  // The first slot always lands in rsa_pri, so without the private bit rsa_pri reads as empty.
  c.GetStr(mate).GetStr(rsa_pri).GetStr(rsa_pub);
  if (mask & kMaskPrivate) {
    std::string second;
    c.GetStr(second);
    // A non-empty second slot replaces the first; an empty one keeps what the first slot gave.
    if (!second.empty()) rsa_pri = std::move(second);
  }
  c.GetStr(cfg);
}

// ---- Small records ----

void PkgMember::Write(PkgCursor& c, uint64_t) const { c.PutU32(u).PutU64(t); }
void PkgMember::Read(PkgCursor& c, uint64_t) { c.GetU32(u).GetU64(t); }

void PkgDept::Write(PkgCursor& c, uint64_t) const {
  // Three ids (org, the department's own id and its parent id), then admins, with weight as 16
  // bits ahead of type; Read follows the same order.
  c.PutU8(ver).PutId32(org).PutId32(guid).PutId32(parent).PutStr(did);
  c.PutU32(admin).PutU32(a1).PutU32(a2).PutU32(a1r).PutU32(a2r);
  c.PutU16(weight).PutU32(type).PutStr(oaid).PutWStr(name).PutStr(v);
}

void PkgDept::Read(PkgCursor& c, uint64_t) {
  c.GetU8(ver).GetId32(org).GetId32(guid).GetId32(parent).GetStr(did);
  c.GetU32(admin).GetU32(a1).GetU32(a2).GetU32(a1r).GetU32(a2r);
  c.GetU16(weight).GetU32(type).GetStr(oaid).GetWStr(name).GetStr(v);
}

void PkgStaff::Write(PkgCursor& c, uint64_t) const {
  // Links user uid to department dept within org; right travels as a single byte at the end.
  c.PutU8(ver).PutId32(org).PutU32(uid).PutId32(dept).PutWStr(title);
  c.PutU32(weight).PutU8(right);
}

void PkgStaff::Read(PkgCursor& c, uint64_t) {
  c.GetU8(ver).GetId32(org).GetU32(uid).GetId32(dept).GetWStr(title);
  c.GetU32(weight).GetU8(right);
}

// ---- Endpoints and online users ----

void PkgEndpointSet::Write(PkgCursor& c) const {
  // Only bits inside kBits count; when present has bits 0 and 2 set, endpoint 0 and then endpoint
  // 2 follow, each as address, port and port2.
  const uint8_t present = mask & kBits;
  c.PutU8(present);
  for (int i = 0; i < kMax; ++i) {
    if (present & (1u << i)) c.PutAddr(ep[i].addr).PutU16(ep[i].port).PutU16(ep[i].port2);
  }
}

void PkgEndpointSet::Read(PkgCursor& c) {
  // Cleared first so that slots whose bit is not set hold default values rather than earlier ones.
  Clear();
  uint8_t wire = 0;
  c.GetU8(wire);
  // Wire bits outside kBits are dropped, so only slots named by those bits are read.
  mask = wire & kBits;
  for (int i = 0; i < kMax; ++i) {
    if (mask & (1u << i)) c.GetAddr(ep[i].addr).GetU16(ep[i].port).GetU16(ep[i].port2);
  }
}

void PkgEndpointSet::Clear() { *this = PkgEndpointSet(); }

void PkgOnlineUser::Write(PkgCursor& c, uint64_t mask) const {
  c.PutU32(uid);
  // uid 0 marks an empty record holding just the id; Read stops at the same point.
  if (uid == 0) return;
  // The ticket has the fixed length kTicketLen and appears only with the private bit; Read uses
  // GetFixedStr with the same length.
  if (mask & kMaskPrivate) c.PutStr(ticket, kTicketLen);
  c.PutU8(pc_status).PutU8(mobile_status).PutU8(flags);
  // Data and endpoints for each device follow only when that device's status counts as online, so
  // an offline device adds nothing beyond its status byte.
  if (PkgStatusOnline(pc_status)) {
    c.PutU32(pc_data);
    pc_endpoints.Write(c);
  }
  if (PkgStatusOnline(mobile_status)) {
    c.PutU32(mobile_data);
    mobile_endpoints.Write(c);
  }
}

void PkgOnlineUser::Read(PkgCursor& c, uint64_t mask) {
  *this = PkgOnlineUser();
  // The reset on the line above means that a uid 0 record or a failed read leaves every other
  // field at its default.
  c.GetU32(uid);
  if (uid == 0 || !c.ok()) return;
  if (mask & kMaskPrivate) c.GetFixedStr(ticket, kTicketLen);
  c.GetU8(pc_status).GetU8(mobile_status).GetU8(flags);
  if (PkgStatusOnline(pc_status)) {
    c.GetU32(pc_data);
    pc_endpoints.Read(c);
  }
  if (PkgStatusOnline(mobile_status)) {
    c.GetU32(mobile_data);
    mobile_endpoints.Read(c);
  }
}

// ---- Users ----

void PkgUserPub::Write(PkgCursor& c, uint64_t) const {
  c.PutU32(uid).PutStr(acc).PutId32(guid).PutU32(oaid).PutU32(status).PutU32(type);
}

void PkgUserPub::Read(PkgCursor& c, uint64_t) {
  c.GetU32(uid).GetStr(acc).GetId32(guid).GetU32(oaid).GetU32(status).GetU32(type);
}

// The public part comes first, then optional fields in a fixed order (hash, password, ip, last
// address and time), each chosen by its mask bit; Read must be given the same mask.
void PkgUser::Write(PkgCursor& c, uint64_t mask) const {
  PkgUserPub::Write(c, mask);
  if (mask & kMaskUserHash) c.PutU32(hash);
  if (mask & kMaskUserPwd) c.PutBytes(pwd, kPwdLen);
  if (mask & kMaskUserIp) c.PutStr(ip);
  if (mask & kMaskUserLast) c.PutAddr(last_ip).PutU64(last_t);
}

void PkgUser::Read(PkgCursor& c, uint64_t mask) {
  PkgUserPub::Read(c, mask);
  if (mask & kMaskUserHash) c.GetU32(hash);
  if (mask & kMaskUserPwd) c.GetBytes(pwd, kPwdLen);
  if (mask & kMaskUserIp) c.GetStr(ip);
  if (mask & kMaskUserLast) c.GetAddr(last_ip).GetU64(last_t);
}

void PkgUserUpdate::Write(PkgCursor& c, uint64_t) const {
  c.PutU8(v).PutU32(u);
  // u 0 writes only v and u; the six stamps follow only for a real user.
  if (u != 0) c.PutU64(s).PutU64(f).PutU64(p).PutU64(i).PutU64(a).PutU64(m);
}

void PkgUserUpdate::Read(PkgCursor& c, uint64_t) {
  *this = PkgUserUpdate();
  // The reset just before leaves the six stamps at zero when u is 0.
  c.GetU8(v).GetU32(u);
  if (u != 0) c.GetU64(s).GetU64(f).GetU64(p).GetU64(i).GetU64(a).GetU64(m);
}

void PkgUserCard::ToJson(Json::Value& out) const {
  out["ver"] = ver;
  out["sex"] = sex;
  out["uid"] = uid;
  out["acc"] = acc;
  out["name"] = name;
  out["py"] = py;
  out["nick"] = nick;
  out["avatar"] = avatar;
  out["mood"] = mood;
}

void PkgUserCard::FromJson(const Json::Value& in) {
  ver = JsonU32(in, "ver");
  sex = JsonU32(in, "sex");
  uid = JsonU32(in, "uid");
  acc = JsonText(in, "acc");
  name = JsonText(in, "name");
  py = JsonText(in, "py");
  nick = JsonText(in, "nick");
  avatar = JsonText(in, "avatar");
  mood = JsonText(in, "mood");
}

namespace {

// The text members of the user details, in key order.
struct InfoText {
  const char* key;
  std::string PkgUserInfoFriend::*field;
};
// Pointer-to-member table shared by ToJson and FromJson, so both directions use the same key for
// the same field.
constexpr InfoText kInfoTexts[] = {
    {"photo", &PkgUserInfoFriend::photo},   {"eno", &PkgUserInfoFriend::eno},
    {"title", &PkgUserInfoFriend::title},   {"email", &PkgUserInfoFriend::email},
    {"phone", &PkgUserInfoFriend::phone},   {"mobile", &PkgUserInfoFriend::mobile},
    {"fax", &PkgUserInfoFriend::fax},       {"birth", &PkgUserInfoFriend::birth},
    {"jiguan", &PkgUserInfoFriend::jiguan}, {"addr", &PkgUserInfoFriend::addr},
    {"intro", &PkgUserInfoFriend::intro},
};

// Writes `obj` as compact JSON text into a string field.
void PutJsonText(PkgCursor& c, const Json::Value& obj) {
  std::string text;
  // No key is passed, so the text goes out as produced.
  JsonToString(text, obj, nullptr, false);
  c.PutStr(text);
}

// Reads a string field holding a JSON object; an empty text reads as an
// empty object, any other text that is not an object fails the read.
bool GetJsonText(PkgCursor& c, Json::Value& obj) {
  std::string text;
  c.GetStr(text);
  if (!c.ok()) return false;
  // obj is reset to an empty object before any check, so an empty string gives {} and success.
  obj = Json::Value(Json::objectValue);
  if (text.empty()) return true;
  if (!JsonFromString(obj, text) || !obj.isObject()) {
    // FailRead puts the cursor into its failed state, which the packet's result then reports.
    FailRead(c);
    return false;
  }
  return true;
}

}  // namespace

void PkgUserInfoFriend::ToJson(Json::Value& out) const {
  out["ver"] = ver;
  out["blood"] = blood;
  out["uid"] = uid;
  for (const InfoText& t : kInfoTexts) out[t.key] = this->*t.field;
}

void PkgUserInfoFriend::FromJson(const Json::Value& in) {
  ver = JsonU32(in, "ver");
  blood = JsonU32(in, "blood");
  uid = JsonU32(in, "uid");
  for (const InfoText& t : kInfoTexts) this->*t.field = JsonText(in, t.key);
}

void PkgUserFull::Write(PkgCursor& cur, uint64_t) const {
  // A fixed header, then card and info, each as one JSON text string.
  cur.PutU8(v).PutU32(u).PutU8(r).PutU32(s).PutU32(c).PutU32(t);
  Json::Value obj(Json::objectValue);
  card.ToJson(obj);
  PutJsonText(cur, obj);
  // Reset between the two objects so that keys from the card do not appear in the info text.
  obj = Json::Value(Json::objectValue);
  info.ToJson(obj);
  PutJsonText(cur, obj);
}

void PkgUserFull::Read(PkgCursor& cur, uint64_t) {
  cur.GetU8(v).GetU32(u).GetU8(r).GetU32(s).GetU32(c).GetU32(t);
  Json::Value obj;
  // Stops at the first bad or missing text, leaving card or info as they were before.
  if (!GetJsonText(cur, obj)) return;
  card.FromJson(obj);
  if (!GetJsonText(cur, obj)) return;
  info.FromJson(obj);
}

// ---- Packets used by the node ----

int PcsPkg_OrgList::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // Unlike PcsPkg_SysCfg, total and offset go out as given and are not raised to the count.
  const uint16_t n = Count16(orgs.size());
  c.PutU8(method).PutU64(mask).PutU16(total).PutU16(offset).PutU16(n);
  PutRecords(c, orgs, n, mask);
  return c.result();
}

int PcsPkg_OrgList::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetU8(method).GetU64(mask).GetU16(total).GetU16(offset).GetU16(n);
  GetRecords(c, n, orgs, mask);
  return c.result();
}

int PcsPkg_OrgChg::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  c.PutU8(ret).PutU8(type).PutU8(method).PutU64(mask).PutU64(update).PutId32(org);
  // type selects the one record that follows the header; other types end the body after org.
  switch (type) {
    case kTypeOrg: org_rec.Write(c, mask); break;
    case kTypeMember: member.Write(c, mask); break;
    case kTypeDept: dept.Write(c, mask); break;
    case kTypeStaff: staff.Write(c, mask); break;
    default: break;
  }
  return c.result();
}

int PcsPkg_OrgChg::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(ret).GetU8(type).GetU8(method).GetU64(mask).GetU64(update).GetId32(org);
  switch (type) {
    case kTypeOrg: org_rec.Read(c, mask); break;
    case kTypeMember: member.Read(c, mask); break;
    case kTypeDept: dept.Read(c, mask); break;
    case kTypeStaff: staff.Read(c, mask); break;
    default: break;
  }
  return c.result();
}

bool PcsPkg_OnlineList::Append(const PkgOnlineUser& user) {
  // first_uid comes only from the first user appended and last_uid from each one, so they bracket
  // the list in append order.
  if (users.empty()) first_uid = user.uid;
  last_uid = user.uid;
  users.push_back(user);
  return Full();
}

int PcsPkg_OnlineList::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // The count is capped with kMaxUsers, and only that many users are written.
  const uint16_t n = Count16(users.size(), kMaxUsers);
  c.PutU64(mask).PutU32(first_uid);
  // A request of version 1 reused as the answer is answered in its version.
  if (h.ver == 1) {
    // Version 1 has a 16-bit last uid, so higher ids lose their upper bits: 70000 goes out as
    // 4464.
    c.PutU16(static_cast<uint16_t>(last_uid));
  } else {
    c.PutU32(last_uid);
  }
  c.PutU16(n);
  PutRecords(c, users, n, mask);
  return c.result();
}

int PcsPkg_OnlineList::UnpackBody(const uint8_t* in, int len) {
  // Versions 1 and 2 differ only in the width of last_uid.
  if (h.ver != 1 && h.ver != 2) return 0;
  PkgCursor c(in, len);
  c.GetU64(mask).GetU32(first_uid);
  if (h.ver == 2) {
    c.GetU32(last_uid);
  } else {
    uint16_t last16 = 0;
    c.GetU16(last16);
    last_uid = last16;
  }
  uint16_t n = 0;
  c.GetU16(n);
  // At most kMaxUsers records are read, even when the wire count is larger.
  GetRecords(c, std::min<size_t>(n, kMaxUsers), users, mask);
  return c.result();
}

// ---- Packets the node forwards undecoded ----

namespace {

// The stamps written for user `u`: the stamp record names the same user as
// the packet that carries it.
PkgUserUpdate StampsOf(const PkgUserUpdate& stamps, uint32_t u) {
  // Copies the stamps and overrides u, so the written record names the given user.
  PkgUserUpdate rec = stamps;
  rec.u = u;
  return rec;
}

}  // namespace

int PcsPkg_UserChg::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  c.PutU8(scope).PutU8(kind).PutU8(action).PutU64(mask).PutU64(n5).PutU32(uid);
  switch (kind) {
    // Stamps go out under the packet's uid whatever their own u; user records always use the fixed
    // kMaskUserChgUser rather than the packet mask, and UnpackBody mirrors both choices, except
    // that read stamps keep the u from the wire.
    case kKindStamps: StampsOf(stamps, uid).Write(c, mask); break;
    case kKindUser: user.Write(c, kMaskUserChgUser); break;
    case kKindFull: full.Write(c, mask); break;
    case kKindOnline: online.Write(c, mask); break;
    default: break;
  }
  return c.result();
}

int PcsPkg_UserChg::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  c.GetU8(scope).GetU8(kind).GetU8(action).GetU64(mask).GetU64(n5).GetU32(uid);
  switch (kind) {
    case kKindStamps: stamps.Read(c, mask); break;
    case kKindUser: user.Read(c, kMaskUserChgUser); break;
    case kKindFull: full.Read(c, mask); break;
    case kKindOnline: online.Read(c, mask); break;
    default: break;
  }
  return c.result();
}

template <class Record, uint8_t Cmd>
int PcsPkg_OrgItems<Record, Cmd>::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  const uint16_t n = Count16(items.size());
  // Here offset comes before total, the reverse of PcsPkg_OrgList.
  c.PutId32(org).PutU64(update).PutU16(offset).PutU16(total).PutU16(n);
  PutRecords(c, items, n, 0);
  return c.result();
}

template <class Record, uint8_t Cmd>
int PcsPkg_OrgItems<Record, Cmd>::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetId32(org).GetU64(update).GetU16(offset).GetU16(total).GetU16(n);
  GetRecords(c, n, items, 0);
  return c.result();
}

// Explicit instantiations for the member, department and staff lists let other units use these
// definitions, which are kept in this file.
template class PcsPkg_OrgItems<PkgMember, kCmdMemberList>;
template class PcsPkg_OrgItems<PkgDept, kCmdDeptList>;
template class PcsPkg_OrgItems<PkgStaff, kCmdStaffList>;

int PcsPkg_UserList::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  const uint16_t n = Count16(entries.size());
  c.PutU32(n1).PutU32(n2).PutU16(n);
  // Only a reply carries user and full records, and only for entries whose stamps name a user.
  const bool answer = IsReply();
  // Stops writing once the cursor reports failure.
  for (size_t i = 0; i < n && c.result() >= 0; ++i) {
    const Entry& e = entries[i];
    e.stamps.Write(c, 0);
    if (answer && e.stamps.u != 0) {
      e.user.Write(c, user_mask);
      e.full.Write(c, user_mask);
    }
  }
  return c.result();
}

int PcsPkg_UserList::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint16_t n = 0;
  c.GetU32(n1).GetU32(n2).GetU16(n);
  entries.clear();
  const bool answer = IsReply();
  for (size_t i = 0; i < n && c.ok(); ++i) {
    Entry e;
    e.stamps.Read(c, 0);
    if (answer && e.stamps.u != 0) {
      e.user.Read(c, user_mask);
      e.full.Read(c, user_mask);
    }
    // An entry cut short by a failed read is dropped rather than added half filled.
    if (!c.ok()) break;
    entries.push_back(std::move(e));
  }
  return c.result();
}

int PcsPkg_UserUpdate::PackBody(uint8_t* out, int cap) {
  PkgCursor c(out, cap);
  // ids and stamps pair up by index; when their sizes differ, the count is 0 and no records are
  // written.
  const uint32_t n = ids.size() == stamps.size() ? static_cast<uint32_t>(ids.size()) : 0;
  c.PutU64(update).PutU32(n);
  // Each stamp is written with u replaced by the matching id.
  for (uint32_t i = 0; i < n && c.result() >= 0; ++i) StampsOf(stamps[i], ids[i]).Write(c, 0);
  return c.result();
}

int PcsPkg_UserUpdate::UnpackBody(const uint8_t* in, int len) {
  if (h.ver != 1) return 0;
  PkgCursor c(in, len);
  uint32_t n = 0;
  c.GetU64(update).GetU32(n);
  GetRecords(c, n, stamps, 0);
  ids.clear();
  // ids are rebuilt from the u of each stamp read, which keeps the two vectors the same length.
  for (const PkgUserUpdate& rec : stamps) ids.push_back(rec.u);
  return c.result();
}
