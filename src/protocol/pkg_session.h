// Packets that open, keep and close connections: the center's login to the
// node and the reply, center-link and client keep-alives, relay login and
// ping, the UDP client ping, log-off notices, the UDP server query, the
// connect-me request, and the client login packets the node forwards to the
// center without decoding (kept here so test peers and tools can build them).
// Kinds that embed directory or configuration records (endpoint sets, server
// records, online-user records, configuration entries) are in
// pkg_session_records.h.
//
// Fields without a meaning for the node carry positional names (f1, f2, ...,
// by their place in the body); the node neither sets nor reads them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "oxlib/cipher.h"
#include "oxlib/digest.h"
#include "protocol/pkg.h"

// ---- command codes ----

// Keep-alives of every connection kind and the pings share command 0.
inline constexpr uint8_t kCmdKeeplive = 0;
inline constexpr uint8_t kCmdPing = kCmdKeeplive;
// The login of every connection kind: client, center, relay, administrator.
inline constexpr uint8_t kCmdLogin = 1;
inline constexpr uint8_t kCmdLogoff = 2;
inline constexpr uint8_t kCmdServerQuery = 26;
inline constexpr uint8_t kCmdChgPwd = 32;
inline constexpr uint8_t kCmdConnectMe = 41;
inline constexpr uint8_t kCmdWhiteboardChk = 44;
inline constexpr uint8_t kCmdWhiteboardUpdate = 45;
inline constexpr uint8_t kCmdSysQuery = 252;

// ---- building blocks ----

// A packet kind whose body is one field list (K::Fields) of version Ver.
// Packing writes version Ver; unpacking reads only the versions
// K::ReadsVersion accepts (by default Ver) and marks others rejected. A kind
// may add BeforePack() (refresh derived fields) and AfterUnpack() (check or
// normalise what was read); they run around the field list.
template <class K, uint8_t Cmd, uint8_t Ver>
class PkgFieldsKind : public PPkg {
 public:
  static constexpr uint8_t kCmd = Cmd;
  static constexpr uint8_t kVer = Ver;
  static bool ReadsVersion(uint8_t v) { return v == Ver; }

  int PackBody(uint8_t* out, int cap) override {
    K& k = static_cast<K&>(*this);
    h.ver = Ver;
    if constexpr (requires { k.BeforePack(); }) k.BeforePack();
    return PkgPackFields(k, out, cap);
  }
  int UnpackBody(const uint8_t* in, int len) override {
    K& k = static_cast<K&>(*this);
    if (!K::ReadsVersion(h.ver)) return 0;
    int r = PkgUnpackFields(k, in, len);
    if constexpr (requires { k.AfterUnpack(); }) {
      if (r > 0) k.AfterUnpack();
    }
    return r;
  }

 protected:
  PkgFieldsKind() : PPkg(Cmd, Ver) {}
  PkgFieldsKind(const PkgFieldsKind& other) = default;
};

// A server entry of a UDP server-query answer and of the login answer.
struct PkgServerEntry {
  uint8_t type = 0;
  uint8_t f2 = 0;
  uint32_t id = 0;
  OxAddr addr{};
  uint16_t port2 = 0;
  uint16_t port = 0;
  std::string f7;
  uint64_t f8 = 9223372036854775807ull;

  template <class Io>
  void Fields(Io& io) {
    io.U8(type);
    io.U8(f2);
    io.U32(id);
    io.Addr(addr);
    io.U16(port2);
    io.U16(port);
    io.Str(f7);
    io.U64(f8);
  }
};

// Length of the random text a login packet regenerates on every pack.
inline constexpr size_t kLoginRandChars = 32;

// The 16-byte digest that signs a ping from `sender`.
Md5Digest PingSignature(uint32_t sender);

// ---- center link ----

// The center's login to the node (encrypted with the packet key).
class PnsPkg_Login : public PkgFieldsKind<PnsPkg_Login, kCmdLogin, 1> {
 public:
  // Center versions up to and including this one are refused.
  static constexpr uint32_t kMinRefusedCenterVer = 3801;

  PnsPkg_Login() = default;

  // False for a center too old to be served (the node answers result 2).
  bool CenterVersionOk() const { return center_ver > kMinRefusedCenterVer; }

  uint32_t center_ver = 0;
  OxGuid center_guid;
  OxAddr center_addr{};
  std::string f4;
  uint32_t node_id = 0;
  OxGuid node_guid;
  OxAddr node_addr{};
  std::string password;  // SHA-256 digest (32 bytes) of the center password
  std::string echo;

  template <class Io>
  void Fields(Io& io) {
    io.U32(center_ver);
    io.Id32(center_guid);
    io.Addr(center_addr);
    io.Str(f4);
    io.U32(node_id);
    io.Id32(node_guid);
    io.Addr(node_addr);
    io.Str(password);
    io.Str(echo);
  }
};

// Results of PnsPkg_LoginR.
inline constexpr uint8_t kCenterLoginOk = 0;
inline constexpr uint8_t kCenterLoginVersionLow = 2;

// The node's answer to PnsPkg_Login (encrypted with the packet key).
class PnsPkg_LoginR : public PkgFieldsKind<PnsPkg_LoginR, kCmdLogin, 1> {
 public:
  PnsPkg_LoginR() = default;

  uint8_t result = 1;
  OxGuid f2;
  OxGuid node_guid;
  OxAddr center_addr_seen{};
  OxAddr node_addr_local{};
  uint8_t link_handle[16] = {};
  std::string echo;
  uint8_t f8[16] = {};
  std::string f9;

  template <class Io>
  void Fields(Io& io) {
    io.U8(result);
    io.Id32(f2);
    io.Id32(node_guid);
    io.Addr(center_addr_seen);
    io.Addr(node_addr_local);
    io.Bytes(link_handle);
    io.Str(echo);
    io.Bytes(f8);
    io.Str(f9);
  }
};

// Center-link keep-alive, both directions.
class PnsPkg_Keeplive : public PkgFieldsKind<PnsPkg_Keeplive, kCmdKeeplive, 1> {
 public:
  PnsPkg_Keeplive() = default;
  std::string text;

  template <class Io>
  void Fields(Io& io) { io.Str(text); }
};

// ---- relay ----

inline constexpr uint8_t kRelayKindA = 1;
inline constexpr uint8_t kRelayKindB = 2;

// A relay's login to the node (encrypted with the packet key).
class PcsRelay_Login : public PkgFieldsKind<PcsRelay_Login, kCmdLogin, 1> {
 public:
  PcsRelay_Login() = default;

  uint8_t kind = 0;
  uint32_t relay_no = 0;
  uint8_t digest[16] = {};
  std::string f4;

  // Fills `digest` with the credential of header `s` and `relay_no`.
  void SetCredential();
  // True when `digest` is the credential of header `s` and `relay_no`.
  bool CredentialOk() const;
  // A known relay kind (1 or 2) and a matching credential.
  bool Acceptable() const;

  template <class Io>
  void Fields(Io& io) {
    io.U8(kind);
    io.U32(relay_no);
    io.Bytes(digest);
    io.Str(f4);
  }
};

// The node's answer to a relay login.
class PcsRelay_LoginR : public PkgFieldsKind<PcsRelay_LoginR, kCmdLogin, 1> {
 public:
  PcsRelay_LoginR() = default;
  uint8_t result = 0;
  std::string f2;

  template <class Io>
  void Fields(Io& io) {
    io.U8(result);
    io.Str(f2);
  }
};

// Shared by the two pings: `sign` travels only when `key` is not empty. The
// writer signs with the header's `s`; the reader checks the signature and
// clears `s` on a mismatch, so an unsigned sender counts as nobody.
template <class K, uint8_t Cmd>
class PkgSignedPing : public PkgFieldsKind<K, Cmd, 1> {
 public:
  std::string key;
  uint8_t sign[16] = {};

  // Signs with the header's `s` (when `key` is set).
  void BeforePack();
  // Clears the header's `s` when the signature does not match.
  void AfterUnpack();

 protected:
  template <class Io>
  void SignField(Io& io) {
    if (!key.empty()) io.Bytes(sign);
  }
};

// Relay keep-alive.
class PcsRelay_Ping : public PkgSignedPing<PcsRelay_Ping, kCmdPing> {
 public:
  PcsRelay_Ping() = default;
  uint32_t f1 = 0;
  uint8_t f2 = 0;
  uint64_t f3 = 0;

  template <class Io>
  void Fields(Io& io) {
    io.U32(f1);
    io.U8(f2);
    io.U64(f3);
    io.Str(key);
    SignField(io);
  }
};

// A client's UDP ping.
class PccPkg_Ping : public PkgSignedPing<PccPkg_Ping, kCmdPing> {
 public:
  PccPkg_Ping() = default;
  uint32_t f1 = 0;
  uint64_t f3 = 0;
  uint8_t f4 = 0;
  uint64_t f5 = 0;

  template <class Io>
  void Fields(Io& io) {
    io.U32(f1);
    io.Str(key);
    io.U64(f3);
    io.U8(f4);
    io.U64(f5);
    SignField(io);
  }
};

// ---- log-off and keep-alives ----

inline constexpr uint8_t kLogoffPlain = 0;
inline constexpr uint8_t kLogoffReplaced = 4;

// Log-off notice, both directions.
class PPkg_Logoff : public PkgFieldsKind<PPkg_Logoff, kCmdLogoff, 1> {
 public:
  PPkg_Logoff() = default;
  PPkg_Logoff(uint32_t id, uint8_t why) : uid(id), reason(why) {}

  uint32_t uid = 0;
  uint8_t code = 255;
  uint8_t reason = kLogoffPlain;
  std::wstring text;

  template <class Io>
  void Fields(Io& io) {
    io.U32(uid);
    io.U8(code);
    io.U8(reason);
    io.WStr(text);
  }
};

// Answer to a client keep-alive (forwarded).
class PcsPkg_Online_KeepliveR : public PkgFieldsKind<PcsPkg_Online_KeepliveR, kCmdKeeplive, 1> {
 public:
  PcsPkg_Online_KeepliveR() = default;
  OxAddr addr{};
  uint16_t f2 = 0;
  uint16_t f3 = 0;

  template <class Io>
  void Fields(Io& io) {
    io.Addr(addr);
    io.U16(f2);
    io.U16(f3);
  }
};

// Administrator-connection keep-alive.
class PcsPkg_Admin_Keeplive : public PkgFieldsKind<PcsPkg_Admin_Keeplive, kCmdKeeplive, 1> {
 public:
  PcsPkg_Admin_Keeplive() = default;
  uint32_t uid = 0;

  template <class Io>
  void Fields(Io& io) { io.U32(uid); }
};

// ---- UDP service ----

// Ask another client to connect to the sender; over UDP the node fills in the
// datagram's source address and port.
class PcsPkg_Online_ConnectMe : public PkgFieldsKind<PcsPkg_Online_ConnectMe, kCmdConnectMe, 1> {
 public:
  PcsPkg_Online_ConnectMe() = default;
  uint32_t f1 = 0;
  OxAddr addr{};
  uint16_t port = 0;
  uint16_t f4 = 0;
  uint32_t f5 = 0;
  uint32_t f6 = 0;
  uint8_t f7 = 0;
  uint8_t f8 = 0;

  template <class Io>
  void Fields(Io& io) {
    io.U32(f1);
    io.Addr(addr);
    io.U16(port);
    io.U16(f4);
    io.U32(f5);
    io.U32(f6);
    io.U8(f7);
    io.U8(f8);
  }
};

inline constexpr uint8_t kServerTypeOnline = 2;
inline constexpr uint8_t kServerTypeRelay = 3;

// A client asks the node for a server of a type.
class PcsPkg_Server_Query : public PkgFieldsKind<PcsPkg_Server_Query, kCmdServerQuery, 1> {
 public:
  PcsPkg_Server_Query() = default;
  uint32_t f1 = 0;
  uint8_t f2[16] = {};
  uint8_t type = 0;
  OxAddr addr{};

  template <class Io>
  void Fields(Io& io) {
    io.U32(f1);
    io.Bytes(f2);
    io.U8(type);
    io.Addr(addr);
  }
};

// The node's answer to PcsPkg_Server_Query.
class PcsPkg_Server_QueryR : public PkgFieldsKind<PcsPkg_Server_QueryR, kCmdServerQuery, 1> {
 public:
  PcsPkg_Server_QueryR() = default;
  std::vector<PkgServerEntry> servers;

  template <class Io>
  void Fields(Io& io) {
    PkgList<uint8_t>(io, servers, [](Io& i, PkgServerEntry& e) { e.Fields(i); });
  }
};

// ---- client logins and requests the node forwards undecoded ----

// A client's login through the login server; writes version 2, reads 1 and 2.
class PcsPkg_UserLogin : public PkgFieldsKind<PcsPkg_UserLogin, kCmdLogin, 2> {
 public:
  PcsPkg_UserLogin() = default;
  static bool ReadsVersion(uint8_t v) { return v == 1 || v == 2; }

  OxGuid f1;
  uint32_t f2 = 0;
  std::string f3;
  uint32_t f4 = 0;
  std::string os = "deb";
  std::string arch = "x64";
  uint8_t bits = 64;
  std::string f8;
  std::wstring f9;
  uint8_t f10[32] = {};
  OxAddr f11{};
  OxAddr f12{};
  uint32_t f13 = 0;
  uint64_t f14 = 0;
  std::string rand;  // regenerated on every pack

  void BeforePack();
  // Version 1 carries no platform: it reads as "win"/"x64"/64; version 2
  // names are mapped to their short forms.
  void AfterUnpack();

  template <class Io>
  void Fields(Io& io) {
    io.Id32(f1);
    io.U32(f2);
    io.Str(f3);
    io.U32(f4);
    if (h.ver == 2) {
      io.Str(os);
      io.Str(arch);
      io.U8(bits);
    }
    io.Str(f8);
    io.WStr(f9);
    io.Bytes(f10);
    io.Addr(f11);
    io.Addr(f12);
    io.U32(f13);
    io.U64(f14);
    io.Str(rand);
  }
};

// Password change request.
class PcsPkg_Online_ChgPwd : public PkgFieldsKind<PcsPkg_Online_ChgPwd, kCmdChgPwd, 1> {
 public:
  PcsPkg_Online_ChgPwd() = default;
  uint8_t f1 = 0;
  uint32_t f2 = 0;
  uint32_t f3 = 0;
  uint8_t f4[32] = {};
  uint8_t f5[32] = {};

  template <class Io>
  void Fields(Io& io) {
    io.U8(f1);
    io.U32(f2);
    io.U32(f3);
    io.Bytes(f4);
    io.Bytes(f5);
  }
};

// System query: one string.
class PcsPkg_Sys_Query : public PkgFieldsKind<PcsPkg_Sys_Query, kCmdSysQuery, 1> {
 public:
  PcsPkg_Sys_Query() = default;
  std::string text;

  template <class Io>
  void Fields(Io& io) { io.Str(text); }
};

// Whiteboard check.
class PcsPkg_Online_Whiteboard_Chk : public PkgFieldsKind<PcsPkg_Online_Whiteboard_Chk, kCmdWhiteboardChk, 1> {
 public:
  PcsPkg_Online_Whiteboard_Chk() = default;
  std::wstring f1;
  uint32_t f2 = 0;
  uint32_t f3 = 0;
  uint64_t f4 = 0;
  uint8_t f5 = 0;
  uint32_t f6 = 0;
  uint32_t f7 = 0;
  std::string f8;
  std::string f9;

  template <class Io>
  void Fields(Io& io) {
    io.WStr(f1);
    io.U32(f2);
    io.U32(f3);
    io.U64(f4);
    io.U8(f5);
    io.U32(f6);
    io.U32(f7);
    io.Str(f8);
    io.Str(f9);
  }
};

// Whiteboard update.
class PcsPkg_Online_Whiteboard_Update : public PkgFieldsKind<PcsPkg_Online_Whiteboard_Update, kCmdWhiteboardUpdate, 1> {
 public:
  PcsPkg_Online_Whiteboard_Update() = default;
  std::wstring f1;
  uint32_t f2 = 0;
  std::string f3;
  std::string f4;

  template <class Io>
  void Fields(Io& io) {
    io.WStr(f1);
    io.U32(f2);
    io.Str(f3);
    io.Str(f4);
  }
};
