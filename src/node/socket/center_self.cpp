// Handlers of the frames the center addresses to the node itself.
#include "node/socket/center_self.h"

#include "node/file/file_routes.h"
#include "node/global_data.h"
#include "node/socket/online_registry.h"
#include "node/socket/online_server.h"
#include "node/socket/org_cache.h"
#include "node/socket/server_list.h"
#include "node/syscfg_store.h"
#include "oxlib/text.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"

namespace {

// Reads a whole frame into its packet class; false when it is unreadable or
// its body was rejected.
template <class P>
bool ReadWhole(P& pkg, const uint8_t* frame, const PkgHeader& h) {
  return pkg.UnpackTcp(frame, h.len) > 0 && !pkg.IsRejected();
}

int Logoff(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  PPkg_Logoff pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  if (route::IsUserId(pkg.uid)) {
    s.registry->logoffUser(pkg.uid);
  } else if (route::IsAdminId(pkg.uid)) {
    s.registry->logoffAdmin(pkg.uid);
  }
  return route::kFrameDone;
}

int SysCfg(const SocketServers&, const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_SysCfg pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  SysCfgStore& store = GlobalSysCfg();
  store.ApplySysCfg(pkg);
  Global().client_ver_custom = ToWide(store.GetValue(kSysCfgClientVerCustom));
  Global().client_upgrade_file = ToWide(store.GetValue(kSysCfgClientUpgradeFile));
  return route::kFrameDone;
}

int UserChg(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  PnsPkg_UserChg pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  s.registry->applyUserChange(pkg);
  return route::kFrameDone;
}

int OrgList(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_OrgList pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  s.orgs->ApplyOrgList(pkg);
  s.orgs->FetchOrgFiles();
  // The directory is back: PC clients may connect again.
  s.online->Relisten(true);
  return route::kFrameDone;
}

int ServerListFrame(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  PnsPkg_ServerList pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  s.server_list->ApplyServerList(pkg);
  return route::kFrameDone;
}

int OrgChg(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_OrgChg pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  const std::set<uint32_t>* members = s.orgs->ApplyOrgChange(pkg);
  if (members != nullptr) s.registry->sendToUsers(pkg, *members);
  return route::kFrameDone;
}


}  // namespace

int HandleCenterSelfFrame(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdKeeplive:
      return route::kFrameDone;  // its arrival already renewed the idle deadline
    case kCmdLogoff:
      return Logoff(s, frame, h);
    case kCmdSysCfg:
      return SysCfg(s, frame, h);
    case kCmdOrgList:
      return OrgList(s, frame, h);
    case kCmdServerList:
      return ServerListFrame(s, frame, h);
    case kCmdUserChg:
      return UserChg(s, frame, h);
    case kCmdOrgChg:
      return OrgChg(s, frame, h);
    default:
      if (IsFileCmd(h.cmd)) return CenterFileFrame(s, frame, h);
      return route::kFrameDone;  // unknown commands are consumed
  }
}
