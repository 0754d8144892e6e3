// Administrator listener: login forwarding, administrator binding, and the
// routing of a logged-in console's frames.
#include "node/socket/admin_server.h"

#include <cstdio>

#include "node/socket/file_bridge.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "oxlib/log.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_trans.h"

// The id is stored even when it is 0, which clears the binding. Only a nonzero id admits the
// console.
bool TcpSrvAdmin::BindAdmin(uint64_t conn_id, uint32_t admin_id) {
  FramedConn* conn = LiveConnection(conn_id);
  if (conn == nullptr) return false;
  conn->uid = admin_id;
  if (admin_id != 0) Admit(conn);
  return true;
}

void TcpSrvAdmin::Closed(UVTcpSrvClient* client) {
  FramedConn& conn = Framed(client);
  // Decided before uid is cleared, because clearing it first would lose whether the registry has
  // to be told.
  const bool bound = conn.uid != 0;
  if (bound) {
    conn.uid = 0;
    router_.registry().AdminClosed(conn.id());
  }
  // A console that never logged in gets its line within the node's bound.
  if (bound || MayLog()) {
    SockLog().LogW(L"Administrator_logout,IP:%ls", AddrToTextW(conn.peer_addr()).c_str());
  }
}

// Only an administrator login to the administrator service may open a console's connection.
bool TcpSrvAdmin::FirstFrameAllowed(const PkgHeader& h) const {
  return h.r == route::kAdminService && h.cmd == kCmdAdminLogin;
}

route::FrameVerdict TcpSrvAdmin::TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                                const PkgHeader& h) {
  char text[80];
  std::snprintf(text, sizeof(text), "{\"ip\":\"%s\"}", AddrToText(conn->peer_addr()).c_str());
  return ForwardLogin(conn, frame, h, kRouteAdmin, text);
}

route::FrameVerdict TcpSrvAdmin::RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                            const PkgHeader& h) {
  // A frame whose route `r` is this node's assigned id is handled here, and any other frame goes
  // to the center. The closing debug line shows the verdict for the node itself but the frame
  // length for the center.
  const bool to_self = IsNodeId(h.r);
  const char* where = to_self ? "_SockBuff_ToSelf" : "_SockBuff_ToCenter";
  const bool debug = DebugLog();
  if (debug) {
    SockLog().Log("[TcpSrvAdmin]::%s cmd:%d,sender:%llu", where, h.cmd,
                  static_cast<unsigned long long>(conn->id()));
  }
  const route::FrameVerdict verdict = to_self ? ToSelf(frame, h) : ToCenter(conn, frame, h);
  if (debug) {
    SockLog().Log("[TcpSrvAdmin]::%s finished:%d", where,
                  to_self ? route::LogValue(verdict) : static_cast<int>(h.len));
  }
  return verdict;
}

route::FrameVerdict TcpSrvAdmin::ToSelf(const uint8_t* frame, const PkgHeader& h) {
  // Every frame for the node itself except a keep-alive is consumed without any effect.
  return h.cmd == kCmdKeeplive ? Keeplive(frame, h) : route::kFrameDone;
}

route::FrameVerdict TcpSrvAdmin::ToCenter(UVTcpSrvClient* conn, const uint8_t* frame,
                                          const PkgHeader& h) {
  // Keep-alives are checked before the sender test, so they are accepted whatever sender they
  // carry.
  if (h.cmd == kCmdKeeplive) return Keeplive(frame, h);
  // The center acts on `s` as the administrator who asks: it must be the
  // one the center bound to this console.
  if (!FromBoundSender(*conn, h)) return route::kFrameClose;
  if (h.cmd == kCmdTransFile || h.cmd == kCmdTransRemove) {
    return AdminFileFrame(router_, conn, frame, h);
  }
  // The connection id goes with the frame so that the center's answer can be routed back to this
  // console.
  return router_.ForwardFrame(frame, h, conn->id(), kRouteAdmin);
}

route::FrameVerdict TcpSrvAdmin::Keeplive(const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_Admin_Keeplive keep;
  // A keep-alive that does not unpack, or that the packet marks as rejected, closes the console.
  if (keep.UnpackTcp(frame, h.len) <= 0 || keep.IsRejected()) return route::kFrameClose;
  return route::kFrameDone;
}

std::unique_ptr<PPkg> TcpSrvAdmin::PkgProcess(std::unique_ptr<PPkg> pkg) {
  // Packets arriving from other threads are handled by the file bridge on behalf of this listener.
  return AdminFilePkgProcess(router_, *this, std::move(pkg));
}
