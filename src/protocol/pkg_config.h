// System configuration, user rights, server changes, group sessions and
// synchronisation notices. The node applies only the system configuration
// (PcsPkg_SysCfg) to its store; the login answers of the session family
// carry PkgSysCfg entries too. The other kinds are here so that every party
// agrees on their layout; the node forwards them undecoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"
#include "protocol/pkg_directory.h"

// Command codes of this family.
inline constexpr uint8_t kCmdSysCfg = 4;
inline constexpr uint8_t kCmdServerChg = 15;
inline constexpr uint8_t kCmdSession = 80;
inline constexpr uint8_t kCmdSessionSwitch = 81;
inline constexpr uint8_t kCmdSessionContent = 82;
inline constexpr uint8_t kCmdSyncCommon = 106;
inline constexpr uint8_t kCmdSyncFile = 116;
inline constexpr uint8_t kCmdSyncData = 117;

// One system-configuration entry.
struct PkgSysCfg {
  std::string k;
  std::string v;
  uint8_t f = 0;
  uint8_t s = 0;
  uint8_t n5 = 0;  // carried without being read
  uint8_t n6 = 0;

  void Write(PkgCursor& c, uint64_t mask = 0) const;
  void Read(PkgCursor& c, uint64_t mask = 0);
  // Members "k", "v", "f", "s".
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgSysCfg&) const = default;
};

// A name with two 64-bit values: an item of a session's content, an entry
// of a file list.
struct PkgNamedItem {
  std::wstring name;
  uint64_t a = 0;
  uint64_t b = 0;

  void Write(PkgCursor& c, uint64_t mask = 0) const;
  void Read(PkgCursor& c, uint64_t mask = 0);
  bool operator==(const PkgNamedItem&) const = default;
};

// ---- User rights ----

inline constexpr uint32_t kRightManager = 0x1;
inline constexpr uint32_t kRightAnnounce = 0x2;
inline constexpr uint32_t kRightSharefilePublic = 0x4;
inline constexpr uint32_t kRightRemind = 0x8;
inline constexpr uint32_t kRightMsgSign = 0x10;
inline constexpr uint32_t kRightPublish = kRightAnnounce | kRightRemind | kRightMsgSign;
inline constexpr uint32_t kRightWebIm = 0x40;
inline constexpr uint32_t kRightInvisible = 0x80;
inline constexpr uint32_t kRightNoGroupChat = 0x300;
inline constexpr uint32_t kRightNoCrossDeptGroupChat = 0x200;
inline constexpr uint32_t kRightSeeOtherIp = 0x400;
inline constexpr uint32_t kRightNoUserSharefile = 0x800;
inline constexpr uint32_t kRightMobileDisable = 0x1000;
inline constexpr uint32_t kRightServerStatusReport = 0x4000;
inline constexpr uint32_t kRightNoUserGroup = 0x8000;
inline constexpr uint32_t kRightShowTech = 0x20000;

// Sets parent["type_s"] to an object holding, for each right given, its key
// with the value 1. A group key ("publish", "no_group_chat") is written when
// any of its bits is set.
void PkgRightsToJson(uint32_t rights, Json::Value& parent);

// The rights of parent["type_s"]: each key with a non-zero value sets its
// bits ("no_group_chat" both of its bits). "publish" sets all three
// publishing rights only when the object names none of "announce",
// "remind", "msgsign"; otherwise those keys decide, so that a written word
// reads back without rights it did not hold.
uint32_t PkgRightsFromJson(const Json::Value& parent);

// ---- Group sessions ----

// A group conversation's settings.
struct PkgSession {
  static constexpr int kKeyLen = 16;

  uint8_t ret = 0;
  uint8_t method = 0;
  uint32_t mask = 0;
  uint16_t bits = 0;
  PkgSessionId xid;
  uint8_t key[kKeyLen] = {};
  uint32_t creator = 0;
  uint32_t a1 = 0;
  uint32_t a2 = 0;
  uint64_t btime = 0;
  std::wstring title;
  std::string dept;
  std::string staff;
  std::string allow;
  std::string disallow;
  uint32_t timeout = 0;
  uint32_t status = 0;

  // `whole` false leaves out `ret` and `key` (the switch notice's form).
  void Write(PkgCursor& c, bool whole = true) const;
  void Read(PkgCursor& c, bool whole = true);
  // Members named as the fields; "xid" in its text form, "key" as 32 hex
  // digits, "title" as UTF-8.
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
  bool operator==(const PkgSession&) const = default;
};

// ---- Packets used by the node ----

// System configuration from the center (method 1 set, 0 remove, 9 clear).
// `total` is raised to the number of entries when it is smaller, on writing
// and on reading.
class PcsPkg_SysCfg : public PPkg {
 public:
  PcsPkg_SysCfg() : PPkg(kCmdSysCfg, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t method = kListSet;
  uint64_t mask = 0;
  uint16_t total = 0;
  uint16_t offset = 0;
  std::vector<PkgSysCfg> entries;
};

// ---- Packets the node forwards undecoded ----

// A server changed; with `type` 2 the server record follows.
class PcsPkg_ServerChg : public PPkg {
 public:
  static constexpr uint8_t kTypeServer = 2;

  PcsPkg_ServerChg() : PPkg(kCmdServerChg, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t ret = 0;
  uint8_t type = 0;
  uint8_t method = 0;
  uint64_t mask = 0;
  uint64_t n5 = 0;
  uint32_t n6 = 0;
  PkgServer server;
};

// A group session's settings.
class PcsPkg_Session : public PPkg {
 public:
  PcsPkg_Session() : PPkg(kCmdSession, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  PkgSession session;
};

// A client switches to another session; the settings travel without `ret`
// and `key`.
class PcsPkg_Session_Switch : public PPkg {
 public:
  PcsPkg_Session_Switch() : PPkg(kCmdSessionSwitch, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t n1 = 0;
  PkgSessionId from;
  PkgSession session;
};

// Items of a session's content: `kind` 1 carries exactly one item, `kind` 2
// a counted list, any other kind none.
class PcsPkg_Online_SessionContent : public PPkg {
 public:
  static constexpr uint8_t kKindOne = 1;
  static constexpr uint8_t kKindList = 2;

  using Item = PkgNamedItem;

  PcsPkg_Online_SessionContent() : PPkg(kCmdSessionContent, 1) {}
  // With `kind` 1 and no item, an empty item is written.
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t n1 = 0;
  uint8_t n2 = 0;
  uint8_t kind = 0;
  PkgSessionId xid;
  std::vector<Item> items;
};

// A synchronisation notice whose whole body is a JSON object encrypted with
// the packet key: "xid" (text form, when set), "guid" (when set), "u1", "u2"
// (when non-zero), "str", "title", "content" (when non-empty).
class PcsPkg_SyncCommon : public PPkg {
 public:
  PcsPkg_SyncCommon() : PPkg(kCmdSyncCommon, 1) {}
  // The body travels as JSON text encrypted with `body_key`.
  int PackBody(uint8_t* out, int cap) override;
  // A body that does not decrypt to a JSON object fails the read.
  int UnpackBody(const uint8_t* in, int len) override;

  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

  PkgSessionId xid;
  OxGuid guid;
  uint64_t u1 = 0;
  uint64_t u2 = 0;
  std::string str;
  std::string title;
  std::string content;
  AesKey body_key = kDefaultPacketKey;
};

// A synchronised file's description.
class PcsPkg_SyncFile : public PPkg {
 public:
  PcsPkg_SyncFile() : PPkg(kCmdSyncFile, 1) {}
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  uint8_t ret = 0;
  uint8_t type = 0;
  OxGuid guid;
  std::wstring name;
  uint32_t uid = 0;
  PkgSessionId xid;
  uint64_t syncid = 0;
  uint64_t syncts = 0;
  uint32_t offset_b = 0;
  uint32_t offset_e = 0;
};

// A piece of a synchronised file; at most 65535 bytes.
class PcsPkg_SyncData : public PPkg {
 public:
  PcsPkg_SyncData() : PPkg(kCmdSyncData, 1) {}
  // More than 65535 bytes of data cannot be written (result 0).
  int PackBody(uint8_t* out, int cap) override;
  int UnpackBody(const uint8_t* in, int len) override;

  OxGuid guid;
  uint64_t offset = 0;
  std::vector<uint8_t> data;
};
