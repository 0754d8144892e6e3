// Center link: the center's login, the frames the center sends and the
// forwarding of client frames to the center.
#include "node/socket/center_link.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "node/socket/file_bridge.h"
#include "node/settings/node_context.h"
#include "node/metrics/counters.h"
#include "node/socket/admin_server.h"
#include "node/socket/center_self.h"
#include "node/socket/login_server.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_registry.h"
#include "node/socket/online_server.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "oxlib/text.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_trans.h"
#include "uv/clock.h"

namespace {

// Room for the trailer fields a frame without a trailer gains with its first
// route entry (wnd, receiver count, route count).
constexpr uint32_t kTrailerOverhead = 8 + 2 + 1;

void ReleaseAddr(void*, void* param2) { delete static_cast<OxAddr*>(param2); }

// Tells the main thread whether the center is connected (and from where).
void PostCenterStatus(const OxAddr* addr) {
  if (addr == nullptr) {
    PostMainMessage(OxMainTid(), kMsgCenterStatus, reinterpret_cast<void*>(0), nullptr);
    return;
  }
  auto* copy = new OxAddr(*addr);
  if (!PostMainMessage(OxMainTid(), kMsgCenterStatus, reinterpret_cast<void*>(1), copy,
                       &ReleaseAddr)) {
    delete copy;
  }
}

// Compares the whole secret whatever the first difference, so the time taken
// says nothing about how much of it matched.
bool SecretEquals(const std::string& given, const std::string& expected) {
  if (given.size() != expected.size() || expected.empty()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), expected.size()) == 0;
}

void FillRandom(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
  std::random_device rd;
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(rd());
}

void WriteU32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

constexpr size_t kSenderOffset = 12;
constexpr int64_t kRequestSeconds = 60;

// Size and modification time of the local file a request names, when the
// request carries no size yet.
void FillLocalFileInfo(PcsPkg_TransFile& req) {
  if (req.local_path.empty() || req.fSize != 0) return;
  struct stat st {};
  if (stat(ToNarrow(req.local_path).c_str(), &st) != 0) return;
  req.fSize = static_cast<uint64_t>(st.st_size);
  req.fTime = static_cast<uint64_t>(st.st_mtime);
}

}  // namespace

TcpSrvCenter::TcpSrvCenter(const SocketServers& servers, BufferPool* pool,
                           ConnectionIdCounter* ids)
    : RoutingServer(servers, pool, ids) {}

bool TcpSrvCenter::Listen(const OxAddr& addr, uint16_t port, const std::string& password_digest) {
  password_digest_ = password_digest;
  return UVTcpSrv::Listen(addr, port);
}

void TcpSrvCenter::Stop() {
  RoutingServer::Stop();
  pending_.clear();
}

void TcpSrvCenter::Tick(int64_t now) {
  RoutingServer::Tick(now);
  ExpireRequests(now);
}

bool TcpSrvCenter::RequestFile(std::unique_ptr<PcsPkg_TransFile> request) {
  if (center_ == nullptr || request == nullptr) return false;
  if (pending_.count(request->tId) != 0) return false;
  request->h.s = node().node_id();
  request->state = kTransStateNew;
  request->expire_at = CurrentSecond() + kRequestSeconds;
  FillLocalFileInfo(*request);
  SendPacket(center_, *request);
  const OxGuid id = request->tId;
  pending_.emplace(id, std::move(request));
  return true;
}

const PcsPkg_TransFile* TcpSrvCenter::PendingRequest(const OxGuid& id) const {
  auto it = pending_.find(id);
  return it != pending_.end() ? it->second.get() : nullptr;
}

void TcpSrvCenter::ExpireRequests(int64_t now) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    PcsPkg_TransFile& req = *it->second;
    if (req.expire_at >= now) {
      ++it;
      continue;
    }
    if (req.state <= kTransStateNotHere) req.state = kTransStateFailed;
    FinishExpiredRequest(std::move(it->second));
    it = pending_.erase(it);
  }
}

uint64_t TcpSrvCenter::CenterConnectionId() const { return center_ ? center_->id() : 0; }

std::unique_ptr<UVTcpSrvClient> TcpSrvCenter::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpCenter>(id, pool());
}

void TcpSrvCenter::Closed(UVTcpSrvClient* conn) {
  // Only the current center connection going away takes the center down; a
  // replaced one or one that never logged in does not.
  if (conn != center_) return;
  center_ = nullptr;
  CenterGone();
}

void TcpSrvCenter::CenterGone() {
  SockLog().Log("---Center--- disconnected");
  metrics::CenterDown();
  servers_.online->Relisten(false);
  PostCenterStatus(nullptr);
}

bool TcpSrvCenter::LoggedIn(const UVTcpSrvClient& conn) const {
  return static_cast<const TcpCenter&>(conn).accepted;
}

int TcpSrvCenter::ReadFrames(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpCenter*>(client);
  if (conn == center_) return ReadCenterFrames(conn);
  // A replaced center connection has nothing more to say.
  if (conn->accepted) return route::kFrameClose;
  return ReadLogin(conn);
}

// ---- login ----

int TcpSrvCenter::ReadLogin(TcpCenter* conn) {
  UVBuff* buf = conn->read_buf();
  PkgHeader h;
  if (!PkgPeekHeader(buf->ReadPtr(), static_cast<int>(buf->ReadLen()), h)) return route::kFrameClose;
  if (!route::IsServerId(h.r) || h.cmd != kCmdLogin) return route::kFrameClose;
  if (h.len > buf->ReadLen()) return route::kFrameRetry;

  PnsPkg_Login login;
  const int n = login.UnpackTcp(buf->ReadPtr(), h.len, &node().keys.packet_key);
  if (n <= 0 || login.IsRejected()) return route::kFrameClose;
  if (login.center_ver < kMinCenterVersion) return RefuseOldCenter(conn, h);

  SockLog().LogW(L"---Center--- connect from ip:%ls", AddrToTextW(conn->peer_addr()).c_str());
  if (GuidCompare(login.node_guid, node().settings.node_gid) != 0 ||
      !SecretEquals(login.password, password_digest_)) {
    return route::kFrameClose;
  }
  AcceptCenter(conn, login);
  return h.len;
}

int TcpSrvCenter::RefuseOldCenter(TcpCenter* conn, const PkgHeader& h) {
  SockLog().Log("\t center version too low,must be updated");
  PnsPkg_LoginR reply;
  reply.h.s = node().node_id();
  reply.result = kCenterLoginVersionLow;
  SendPacket(conn, reply);
  route::CloseAfterSend(*conn);
  return h.len;
}

void TcpSrvCenter::AcceptCenter(TcpCenter* conn, const PnsPkg_Login& login) {
  TcpCenter* old = center_;
  center_ = conn;
  conn->accepted = true;
  if (old != nullptr && old != conn) old->Close();

  center_guid_ = login.center_guid;
  node().set_node_id(login.node_id);
  conn->send_src_id = login.node_id;
  conn->send_dst_id = route::kServingSide;
  FillRandom(conn->link_handle, sizeof(conn->link_handle));

  PnsPkg_LoginR reply;
  reply.h.s = login.node_id;
  reply.result = kCenterLoginOk;
  reply.node_guid = node().settings.node_gid;
  reply.center_addr_seen = conn->peer_addr();
  reply.node_addr_local = conn->local_addr();
  std::memcpy(reply.link_handle, conn->link_handle, sizeof(reply.link_handle));
  reply.echo = login.echo;
  SendPacket(conn, reply, &node().keys.packet_key);

  SockLog().Log("---Center--- connected!");
  metrics::CenterUp();
  PostCenterStatus(&conn->peer_addr());
}

// ---- frames from the center ----

int TcpSrvCenter::ReadCenterFrames(TcpCenter* conn) {
  return WalkBuffered(
      conn, [this](const uint8_t* frame, const PkgHeader& h) { return RouteFromCenter(frame, h); },
      [this, conn] { return center_ == conn; });
}

int TcpSrvCenter::RouteFromCenter(const uint8_t* frame, const PkgHeader& h) {
  if (IsNodeId(h.r)) {
    // An answer whose route entry names one of this node's connections is
    // that connection's, even when the center addressed it to the node.
    if (ToRoutedAnswer(frame, h)) return route::kFrameDone;
    return ToSelf(frame, h);
  }
  if (route::IsUserId(h.r)) {
    ToUser(frame, h);
  } else if (h.r == route::kAllUsers) {
    servers_.online->BroadcastRaw(frame, h.len);
  } else if (route::IsAdminId(h.r)) {
    ToAdmin(frame, h);
  } else if (!ToRoutedAnswer(frame, h)) {
    metrics::Dropped(metrics::Drop::kNoReceiver);
    SockLog().Log("[TcpSrvCenter]::_PkgProcess ToNoOne uid:%u,cmd:%u", h.r, h.cmd);
  }
  return route::kFrameDone;
}

bool TcpSrvCenter::ToRoutedAnswer(const uint8_t* frame, const PkgHeader& h) {
  // A client that logged in with sender 0 gets its answer addressed to the
  // node or to no user; its route entry still says where it belongs.
  if ((h.mark & kMarkReply) == 0) return false;
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected() || pkg.t.routes.empty()) return false;
  if (!IsOwnNode(pkg.t.routes.back().node_id)) return false;
  TapFileAnswer(servers_, pkg, frame, h);
  BackRoute(pkg, false);
  return true;
}

int TcpSrvCenter::ToSelf(const uint8_t* frame, const PkgHeader& h) {
  const bool debug = DebugLog();
  if (debug) SockLog().Log("[TcpSrvCenter]::_PkgProcess ToSelf cmd:%d,sender:%u", h.cmd, h.s);
  const int result = HandleSelf(frame, h);
  if (debug) SockLog().Log("[TcpSrvCenter]::_PkgProcess finished:%d,ret:%d", h.len, result);
  // Only "not now" keeps the frame; a handler error drops it, the link stays.
  return result == route::kFrameRetry ? route::kFrameRetry : route::kFrameDone;
}

int TcpSrvCenter::HandleSelf(const uint8_t* frame, const PkgHeader& h) {
  return HandleCenterSelfFrame(servers_, frame, h);
}

void TcpSrvCenter::ToUser(const uint8_t* frame, const PkgHeader& h) {
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return;
  if (pkg.IsReply()) {
    TapFileAnswer(servers_, pkg, frame, h);
    BackRoute(pkg, false);
    return;
  }
  // A notice for the user: his PC connection on this node gets it, with a
  // route entry naming the center link as its source.
  const OnlineEntry* user = servers_.registry->findUser(h.r);
  if (user == nullptr) return metrics::Dropped(metrics::Drop::kNoReceiver);
  pkg.AddRoute(node().node_id(), CenterConnectionId(), kRouteCenter);
  if (user->pc_conn == 0 || (pkg.h.mark & kMarkToDesktop) == 0) return;
  if (servers_.online->SendToConnection(user->pc_conn, pkg)) {
    metrics::Routed(metrics::Road::kFromCenter, h.len);
  }
}

void TcpSrvCenter::ToAdmin(const uint8_t* frame, const PkgHeader& h) {
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return;
  if (pkg.IsReply()) {
    BackRoute(pkg, true);
    return;
  }
  const uint64_t conn = servers_.registry->findAdmin(h.r);
  if (conn == 0) return metrics::Dropped(metrics::Drop::kNoReceiver);
  pkg.AddRoute(node().node_id(), CenterConnectionId(), kRouteCenter);
  if (servers_.admin->SendToConnection(conn, pkg)) {
    metrics::Routed(metrics::Road::kFromCenter, h.len);
  }
}

void TcpSrvCenter::BackRoute(PPkg_Unknown& pkg, bool to_admin) {
  if (pkg.t.routes.empty()) return metrics::Dropped(metrics::Drop::kNoRoute);
  const PkgRoute entry = pkg.t.routes.back();
  if (!IsOwnNode(entry.node_id)) return metrics::Dropped(metrics::Drop::kNoRoute);
  pkg.t.routes.pop_back();
  RoutingServer* target = nullptr;
  if (to_admin || entry.kind == kRouteAdmin) {
    target = servers_.admin;
  } else if (entry.kind == kRouteOnline) {
    target = servers_.online;
  } else if (entry.kind == kRouteLogin) {
    target = servers_.login;
  } else if (entry.kind == kRouteMobile) {
    // Unchanged, as to a PC client: the answer's form is the center's choice.
    target = servers_.mobile;
  }
  if (target != nullptr && target->SendToConnection(entry.conn_id, pkg)) {
    metrics::Routed(metrics::Road::kBackRouted, pkg.h.len);
  } else {
    metrics::Dropped(metrics::Drop::kNotDelivered);
  }
}

bool TcpSrvCenter::IsOwnNode(uint32_t node_id) const {
  return node_id == route::kServingSide || IsNodeId(node_id);
}

// ---- towards the center ----

bool TcpSrvCenter::ForwardRaw(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id,
                              uint8_t kind, std::string_view text) {
  if (center_ == nullptr) return metrics::Dropped(metrics::Drop::kNoCenter, true);
  if (route::FrameBodyLength(h) <= 0) {
    metrics::Dropped(metrics::Drop::kNoBody);
    // Nothing to re-frame: dropping it keeps the connection's later frames
    // moving instead of retrying this one forever.
    if (DebugLog()) {
      SockLog().Log("[TcpSrvCenter] drop frame without body cmd:%u,from:%llu", h.cmd,
                    static_cast<unsigned long long>(conn_id));
    }
    return true;
  }
  PkgRoute entry{node().node_id(), conn_id, kind, std::string(text)};
  // The route entry may make the frame longer than any frame can be: then no
  // later try could send it either, so it is dropped rather than retried.
  const uint32_t need = std::min<uint32_t>(h.len + entry.WireSize() + kTrailerOverhead,
                                           static_cast<uint32_t>(kMaxSendFrame));
  UVBuffPtr buf = pool()->Get(need);
  if (!buf) return false;
  const int n = FrameAppendRoute(frame, h.len, entry, buf->WritePtr(), static_cast<int>(buf->FreeLen()));
  if (n <= 0) {
    // Malformed, too many route entries or too long with the entry: dropped.
    if (DebugLog()) {
      SockLog().Log("[TcpSrvCenter] drop frame that cannot carry a route entry cmd:%u,len:%u,from:%llu",
                    h.cmd, static_cast<unsigned>(h.len), static_cast<unsigned long long>(conn_id));
    }
    return metrics::Dropped(metrics::Drop::kMalformed, true);
  }
  uint8_t* out = buf->WritePtr();
  if (h.r == 0) FrameSetReceiver(out, n, center_->send_dst_id);
  if (h.s == 0) WriteU32(out + kSenderOffset, center_->send_src_id);
  buf->Commit(static_cast<uint32_t>(n));
  if (!SendBuffer(center_, buf, false)) return false;
  metrics::Routed(metrics::Road::kToCenter, static_cast<uint64_t>(n));
  return true;
}

bool TcpSrvCenter::ForwardPacket(PPkg& pkg, uint64_t conn_id, uint8_t kind) {
  if (center_ == nullptr) return metrics::Dropped(metrics::Drop::kNoCenter, true);
  if (!pkg.AddRoute(node().node_id(), conn_id, kind)) {
    return metrics::Dropped(metrics::Drop::kMalformed, true);
  }
  const int n = SendPacket(center_, pkg);
  if (n > 0) {
    metrics::Routed(metrics::Road::kToCenter, static_cast<uint64_t>(n));
    return true;
  }
  pkg.t.routes.pop_back();
  return n < 0;  // a packet that cannot be framed is dropped, not retried
}

bool TcpSrvCenter::SendToCenter(PPkg& pkg) {
  if (center_ == nullptr) return false;
  return SendPacket(center_, pkg) > 0;
}

int TcpSrvCenter::SendToCenterOrDrop(PPkg& pkg) {
  if (center_ == nullptr) return route::kFrameDone;
  const int n = SendPacket(center_, pkg);
  if (n < 0 && DebugLog()) {
    SockLog().Log("[TcpSrvCenter] drop packet that cannot be framed cmd:%u", pkg.h.cmd);
  }
  return n == 0 ? route::kFrameRetry : route::kFrameDone;
}

int TcpSrvCenter::Reply(UVTcpSrvClient* conn, PPkg& pkg) {
  if (center_ == nullptr || conn != center_ || (pkg.h.mark & kMarkNoReply) != 0) return 0;
  return RoutingServer::Reply(conn, pkg);
}

std::unique_ptr<PPkg> TcpSrvCenter::PkgProcess(std::unique_ptr<PPkg> pkg) {
  if (DebugLog()) SockLog().Log("[TcpSrvCenter]::PkgProcess cmd:%d", pkg->h.cmd);
  pkg = CenterFilePkgProcess(servers_, std::move(pkg));
  if (pkg && DebugLog()) SockLog().Log("========== TcpSrvCenter::PkgProcess finished");
  return pkg;
}

void TcpSrvCenter::WriteDone(UVTcpSrvClient* /*conn*/, UVBuff& buf, bool ok) {
  FileWriteDone(buf, ok);
}
