// Message packets: the chat message with its content records (text, poke,
// files, pictures, sounds, videos, revocations, mentions, notices), the
// message-id generator and the one-line summaries, the acknowledgement,
// web-message and system-message kinds. The node forwards these undecoded;
// they are here so that the node, its tools and test peers agree on their
// layout and JSON form. The rich-text markup of text messages is in
// pkg_msg_markup.h.
//
// Every record lists its fields once, with their JSON keys, in Each(v); the
// same list drives the binary reader and writer and the JSON form, so the
// forms cannot drift apart. Members given to v.Local never travel in the
// binary form.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include <json/json.h>

#include "oxlib/guid.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"
#include "protocol/pkg_session.h"

inline constexpr uint8_t kCmdMsg = 96;
inline constexpr uint8_t kCmdMsgR = 97;
inline constexpr uint8_t kCmdMsgWeb = 99;
inline constexpr uint8_t kCmdMsgWebR = 100;
inline constexpr uint8_t kCmdSysMsg = 102;

// Content types (`type` of PPkg_Msg).
inline constexpr uint8_t kMsgText = 1;
inline constexpr uint8_t kMsgPoke = 2;
inline constexpr uint8_t kMsgFile = 7;
inline constexpr uint8_t kMsgOfflineFile = 8;
inline constexpr uint8_t kMsgFolder = 9;
inline constexpr uint8_t kMsgPicture = 10;
inline constexpr uint8_t kMsgSound = 11;
inline constexpr uint8_t kMsgVideo = 12;
inline constexpr uint8_t kMsgRevoke = 13;
inline constexpr uint8_t kMsgPlain = 14;
inline constexpr uint8_t kMsgTransDone = 15;
inline constexpr uint8_t kMsgRef = 16;
inline constexpr uint8_t kMsgMention = 17;
inline constexpr uint8_t kMsgOrgNotice = 18;

// Bit of MsgText::bits set when the text holds a picture tag.
inline constexpr uint32_t kMsgBitImage = 0x1;

// ---- message ids ----

// Unix time of the message-id epoch, 2013-01-01 00:00:00 UTC.
inline constexpr int64_t kMsgIdEpoch = 1356998400;

// Hands out message ids: high 32 bits the seconds since the epoch, low 32
// bits 1, 2, 3, ... within that second. Safe to share between threads.
class MsgIdGenerator {
 public:
  // The next id for the current time `now` (Unix seconds); 0 for times up
  // to the epoch.
  uint64_t Next(int64_t now);

 private:
  std::mutex mu_;
  int64_t second_ = 0;
  uint32_t counter_ = 0;
};

// Send time (Unix seconds) of a message id.
int64_t MsgIdTime(uint64_t id);
// Lowest id of Unix time `t`; 0 for times up to the epoch.
uint64_t MsgIdLowest(int64_t t);

// Runs a record's Each(v) list through a codec Io (PkgWriteIo/PkgReadIo):
// each field by its C++ type; local members are skipped; an id list travels
// as a uint8 count (at most 255 written) and that many uint32.
template <class Io>
struct MsgWireVisitor {
  Io& io;
  template <class T>
  void operator()(const char*, T& v) {
    if constexpr (std::is_integral_v<T>) PkgNum(io, v);
    else if constexpr (std::is_same_v<T, std::string>) io.Str(v);
    else if constexpr (std::is_same_v<T, std::wstring>) io.WStr(v);
    else if constexpr (std::is_same_v<T, OxGuid>) io.Id32(v);
    else if constexpr (std::is_same_v<T, PkgSessionId>) io.Sid(v);
    else if constexpr (std::is_same_v<T, OxAddr>) io.Addr(v);
    else static_assert(sizeof(T) == 0, "field type without a wire form");
  }
  template <class T>
  void Local(const char*, T&) {}
  void IdList(const char*, std::vector<uint32_t>& ids) {
    PkgList<uint8_t>(io, ids, [](Io& i, uint32_t& e) { i.U32(e); });
  }
};

// ---- content records ----

struct MsgText {
  static constexpr uint8_t kType = kMsgText;
  std::string font;
  std::wstring text;  // marked-up text
  uint32_t bits = 0;
  template <class V>
  void Each(V& v) { v("font", font); v("text", text); v("bits", bits); }
};

struct MsgPoke {
  static constexpr uint8_t kType = kMsgPoke;
  uint16_t type = 0;
  std::wstring text;
  template <class V>
  void Each(V& v) { v("type", type); v("text", text); }
};

struct MsgFile {
  static constexpr uint8_t kType = kMsgFile;
  OxGuid keeper;
  std::wstring name;
  uint64_t size = 0;
  // Local state of the receiving client; never in the binary form.
  std::wstring path;
  OxGuid tid;
  uint8_t ts = 0;
  template <class V>
  void Each(V& v) {
    v("keeper", keeper); v("name", name); v("size", size);
    v.Local("path", path); v.Local("tid", tid); v.Local("ts", ts);
  }
};

struct MsgOfflineFile : MsgFile {
  static constexpr uint8_t kType = kMsgOfflineFile;
};

struct MsgFolder {
  static constexpr uint8_t kType = kMsgFolder;
  OxGuid keeper;
  std::wstring name;
  uint64_t size = 0;
  uint32_t cnt = 0;
  std::wstring path;
  OxGuid tid;
  uint8_t ts = 0;
  template <class V>
  void Each(V& v) {
    v("keeper", keeper); v("name", name); v("size", size); v("cnt", cnt);
    v.Local("path", path); v.Local("tid", tid); v.Local("ts", ts);
  }
};

struct MsgPicture {
  static constexpr uint8_t kType = kMsgPicture;
  OxGuid keeper;
  std::wstring name;
  uint8_t type = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t size = 0;
  std::wstring path;
  OxGuid tid;
  uint8_t ts = 0;
  template <class V>
  void Each(V& v) {
    v("keeper", keeper); v("name", name); v("type", type); v("width", width);
    v("height", height); v("size", size);
    v.Local("path", path); v.Local("tid", tid); v.Local("ts", ts);
  }
};

struct MsgSound {
  static constexpr uint8_t kType = kMsgSound;
  OxGuid keeper;
  std::string codec;
  std::string format;
  std::wstring name;
  uint64_t size = 0;
  uint32_t duration = 0;
  template <class V>
  void Each(V& v) {
    v("keeper", keeper); v("codec", codec); v("format", format); v("name", name);
    v("size", size); v("duration", duration);
  }
};

struct MsgVideo {
  static constexpr uint8_t kType = kMsgVideo;
  OxGuid keeper;
  std::string codec;
  std::string format;
  std::wstring name;
  uint64_t size = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t duration = 0;
  template <class V>
  void Each(V& v) {
    v("keeper", keeper); v("codec", codec); v("format", format); v("name", name);
    v("size", size); v("width", width); v("height", height); v("duration", duration);
  }
};

struct MsgRevoke {
  static constexpr uint8_t kType = kMsgRevoke;
  uint64_t msg_id = 0;
  OxGuid msg_guid;
  template <class V>
  void Each(V& v) { v("msg_id", msg_id); v("msg_guid", msg_guid); }
};

struct MsgPlain {
  static constexpr uint8_t kType = kMsgPlain;
  std::string text;
  template <class V>
  void Each(V& v) { v("text", text); }
};

struct MsgTransDone {
  static constexpr uint8_t kType = kMsgTransDone;
  uint8_t method = 0;
  uint8_t type = 0;
  uint8_t status = 0;
  uint32_t sender = 0;
  OxGuid tid;
  uint64_t msg_id = 0;
  std::wstring desc;
  template <class V>
  void Each(V& v) {
    v("method", method); v("type", type); v("status", status); v("sender", sender);
    v("tid", tid); v("msg_id", msg_id); v("desc", desc);
  }
};

struct MsgRef {
  static constexpr uint8_t kType = kMsgRef;
  uint64_t msg_id = 0;
  template <class V>
  void Each(V& v) { v("msg_id", msg_id); }
};

struct MsgMention {
  static constexpr uint8_t kType = kMsgMention;
  // The count travels in 8 bits: at most this many ids are written.
  static constexpr size_t kMaxAt = 255;
  uint64_t msg_id = 0;
  OxGuid msg_guid;
  std::wstring content;
  std::vector<uint32_t> at;  // JSON: the ids as ";5;6;"
  template <class V>
  void Each(V& v) {
    v("msg_id", msg_id); v("msg_guid", msg_guid); v("content", content); v.IdList("at", at);
  }
};

struct MsgOrgNotice {
  static constexpr uint8_t kType = kMsgOrgNotice;
  uint8_t method = 0;
  uint32_t user = 0;
  std::string dept;  // travels only when `user` is 0
  template <class V>
  void Each(V& v) {
    v("method", method);
    v("user", user);
    if (user == 0) v("dept", dept);
  }
};

// No record (a type without content, or none set yet), or one record.
using MsgContent =
    std::variant<std::monostate, MsgText, MsgPoke, MsgFile, MsgOfflineFile, MsgFolder,
                 MsgPicture, MsgSound, MsgVideo, MsgRevoke, MsgPlain, MsgTransDone, MsgRef,
                 MsgMention, MsgOrgNotice>;

// A default record of content type `type`, or monostate for a type without
// a record.
MsgContent MsgContentOf(uint8_t type);

// ---- the message ----

class PPkg_Msg : public PPkg {
 public:
  PPkg_Msg() : PPkg(kCmdMsg, 1) {}
  PPkg_Msg(const PPkg_Msg& other) = default;

  // Writes the common header and the content. The record held decides
  // `type`; a text record gets its image bit refreshed. A packet whose
  // `type` has a record layout but holds no record is not written (0).
  int PackBody(uint8_t* out, int cap) override;
  // Reads version 1 only (others: 0, rejected); sets `send_time` from `id`.
  int UnpackBody(const uint8_t* in, int len) override;

  // JSON: "pkg_ver", "pkg_sender", "pkg_mark", the header fields by name,
  // and the record under "content" (absent for a type without a record).
  // Reading leaves the packet header alone: the three "pkg_" members only
  // repeat it.
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);

  // Sets the record and the matching `type`.
  template <class C>
  void SetContent(C c) {
    type = C::kType;
    content = std::move(c);
  }

  PkgSessionId xid;
  uint64_t id = 0;
  uint64_t sync = 0;
  OxGuid guid;
  uint8_t tag = 0;
  uint8_t type = 0;
  std::string reply;
  std::wstring f8;
  MsgContent content;
  // Derived from `id` when read; never written.
  int64_t send_time = 0;

  template <class V>
  void Each(V& v) {
    v("xid", xid); v("id", id); v("sync", sync); v("guid", guid); v("tag", tag);
    v("type", type); v("reply", reply); v("f8", f8);
  }
};

// One line describing a message (for notifications): the text of a text
// message, a fixed label (with the name or id where one applies) for the
// other types, empty for types without one.
std::wstring MsgSummary(const PPkg_Msg& msg);

// Sets bit 0 of `bits` when the text holds a picture tag, clears it
// otherwise.
void MsgUpdateImageBit(MsgText& text);

// ---- acknowledgement, web message, system message ----

// Field list of a kind given by Each(v), written and read by the codec.
template <class K, uint8_t Cmd>
class MsgFieldsKind : public PkgFieldsKind<K, Cmd, 1> {
 public:
  template <class Io>
  void Fields(Io& io) {
    MsgWireVisitor<Io> v{io};
    static_cast<K&>(*this).Each(v);
  }
  // Members named as the fields.
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
};

class PPkg_MsgR : public MsgFieldsKind<PPkg_MsgR, kCmdMsgR> {
 public:
  uint8_t result = 0;
  PkgSessionId xid;
  OxGuid guid;
  uint64_t f4 = 0, f5 = 0, f6 = 0, f7 = 0;
  template <class V>
  void Each(V& v) {
    v("result", result); v("xid", xid); v("guid", guid);
    v("f4", f4); v("f5", f5); v("f6", f6); v("f7", f7);
  }
};

class PPkg_MsgWeb : public MsgFieldsKind<PPkg_MsgWeb, kCmdMsgWeb> {
 public:
  uint64_t f1 = 0, f2 = 0;
  OxAddr f3{};
  uint32_t f4 = 0;
  OxGuid f5;
  std::wstring f6;
  uint8_t f7 = 0, f8 = 0;
  std::string f9;
  template <class V>
  void Each(V& v) {
    v("f1", f1); v("f2", f2); v("f3", f3); v("f4", f4); v("f5", f5);
    v("f6", f6); v("f7", f7); v("f8", f8); v("f9", f9);
  }
};

class PPkg_MsgWebR : public MsgFieldsKind<PPkg_MsgWebR, kCmdMsgWebR> {
 public:
  uint8_t result = 0;
  uint64_t f2 = 0;
  uint32_t f3 = 0;
  template <class V>
  void Each(V& v) { v("result", result); v("f2", f2); v("f3", f3); }
};

// A system message: the body is one string holding the message as JSON text.
// Writing builds the text from the members; reading parses it back (a text
// that does not parse leaves the members at their defaults).
class PPkg_SysMsg : public PkgFieldsKind<PPkg_SysMsg, kCmdSysMsg, 1> {
 public:
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t type = 0;
  uint32_t style = 0;
  uint64_t sendt = 0;
  std::wstring title;
  std::wstring content;
  // Read from a received text; never written.
  std::string pwd;
  uint32_t nopop = 0;
  // The body text as last written or read.
  std::string text;

  template <class V>
  void Each(V& v) {
    v("id", id); v("width", width); v("height", height); v("type", type);
    v("style", style); v("sendt", sendt); v("title", title); v("content", content);
  }
  template <class Io>
  void Fields(Io& io) { io.Str(text); }
  void BeforePack();
  void AfterUnpack();

  // The members "id" ... "content"; reading also takes "pwd" and "nopop".
  void ToJson(Json::Value& out) const;
  void FromJson(const Json::Value& in);
};
