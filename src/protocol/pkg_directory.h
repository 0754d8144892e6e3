// Directory records and the packets that carry them: servers, organisations
// with their members, departments and staff positions, online users with
// their presence and endpoints, and the user records the center hands out.
// The center owns this data; the node reads the organisation list, the
// organisation changes and the online-user list, keeps copies in its caches
// and builds the online-user answers. The other kinds are here so that every
// party agrees on the layout (the node forwards them undecoded).
//
// Records take a 64-bit field mask from the packet that carries them: bit 0
// adds the private fields, bits 0x10..0x80 the optional parts of PkgUser.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "oxlib/address.h"
#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"

// Field-mask bits.
inline constexpr uint64_t kMaskPrivate = 0x1;
inline constexpr uint64_t kMaskUserHash = 0x10;
inline constexpr uint64_t kMaskUserPwd = 0x20;
inline constexpr uint64_t kMaskUserIp = 0x40;
inline constexpr uint64_t kMaskUserLast = 0x80;
// The mask PcsPkg_UserChg writes its PkgUser with.
inline constexpr uint64_t kMaskUserChgUser = 0xFF;
// The two masks a user-list answer writes its PkgUser records with.
inline constexpr uint64_t kMaskUserListFull = 0xFFFFC00FFull;
inline constexpr uint64_t kMaskUserListBrief = 0xFFFFC000Full;

// Command codes of this family.
inline constexpr uint8_t kCmdUserUpdate = 5;
inline constexpr uint8_t kCmdUserList = 6;
inline constexpr uint8_t kCmdOnlineList = 7;
inline constexpr uint8_t kCmdOrgList = 8;
inline constexpr uint8_t kCmdMemberList = 9;
inline constexpr uint8_t kCmdDeptList = 10;
inline constexpr uint8_t kCmdStaffList = 11;
inline constexpr uint8_t kCmdUserChg = 13;
inline constexpr uint8_t kCmdOrgChg = 14;

// Update methods shared by the center-driven lists.
inline constexpr uint8_t kListRemove = 0;
inline constexpr uint8_t kListSet = 1;
inline constexpr uint8_t kListClear = 9;

// Presence: a status of 1..5 is online on that side and switches on the
// side's data word and endpoint set.
inline constexpr uint8_t kStatusOffline = 0;
inline constexpr uint8_t kStatusOnlineMax = 5;
inline bool PkgStatusOnline(uint8_t status) {
  return status >= 1 && status <= kStatusOnlineMax;
}

// ---- Records ----

// A server or node of the service.
struct PkgServer {
  uint8_t ver = 1;
  uint8_t status = 1;
  OxGuid guid;
  uint32_t id = 0;
  OxAddr ip;
  uint16_t tcp_port = 0;
  uint16_t udp_port = 0;
  uint32_t n8 = 0;  // fields the node carries without reading them
  uint32_t n9 = 0;
  uint32_t n10 = 0;
  std::string private_text;  // travels only with kMaskPrivate
  std::string s12;
  std::string cfg_center;
  std::string cfg_self;
  std::string s15;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  // Members "ver", "status", "guid", "id", "ip", "tcp_port", "udp_port",
  // "cfg_center", "cfg_self" (the unnamed fields have no JSON form).
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgServer&) const = default;
};

// An organisation with the change stamps of its four data files.
struct PkgOrg {
  uint8_t ver = 1;
  uint8_t status = 1;
  OxGuid guid;
  uint32_t admin = 0;
  uint32_t a1 = 0;
  uint32_t a2 = 0;
  uint64_t cfg_t = 0;
  uint64_t member_t = 0;
  uint64_t dept_t = 0;
  uint64_t staff_t = 0;
  std::string mate;
  std::string rsa_pri;
  std::string rsa_pub;
  std::string cfg;

  PkgOrg() = default;
  PkgOrg(const PkgOrg&) = default;
  PkgOrg(PkgOrg&&) = default;
  PkgOrg& operator=(const PkgOrg&) = default;
  PkgOrg& operator=(PkgOrg&&) = default;
  virtual ~PkgOrg() = default;  // the organisation cache derives its entries
  // The private key travels in field 12 and, with kMaskPrivate, again as
  // field 14. Without kMaskPrivate field 12 is written empty, so that a
  // record meant for clients never carries the private key.
  void Write(PkgCursor& c, uint64_t mask) const;
  // A non-empty second copy (kMaskPrivate) wins over field 12.
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgOrg&) const = default;
};

// A user's membership of an organisation.
struct PkgMember {
  uint32_t u = 0;
  uint64_t t = 0;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgMember&) const = default;
};

// A department of an organisation.
struct PkgDept {
  uint8_t ver = 1;
  OxGuid org;
  OxGuid guid;
  OxGuid parent;
  std::string did;
  uint32_t admin = 0;
  uint32_t a1 = 0;
  uint32_t a2 = 0;
  uint32_t a1r = 0;
  uint32_t a2r = 0;
  uint16_t weight = 0;
  uint32_t type = 0;
  std::string oaid;
  std::wstring name;
  std::string v;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgDept&) const = default;
};

// A user's position in a department.
struct PkgStaff {
  uint8_t ver = 1;
  OxGuid org;
  uint32_t uid = 0;
  OxGuid dept;
  std::wstring title;
  uint32_t weight = 0;
  uint8_t right = 0;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgStaff&) const = default;
};

// One reachable endpoint of a client.
struct PkgEndpoint {
  OxAddr addr;
  uint16_t port = 0;
  uint16_t port2 = 0;
  bool operator==(const PkgEndpoint&) const = default;
};

// Up to four endpoints, present by the bits 0..3 of `mask`.
struct PkgEndpointSet {
  static constexpr int kMax = 4;
  static constexpr uint8_t kBits = 0x0F;

  uint8_t mask = 0;
  PkgEndpoint ep[kMax];

  // Writes the mask (bits 0..3 only) and each present endpoint in bit order.
  void Write(PkgCursor& c) const;
  // Bits above 3 are dropped; the endpoints of clear bits are cleared.
  void Read(PkgCursor& c);
  void Clear();
  bool operator==(const PkgEndpointSet&) const = default;
};

// What the registry keeps per online user. With `uid` 0 the record is the
// 4-byte zero alone; a side's data word and endpoints travel only while that
// side's status is online (1..5).
struct PkgOnlineUser {
  static constexpr int kTicketLen = 16;

  uint32_t uid = 0;
  char ticket[kTicketLen + 1] = {};  // travels only with kMaskPrivate
  uint8_t pc_status = 0;
  uint8_t mobile_status = 0;
  uint8_t flags = 0;
  uint32_t pc_data = 0;
  PkgEndpointSet pc_endpoints;
  uint32_t mobile_data = 0;
  PkgEndpointSet mobile_endpoints;

  void Write(PkgCursor& c, uint64_t mask) const;
  // Fields that do not travel (uid 0, side offline, no ticket) are cleared.
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgOnlineUser&) const = default;
};

// The public part of a user account.
struct PkgUserPub {
  uint32_t uid = 0;
  std::string acc;
  OxGuid guid;
  uint32_t oaid = 0;
  uint32_t status = 0;
  uint32_t type = 0;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgUserPub&) const = default;
};

// A user account; mask bits 0x10..0x80 switch on the optional parts.
struct PkgUser : PkgUserPub {
  static constexpr int kPwdLen = 32;

  uint32_t hash = 0;
  uint8_t pwd[kPwdLen] = {};
  std::string ip;
  OxAddr last_ip;
  uint64_t last_t = 0;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgUser&) const = default;
};

// Change stamps of the parts of a user's data; a zero `u` carries none.
struct PkgUserUpdate {
  uint8_t v = 1;
  uint32_t u = 0;
  uint64_t s = 0;
  uint64_t f = 0;
  uint64_t p = 0;
  uint64_t i = 0;
  uint64_t a = 0;
  uint64_t m = 0;

  void Write(PkgCursor& c, uint64_t mask) const;
  void Read(PkgCursor& c, uint64_t mask);
  bool operator==(const PkgUserUpdate&) const = default;
};

// The user card, carried as compact JSON text. Numbers read with unsigned
// conversion and texts read as texts; anything else reads as 0 or "".
struct PkgUserCard {
  uint32_t ver = 1;
  uint32_t sex = 0;
  uint32_t uid = 0;
  std::string acc;
  std::string name;
  std::string py;
  std::string nick;
  std::string avatar;
  std::string mood;

  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgUserCard&) const = default;
};

// The user details, carried as compact JSON text (conversions as the card).
struct PkgUserInfoFriend {
  uint32_t ver = 1;
  uint32_t blood = 0;
  uint32_t uid = 0;
  std::string photo;
  std::string eno;
  std::string title;
  std::string email;
  std::string phone;
  std::string mobile;
  std::string fax;
  std::string birth;
  std::string jiguan;
  std::string addr;
  std::string intro;

  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgUserInfoFriend&) const = default;
};

// A user's card and details with a few account words.
struct PkgUserFull {
  uint8_t v = 1;
  uint32_t u = 0;
  uint8_t r = 0;
  uint32_t s = 0;
  uint32_t c = 0;
  uint32_t t = 0;
  PkgUserCard card;
  PkgUserInfoFriend info;

  void Write(PkgCursor& cur, uint64_t mask) const;
  // An empty text reads as an empty object; any other text that is not a
  // JSON object fails the read.
  void Read(PkgCursor& cur, uint64_t mask);
  bool operator==(const PkgUserFull&) const = default;
};

// ---- Packets used by the node ----

// Organisations from the center (method 1 set, 0 remove, 9 clear).
class PcsPkg_OrgList : public PPkg {
 public:
  PcsPkg_OrgList() : PPkg(kCmdOrgList, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t method = kListSet;
  uint64_t mask = 0;
  uint16_t total = 0;
  uint16_t offset = 0;
  std::vector<PkgOrg> orgs;  // the count on the wire is orgs.size()
};

// One changed directory record; `type` selects which of the four is carried.
class PcsPkg_OrgChg : public PPkg {
 public:
  static constexpr uint8_t kTypeOrg = 1;
  static constexpr uint8_t kTypeMember = 2;
  static constexpr uint8_t kTypeDept = 4;
  static constexpr uint8_t kTypeStaff = 8;

  PcsPkg_OrgChg() : PPkg(kCmdOrgChg, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t ret = 0;
  uint8_t type = 0;  // any other value carries no record
  uint8_t method = kListSet;
  uint64_t mask = 0;
  uint64_t update = 0;
  OxGuid org;
  PkgOrg org_rec;
  PkgMember member;
  PkgDept dept;
  PkgStaff staff;
};

// The center's request for the node's online users and the node's answers.
// Built as version 2; reads and writes versions 1 (last_uid as 16 bits) and
// 2 by the header's `ver`, so a request reused as its answer keeps its
// layout. At most 100 records travel: extra ones are neither written nor
// read.
class PcsPkg_OnlineList : public PPkg {
 public:
  static constexpr size_t kMaxUsers = 100;

  PcsPkg_OnlineList() : PPkg(kCmdOnlineList, 2) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;
  bool Full() const { return users.size() >= kMaxUsers; }
  // Adds a user to the answer batch: the first user of a batch becomes
  // `first_uid`, every user `last_uid`. True when the batch is now full and
  // is to be sent (then ClearBatch for the next one).
  bool Append(const PkgOnlineUser& user);
  void ClearBatch() { users.clear(); }

  uint64_t mask = 0;
  uint32_t first_uid = 0;
  uint32_t last_uid = 0;
  std::vector<PkgOnlineUser> users;
};

// ---- Packets the node forwards undecoded ----

// A user changed; `kind` selects the record (1 stamps, 2 PkgUser, 3 full
// record, 4 online-user record).
class PcsPkg_UserChg : public PPkg {
 public:
  static constexpr uint8_t kKindStamps = 1;
  static constexpr uint8_t kKindUser = 2;
  static constexpr uint8_t kKindFull = 3;
  static constexpr uint8_t kKindOnline = 4;

  PcsPkg_UserChg() : PPkg(kCmdUserChg, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t scope = 0;
  uint8_t kind = 0;
  uint8_t action = 0;
  uint64_t mask = 0;
  uint64_t n5 = 0;
  uint32_t uid = 0;
  PkgUserUpdate stamps;  // written for `uid` (its own `u` is not used)
  PkgUser user;
  PkgUserFull full;
  PkgOnlineUser online;
};

// A page of one organisation's members, departments or staff positions.
template <class Record, uint8_t Cmd>
class PcsPkg_OrgItems : public PPkg {
 public:
  PcsPkg_OrgItems() : PPkg(Cmd, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  OxGuid org;
  uint64_t update = 0;
  uint16_t offset = 0;
  uint16_t total = 0;
  std::vector<Record> items;
};
using PcsPkg_MemberList = PcsPkg_OrgItems<PkgMember, kCmdMemberList>;
using PcsPkg_DeptList = PcsPkg_OrgItems<PkgDept, kCmdDeptList>;
using PcsPkg_StaffList = PcsPkg_OrgItems<PkgStaff, kCmdStaffList>;
extern template class PcsPkg_OrgItems<PkgMember, kCmdMemberList>;
extern template class PcsPkg_OrgItems<PkgDept, kCmdDeptList>;
extern template class PcsPkg_OrgItems<PkgStaff, kCmdStaffList>;

// User stamps, and in an answer (reply bit) each named user's account and
// full record. `user_mask` is not on the wire: the request kind decides it,
// and both sides must set it alike (kMaskUserListFull or kMaskUserListBrief).
class PcsPkg_UserList : public PPkg {
 public:
  struct Entry {
    PkgUserUpdate stamps;
    PkgUser user;      // travels only in an answer and when stamps.u != 0
    PkgUserFull full;  // likewise
    bool operator==(const Entry&) const = default;
  };

  PcsPkg_UserList() : PPkg(kCmdUserList, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint32_t n1 = 0;
  uint32_t n2 = 0;
  uint64_t user_mask = kMaskUserListFull;
  std::vector<Entry> entries;
};

// Change stamps of a list of users. The ids and the stamps are parallel
// lists; when their lengths differ, nothing is listed (count 0).
class PcsPkg_UserUpdate : public PPkg {
 public:
  PcsPkg_UserUpdate() : PPkg(kCmdUserUpdate, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint64_t update = 0;
  std::vector<uint32_t> ids;
  std::vector<PkgUserUpdate> stamps;  // written with u = the matching id
};

// Applies one part of a list the center sends in parts to `map` (guid ->
// unique_ptr<Record>) by the part's method: set adds the entries not yet
// known (the first part, offset 0, starts the list anew), remove drops the
// named ones, clear empties the map; other methods change nothing. The
// part's entries are moved from.
template <class Record, class Map, class Items>
void ApplyListPart(Map& map, uint8_t method, uint64_t offset, Items& items) {
  switch (method) {
    case kListSet:
      if (offset == 0) map.clear();
      for (auto& item : items) {
        auto [it, inserted] = map.try_emplace(item.guid);
        if (inserted) it->second = std::make_unique<Record>(std::move(item));
      }
      break;
    case kListRemove:
      for (const auto& item : items) map.erase(item.guid);
      break;
    case kListClear:
      map.clear();
      break;
    default:
      break;
  }
}
