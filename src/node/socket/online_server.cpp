// Online listener: the PC client's login and the per-command table of a
// bound client's frames for the node.
#include "node/socket/online_server.h"

#include <cstdio>

#include "node/socket/file_bridge.h"
#include "metrics/counters.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "oxlib/log.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"
#include "uv/clock.h"

namespace {

// Result code of the login reply sent by RefuseLogin when the listener already holds more than
// kMaxUsers bound users.
constexpr uint8_t kLoginRefusedFull = 2;
// Presence statuses a keep-alive may store; others leave the stored one.
constexpr uint8_t kFirstOnlineStatus = 1;
// Inclusive range: a keep-alive with status 0 or 6 is still consumed, but the stored status is
// left as it was.
constexpr uint8_t kLastOnlineStatus = 5;

// {"ip":"<address>","port":<port>}: the address text holds only digits, hex
// letters, dots and colons, so nothing needs escaping.
std::string PeerJson(const OxAddr& addr, uint16_t port) {
  char text[96];
  std::snprintf(text, sizeof(text), "{\"ip\":\"%s\",\"port\":%u}", AddrToText(addr).c_str(),
                static_cast<unsigned>(port));
  return text;
}

template <class P>
bool ReadWhole(P& pkg, const uint8_t* frame, const PkgHeader& h) {
  // A frame counts only when UnpackTcp consumed a positive count of the header's len bytes and the
  // package did not mark itself rejected. Callers close the connection on false.
  return pkg.UnpackTcp(frame, h.len) > 0 && !pkg.IsRejected();
}

}  // namespace

bool TcpSrvOnline::Listen(const OxAddr& addr, uint16_t port) {
  if (!UVTcpSrv::Listen(addr, port)) return false;
  // The address and port are remembered only after a successful listen, so Relisten reuses the
  // last one that worked. Clearing want_listen_ drops any pending retry.
  relisten_addr_ = addr;
  relisten_port_ = port;
  want_listen_ = false;
  return true;
}

void TcpSrvOnline::Stop() {
  // With want_listen_ cleared, Tick will not reopen the listener after the stop.
  want_listen_ = false;
  // Stopping is not a log-off: the connections close without telling anyone.
  UserListener::Stop();
}

void TcpSrvOnline::Tick(int64_t now) {
  UserListener::Tick(now);
  // The retry runs only while one is pending and the old listen handle has finished closing;
  // otherwise it waits for a later tick.
  if (want_listen_ && !ListenHandleLive()) Relisten(true);
}

void TcpSrvOnline::Relisten(bool on) {
  if (!on) {
    // Off: the pending retry is dropped, the listening socket is closed, and every client
    // connection with it.
    want_listen_ = false;
    CloseServer();
    CloseAllConnections();
    return;
  }
  // Port 0 means no successful Listen yet, or StopAccepting was called; an active listener needs
  // nothing.
  if (relisten_port_ == 0 || IsListening()) return;
  // The previous listener may still be closing; the tick tries again.
  if (ListenHandleLive() || !UVTcpSrv::Listen(relisten_addr_, relisten_port_)) {
    // Left pending, so each Tick calls Relisten(true) again until the listen succeeds.
    want_listen_ = true;
    return;
  }
  want_listen_ = false;
}

void TcpSrvOnline::StopAccepting() {
  // A zero port makes every later Relisten(true) return at once; that is what makes this stop
  // permanent.
  relisten_port_ = 0;
  want_listen_ = false;
  CloseServer();
}

void TcpSrvOnline::Closed(UVTcpSrvClient* conn) {
  // uid 0 means the connection was never bound, or the registry unbound it before closing it. Such
  // a close is not reported to the registry.
  const uint32_t uid = ReleaseUser(conn);
  if (uid == 0) return;
  if (MayLog()) {
    SockLog().Log("-ONLINE-PC_LOGOFF- User logoff uid:%u,socket:%llu", uid,
                  static_cast<unsigned long long>(conn->id()));
  }
  router_.registry().PcClosed(uid, conn->id());
}

// ---- login ----

bool TcpSrvOnline::FirstFrameAllowed(const PkgHeader& h) const {
  const bool to_node = IsNodeId(h.r);
  // Only a login is accepted as the first frame, and only when it is addressed to the online
  // service or to a node id.
  return (h.r == route::kOnlineService || to_node) && h.cmd == kCmdLogin;
}

route::FrameVerdict TcpSrvOnline::TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                                 const PkgHeader& h) {
  // The test is strict: with exactly 100000 users a new login still goes through; the refusal
  // starts above that.
  if (users_.size() > kMaxUsers) return RefuseLogin(conn, h);
  if (MayLogFor(conn)) {
    SockLog().LogW(L"User uid:%u connect online server from ip:%ls", h.s,
                   AddrToTextW(conn->peer_addr()).c_str());
  }
  // The login goes on to the center with the peer's address and port as JSON; the binding comes
  // later, through the registry.
  return ForwardLogin(conn, frame, h, kRouteOnline, PeerJson(conn->peer_addr(), conn->peer_port()));
}

route::FrameVerdict TcpSrvOnline::RefuseLogin(UVTcpSrvClient* conn, const PkgHeader& h) {
  PcsPkg_Online_LoginR reply;
  reply.h.s = node().node_id();
  reply.result = kLoginRefusedFull;
  // The refusal is queued first; the connection then closes once it has been written.
  SendPacket(conn, reply);
  route::CloseAfterSend(*conn);
  if (MayLog()) SockLog().Log("\t Over max online user %d", static_cast<int>(kMaxUsers));
  return route::kFrameDone;
}

// ---- frames of a bound connection ----

route::FrameVerdict TcpSrvOnline::RouteFrame(UVTcpSrvClient* client, const uint8_t* frame,
                                             const PkgHeader& h) {
  // A bound connection whose frame names a different sender in the header is closed.
  if (!FromBoundSender(*client, h)) return route::kFrameClose;
  // Frames addressed to a node id are handled here by command; every other frame goes to the
  // router under this connection's id.
  if (IsNodeId(h.r)) return ToSelf(Framed(client), frame, h);
  return router_.FromPcClient(client->id(), frame, h);
}

void TcpSrvOnline::BroadcastRaw(const uint8_t* frame, uint32_t len) {
  // users_ maps uid to connection id. A connection that is no longer live is skipped, and only a
  // positive send is counted in the metrics.
  for (const auto& [uid, conn_id] : users_) {
    FramedConn* conn = LiveConnection(conn_id);
    if (conn == nullptr) continue;
    if (SendFrame(conn, frame, len) > 0) metrics::Routed(metrics::Road::kFromCenter, len);
  }
}

// ---- frames for the node itself ----

route::FrameVerdict TcpSrvOnline::ToSelf(FramedConn& conn, const uint8_t* frame,
                                         const PkgHeader& h) {
  // The flag is read once, so both log lines appear together or not at all.
  const bool debug = DebugLog();
  if (debug) SockLog().Log("[TcpSrvOnline]::_SockBuffProcess ToSelf cmd:%d,sender:%u", h.cmd, h.s);
  const route::FrameVerdict verdict = HandleSelf(conn, frame, h);
  if (debug) {
    SockLog().Log("[TcpSrvOnline]::_SockBuffProcess ToSelf finished:%d", route::LogValue(verdict));
  }
  return verdict;
}

route::FrameVerdict TcpSrvOnline::HandleSelf(FramedConn& conn, const uint8_t* frame,
                                             const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdKeeplive:
      return Keeplive(conn, frame, h);
    case kCmdConnectMe:
      return ConnectMe(frame, h);
    default:
      // File commands go to the file bridge with the connection's bound uid. Any other unknown
      // command is consumed without a reply.
      if (IsFileCmd(h.cmd)) return OnlineFileFrame(router_, &conn, conn.uid, frame, h);
      return route::kFrameDone;  // unknown commands are consumed
  }
}

route::FrameVerdict TcpSrvOnline::Keeplive(const FramedConn& conn, const uint8_t* frame,
                                           const PkgHeader& h) {
  PcsPkg_Online_Keeplive pkg;
  // A malformed keep-alive closes the connection.
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  if (pkg.status >= kFirstOnlineStatus && pkg.status <= kLastOnlineStatus) {
    router_.registry().PcStatus(conn.uid, pkg.status);
  }
  return route::kFrameDone;
}

route::FrameVerdict TcpSrvOnline::ConnectMe(const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_Online_ConnectMe pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  // The target is the frame's sender, looked up by h.s. A sender not online here gets nothing.
  const OnlineEntry* user = router_.registry().FindUser(h.s);
  if (user == nullptr) return route::kFrameDone;
  // The mark bits choose the copies: both bits set sends one to the PC connection (through this
  // listener) and one to the mobile connection (through the router).
  if ((pkg.h.mark & kMarkToDesktop) != 0 && user->pc_conn != 0) SendToConnection(user->pc_conn, pkg);
  if ((pkg.h.mark & kMarkToMobile) != 0 && user->mobile_conn != 0) {
    router_.SendMobileFramed(user->mobile_conn, pkg);
  }
  return route::kFrameDone;
}

std::unique_ptr<PPkg> TcpSrvOnline::PkgProcess(std::unique_ptr<PPkg> pkg) {
  if (DebugLog()) SockLog().Log("[TcpSrvOnline]::PkgProcess cmd:%d", pkg->h.cmd);
  // The file bridge may consume the package and return null; whatever it returns goes back to the
  // caller.
  pkg = OnlineFilePkgProcess(router_, *this, std::move(pkg));
  if (pkg && DebugLog()) SockLog().Log("========== TcpSrvOnline::PkgProcess finished");
  return pkg;
}
