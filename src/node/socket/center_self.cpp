// Handlers of the frames the center addresses to the node itself.
#include "node/socket/center_self.h"

#include "node/socket/file_bridge.h"
#include "node/socket/online_registry.h"
#include "node/socket/online_server.h"
#include "node/socket/org_cache.h"
#include "node/socket/server_list.h"
#include "node/settings/syscfg_store.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"

namespace {

// Decodes the whole frame as P and hands it to Apply; kFrameClose when the
// frame is unreadable or its body was rejected.
template <class P, void (*Apply)(const SocketServers&, P&)>
int Decoded(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  P pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return route::kFrameClose;
  Apply(s, pkg);
  return route::kFrameDone;
}

void Logoff(const SocketServers& s, PPkg_Logoff& pkg) {
  if (route::IsUserId(pkg.uid)) {
    s.registry->logoffUser(pkg.uid);
  } else if (route::IsAdminId(pkg.uid)) {
    s.registry->logoffAdmin(pkg.uid);
  }
}

void SysCfg(const SocketServers& s, PcsPkg_SysCfg& pkg) { s.context->syscfg.ApplySysCfg(pkg); }

void UserChg(const SocketServers& s, PnsPkg_UserChg& pkg) { s.registry->applyUserChange(pkg); }

void OrgList(const SocketServers& s, PcsPkg_OrgList& pkg) {
  s.orgs->ApplyOrgList(pkg);
  s.orgs->FetchOrgFiles();
  // The directory is back: PC clients may connect again.
  s.online->Relisten(true);
}

void Servers(const SocketServers& s, PnsPkg_ServerList& pkg) {
  s.server_list->ApplyServerList(pkg);
}

void OrgChg(const SocketServers& s, PcsPkg_OrgChg& pkg) {
  const std::set<uint32_t>* members = s.orgs->ApplyOrgChange(pkg);
  if (members != nullptr) s.registry->sendToUsers(pkg, *members);
}

}  // namespace

int HandleCenterSelfFrame(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdKeeplive:
      return route::kFrameDone;  // its arrival already renewed the idle deadline
    case kCmdLogoff:
      return Decoded<PPkg_Logoff, Logoff>(s, frame, h);
    case kCmdSysCfg:
      return Decoded<PcsPkg_SysCfg, SysCfg>(s, frame, h);
    case kCmdOrgList:
      return Decoded<PcsPkg_OrgList, OrgList>(s, frame, h);
    case kCmdServerList:
      return Decoded<PnsPkg_ServerList, Servers>(s, frame, h);
    case kCmdUserChg:
      return Decoded<PnsPkg_UserChg, UserChg>(s, frame, h);
    case kCmdOrgChg:
      return Decoded<PcsPkg_OrgChg, OrgChg>(s, frame, h);
    default:
      if (IsFileCmd(h.cmd)) return CenterFileFrame(s, frame, h);
      return route::kFrameDone;  // unknown commands are consumed
  }
}
