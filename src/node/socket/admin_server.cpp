// Administrator listener: login forwarding and administrator binding.
#include "node/socket/admin_server.h"

#include <cstdio>

#include "node/file/file_routes.h"
#include "node/socket/center_link.h"
#include "node/socket/online_registry.h"

namespace {
constexpr uint8_t kCmdLogin = 1;
}  // namespace

TcpSrvAdmin::TcpSrvAdmin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

void TcpSrvAdmin::Stop() {
  RoutingServer::Stop();
  ClearPaused();
}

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
  if (conn->admin_id == 0) return;
  conn->admin_id = 0;
  servers_.registry->adminClosed(conn->id());
}

int TcpSrvAdmin::Read(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpAdmin*>(client);
  const int prep = route::PrepareReadBuffer(*conn);
  if (prep != route::kFrameDone) return prep;
  if (conn->admin_id == 0) return ReadLogin(conn);
  return static_cast<int>(conn->read_buf()->ReadLen());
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
  if (h.r != route::kAdminService || h.cmd != kCmdLogin) return route::kFrameClose;
  if (h.len > buf->ReadLen()) return route::kFrameRetry;
  char text[80];
  std::snprintf(text, sizeof(text), "{\"ip\":\"%s\"}", AddrToText(conn->peer_addr()).c_str());
  if (!servers_.center->ForwardRaw(buf->ReadPtr(), h, conn->id(), kRouteAdmin, text)) {
    return route::kFrameRetry;
  }
  return h.len;
}
