// Login server: forwards login frames to the center; the center's answers
// come back through the center link's back-routing (route kind 1).
#include "node/socket/login_server.h"

#include "node/socket/center_link.h"
#include "protocol/pkg_session.h"

TcpSrvLogin::TcpSrvLogin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

std::unique_ptr<UVTcpSrvClient> TcpSrvLogin::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpLogin>(id, pool());
}

int TcpSrvLogin::ReadFrames(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpLogin*>(client);
  UVBuff* buf = conn->read_buf();
  const int used = WalkBuffered(conn, [this, conn](const uint8_t* frame, const PkgHeader& h) {
    return RouteFrame(conn, frame, h);
  });
  if (used < 0) return route::kFrameClose;
  // A frame still incomplete is judged by its header now rather than after
  // its body has arrived.
  const uint32_t rest = buf->ReadLen() - static_cast<uint32_t>(used);
  if (rest >= static_cast<uint32_t>(kPkgHeaderSize)) {
    PkgHeader h;
    if (!PkgPeekHeader(buf->ReadPtr() + used, static_cast<int>(rest), h) || !HeaderAllowed(h)) {
      return route::kFrameClose;
    }
  }
  return static_cast<int>(used);
}

bool TcpSrvLogin::HeaderAllowed(const PkgHeader& h) {
  if (h.cmd == kCmdLogin && h.ver < kMinLoginVersion) return false;
  return h.r == route::kLoginService;
}

int TcpSrvLogin::RouteFrame(TcpLogin* conn, const uint8_t* frame, const PkgHeader& h) {
  if (!HeaderAllowed(h)) return route::kFrameClose;
  // Consumed whether or not the center link could take it: the client asks
  // again if no answer comes.
  if (h.cmd == kCmdLogin) servers_.center->ForwardRaw(frame, h, conn->id(), kRouteLogin);
  return route::kFrameDone;
}
