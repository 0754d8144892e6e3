// Handlers of the frames the center addresses to the node itself.
#include "node/socket/center_self.h"

#include "node/socket/file_bridge.h"
#include "node/socket/org_cache.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "node/socket/read_rules.h"
#include "node/socket/server_list.h"
#include "node/settings/syscfg_store.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"

namespace {

// Decodes the whole frame as P and hands it to Apply; kFrameClose when the
// frame is unreadable or its body was rejected.
template <class P, void (*Apply)(Router&, P&)>
route::FrameVerdict Decoded(Router& router, const uint8_t* frame, const PkgHeader& h) {
  P pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return route::kFrameClose;
  Apply(router, pkg);
  return route::kFrameDone;
}

void Logoff(Router& router, PPkg_Logoff& pkg) {
  if (route::IsUserId(pkg.uid)) {
    router.registry().LogoffUser(pkg.uid);
  } else if (route::IsAdminId(pkg.uid)) {
    router.registry().LogoffAdmin(pkg.uid);
  }
}

void SysCfg(Router& router, PcsPkg_SysCfg& pkg) { router.node().syscfg.ApplySysCfg(pkg); }

void UserChg(Router& router, PnsPkg_UserChg& pkg) { router.registry().ApplyUserChange(pkg); }

void OrgList(Router& router, PcsPkg_OrgList& pkg) {
  router.orgs().ApplyOrgList(pkg);
  router.orgs().FetchOrgFiles();
  // The directory is back: PC clients may connect again.
  router.SetPcListening(true);
}

void Servers(Router& router, PnsPkg_ServerList& pkg) {
  if (router.server_list() != nullptr) router.server_list()->ApplyServerList(pkg);
}

void OrgChg(Router& router, PcsPkg_OrgChg& pkg) {
  const std::set<uint32_t>* members = router.orgs().ApplyOrgChange(pkg);
  if (members != nullptr) router.registry().SendToUsers(pkg, *members);
}

}  // namespace

bool FromCenterItself(const uint8_t* frame, const PkgHeader& h) {
  // A client's frame reaches the center with the sender the client's
  // connection is bound to (or this node's id when it gave none) and with the
  // route entry its node appended; the center passes frames for a node id on
  // unchanged. The center's own commands carry neither.
  if (route::IsUserId(h.s) || route::IsAdminId(h.s)) return false;
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return false;
  for (const PkgRoute& entry : pkg.t.routes) {
    switch (entry.kind) {
      case kRouteLogin:
      case kRouteOnline:
      case kRouteMobile:
      case kRouteAdmin:
        return false;
      default:
        break;
    }
  }
  return true;
}

route::FrameVerdict HandleCenterSelfFrame(Router& router, const uint8_t* frame,
                                          const PkgHeader& h) {
  // File control, data and removals also come from other nodes' clients
  // through the center (this node keeps their files): they are checked by
  // the file road itself. Everything else must be the center speaking.
  if (!IsFileCmd(h.cmd) && !FromCenterItself(frame, h)) {
    router.RefuseNotFromCenter(h);
    return route::kFrameDone;
  }
  switch (h.cmd) {
    case kCmdKeeplive:
      return route::kFrameDone;  // its arrival already renewed the idle deadline
    case kCmdLogoff:
      return Decoded<PPkg_Logoff, Logoff>(router, frame, h);
    case kCmdSysCfg:
      return Decoded<PcsPkg_SysCfg, SysCfg>(router, frame, h);
    case kCmdOrgList:
      return Decoded<PcsPkg_OrgList, OrgList>(router, frame, h);
    case kCmdServerList:
      return Decoded<PnsPkg_ServerList, Servers>(router, frame, h);
    case kCmdUserChg:
      return Decoded<PnsPkg_UserChg, UserChg>(router, frame, h);
    case kCmdOrgChg:
      return Decoded<PcsPkg_OrgChg, OrgChg>(router, frame, h);
    default:
      if (IsFileCmd(h.cmd)) return CenterFileFrame(router, frame, h);
      return route::kFrameDone;  // unknown commands are consumed
  }
}
