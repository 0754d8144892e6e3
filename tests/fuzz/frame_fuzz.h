// What every fuzz input goes through: stream frame cutting, TCP and UDP
// unpacking (plain and with the packet key) into every packet kind listed in
// kFuzzKinds, each kind's body reader on the raw bytes, re-packing of what
// was read, the raw-frame route append, and the mobile framing's reader. Shared by the libFuzzer target
// and by the unit test that replays the seed corpus on every run.
//
// Adding a packet kind to the fuzzer is one line in kFuzzKinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "oxlib/keys.h"
#include "protocol/mobile_pack.h"
#include "protocol/pkg.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_friend.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"
#include "protocol/pkg_user_content.h"

using FuzzFactory = std::unique_ptr<PPkg> (*)();

template <class K>
std::unique_ptr<PPkg> FuzzMake() {
  return std::make_unique<K>();
}

inline const FuzzFactory kFuzzKinds[] = {
    &FuzzMake<PPkg_Unknown>,
    &FuzzMake<PnsPkg_Login>,
    &FuzzMake<PnsPkg_LoginR>,
    &FuzzMake<PnsPkg_Keeplive>,
    &FuzzMake<PnsPkg_ServerList>,
    &FuzzMake<PnsPkg_UserChg>,
    &FuzzMake<PcsRelay_Login>,
    &FuzzMake<PcsRelay_LoginR>,
    &FuzzMake<PcsRelay_Ping>,
    &FuzzMake<PccPkg_Ping>,
    &FuzzMake<PPkg_Logoff>,
    &FuzzMake<PcsPkg_Online_Keeplive>,
    &FuzzMake<PcsPkg_Online_KeepliveR>,
    &FuzzMake<PcsPkg_Admin_Keeplive>,
    &FuzzMake<PcsPkg_Online_ConnectMe>,
    &FuzzMake<PcsPkg_Server_Query>,
    &FuzzMake<PcsPkg_Server_QueryR>,
    &FuzzMake<PcsPkg_UserLogin>,
    &FuzzMake<PcsPkg_UserLoginR>,
    &FuzzMake<PcsPkg_Online_Login>,
    &FuzzMake<PcsPkg_Online_LoginR>,
    &FuzzMake<PcsPkg_Online_ChgPwd>,
    &FuzzMake<PcsPkg_Sys_Query>,
    &FuzzMake<PcsPkg_Online_Whiteboard_Chk>,
    &FuzzMake<PcsPkg_Online_Whiteboard_Update>,
    &FuzzMake<PcsPkg_Online_ContentList>,
    &FuzzMake<PcsPkg_Online_ContentModify>,
    &FuzzMake<PcsPkg_OrgList>,
    &FuzzMake<PcsPkg_OrgChg>,
    &FuzzMake<PcsPkg_OnlineList>,
    &FuzzMake<PcsPkg_UserChg>,
    &FuzzMake<PcsPkg_MemberList>,
    &FuzzMake<PcsPkg_DeptList>,
    &FuzzMake<PcsPkg_StaffList>,
    &FuzzMake<PcsPkg_UserList>,
    &FuzzMake<PcsPkg_UserUpdate>,
    &FuzzMake<PcsPkg_SysCfg>,
    &FuzzMake<PcsPkg_ServerChg>,
    &FuzzMake<PcsPkg_Session>,
    &FuzzMake<PcsPkg_Session_Switch>,
    &FuzzMake<PcsPkg_Online_SessionContent>,
    &FuzzMake<PcsPkg_SyncCommon>,
    &FuzzMake<PcsPkg_SyncFile>,
    &FuzzMake<PcsPkg_SyncData>,
    &FuzzMake<PcsPkg_TransFile>,
    &FuzzMake<PcsPkg_TransData>,
    &FuzzMake<PcsPkg_TransRemove>,
    &FuzzMake<PcsPkg_Online_ShareRight>,
    &FuzzMake<PccPkg_TransAsk>,
    &FuzzMake<PcsPkg_FileList>,
    &FuzzMake<PcsPkg_Admin_Login>,
    &FuzzMake<PcsPkg_Admin_LoginR>,
    &FuzzMake<PcsPkg_Admin_ChgPwd>,
    &FuzzMake<PcsPkg_Admin_GetWebCode>,
    &FuzzMake<PcsPkg_Admin_SysCfgModify>,
    &FuzzMake<PcsPkg_Admin_LoadUserPwd>,
    &FuzzMake<PcsPkg_Admin_UserAdd>,
    &FuzzMake<PcsPkg_Admin_UserStatus>,
    &FuzzMake<PcsPkg_Admin_UserContent>,
    &FuzzMake<PcsPkg_Admin_ContentModify>,
    &FuzzMake<PcsPkg_Admin_Inform>,
    &FuzzMake<PcsPkg_Online_Friend>,
    &FuzzMake<PPkg_Msg>,
    &FuzzMake<PPkg_MsgR>,
    &FuzzMake<PPkg_MsgWeb>,
    &FuzzMake<PPkg_MsgWebR>,
    &FuzzMake<PPkg_SysMsg>,
};

// Packs a packet that was read successfully; the writer must cope with
// whatever the reader produced (sizes, lists, texts) without overrunning.
inline void FuzzRepack(PPkg& p) {
  std::vector<uint8_t> out(kFirstPackBuffer);
  int n = p.PackTcp(out.data(), static_cast<int>(out.size()));
  if (n < 0 && -n <= kMaxSendFrame) {
    out.resize(static_cast<size_t>(-n));
    p.PackTcp(out.data(), -n);
  }
}

inline void FuzzReaders(const uint8_t* data, int len) {
  const AesKey* keys[] = {nullptr, &kDefaultPacketKey};
  for (FuzzFactory make : kFuzzKinds) {
    for (const AesKey* key : keys) {
      std::unique_ptr<PPkg> tcp = make();
      if (tcp->UnpackTcp(data, len, key) > 0) FuzzRepack(*tcp);
      std::unique_ptr<PPkg> udp = make();
      udp->UnpackUdp(data, len, key);
    }
    for (uint8_t ver : {1, 2}) {
      std::unique_ptr<PPkg> body = make();
      body->h.ver = ver;
      if (body->UnpackBody(data, len) > 0) FuzzRepack(*body);
    }
  }
}

inline void FuzzStreamAndRawEdits(const uint8_t* data, int len) {
  PkgCutFrames(data, len, [](const uint8_t* frame, int n) {
    std::vector<uint8_t> out(static_cast<size_t>(n) + 512);
    FrameAppendRoute(frame, n, PkgRoute{1, 2, kRouteOnline, "x"}, out.data(),
                     static_cast<int>(out.size()));
    return true;
  });
}

// Mobile framing: every kind read from the frame, plain and decrypted (the
// JSON body and trailer texts are the peer's), and what was read framed again.
inline void FuzzMobile(const uint8_t* data, int len) {
  for (FuzzFactory make : kFuzzKinds) {
    for (bool decrypt : {false, true}) {
      std::unique_ptr<PPkg> p = make();
      MobilePack pack;
      if (pack.Read(*p, data, len, decrypt) > 0) {
        std::vector<uint8_t> out;
        MobileWriteFrame(*p, out, decrypt);
      }
    }
  }
}

// The whole treatment of one input.
inline void FuzzOneInput(const uint8_t* data, size_t size) {
  if (size > 70000) return;  // beyond any frame the 16-bit length can describe
  int len = static_cast<int>(size);
  // A private copy, exactly as long as the input, so that any read past the
  // end is caught by the address sanitizer.
  std::vector<uint8_t> copy(data, data + size);
  const uint8_t* p = copy.data();
  FuzzStreamAndRawEdits(p, len);
  FuzzReaders(p, len);
  FuzzMobile(p, len);
}
