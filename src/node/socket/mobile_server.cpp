// Mobile listener skeleton: connection handling and user binding.
#include "node/socket/mobile_server.h"

#include "node/socket/online_registry.h"

void TcpMobileSrv::Stop() {
  for (auto& [id, conn] : Connections()) static_cast<TcpMobile*>(conn.get())->uid = 0;
  RoutingServer::Stop();
}

bool TcpMobileSrv::BindUser(uint64_t conn_id, uint32_t uid) {
  auto* conn = static_cast<TcpMobile*>(FindConnection(conn_id));
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  conn->uid = uid;
  return true;
}

void TcpMobileSrv::Closed(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpMobile*>(client);
  const uint32_t uid = conn->uid;
  conn->uid = 0;
  if (uid != 0) servers_.registry->mobileClosed(uid, conn->id());
}
