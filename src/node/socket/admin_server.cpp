// Administrator listener: login forwarding, administrator binding, and the
// routing of a logged-in console's frames.
#include "node/socket/admin_server.h"

#include <cstdio>

#include "node/socket/file_bridge.h"
#include "node/socket/center_link.h"
#include "node/socket/online_registry.h"
#include "oxlib/log.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_trans.h"

TcpSrvAdmin::TcpSrvAdmin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

std::unique_ptr<UVTcpSrvClient> TcpSrvAdmin::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpAdmin>(id, pool());
}

bool TcpSrvAdmin::BindAdmin(uint64_t conn_id, uint32_t admin_id) {
  auto* conn = static_cast<TcpAdmin*>(FindConnection(conn_id));
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  conn->admin_id = admin_id;
  return true;
}

void TcpSrvAdmin::Closed(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpAdmin*>(client);
  if (conn->admin_id != 0) {
    conn->admin_id = 0;
    servers_.registry->adminClosed(conn->id());
  }
  SockLog().LogW(L"Administrator_logout,IP:%ls", AddrToTextW(conn->peer_addr()).c_str());
}

bool TcpSrvAdmin::LoggedIn(const UVTcpSrvClient& conn) const {
  return static_cast<const TcpAdmin&>(conn).admin_id != 0;
}

int TcpSrvAdmin::ReadFrames(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpAdmin*>(client);
  return conn->admin_id == 0 ? ReadLogin(conn) : ReadBound(conn);
}

int TcpSrvAdmin::ReadBound(TcpAdmin* conn) {
  return WalkBuffered(conn, [this, conn](const uint8_t* frame, const PkgHeader& h) {
    return RouteFrame(conn, frame, h);
  });
}

int TcpSrvAdmin::RouteFrame(TcpAdmin* conn, const uint8_t* frame, const PkgHeader& h) {
  const bool to_self = IsNodeId(h.r);
  const char* where = to_self ? "_SockBuff_ToSelf" : "_SockBuff_ToCenter";
  const bool debug = DebugLog();
  if (debug) {
    SockLog().Log("[TcpSrvAdmin]::%s cmd:%d,sender:%llu", where, h.cmd,
                  static_cast<unsigned long long>(conn->id()));
  }
  const int result = to_self ? ToSelf(frame, h) : ToCenter(conn, frame, h);
  if (debug) SockLog().Log("[TcpSrvAdmin]::%s finished:%d", where, to_self ? result : h.len);
  return result;
}

int TcpSrvAdmin::ToSelf(const uint8_t* frame, const PkgHeader& h) {
  return h.cmd == kCmdKeeplive ? Keeplive(frame, h) : route::kFrameDone;
}

int TcpSrvAdmin::ToCenter(TcpAdmin* conn, const uint8_t* frame, const PkgHeader& h) {
  if (h.cmd == kCmdKeeplive) return Keeplive(frame, h);
  // The center acts on `s` as the administrator who asks: it must be the
  // one the center bound to this console.
  if (h.s != conn->admin_id) return route::kFrameClose;
  if (h.cmd == kCmdTransFile || h.cmd == kCmdTransRemove) {
    return AdminFileFrame(servers_, conn, frame, h);
  }
  return servers_.center->ForwardRaw(frame, h, conn->id(), kRouteAdmin) ? route::kFrameDone
                                                                        : route::kFrameRetry;
}

int TcpSrvAdmin::Keeplive(const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_Admin_Keeplive keep;
  if (keep.UnpackTcp(frame, h.len) <= 0 || keep.IsRejected()) return route::kFrameClose;
  return route::kFrameDone;
}

std::unique_ptr<PPkg> TcpSrvAdmin::PkgProcess(std::unique_ptr<PPkg> pkg) {
  return AdminFilePkgProcess(servers_, std::move(pkg));
}

void TcpSrvAdmin::WriteDone(UVTcpSrvClient* /*conn*/, UVBuff& buf, bool ok) {
  FileWriteDone(buf, ok);
}

int TcpSrvAdmin::ReadLogin(TcpAdmin* conn) {
  UVBuff* buf = conn->read_buf();
  PkgHeader h;
  if (!PkgPeekHeader(buf->ReadPtr(), static_cast<int>(buf->ReadLen()), h)) return route::kFrameClose;
  if (h.r != route::kAdminService || h.cmd != kCmdAdminLogin) return route::kFrameClose;
  if (h.len > buf->ReadLen()) return route::kFrameRetry;
  char text[80];
  std::snprintf(text, sizeof(text), "{\"ip\":\"%s\"}", AddrToText(conn->peer_addr()).c_str());
  if (!servers_.center->ForwardRaw(buf->ReadPtr(), h, conn->id(), kRouteAdmin, text)) {
    return route::kFrameRetry;
  }
  return h.len;
}
