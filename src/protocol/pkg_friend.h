// Friend packets and pair keys. Users keep personal friend lists outside the
// organisation directory: requests with key exchange, acceptance, refusal,
// removal, folders and a block list, all carried by PcsPkg_Online_Friend,
// whose sub-record is chosen by its `type` byte (some sub-records are binary,
// others JSON text in a string field). Each pair of friends shares a pair key
// derived from their two user ids under the configured pair-key text. The
// node forwards friend packets undecoded; the classes are here so that
// clients, test peers and tools agree on the layouts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"

inline constexpr uint8_t kCmdOnlineFriend = 33;

// Sub-record types of PcsPkg_Online_Friend.
inline constexpr uint8_t kFriendSearch = 0;
inline constexpr uint8_t kFriendAdd = 10;
inline constexpr uint8_t kFriendUpdate = 11;
inline constexpr uint8_t kFriendDel = 12;
inline constexpr uint8_t kFriendAccept = 13;
inline constexpr uint8_t kFriendDeny = 14;
inline constexpr uint8_t kFriendChk = 15;
inline constexpr uint8_t kFriendFolder = 30;
inline constexpr uint8_t kFriendBlack = 35;

// ---- binary records ----

// Where a user files a friend: the name given to the friend, a tag, the
// folder and two opaque texts. JSON keys "alian", "tag", "folder", "cfg",
// "info" (the leading version byte travels only in binary).
struct PkgFriendDep {
  uint8_t ver = 1;
  std::wstring alian;
  std::wstring tag;
  std::string folder;
  std::string cfg;
  std::string info;

  template <class Io>
  void Fields(Io& io) {
    io.U8(ver);
    io.WStr(alian);
    io.WStr(tag);
    io.Str(folder);
    io.Str(cfg);
    io.Str(info);
  }
  template <class V>
  void Each(V& v) {
    v("alian", alian); v("tag", tag); v("folder", folder); v("cfg", cfg); v("info", info);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendDep&) const = default;
};

// A friend folder. "ver" exists only in the JSON form.
struct PkgFriendFolder {
  uint32_t ver = 1;
  uint8_t method = 0;
  OxGuid guid;
  OxGuid parent;
  std::wstring name;
  uint32_t weight = 0;
  uint64_t create = 0;
  uint64_t modified = 0;
  std::string info;

  template <class Io>
  void Fields(Io& io) {
    io.U8(method);
    io.Id32(guid);
    io.Id32(parent);
    io.WStr(name);
    io.U32(weight);
    io.U64(create);
    io.U64(modified);
    io.Str(info);
  }
  template <class V>
  void Each(V& v) {
    v("ver", ver); v("method", method); v("guid", guid); v("parent", parent); v("name", name);
    v("create", create); v("modified", modified); v("weight", weight); v("info", info);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendFolder&) const = default;
};

// A blocked account. "ver" exists only in the JSON form.
struct PkgFriendBlack {
  uint32_t ver = 1;
  uint8_t method = 0;
  std::string account;
  uint32_t uid = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  std::wstring info;

  template <class Io>
  void Fields(Io& io) {
    io.U8(method);
    io.Str(account);
    io.U32(uid);
    io.U64(begin);
    io.U64(end);
    io.WStr(info);
  }
  template <class V>
  void Each(V& v) {
    v("ver", ver); v("method", method); v("account", account); v("uid", uid); v("begin", begin);
    v("end", end); v("info", info);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendBlack&) const = default;
};

// A friend with the keys of the pair: the friend's public key and the user's
// own private and public key for this friend.
struct PkgFriend {
  uint8_t ver = 1;
  std::string fid;
  std::string account;
  std::string key_fpub;
  std::string key_pri;
  std::string key_pub;
  uint32_t uid = 0;
  uint64_t begin = 0;
  uint64_t end = 0;
  uint8_t status = 0;
  OxGuid folder;
  PkgFriendDep fdep;

  template <class Io>
  void Fields(Io& io) {
    io.U8(ver);
    io.Str(fid);
    io.Str(account);
    io.Str(key_fpub);
    io.Str(key_pri);
    io.Str(key_pub);
    io.U32(uid);
    io.U64(begin);
    io.U64(end);
    io.U8(status);
    io.Id32(folder);
    fdep.Fields(io);
  }
  template <class V>
  void Each(V& v) {
    v("ver", ver); v("fid", fid); v("account", account); v("key_fpub", key_fpub);
    v("key_pri", key_pri); v("key_pub", key_pub); v("uid", uid); v("begin", begin);
    v("end", end); v("status", status); v("folder", folder); v("fdep", fdep);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriend&) const = default;
};

// A user's whole friend list: the three counts travel first, then the
// folders, the friends and the blocked accounts. At most 65535 of each
// travel.
struct PkgFriendList {
  uint8_t ver = 1;
  uint32_t f2 = 0;
  uint64_t last = 0;
  std::vector<PkgFriendFolder> folders;
  std::vector<PkgFriend> friends;
  std::vector<PkgFriendBlack> blacks;

  template <class Io>
  void Fields(Io& io) {
    io.U8(ver);
    io.U32(f2);
    io.U64(last);
    uint16_t n_folders = Count(folders);
    uint16_t n_friends = Count(friends);
    uint16_t n_blacks = Count(blacks);
    io.U16(n_folders);
    io.U16(n_friends);
    io.U16(n_blacks);
    PkgEach(io, folders, n_folders, [](Io& i, PkgFriendFolder& e) { e.Fields(i); });
    PkgEach(io, friends, n_friends, [](Io& i, PkgFriend& e) { e.Fields(i); });
    PkgEach(io, blacks, n_blacks, [](Io& i, PkgFriendBlack& e) { e.Fields(i); });
  }
  template <class V>
  void Each(V& v) {
    v("ver", ver); v("last", last); v("folder", folders); v("friend", friends); v("black", blacks);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendList&) const = default;

 private:
  template <class T>
  static uint16_t Count(const std::vector<T>& v) {
    return static_cast<uint16_t>(v.size() < 0xFFFF ? v.size() : 0xFFFF);
  }
};

// A change stamp of a friend (sub-record type 11): 13 bytes in binary.
struct PkgFriendUpdate {
  uint8_t v = 1;
  uint32_t u = 0;
  uint64_t l = 0;

  template <class Io>
  void Fields(Io& io) {
    io.U8(v);
    io.U32(u);
    io.U64(l);
  }
  template <class V>
  void Each(V& vis) { vis("v", v); vis("u", u); vis("l", l); }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendUpdate&) const = default;
};

// ---- sub-records carried as JSON text ----

// A search request or its result.
struct PkgFriendSearch {
  uint32_t ver = 1;
  uint32_t begin = 0;
  std::string words;
  Json::Value items{Json::arrayValue};

  template <class V>
  void Each(V& v) { v("ver", ver); v("begin", begin); v("words", words); v("items", items); }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendSearch&) const = default;
};

// A friend request: the asker's and the asked user's cards, the asked
// user's placement of the asker and the asker's keys.
struct PkgFriendAsk {
  uint32_t ver = 1;
  uint32_t cnt = 0;
  uint32_t method = 0;
  std::string fid;
  uint64_t time = 0;
  uint64_t valid = 0;
  std::string prikey;
  std::string pubkey;
  std::string msg;
  PkgUserCard asker;
  PkgUserCard accor;
  PkgFriendDep acc_dep;

  template <class V>
  void Each(V& v) {
    v("ver", ver); v("cnt", cnt); v("method", method); v("fid", fid); v("time", time);
    v("valid", valid); v("prikey", prikey); v("pubkey", pubkey); v("msg", msg);
    v("asker", asker); v("accor", accor); v("acc_dep", acc_dep);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendAsk&) const = default;
};

// Removal of a friendship.
struct PkgFriendDel {
  uint32_t ver = 1;
  uint32_t ret = 0;
  uint32_t ask = 0;
  uint32_t accept = 0;
  uint64_t sendt = 0;

  template <class V>
  void Each(V& v) { v("ver", ver); v("ret", ret); v("ask", ask); v("accept", accept); v("sendt", sendt); }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendDel&) const = default;
};

// Acceptance of a request, with the accepting user's keys and both users'
// details.
struct PkgFriendAccept {
  uint32_t ver = 1;
  uint64_t time = 0;
  std::string prikey;
  std::string pubkey;
  std::string msg;
  PkgFriendAsk ask;
  PkgFriendDep ask_dep;
  PkgUserInfoFriend ask_i;
  PkgUserInfoFriend acc_i;

  template <class V>
  void Each(V& v) {
    v("ver", ver); v("time", time); v("prikey", prikey); v("pubkey", pubkey); v("msg", msg);
    v("ask", ask); v("ask_dep", ask_dep); v("ask_i", ask_i); v("acc_i", acc_i);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendAccept&) const = default;
};

// Refusal of a request.
struct PkgFriendDeny {
  uint32_t ver = 1;
  uint64_t time = 0;
  std::string fid;
  uint32_t asker = 0;
  uint32_t acceptor = 0;
  std::string msg;

  template <class V>
  void Each(V& v) {
    v("ver", ver); v("time", time); v("fid", fid); v("asker", asker); v("acceptor", acceptor);
    v("msg", msg);
  }
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgFriendDeny&) const = default;
};

// A check of a friendship. Written with "ask_uid" and "friend_uid"; read
// from those keys, or from "ask" and "friend" when they are absent, so that
// a written check reads back whole and older writers are still understood.
struct PkgFriendChk {
  uint32_t ver = 1;
  uint32_t ret = 0;
  uint32_t ask_uid = 0;
  uint32_t friend_uid = 0;
  std::string friend_key;

  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgFriendChk&) const = default;
};

// JSON text of a sub-record for its string field (compact form; empty when
// the text cannot be made).
std::string PkgFriendText(const Json::Value& obj);
// Parses a sub-record's string field: an empty text gives an empty object;
// false when the text is not a JSON object.
bool PkgFriendTextToObject(std::string_view text, Json::Value& obj);

// ---- the packet ----

class PcsPkg_Online_Friend : public PkgFieldsKind<PcsPkg_Online_Friend, kCmdOnlineFriend, 1> {
 public:
  PcsPkg_Online_Friend() = default;
  uint8_t ret = 0;
  uint8_t method = 0;
  uint8_t type = 0;  // selects the sub-record; other values carry none
  PkgFriendSearch search;
  PkgFriendAsk add;
  PkgFriendUpdate update;
  PkgFriendDel del;
  PkgFriendAccept accept;
  PkgFriendDeny deny;
  PkgFriendChk chk;
  PkgFriendFolder folder;
  PkgFriendBlack black;

  // Calls f(json_key, record) for the sub-record `type` selects; nothing for
  // a type without one.
  template <class F>
  void WithSubRecord(F&& f) {
    switch (type) {
      case kFriendSearch: return f("search", search);
      case kFriendAdd: return f("add", add);
      case kFriendUpdate: return f("update", update);
      case kFriendDel: return f("del", del);
      case kFriendAccept: return f("accept", accept);
      case kFriendDeny: return f("deny", deny);
      case kFriendChk: return f("chk", chk);
      case kFriendFolder: return f("folder", folder);
      case kFriendBlack: return f("black", black);
      default: return;
    }
  }

  // The folder and block-list records travel with their first byte set to
  // the packet's `method`.
  void BeforePack() {
    folder.method = method;
    black.method = method;
  }

  template <class Io>
  void Fields(Io& io) {
    io.U8(ret);
    io.U8(method);
    io.U8(type);
    WithSubRecord([&io](const char*, auto& rec) {
      if constexpr (requires { rec.Fields(io); }) {
        rec.Fields(io);
      } else {
        TextField(io, rec);
      }
    });
  }

  // Keys "ret", "method", "type" and the sub-record as an object under its
  // key ("search", "add", "update", "del", "accept", "deny", "chk",
  // "folder", "black").
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

 private:
  // A sub-record as JSON text in a string field. A text that is not a JSON
  // object fails the read.
  template <class Io, class R>
  static void TextField(Io& io, R& rec) {
    std::string text;
    if constexpr (Io::kReading) {
      io.Str(text);
      Json::Value obj;
      if (!io.ok()) return;
      if (!PkgFriendTextToObject(text, obj)) {
        io.c.fail();
        return;
      }
      rec = R();
      rec.FromJson(obj);
    } else {
      Json::Value obj(Json::objectValue);
      rec.ToJson(obj);
      text = PkgFriendText(obj);
      io.Str(text);
    }
  }
};

// ---- pair keys ----

inline constexpr size_t kPairKeyLen = 8;
inline constexpr size_t kPairKeyTextLen = 16;

// The pair key of users a and b: the block (smaller id, larger id), both
// big-endian, encrypted with Blowfish-ECB under `key_text`. The same for
// (a, b) and (b, a); empty when a == b or the key text is empty.
std::string PkgPairKey(uint32_t a, uint32_t b, std::string_view key_text);
// Text form: an 8-byte key becomes 16 upper-case hex digits; any other value
// (a text form already, or empty) is returned unchanged.
std::string PkgPairKeyToText(std::string_view key);
// A 16-character text is decoded to 8 bytes; any other value is returned
// unchanged.
std::string PkgPairKeyFromText(std::string_view text);
