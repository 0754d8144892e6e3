// Session packets that embed directory or configuration records: client
// keep-alive and online login (endpoint sets), the center's server list
// (server records), user changes on the center link (online-user records),
// and the two login answers (configuration entries, server entries).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "oxlib/text.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"

// Desktop and mobile client keep-alive. A status outside 1..5 leaves the
// stored status unchanged (PkgStatusOnline tells which are stored).
class PcsPkg_Online_Keeplive : public PkgFieldsKind<PcsPkg_Online_Keeplive, kCmdKeeplive, 1> {
 public:
  PcsPkg_Online_Keeplive() = default;
  uint8_t status = 0;
  PkgEndpointSet endpoints;

  template <class Io>
  void Fields(Io& io) {
    io.U8(status);
    io.Rec(endpoints);
  }
};

// A client's online login (forwarded to the center); writes version 2, reads
// versions 1 and 2 (version 1 has no address).
class PcsPkg_Online_Login : public PkgFieldsKind<PcsPkg_Online_Login, kCmdLogin, 2> {
 public:
  PcsPkg_Online_Login() = default;
  static bool ReadsVersion(uint8_t v) { return v == 1 || v == 2; }

  OxGuid f1;
  uint32_t f2 = 0;
  std::string f3;
  uint32_t f4 = 0;
  uint32_t f5 = 0;
  uint8_t f6[16] = {};
  uint8_t f7 = 0;
  uint8_t f8 = 0;
  OxAddr addr{};
  PkgEndpointSet endpoints;
  uint32_t f11 = 0;
  uint64_t f12 = 0;
  std::string f13;

  template <class Io>
  void Fields(Io& io) {
    io.Id32(f1);
    io.U32(f2);
    io.Str(f3);
    io.U32(f4);
    io.U32(f5);
    io.Bytes(f6);
    io.U8(f7);
    io.U8(f8);
    if (h.ver == 2) io.Addr(addr);
    io.Rec(endpoints);
    io.U32(f11);
    io.U64(f12);
    io.Str(f13);
  }
};

// The center's list of servers.
inline constexpr uint8_t kCmdServerList = 12;

class PnsPkg_ServerList : public PkgFieldsKind<PnsPkg_ServerList, kCmdServerList, 1> {
 public:
  PnsPkg_ServerList() = default;
  uint8_t method = kListSet;
  uint16_t total = 0;
  uint16_t offset = 0;  // with method 1, offset 0 first empties the list
  uint64_t mask = 0;
  std::vector<PkgServer> servers;

  template <class Io>
  void Fields(Io& io) {
    io.U8(method);
    io.U16(total);
    io.U16(offset);
    uint16_t n = static_cast<uint16_t>(servers.size() < 65535 ? servers.size() : 65535);
    io.U16(n);
    io.U64(mask);
    PkgRecordsN(io, servers, n, mask);
  }
};

// Online-user change on the center link.
inline constexpr uint8_t kUserChgKindOnline = 5;
inline constexpr uint8_t kUserChgOffline = 0;
inline constexpr uint8_t kUserChgOnline = 1;
inline constexpr uint8_t kUserChgPresence = 2;
inline constexpr uint8_t kUserChgScopeNode = 255;

class PnsPkg_UserChg : public PkgFieldsKind<PnsPkg_UserChg, kCmdUserChg, 1> {
 public:
  PnsPkg_UserChg() = default;
  uint8_t scope = kUserChgScopeNode;
  uint8_t kind = kUserChgKindOnline;
  uint8_t action = kUserChgOffline;
  uint64_t mask = ~0ull;  // the node sends 0
  uint64_t f5 = 0;
  uint32_t uid = 0;
  PkgOnlineUser user;      // travels only with kind 5
  uint64_t pc_conn = 0;    // the user's desktop connection on the sending node
  uint64_t mobile_conn = 0;

  template <class Io>
  void Fields(Io& io) {
    io.U8(scope);
    io.U8(kind);
    io.U8(action);
    io.U64(mask);
    io.U64(f5);
    io.U32(uid);
    if (kind != kUserChgKindOnline) return;
    io.Rec(user, mask);
    io.U64(pc_conn);
    io.U64(mobile_conn);
  }
};

// Results of PcsPkg_Online_LoginR the node itself sends.
inline constexpr uint8_t kOnlineLoginTooMany = 2;

// Answer to a client's online login. The node builds it only to refuse a
// login; otherwise it forwards the center's answer.
class PcsPkg_Online_LoginR : public PkgFieldsKind<PcsPkg_Online_LoginR, kCmdLogin, 1> {
 public:
  static constexpr int kFixedLen = 16;

  PcsPkg_Online_LoginR() = default;
  uint8_t result = 0;
  std::string rand;  // regenerated on every pack
  uint32_t f3 = 0;
  OxGuid f4;
  uint32_t f5 = 0;
  OxGuid f6;
  uint32_t f7 = 0;
  uint32_t f8 = 0;
  uint8_t f9[16] = {};
  char f10[kFixedLen + 1] = {};
  uint32_t f11 = 0;
  OxAddr f12{};
  uint16_t f13 = 0;
  uint16_t f14 = 0;
  std::vector<PkgSysCfg> cfg;

  void BeforePack() { rand = RandomString(kLoginRandChars); }

  template <class Io>
  void Fields(Io& io) {
    io.U8(result);
    io.Str(rand);
    io.U32(f3);
    io.Id32(f4);
    io.U32(f5);
    io.Id32(f6);
    io.U32(f7);
    io.U32(f8);
    io.Bytes(f9);
    io.FixedStr(f10, kFixedLen);
    io.U32(f11);
    io.Addr(f12);
    io.U16(f13);
    io.U16(f14);
    PkgList<uint16_t>(io, cfg, [](Io& i, PkgSysCfg& e) { i.Rec(e); });
  }
};

// Answer to a client's login through the login server (forwarded).
class PcsPkg_UserLoginR : public PkgFieldsKind<PcsPkg_UserLoginR, kCmdLogin, 1> {
 public:
  PcsPkg_UserLoginR() = default;
  uint8_t result = 0;
  uint8_t f2 = 0;
  std::string f3, f4;
  uint32_t f5 = 0;
  OxGuid f6;
  std::string f7;
  uint32_t f8 = 0, f9 = 0;
  OxGuid f10;
  uint32_t f11 = 0;
  std::string f12;
  OxGuid f13;
  uint32_t f14 = 0;
  std::string f15;
  uint32_t f16 = 0;
  std::string f17;
  uint32_t f18 = 0, f19 = 0, f20 = 0;
  uint8_t f21[16] = {};
  OxAddr f22{};
  uint64_t f23 = 0;
  std::vector<PkgSysCfg> cfg;
  std::vector<PkgServerEntry> servers;

  template <class Io>
  void Fields(Io& io) {
    io.U8(result);
    io.U8(f2);
    io.Str(f3);
    io.Str(f4);
    io.U32(f5);
    io.Id32(f6);
    io.Str(f7);
    io.U32(f8);
    io.U32(f9);
    io.Id32(f10);
    io.U32(f11);
    io.Str(f12);
    io.Id32(f13);
    io.U32(f14);
    io.Str(f15);
    io.U32(f16);
    io.Str(f17);
    io.U32(f18);
    io.U32(f19);
    io.U32(f20);
    io.Bytes(f21);
    io.Addr(f22);
    io.U64(f23);
    PkgList<uint8_t>(io, cfg, [](Io& i, PkgSysCfg& e) { i.Rec(e); });
    PkgList<uint8_t>(io, servers, [](Io& i, PkgServerEntry& e) { e.Fields(i); });
  }
};
