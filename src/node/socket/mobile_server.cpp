// Mobile listener: the mobile login, the routing of a bound client's frames,
// and sending to mobile connections (mobile-framed packets, file packets of
// the file service).
#include "node/socket/mobile_server.h"

#include <json/json.h>

#include "node/socket/file_bridge.h"
#include "metrics/counters.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "oxlib/log.h"
#include "protocol/codec.h"
#include "protocol/json_form.h"
#include "protocol/mobile_pack.h"
#include "protocol/pkg_session.h"

namespace {

void StoreBe16(uint8_t* p, uint32_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}

}  // namespace

namespace route {

const uint8_t* FrameForRouting(const uint8_t* frame, PkgHeader& h, std::vector<uint8_t>& out,
                               bool* refused) {
  if ((h.mark & kMarkMobileFramed) == 0 || h.tail_len == 0) return frame;
  const uint32_t head = h.len - h.tail_len;  // header and body area, kept as they are
  PPkg_Unknown holder;
  const auto* text = reinterpret_cast<const char*>(frame + head);
  if (!PkgTrailerFromText(holder, std::string_view(text, h.tail_len))) {
    if (refused != nullptr) *refused = true;
    return nullptr;
  }
  const int tail_len = holder.t.WireSize();
  const uint32_t len = head + static_cast<uint32_t>(tail_len);
  if (len > static_cast<uint32_t>(kMaxSendFrame)) return nullptr;
  out.assign(frame, frame + head);
  out.resize(len);
  if (tail_len > 0) {
    PkgCursor c(out.data() + head, tail_len);
    holder.t.Write(c);
    if (c.result() != tail_len) return nullptr;
  }
  StoreBe16(out.data(), len);
  StoreBe16(out.data() + 2, static_cast<uint32_t>(tail_len));
  h.len = static_cast<uint16_t>(len);
  h.tail_len = static_cast<uint16_t>(tail_len);
  return out.data();
}

}  // namespace route

void TcpMobileSrv::Closed(UVTcpSrvClient* conn) {
  const uint32_t uid = ReleaseUser(conn);
  if (uid == 0) return;
  if (MayLog()) SockLog().Log("-MOBILE_CLOSE_AFTER_SEND- uid:%u", uid);
  router_.registry().MobileClosed(uid, conn->id());
}

// Until the center has bound the connection every frame is taken as a login.
bool TcpMobileSrv::FirstFrameAllowed(const PkgHeader& h) const {
  return h.r == route::kMobileService && h.cmd == kCmdLogin;
}

route::FrameVerdict TcpMobileSrv::TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                                 const PkgHeader& h) {
  // Logins in flight are bounded as in ForwardLogin; a mobile login is
  // rewritten on its way, so the count is kept here.
  FramedConn& mobile = Framed(conn);
  if (mobile.logins_in_flight >= kMaxLoginsInFlight) {
    return metrics::Dropped(metrics::Drop::kNoReceiver, route::kFrameDone);
  }
  const route::FrameVerdict verdict = ToCenter(conn, frame, h);
  if (verdict == route::kFrameDone) ++mobile.logins_in_flight;
  return verdict;
}

int TcpMobileSrv::ReadFrames(UVTcpSrvClient* conn) {
  const bool bound = LoggedIn(*conn);
  const int used = UserListener::ReadFrames(conn);
  if (bound && used >= 0 && DebugLog()) SockLog().Log("MobilePkg parsed:%d", used);
  return used;
}

route::FrameVerdict TcpMobileSrv::RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                             const PkgHeader& h) {
  if (!FromBoundSender(*conn, h)) return route::kFrameClose;
  if (DebugLog()) {
    SockLog().Log("TcpMobileSrv::PkgProcess cmd:%d,pkglen:%d", h.cmd, static_cast<int>(h.len));
  }
  const uint32_t r = h.r;
  if (IsNodeId(r)) return ToCenter(conn, frame, h);
  if (r == route::kMobileService || r == route::kServingSide) return route::kFrameDone;
  if (route::IsCenterServed(r)) return ToCenter(conn, frame, h);
  // Other users and everything else: consumed, delivered to no one.
  return metrics::Dropped(metrics::Drop::kNoReceiver, route::kFrameDone);
}

route::FrameVerdict TcpMobileSrv::ToCenter(UVTcpSrvClient* conn, const uint8_t* frame,
                                           const PkgHeader& h) {
  PkgHeader routed = h;
  std::vector<uint8_t> rewritten;
  bool refused = false;
  const uint8_t* bytes = route::FrameForRouting(frame, routed, rewritten, &refused);
  if (refused) return metrics::Dropped(metrics::Drop::kMalformed, route::kFrameClose);  // hostile trailer
  // Cannot carry a route entry: dropped.
  if (bytes == nullptr) return metrics::Dropped(metrics::Drop::kNoBody, route::kFrameDone);
  return router_.ForwardFrame(bytes, routed, conn->id(), kRouteMobile);
}

bool TcpMobileSrv::SendMobileFramed(uint64_t conn_id, const PPkg& pkg) {
  if (PkgJsonOpsOf(pkg) == nullptr) {
    // Framing it would go through a JSON form the kind does not have.
    if (DebugLog()) {
      SockLog().Log("[TcpMobileSrv] no mobile form for cmd:%u, not sent to socket:%llu", pkg.h.cmd,
                    static_cast<unsigned long long>(conn_id));
    }
    return false;
  }
  FramedConn* conn = LiveConnection(conn_id);
  if (conn == nullptr) return false;
  std::vector<uint8_t> frame;
  const int n = MobileWriteFrame(pkg, frame, false);
  if (n <= 0) return false;
  return SendFrame(conn, frame.data(), static_cast<uint32_t>(n)) > 0;
}

std::unique_ptr<PPkg> TcpMobileSrv::PkgProcess(std::unique_ptr<PPkg> pkg) {
  if (DebugLog()) SockLog().Log("[TcpMobileSrv]::PkgProcess cmd:%d", pkg->h.cmd);
  return MobileFilePkgProcess(router_, *this, std::move(pkg));
}
