// Login server: forwards login frames to the center.
#include "node/socket/login_server.h"

#include "node/socket/center_link.h"

namespace {
constexpr uint8_t kCmdLogin = 1;
}  // namespace

TcpSrvLogin::TcpSrvLogin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

std::unique_ptr<UVTcpSrvClient> TcpSrvLogin::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpLogin>(id, pool());
}

int TcpSrvLogin::Read(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpLogin*>(client);
  const int prep = route::PrepareReadBuffer(*conn);
  if (prep != route::kFrameDone) return prep;
  UVBuff* buf = conn->read_buf();
  const long used = route::WalkFrames(
      buf->ReadPtr(), buf->ReadLen(),
      [this, conn](const uint8_t* frame, const PkgHeader& h) { return RouteFrame(conn, frame, h); });
  return used < 0 ? route::kFrameClose : static_cast<int>(used);
}

int TcpSrvLogin::RouteFrame(TcpLogin* conn, const uint8_t* frame, const PkgHeader& h) {
  if (h.cmd == kCmdLogin && h.ver < kMinLoginVersion) return route::kFrameClose;
  if (h.r != route::kLoginService) return route::kFrameClose;
  // Consumed whether or not the center link could take it: the client asks
  // again if no answer comes.
  if (h.cmd == kCmdLogin) servers_.center->ForwardRaw(frame, h, conn->id(), kRouteLogin);
  return route::kFrameDone;
}
