// Administration packets: the binary kinds that administrator consoles
// exchange with the center (console login, password change, user and content
// management, notices) and the kinds of the web administration, which exist
// only in JSON form and have no binary body. The node decodes none of them
// (its administrator listener reads only the keep-alive of pkg_session.h); it
// forwards the family undecoded between administrator connections and the
// center. The classes are here so that consoles, test peers and tools agree
// on the layouts.
//
// Also here: the JSON member visitors shared by the administration and the
// friend records, so that a record lists its JSON members once, in Each(v).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "oxlib/guid.h"
#include "oxlib/text.h"
#include "protocol/codec.h"
#include "protocol/json_form.h"
#include "protocol/pkg.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_user_content.h"

// ---- JSON member visitors ----

// Whether a member listed in Each(v) is read back by FromJson: several kinds
// write keys that only the other direction of the exchange uses.
enum class JsonDir : uint8_t { kBoth, kWriteOnly };

// The unsigned conversion of the JSON form for one value (integers, doubles
// truncated, decimal texts; anything else 0).
uint64_t PkgJsonUnsigned(const Json::Value& v);
// The value as text, or "" when it is not a text.
std::string PkgJsonText(const Json::Value& v);

template <class T>
struct PkgIsVector : std::false_type {};
template <class T>
struct PkgIsVector<std::vector<T>> : std::true_type {};

// The user-content record's JSON form (keys "mask", "guid", "rowid",
// "sender", "sendt", "begin", "end", "alarm", "repeat", "title", "unread",
// "unsign").
void UserContentToJson(const UserContentCommon& uc, Json::Value& out);
void UserContentFromJson(UserContentCommon& uc, const Json::Value& in);

// JSON value of one member: numbers, texts (wide ones as UTF-8), GUIDs as
// their 32 characters, raw JSON as is, records as objects, lists as arrays.
template <class T>
Json::Value PkgJsonValueOf(const T& v) {
  if constexpr (std::is_integral_v<T> && sizeof(T) == 8) {
    return Json::Value(Json::UInt64(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Json::Value(Json::UInt(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Json::Value>) {
    return Json::Value(v);
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    Json::Value holder;
    JsonPutWide(holder, "v", v);
    return holder["v"];
  } else if constexpr (std::is_same_v<T, OxGuid>) {
    Json::Value holder;
    JsonPutId32(holder, "v", v);
    return holder["v"];
  } else if constexpr (PkgIsVector<T>::value) {
    Json::Value arr(Json::arrayValue);
    for (const auto& e : v) arr.append(PkgJsonValueOf(e));
    return arr;
  } else if constexpr (std::is_same_v<T, UserContentCommon>) {
    Json::Value obj(Json::objectValue);
    UserContentToJson(v, obj);
    return obj;
  } else {
    Json::Value obj(Json::objectValue);
    v.ToJson(obj);
    return obj;
  }
}

// Reads one member's value; a missing or mistyped value reads as 0, "" or an
// empty list; a record reads what its FromJson reads from an empty object.
template <class T>
void PkgJsonValueTo(const Json::Value& j, T& v) {
  if constexpr (std::is_integral_v<T>) {
    v = static_cast<T>(PkgJsonUnsigned(j));
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = PkgJsonText(j);
  } else if constexpr (std::is_same_v<T, Json::Value>) {
    v = j;
  } else if constexpr (std::is_same_v<T, std::wstring>) {
    Json::Value holder;
    holder["v"] = j;
    v = JsonWide(holder, "v");
  } else if constexpr (std::is_same_v<T, OxGuid>) {
    Json::Value holder;
    holder["v"] = j;
    JsonGetId32(holder, "v", v);
  } else if constexpr (PkgIsVector<T>::value) {
    v.clear();
    if (!j.isArray()) return;
    for (Json::ArrayIndex i = 0; i < j.size(); ++i) {
      v.emplace_back();
      PkgJsonValueTo(j[i], v.back());
    }
  } else {
    static const Json::Value kEmpty(Json::objectValue);
    const Json::Value& obj = j.isObject() ? j : kEmpty;
    if constexpr (std::is_same_v<T, UserContentCommon>) {
      UserContentFromJson(v, obj);
    } else {
      v.FromJson(obj);
    }
  }
}

// Writes the members an Each(v) list names into an object.
struct PkgJsonOut {
  Json::Value& o;
  template <class T>
  void operator()(const char* key, const T& v, JsonDir = JsonDir::kBoth) {
    o[key] = PkgJsonValueOf(v);
  }
};

// Reads the members an Each(v) list names that are read back.
struct PkgJsonIn {
  const Json::Value& o;
  template <class T>
  void operator()(const char* key, T& v, JsonDir dir = JsonDir::kBoth) {
    static const Json::Value kNull;
    if (dir == JsonDir::kBoth) PkgJsonValueTo(o.isObject() ? o[key] : kNull, v);
  }
};

// ToJson / FromJson of a record or kind through its Each(v) list.
template <class R>
void PkgEachToJson(const R& r, Json::Value& o) {
  PkgJsonOut v{o};
  const_cast<R&>(r).Each(v);  // the writer only reads the members
}
template <class R>
void PkgEachFromJson(R& r, const Json::Value& o) {
  PkgJsonIn v{o};
  r.Each(v);
}

// ---- command codes ----

inline constexpr uint8_t kCmdAdminLogin = 1;
inline constexpr uint8_t kCmdAdminOAUserList = 5;
inline constexpr uint8_t kCmdAdminOADeptList = 10;
inline constexpr uint8_t kCmdAdminOAStaffList = 11;
inline constexpr uint8_t kCmdAdminInform = 98;
inline constexpr uint8_t kCmdAdminChgPwd = 160;
inline constexpr uint8_t kCmdAdminPwdAnswer = 162;
inline constexpr uint8_t kCmdAdminUserAdd = 167;
inline constexpr uint8_t kCmdAdminLoadUserPwd = 168;
inline constexpr uint8_t kCmdAdminUserStatus = 169;
inline constexpr uint8_t kCmdAdminContentModify = 170;
inline constexpr uint8_t kCmdAdminUserContent = 171;
inline constexpr uint8_t kCmdAdminSysCfgModify = 172;
inline constexpr uint8_t kCmdAdminGetWebCode = 175;
inline constexpr uint8_t kCmdAdminWebOnline = 176;
inline constexpr uint8_t kCmdAdminWebPwd = 177;
inline constexpr uint8_t kCmdAdminWebUc = 181;
inline constexpr uint8_t kCmdAdminWebGroup = 182;
inline constexpr uint8_t kCmdAdminWebMsg = 184;
inline constexpr uint8_t kCmdAdminWebSysMsg = 185;
inline constexpr uint8_t kCmdAdminWebListOnline = 187;
inline constexpr uint8_t kCmdAdminWebListUc = 188;
inline constexpr uint8_t kCmdAdminWebListGroup = 189;
inline constexpr uint8_t kCmdAdminWebListSysMsg = 190;
inline constexpr uint8_t kCmdAdminWebReg = 193;

// Content type whose items a content list or change carries as user-content
// records, and the type of a check mark.
inline constexpr uint8_t kAdminContentCommon = 8;
inline constexpr uint8_t kAdminContentChk = kContentChk;

// ---- binary kinds ----

// A console's login. A fresh random `rand` is generated on every pack; the
// account is written cut to its first 64 bytes.
class PcsPkg_Admin_Login : public PkgFieldsKind<PcsPkg_Admin_Login, kCmdAdminLogin, 1> {
 public:
  static constexpr size_t kMaxAccount = 64;
  static constexpr int kPwdLen = 32;

  PcsPkg_Admin_Login() = default;
  std::string rand;
  uint64_t time = 0;
  uint32_t ver = 0;
  std::string account;
  uint8_t pwd[kPwdLen] = {};

  template <class Io>
  void Fields(Io& io) {
    io.Str(rand);
    io.U64(time);
    io.U32(ver);
    if constexpr (Io::kReading) {
      io.Str(account);
    } else {
      io.c.PutStr(std::string_view(account).substr(0, kMaxAccount));
    }
    io.Bytes(pwd);
  }
  void BeforePack() { rand = RandomString(kLoginRandChars); }
  // Keys "ver", "account", "pwd" (64 hex digits), "time", "rand".
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
};

// The answer to a console's login. The names of the positional fields follow
// the keys of the JSON form.
class PcsPkg_Admin_LoginR : public PkgFieldsKind<PcsPkg_Admin_LoginR, kCmdAdminLogin, 1> {
 public:
  PcsPkg_Admin_LoginR() = default;
  uint8_t ret = 0;
  std::string sid;
  uint64_t time = 0;
  OxGuid guid;
  std::string rsa;
  uint32_t type = 0;
  uint32_t ver = 0;
  OxGuid gid;
  uint32_t center = 0;
  std::string str;
  OxGuid node;
  uint32_t uid = 0;
  uint32_t sys = 0;

  template <class V>
  void Each(V& v) {
    v("ret", ret); v("sid", sid); v("time", time); v("guid", guid); v("rsa", rsa);
    v("type", type); v("ver", ver); v("gid", gid); v("center", center); v("str", str);
    v("node", node); v("uid", uid); v("sys", sys);
  }
  template <class Io>
  void Fields(Io& io) {
    MsgWireVisitor<Io> v{io};
    Each(v);
  }
  // Keys "ret", "uid", "sid", "sys", "time", "guid", "rsa", "type",
  // "center", "ver", "gid", "str", "node".
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
};

// A console changes a password: the old and the new account and digest.
class PcsPkg_Admin_ChgPwd : public PkgFieldsKind<PcsPkg_Admin_ChgPwd, kCmdAdminChgPwd, 1> {
 public:
  static constexpr int kPwdLen = 32;

  PcsPkg_Admin_ChgPwd() = default;
  uint8_t f1 = 0;
  std::string f2;
  uint8_t f3[kPwdLen] = {};
  std::string f4;
  uint8_t f5[kPwdLen] = {};

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.Str(f2);
    io.Bytes(f3);
    io.Str(f4);
    io.Bytes(f5);
  }
};

// Password answer: a kind without body operations; it never has a body, so
// it cannot be framed.
class PcsPkg_Admin_PwdAnswer : public PPkg {
 public:
  PcsPkg_Admin_PwdAnswer() : PPkg(kCmdAdminPwdAnswer, 1) {}
};

class PcsPkg_Admin_GetWebCode
    : public PkgFieldsKind<PcsPkg_Admin_GetWebCode, kCmdAdminGetWebCode, 1> {
 public:
  PcsPkg_Admin_GetWebCode() = default;
  std::string f1;
  uint32_t f2 = 0;
  uint32_t f3 = 0;
  std::wstring f4;

  template <class Io>
  void Fields(Io& io) {
    io.Str(f1);
    io.U32(f2);
    io.U32(f3);
    io.WStr(f4);
  }
};

// A console changes one system-configuration entry.
class PcsPkg_Admin_SysCfgModify
    : public PkgFieldsKind<PcsPkg_Admin_SysCfgModify, kCmdAdminSysCfgModify, 1> {
 public:
  PcsPkg_Admin_SysCfgModify() = default;
  uint8_t f1 = 0;
  uint8_t f2 = 0;
  PkgSysCfg cfg;

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.U8(f2);
    io.Rec(cfg);
  }
};

// Users with a password text each; at most 255 travel (8-bit count).
class PcsPkg_Admin_LoadUserPwd
    : public PkgFieldsKind<PcsPkg_Admin_LoadUserPwd, kCmdAdminLoadUserPwd, 1> {
 public:
  struct Entry {
    uint32_t uid = 0;
    std::string pwd;
    bool operator==(const Entry&) const = default;
  };

  PcsPkg_Admin_LoadUserPwd() = default;
  uint8_t f1 = 0;
  std::vector<Entry> users;

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    PkgList<uint8_t>(io, users, [](Io& i, Entry& e) {
      i.U32(e.uid);
      i.Str(e.pwd);
    });
  }
};

// New user accounts, each with its change stamps and full record. At most
// 100 travel in one packet; the rest are not written. The account records are
// written with `mask`.
class PcsPkg_Admin_UserAdd : public PkgFieldsKind<PcsPkg_Admin_UserAdd, kCmdAdminUserAdd, 1> {
 public:
  static constexpr size_t kMaxUsers = 100;
  struct Entry {
    PkgUser user;
    PkgUserUpdate stamps;
    PkgUserFull full;
    bool operator==(const Entry&) const = default;
  };

  PcsPkg_Admin_UserAdd() = default;
  uint8_t f1 = 0;
  uint64_t mask = 0;
  // Account, stamps and full record are kept together, so that the three
  // parts of a user can never be paired with another user's.
  std::vector<Entry> users;

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.U64(mask);
    const uint64_t m = mask;
    PkgList<uint16_t>(
        io, users,
        [m](Io& i, Entry& e) {
          i.Rec(e.user, m);
          i.Rec(e.stamps, uint64_t{0});
          i.Rec(e.full, uint64_t{0});
        },
        kMaxUsers);
  }
};

// One user's presence, written with `mask`.
class PcsPkg_Admin_UserStatus
    : public PkgFieldsKind<PcsPkg_Admin_UserStatus, kCmdAdminUserStatus, 1> {
 public:
  PcsPkg_Admin_UserStatus() = default;
  uint64_t mask = 0;
  PkgOnlineUser user;

  template <class Io>
  void Fields(Io& io) {
    io.U64(mask);
    io.Rec(user, mask);
  }
};

// A page of one type of a user's content. Only type 8 carries items; for
// other types the count travels alone (`bare_count`).
class PcsPkg_Admin_UserContent
    : public PkgFieldsKind<PcsPkg_Admin_UserContent, kCmdAdminUserContent, 1> {
 public:
  struct Item {
    uint32_t f1 = 0;
    uint32_t f2 = 0;
    uint32_t f3 = 0;
    OxGuid guid;
    std::wstring f5;
    bool operator==(const Item&) const = default;
  };

  PcsPkg_Admin_UserContent() = default;
  uint16_t type = 0;
  uint8_t f2 = 0;
  uint8_t f3 = 0;
  uint32_t f4 = 0;
  uint32_t f5 = 0;
  uint8_t bare_count = 0;
  std::vector<Item> items;  // type 8 only; at most 255 travel

  template <class Io>
  void Fields(Io& io) {
    io.U16(type);
    io.U8(f2);
    io.U8(f3);
    io.U32(f4);
    io.U32(f5);
    if (type != kAdminContentCommon) return io.U8(bare_count);
    PkgList<uint8_t>(io, items, [](Io& i, Item& e) {
      i.U32(e.f1);
      i.U32(e.f2);
      i.U32(e.f3);
      i.Id32(e.guid);
      i.WStr(e.f5);
    });
  }
};

// A change of one content item for a list of users: content type 8 carries a
// user-content record, type 20 a check mark, other types nothing.
class PcsPkg_Admin_ContentModify
    : public PkgFieldsKind<PcsPkg_Admin_ContentModify, kCmdAdminContentModify, 1> {
 public:
  PcsPkg_Admin_ContentModify() = default;
  uint8_t f1 = 0;
  uint8_t f2 = 0;
  std::vector<uint32_t> users;
  uint8_t type = 0;
  uint8_t f5 = 0;
  UserContentCommon uc;
  UserContentChk chk;

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.U8(f2);
    PkgList<uint32_t>(io, users, [](Io& i, uint32_t& u) { i.U32(u); });
    io.U8(type);
    io.U8(f5);
    if (type == kAdminContentCommon) uc.Fields(io, ContentForm::kModify);
    else if (type == kAdminContentChk) chk.Fields(io, ContentForm::kModify);
  }
};

// A notice to consoles; `kind` 1 carries two numbers and a text.
class PcsPkg_Admin_Inform : public PkgFieldsKind<PcsPkg_Admin_Inform, kCmdAdminInform, 1> {
 public:
  static constexpr uint32_t kKindText = 1;

  PcsPkg_Admin_Inform() = default;
  uint32_t kind = 0;
  uint32_t f2 = 0;
  uint32_t f3 = 0;
  std::wstring text;

  template <class Io>
  void Fields(Io& io) {
    io.U32(kind);
    if (kind != kKindText) return;
    io.U32(f2);
    io.U32(f3);
    io.WStr(text);
  }
};

// ---- JSON-only kinds ----

// Base of the kinds that exist only in JSON form: the binary body is empty
// (packing yields 0, so they cannot be framed in binary) and reading a binary
// body reads nothing (the packet is marked rejected).
template <uint8_t Cmd>
class PkgJsonOnlyKind : public PPkg {
 public:
  static constexpr uint8_t kCmd = Cmd;
  int PackBody(uint8_t*, int) override { return 0; }
  int UnpackBody(const uint8_t*, int) override { return 0; }
  // No members; kinds with members hide these.
  void ToJson(Json::Value&) const {}
  void FromJson(const Json::Value&) {}

 protected:
  PkgJsonOnlyKind() : PPkg(Cmd, 1) {}
};

// A web-administration kind whose members are listed in K::Each(v).
template <class K, uint8_t Cmd>
class PkgAdminWebKind : public PkgJsonOnlyKind<Cmd> {
 public:
  void ToJson(Json::Value& out) const { PkgEachToJson(static_cast<const K&>(*this), out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(static_cast<K&>(*this), in); }
};

// Organisation lists for consoles: no members in either form.
class PcsPkg_Admin_OAUserList : public PkgJsonOnlyKind<kCmdAdminOAUserList> {};
class PcsPkg_Admin_OADeptList : public PkgJsonOnlyKind<kCmdAdminOADeptList> {};
class PcsPkg_Admin_OAStaffList : public PkgJsonOnlyKind<kCmdAdminOAStaffList> {};

class PcsPkg_AdminWeb_Online : public PkgAdminWebKind<PcsPkg_AdminWeb_Online, kCmdAdminWebOnline> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  std::string account;
  std::string key;

  template <class V>
  void Each(V& v) {
    v("ret", ret); v("method", method, JsonDir::kWriteOnly); v("account", account); v("key", key);
  }
};

class PcsPkg_AdminWeb_Pwd : public PkgAdminWebKind<PcsPkg_AdminWeb_Pwd, kCmdAdminWebPwd> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  uint32_t uid = 0;
  std::string pwd;
  std::string pwd_old;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("uid", uid, kOut); v("pwd", pwd, kOut);
    v("pwd_old", pwd_old);
  }
};

class PcsPkg_AdminWeb_Uc : public PkgAdminWebKind<PcsPkg_AdminWeb_Uc, kCmdAdminWebUc> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  UserContentCommon uc;

  template <class V>
  void Each(V& v) {
    v("ret", ret); v("method", method, JsonDir::kWriteOnly); v("uc", uc, JsonDir::kWriteOnly);
  }
};

class PcsPkg_AdminWeb_Group : public PkgAdminWebKind<PcsPkg_AdminWeb_Group, kCmdAdminWebGroup> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  Json::Value param;  // the request's parameters, as the web sends them
  PkgSession grp;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("param", param, kOut); v("grp", grp);
  }
};

class PcsPkg_AdminWeb_Msg : public PkgAdminWebKind<PcsPkg_AdminWeb_Msg, kCmdAdminWebMsg> {
 public:
  uint32_t send_uid = 0;
  uint32_t recv_uid = 0;
  std::string send_email;
  std::string recv_email;
  PPkg_Msg msg;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("send_uid", send_uid); v("recv_uid", recv_uid, kOut); v("send_email", send_email, kOut);
    v("recv_email", recv_email); v("msg", msg);
  }
};

class PcsPkg_AdminWeb_SysMsg : public PkgAdminWebKind<PcsPkg_AdminWeb_SysMsg, kCmdAdminWebSysMsg> {
 public:
  uint32_t ret = 0;
  uint32_t cid = 0;
  std::string user;
  std::string oauid;
  PPkg_SysMsg msg;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("cid", cid, kOut); v("user", user); v("oauid", oauid); v("msg", msg, kOut);
  }
};

class PcsPkg_AdminWeb_List_Online
    : public PkgAdminWebKind<PcsPkg_AdminWeb_List_Online, kCmdAdminWebListOnline> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  OxGuid org;
  Json::Value param;
  std::vector<uint32_t> users;
  std::string oaid;
  std::string email;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("org", org, kOut); v("param", param);
    v("users", users); v("oaid", oaid); v("email", email);
  }
};

class PcsPkg_AdminWeb_List_Uc
    : public PkgAdminWebKind<PcsPkg_AdminWeb_List_Uc, kCmdAdminWebListUc> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  uint32_t type = 0;
  Json::Value param;
  std::vector<UserContentCommon> ucs;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("type", type, kOut); v("param", param, kOut);
    v("ucs", ucs);
  }
};

class PcsPkg_AdminWeb_List_Group
    : public PkgAdminWebKind<PcsPkg_AdminWeb_List_Group, kCmdAdminWebListGroup> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  Json::Value param;
  std::vector<PkgSession> grps;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("param", param, kOut); v("grps", grps);
  }
};

class PcsPkg_AdminWeb_List_SysMsg
    : public PkgAdminWebKind<PcsPkg_AdminWeb_List_SysMsg, kCmdAdminWebListSysMsg> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  Json::Value param;
  std::vector<PPkg_SysMsg> msgs;

  template <class V>
  void Each(V& v) {
    constexpr JsonDir kOut = JsonDir::kWriteOnly;
    v("ret", ret); v("method", method, kOut); v("param", param, kOut); v("msgs", msgs);
  }
};

// A user registration as the web administration lists it.
struct PkgUserReg {
  uint32_t id = 0;
  OxGuid guid;
  std::string account;
  uint32_t status = 0;
  std::string ip;
  uint64_t dt = 0;
  std::string info;
  std::string log;

  template <class V>
  void Each(V& v) {
    v("id", id); v("guid", guid); v("account", account); v("status", status); v("ip", ip);
    v("dt", dt); v("info", info); v("log", log);
  }
  // Keys "id", "guid", "account", "status", "ip", "dt", "info", "log".
  void ToJson(Json::Value& out) const { PkgEachToJson(*this, out); }
  void FromJson(const Json::Value& in) { PkgEachFromJson(*this, in); }
  bool operator==(const PkgUserReg&) const = default;
};

// Registrations. "ver" is the header's version; it is the only key read back.
class PcsPkg_AdminWeb_Reg : public PkgJsonOnlyKind<kCmdAdminWebReg> {
 public:
  uint32_t ret = 0;
  uint32_t method = 0;
  std::vector<PkgUserReg> regs;  // key "i"

  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
};
