// Online server: PC client logins, binding, and the routing of a bound
// client's frames.
#include "node/socket/online_server.h"

#include <cstdio>

#include "node/socket/file_bridge.h"
#include "node/metrics/counters.h"
#include "node/socket/center_link.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_registry.h"
#include "oxlib/log.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"
#include "uv/clock.h"

namespace {

constexpr uint8_t kLoginRefusedFull = 2;
// Presence statuses a keep-alive may store; others leave the stored one.
constexpr uint8_t kFirstOnlineStatus = 1;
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
  return pkg.UnpackTcp(frame, h.len) > 0 && !pkg.IsRejected();
}

}  // namespace

TcpSrvOnline::TcpSrvOnline(const SocketServers& servers, BufferPool* pool,
                           ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

bool TcpSrvOnline::Listen(const OxAddr& addr, uint16_t port) {
  if (!UVTcpSrv::Listen(addr, port)) return false;
  relisten_addr_ = addr;
  relisten_port_ = port;
  want_listen_ = false;
  return true;
}

void TcpSrvOnline::Stop() {
  want_listen_ = false;
  CloseServer();
  // Stopping is not a log-off: the connections close without telling anyone.
  for (auto& [id, conn] : Connections()) static_cast<TcpOnline*>(conn.get())->uid = 0;
  users_.clear();
  RoutingServer::Stop();
}

void TcpSrvOnline::Tick(int64_t now) {
  RoutingServer::Tick(now);
  if (want_listen_ && !ListenHandleLive()) Relisten(true);
}

void TcpSrvOnline::Relisten(bool on) {
  if (!on) {
    want_listen_ = false;
    CloseServer();
    CloseAllConnections();
    return;
  }
  if (relisten_port_ == 0 || IsListening()) return;
  // The previous listener may still be closing; the tick tries again.
  if (ListenHandleLive() || !UVTcpSrv::Listen(relisten_addr_, relisten_port_)) {
    want_listen_ = true;
    return;
  }
  want_listen_ = false;
}

std::unique_ptr<UVTcpSrvClient> TcpSrvOnline::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpOnline>(id, pool());
}

TcpOnline* TcpSrvOnline::UserConnection(uint32_t uid) const {
  return route::UserConnection<TcpOnline>(*this, users_, uid);
}

bool TcpSrvOnline::BindUser(uint64_t conn_id, uint32_t uid) {
  return route::BindUser<TcpOnline>(*this, users_, conn_id, uid);
}

void TcpSrvOnline::UnbindConnection(uint64_t conn_id) { BindUser(conn_id, 0); }

void TcpSrvOnline::Closed(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpOnline*>(client);
  const uint32_t uid = conn->uid;
  if (uid == 0) return;
  conn->uid = 0;
  auto it = users_.find(uid);
  if (it != users_.end() && it->second == conn->id()) users_.erase(it);
  SockLog().Log("-ONLINE-PC_LOGOFF- User logoff uid:%u,socket:%llu", uid,
                static_cast<unsigned long long>(conn->id()));
  servers_.registry->pcClosed(uid, conn->id());
}

bool TcpSrvOnline::LoggedIn(const UVTcpSrvClient& conn) const {
  return static_cast<const TcpOnline&>(conn).uid != 0;
}

int TcpSrvOnline::ReadFrames(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpOnline*>(client);
  return conn->uid == 0 ? ReadLogin(conn) : ReadBound(conn);
}

// ---- login ----

int TcpSrvOnline::ReadLogin(TcpOnline* conn) {
  UVBuff* buf = conn->read_buf();
  PkgHeader h;
  if (!PkgPeekHeader(buf->ReadPtr(), static_cast<int>(buf->ReadLen()), h)) return route::kFrameClose;
  const bool to_node = IsNodeId(h.r);
  if ((h.r != route::kOnlineService && !to_node) || h.cmd != kCmdLogin) return route::kFrameClose;
  if (h.len > buf->ReadLen()) return route::kFrameRetry;
  if (users_.size() > kMaxUsers) return RefuseLogin(conn, h);

  SockLog().LogW(L"User uid:%u connect online server from ip:%ls", h.s,
                 AddrToTextW(conn->peer_addr()).c_str());
  const std::string text = PeerJson(conn->peer_addr(), conn->peer_port());
  if (!servers_.center->ForwardRaw(buf->ReadPtr(), h, conn->id(), kRouteOnline, text)) {
    return route::kFrameRetry;
  }
  return h.len;
}

int TcpSrvOnline::RefuseLogin(TcpOnline* conn, const PkgHeader& h) {
  PcsPkg_Online_LoginR reply;
  reply.h.s = node().node_id();
  reply.result = kLoginRefusedFull;
  SendPacket(conn, reply);
  route::CloseAfterSend(*conn);
  SockLog().Log("\t Over max online user %d", static_cast<int>(kMaxUsers));
  return h.len;
}

// ---- frames of a bound connection ----

int TcpSrvOnline::ReadBound(TcpOnline* conn) {
  return WalkBuffered(
      conn,
      [this, conn](const uint8_t* frame, const PkgHeader& h) { return RouteBound(conn, frame, h); },
      [conn] { return conn->uid != 0; });
}

int TcpSrvOnline::RouteBound(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h) {
  if (h.s != conn->uid) return route::kFrameClose;
  const uint32_t r = h.r;
  if (IsNodeId(r)) return ToSelf(conn, frame, h);
  if (r == route::kOnlineService || route::IsCenterServed(r)) {
    return ToCenter(conn, frame, h) ? route::kFrameDone : route::kFrameRetry;
  }
  if (!route::IsUserId(r)) return metrics::Dropped(metrics::Drop::kNoReceiver, route::kFrameDone);
  if (servers_.registry->findUser(r) == nullptr) {
    return ToCenter(conn, frame, h) ? route::kFrameDone : route::kFrameRetry;
  }
  if (DebugLog()) {
    SockLog().Log("[TcpSrvOnline] Socket PkgProcess [RelayPkg] to:%u,ret:%d", r, h.len);
  }
  SendBuffUser(r, frame, h);
  return route::kFrameDone;
}

bool TcpSrvOnline::ToCenter(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h) {
  return servers_.center->ForwardRaw(frame, h, conn->id(), kRouteOnline);
}

void TcpSrvOnline::SendBuffUser(uint32_t uid, const uint8_t* frame, const PkgHeader& h) {
  const OnlineEntry* user = servers_.registry->findUser(uid);
  if (user == nullptr || user->pc_conn == 0 || (h.mark & kMarkToDesktop) == 0) return;
  UVTcpSrvClient* target = FindConnection(user->pc_conn);
  if (target == nullptr || target->Has(kTcpClosing)) return;
  if (DebugLog()) SockLog().Log("[TcpSrvOnline]::SendBuff_User to:%u,ret:%d", uid, h.len);
  if (SendFrame(target, frame, h.len, h.cmd == kCmdTransData) > 0) {
    metrics::Routed(metrics::Road::kLocal, h.len);
  }
}

void TcpSrvOnline::BroadcastRaw(const uint8_t* frame, uint32_t len) {
  for (const auto& [uid, conn_id] : users_) {
    UVTcpSrvClient* conn = FindConnection(conn_id);
    if (conn == nullptr || conn->Has(kTcpClosing)) continue;
    if (SendFrame(conn, frame, len) > 0) metrics::Routed(metrics::Road::kFromCenter, len);
  }
}

// ---- frames for the node itself ----

int TcpSrvOnline::ToSelf(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h) {
  const bool debug = DebugLog();
  if (debug) SockLog().Log("[TcpSrvOnline]::_SockBuffProcess ToSelf cmd:%d,sender:%u", h.cmd, h.s);
  const int result = HandleSelf(conn, frame, h);
  if (debug) SockLog().Log("[TcpSrvOnline]::_SockBuffProcess ToSelf finished:%d", result);
  return result;
}

int TcpSrvOnline::HandleSelf(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdKeeplive:
      return Keeplive(conn, frame, h);
    case kCmdConnectMe:
      return ConnectMe(frame, h);
    default:
      if (IsFileCmd(h.cmd)) return OnlineFileFrame(servers_, conn, conn->uid, frame, h);
      return route::kFrameDone;  // unknown commands are consumed
  }
}

int TcpSrvOnline::Keeplive(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_Online_Keeplive pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  if (pkg.status >= kFirstOnlineStatus && pkg.status <= kLastOnlineStatus) servers_.registry->pcStatus(conn->uid, pkg.status);
  return route::kFrameDone;
}

int TcpSrvOnline::ConnectMe(const uint8_t* frame, const PkgHeader& h) {
  PcsPkg_Online_ConnectMe pkg;
  if (!ReadWhole(pkg, frame, h)) return route::kFrameClose;
  const OnlineEntry* user = servers_.registry->findUser(h.s);
  if (user == nullptr) return route::kFrameDone;
  if ((pkg.h.mark & kMarkToDesktop) != 0 && user->pc_conn != 0) SendToConnection(user->pc_conn, pkg);
  if ((pkg.h.mark & kMarkToMobile) != 0 && user->mobile_conn != 0) {
    servers_.mobile->SendMobileFramed(user->mobile_conn, pkg);
  }
  return route::kFrameDone;
}

bool TcpSrvOnline::DeliverConnectMe(PPkg& pkg, uint32_t s, uint32_t r) {
  TcpOnline* conn = UserConnection(r);
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  pkg.h.s = s;
  pkg.h.r = r;
  return SendPacket(conn, pkg) > 0;
}

std::unique_ptr<PPkg> TcpSrvOnline::PkgProcess(std::unique_ptr<PPkg> pkg) {
  if (DebugLog()) SockLog().Log("[TcpSrvOnline]::PkgProcess cmd:%d", pkg->h.cmd);
  pkg = OnlineFilePkgProcess(servers_, std::move(pkg));
  if (pkg && DebugLog()) SockLog().Log("========== TcpSrvOnline::PkgProcess finished");
  return pkg;
}

void TcpSrvOnline::WriteDone(UVTcpSrvClient* /*conn*/, UVBuff& buf, bool ok) {
  FileWriteDone(buf, ok);
}
