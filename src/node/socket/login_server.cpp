// Login listener: forwards login frames to the center; the center's answers
// come back through the router's back-routing (route kind 1).
#include "node/socket/login_server.h"

#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "protocol/pkg_session.h"

int TcpSrvLogin::ReadFrames(UVTcpSrvClient* conn) {
  // Each frame passes the first-frame gate; the one still incomplete is
  // judged by its header now rather than after its body has arrived.
  const uint8_t* data = conn->read_buf()->ReadPtr();
  const uint32_t size = conn->read_buf()->ReadLen();
  uint32_t used = 0;
  for (;;) {
    const int taken = ReadFirstFrame(conn, data + used, size - used);
    if (taken < 0) return route::kReadClose;
    if (taken == 0) return static_cast<int>(used);
    used += static_cast<uint32_t>(taken);
  }
}

bool TcpSrvLogin::FirstFrameAllowed(const PkgHeader& h) const {
  if (h.cmd == kCmdLogin && h.ver < kMinLoginVersion) return false;
  return h.r == route::kLoginService;
}

route::FrameVerdict TcpSrvLogin::TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                                const PkgHeader& h) {
  // Consumed whether or not the center link could take it: the client asks
  // again if no answer comes.
  // Past the logins in flight it is dropped the same way.
  if (h.cmd == kCmdLogin) ForwardLogin(conn, frame, h, kRouteLogin);
  return route::kFrameDone;
}
