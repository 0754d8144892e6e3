// The framed-listener base: read rule, first-frame gate, sender check, idle
// sweep, replies, write completion and stop; and the user binding of the
// listeners the center binds users on.
#include "node/socket/framed_listener.h"

#include "node/socket/file_bridge.h"
#include "node/socket/router.h"
#include "node/socket/socket_engine.h"
#include "metrics/counters.h"
#include "oxlib/log.h"
#include "uv/clock.h"

// Keeps the router for the listener's whole life: replies, logging, peer-log limits, file write
// completions and parked-packet wake-ups all go through it.
FramedListener::FramedListener(Router& router, BufferPool* pool, ConnectionIdCounter* ids)
    : UVTcpSrv(nullptr, pool, ids), router_(router) {
  // Every listener: a connection that never logs in holds its place 30 s.
  SetLoginDeadline(UVTcp::kLoginSeconds);
}

// Every connection is made as a FramedConn, which is what lets LiveConnection and UserConnection
// static_cast what FindConnection returns.
std::unique_ptr<UVTcpSrvClient> FramedListener::NewConnection(uint64_t id, int) {
  return std::make_unique<FramedConn>(id, pool());
}

// Closing the server first means nothing new is accepted while the existing connections are being
// closed.
void FramedListener::Stop() {
  CloseServer();
  CloseAllConnections();
  ClearPaused();
}

// Runs CloseExpired for the deadlines, then retries a suspended accept; the log line is written
// only when accepting actually resumes.
void FramedListener::Tick(int64_t now) {
  CloseExpired(now);
  if (AcceptSuspended() && RetryAccepting()) {
    SockLog().Log("Accepting again on port %u", static_cast<unsigned>(listen_port()));
  }
}

// Returns bytes consumed, 0 to wait or kReadClose. A logged-in connection may send frames up to
// kMaxFrame, a newcomer only up to kMaxLoginFrame. When a handler stops the walk in front of a
// whole buffered frame, the connection is paused instead of being read again at once.
int FramedListener::Read(UVTcpSrvClient* conn) {
  const bool logged_in = LoggedIn(*conn);
  if (logged_in) Admit(conn);
  const uint32_t bound = logged_in ? route::kMaxFrame : route::kMaxLoginFrame;
  switch (route::PrepareReadBuffer(*conn, bound, DebugLog() ? &SockLog() : nullptr)) {
    case route::ReadPrep::kClose: return route::kReadClose;
    case route::ReadPrep::kWait: return 0;
    case route::ReadPrep::kReady: break;
  }
  const int used = ReadFrames(conn);
  // A login taken in this walk (center, relay) ends the connection's time
  // as a newcomer at once, not at its next read.
  if (!logged_in && used >= 0 && LoggedIn(*conn)) Admit(conn);
  if (used >= 0 && route::StoppedAtWholeFrame(*conn, static_cast<uint32_t>(used))) Pause(conn);
  return used;
}

bool FramedListener::LoggedIn(const UVTcpSrvClient& conn) const { return Framed(conn).uid != 0; }

// A newcomer goes through the single-frame gate. A logged-in connection walks every buffered
// frame, and StillRouted is asked before each one, so a connection that loses its user mid-walk is
// closed.
int FramedListener::ReadFrames(UVTcpSrvClient* conn) {
  if (!LoggedIn(*conn)) {
    UVBuff* buf = conn->read_buf();
    return ReadFirstFrame(conn, buf->ReadPtr(), buf->ReadLen());
  }
  return WalkBuffered(
      conn,
      [this, conn](const uint8_t* frame, const PkgHeader& h) { return CountedRoute(conn, frame, h); },
      [this, conn] { return StillRouted(*conn); });
}

// Takes at most one frame; later bytes wait for the next read, when the connection may count as
// logged in. Example: 10 bytes buffered with h.len 40 returns 0. A readable header with a command
// the listener does not admit closes the connection even before the frame is complete.
int FramedListener::ReadFirstFrame(UVTcpSrvClient* conn, const uint8_t* data, uint32_t size) {
  if (size < static_cast<uint32_t>(kPkgHeaderSize)) return 0;
  PkgHeader h;
  if (!PkgPeekHeader(data, static_cast<int>(size), h)) return route::kReadClose;
  if (!FirstFrameAllowed(h)) return route::kReadClose;
  if (h.len > size) return 0;
  switch (TakeFirstFrame(conn, data, h)) {
    case route::kFrameClose: return route::kReadClose;
    case route::kFrameRetry: return 0;
    case route::kFrameDone: break;
  }
  conn->CountFrameIn();
  return static_cast<int>(h.len);
}

// Only consumed frames are counted, so a frame that is retried is counted once, when it is finally
// taken.
route::FrameVerdict FramedListener::CountedRoute(UVTcpSrvClient* conn, const uint8_t* frame,
                                                 const PkgHeader& h) {
  const route::FrameVerdict verdict = RouteFrame(conn, frame, h);
  if (verdict == route::kFrameDone) conn->CountFrameIn();
  return verdict;
}

// These defaults refuse everything, so a listener must override them to accept any frame.
bool FramedListener::FirstFrameAllowed(const PkgHeader&) const { return false; }

route::FrameVerdict FramedListener::TakeFirstFrame(UVTcpSrvClient*, const uint8_t*,
                                                   const PkgHeader&) {
  return route::kFrameClose;
}

route::FrameVerdict FramedListener::RouteFrame(UVTcpSrvClient*, const uint8_t*, const PkgHeader&) {
  return route::kFrameClose;
}

// Lowers the login count of a live connection, never below zero; unknown or closing connections
// are ignored.
void FramedListener::AnswerDelivered(uint64_t conn_id) {
  FramedConn* conn = LiveConnection(conn_id);
  if (conn != nullptr && conn->logins_in_flight > 0) --conn->logins_in_flight;
}

// At kMaxLoginsInFlight the frame is consumed and counted as dropped rather than retried. A
// forward the router cannot take now is retried without raising the count; AnswerDelivered lowers
// it again.
route::FrameVerdict FramedListener::ForwardLogin(UVTcpSrvClient* client, const uint8_t* frame,
                                                 const PkgHeader& h,
                                 uint8_t kind, std::string_view text) {
  FramedConn& conn = Framed(client);
  if (conn.logins_in_flight >= kMaxLoginsInFlight) {
    return metrics::Dropped(metrics::Drop::kNoReceiver, route::kFrameDone);
  }
  if (!router_.ForwardRaw(frame, h, conn.id(), kind, text)) return route::kFrameRetry;
  ++conn.logins_in_flight;
  return route::kFrameDone;
}

bool FramedListener::MayLogFor(UVTcpSrvClient* conn) {
  return router_.peer_log().AllowFor(Framed(conn).logged_at, CurrentSecond());
}

bool FramedListener::MayLog() { return router_.peer_log().Allow(CurrentSecond()); }

// On an unbound connection (uid 0), only a sender of 0 matches.
bool FramedListener::FromBoundSender(const UVTcpSrvClient& conn, const PkgHeader& h) {
  return h.s == Framed(conn).uid;
}

FramedConn* FramedListener::LiveConnection(uint64_t conn_id) const {
  UVTcpSrvClient* conn = FindConnection(conn_id);
  if (conn == nullptr || conn->Has(kTcpClosing)) return nullptr;
  return static_cast<FramedConn*>(conn);
}

bool FramedListener::SendToConnection(uint64_t conn_id, PPkg& pkg) {
  FramedConn* conn = LiveConnection(conn_id);
  return conn != nullptr && SendPacket(conn, pkg) > 0;
}

// If sending fails, the mark and swapped sender and receiver are put back, so the caller holds the
// packet exactly as before and can resend or park it.
int FramedListener::Reply(UVTcpSrvClient* conn, PPkg& pkg) {
  const uint16_t mark = pkg.h.mark;
  pkg.MakeReply();
  const int n = SendPacket(conn, pkg);
  if (n <= 0) {
    pkg.h.mark = mark;
    std::swap(pkg.h.s, pkg.h.r);
  }
  return n;
}

NodeContext& FramedListener::node() const { return router_.node(); }

bool FramedListener::DebugLog() const { return router_.DebugLog(); }

OxLogFile& FramedListener::SockLog() const { return router_.SockLog(); }

bool FramedListener::IsNodeId(uint32_t id) const { return router_.IsNodeId(id); }

// A data piece owned by the finished write goes back to the file service; other owners stay in
// buf.
void FramedListener::WriteDone(UVTcpSrvClient*, UVBuff& buf, bool ok) {
  FileWriteDone(router_, buf, ok);
}

void FramedListener::Room(UVTcpSrvClient*) {
  if (SocketEngine* engine = router_.engine()) engine->RoomFreed();
}

// Rate-limited through the router's peer log; a suppressed line still leaves the close in place.
void FramedListener::ClosedByRule(UVTcpSrvClient* conn, CloseRule rule) {
  if (!MayLog()) return;
  const wchar_t* why = rule == CloseRule::kSlowConsumer ? L"slow consumer" : L"no login in time";
  SockLog().LogW(L"Closed socket:%llu port:%u ip:%ls: %ls", static_cast<unsigned long long>(conn->id()),
                 static_cast<unsigned>(listen_port()), AddrToTextW(conn->peer_addr()).c_str(), why);
}

// ---- user binding ----

void UserListener::Stop() {
  // Clears every uid and the user map before the base stop closes the connections.
  CloseServer();
  for (auto& [id, conn] : Connections()) Framed(conn.get()).uid = 0;
  users_.clear();
  FramedListener::Stop();
}

// Unlike LiveConnection, this does not skip a closing connection.
FramedConn* UserListener::UserConnection(uint32_t uid) const {
  auto it = users_.find(uid);
  if (it == users_.end()) return nullptr;
  return static_cast<FramedConn*>(FindConnection(it->second));
}

// Example: uid 7 bound on connection 3, then BindUser(5, 7) leaves connection 3 with uid 0 and
// users_[7] = 5. A map entry is removed only while it still names this connection. Binding uid 0
// unbinds without touching the map.
bool UserListener::BindUser(uint64_t conn_id, uint32_t uid) {
  FramedConn* conn = LiveConnection(conn_id);
  if (conn == nullptr) return false;
  if (conn->uid != 0 && conn->uid != uid) {
    auto it = users_.find(conn->uid);
    if (it != users_.end() && it->second == conn_id) users_.erase(it);
  }
  conn->uid = uid;
  if (uid == 0) return true;
  // Bound by the center: no longer a newcomer of its address, even if it
  // stays silent from now on.
  Admit(conn);
  auto [it, added] = users_.emplace(uid, conn_id);
  if (!added && it->second != conn_id) {
    if (FramedConn* older = static_cast<FramedConn*>(FindConnection(it->second))) older->uid = 0;
    it->second = conn_id;
  }
  return true;
}

// Returns the released uid, or 0 when none was bound; the map entry goes only if a newer bind has
// not taken it.
uint32_t UserListener::ReleaseUser(UVTcpSrvClient* client) {
  FramedConn& conn = Framed(client);
  const uint32_t uid = conn.uid;
  if (uid == 0) return 0;
  conn.uid = 0;
  auto it = users_.find(uid);
  if (it != users_.end() && it->second == conn.id()) users_.erase(it);
  return uid;
}
