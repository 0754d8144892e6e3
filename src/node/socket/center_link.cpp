// Center link: the center's login, its frames handed to the router, and the
// forwarding of client frames to the center.
#include "node/socket/center_link.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "node/socket/file_bridge.h"
#include "node/settings/global_data.h"
#include "metrics/counters.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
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
void FillLocalFileInfo(PcsPkg_TransFile& req, const std::wstring& local_path) {
  if (local_path.empty() || req.fSize != 0) return;
  struct stat st {};
  if (stat(ToNarrow(local_path).c_str(), &st) != 0) return;
  req.fSize = static_cast<uint64_t>(st.st_size);
  req.fTime = static_cast<uint64_t>(st.st_mtime);
}

}  // namespace

bool TcpSrvCenter::Listen(const OxAddr& addr, uint16_t port, const std::string& password_digest) {
  password_digest_ = password_digest;
  return UVTcpSrv::Listen(addr, port);
}

void TcpSrvCenter::Stop() {
  FramedListener::Stop();
  router_.center_session().requests.clear();
}

void TcpSrvCenter::Tick(int64_t now) {
  FramedListener::Tick(now);
  ExpireRequests(now);
  TickPenalties(now);
}

void TcpSrvCenter::TickPenalties(int64_t now) {
  if (penalised_refusals_ != 0 && router_.peer_log().Allow(now)) {
    SockLog().Log("---Center--- refused %zu logins from penalised addresses", penalised_refusals_);
    penalised_refusals_ = 0;
  }
  penalties_.Sweep(now);
  metrics::Node().center_penalised_addresses.Set(static_cast<int64_t>(penalties_.PenalisedCount(now)));
}

bool TcpSrvCenter::RequestFile(std::unique_ptr<PcsPkg_TransFile> request,
                               std::wstring local_path) {
  auto& pending = router_.center_session().requests;
  if (center_ == nullptr || request == nullptr) return false;
  if (pending.count(request->tId) != 0) return false;
  request->h.s = node().node_id();
  FillLocalFileInfo(*request, local_path);
  SendPacket(center_, *request);
  pending.emplace(request->tId,
                  PendingFile{std::move(local_path), CurrentSecond() + kRequestSeconds});
  return true;
}

void TcpSrvCenter::ExpireRequests(int64_t now) {
  std::erase_if(router_.center_session().requests,
                [now](const auto& entry) { return entry.second.expire_at < now; });
}

std::unique_ptr<UVTcpSrvClient> TcpSrvCenter::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpCenter>(id, pool());
}

void TcpSrvCenter::Closed(UVTcpSrvClient* conn) {
  // Only the current center connection going away takes the center down; a
  // replaced one or one that never logged in does not.
  if (conn != center_) return;
  center_ = nullptr;
  router_.center_session().conn_id = 0;
  CenterGone();
}

void TcpSrvCenter::CenterGone() {
  SockLog().Log("---Center--- disconnected");
  metrics::CenterDown();
  router_.SetPcListening(false);
  PostCenterStatus(nullptr);
}

bool TcpSrvCenter::MayTakePlace(const OxAddr& peer) const {
  if (center_addr_.family == kAddrFamilyNone || peer == center_addr_) return true;
  return PlacesTaken() + kReservedPlaces < kPlaces;
}

bool TcpSrvCenter::LoggedIn(const UVTcpSrvClient& conn) const {
  return static_cast<const TcpCenter&>(conn).accepted;
}

int TcpSrvCenter::ReadFrames(UVTcpSrvClient* conn) {
  // A replaced center connection has nothing more to say.
  if (conn != center_ && static_cast<TcpCenter*>(conn)->accepted) return route::kReadClose;
  return FramedListener::ReadFrames(conn);
}

route::FrameVerdict TcpSrvCenter::RouteFrame(UVTcpSrvClient*, const uint8_t* frame,
                                             const PkgHeader& h) {
  return router_.FromCenter(frame, h);
}

// ---- login ----

bool TcpSrvCenter::FirstFrameAllowed(const PkgHeader& h) const {
  return route::IsServerId(h.r) && h.cmd == kCmdLogin;
}

route::FrameVerdict TcpSrvCenter::TakeFirstFrame(UVTcpSrvClient* client, const uint8_t* frame,
                                                 const PkgHeader& h) {
  // A penalised address is refused before anything of its login is
  // decrypted, whatever password it carries.
  const int64_t now = CurrentSecond();
  if (penalties_.Refused(client->peer_addr(), now)) {
    metrics::Node().center_login_penalised.Add();
    ++penalised_refusals_;
    return route::kFrameClose;
  }
  PnsPkg_Login login;
  const int n = login.UnpackTcp(frame, h.len, &node().keys.packet_key);
  if (n <= 0 || login.IsRejected()) return LoginFailed(client);
  if (login.center_ver < kMinCenterVersion) return RefuseOldCenter(client);

  if (router_.peer_log().Allow(now)) {
    SockLog().LogW(L"---Center--- connect from ip:%ls", AddrToTextW(client->peer_addr()).c_str());
  }
  if (GuidCompare(login.node_guid, node().settings.node_gid) != 0 ||
      !SecretEquals(login.password, password_digest_)) {
    return LoginFailed(client);
  }
  penalties_.Passed(client->peer_addr());
  AcceptCenter(static_cast<TcpCenter*>(client), login);
  return route::kFrameDone;
}

route::FrameVerdict TcpSrvCenter::LoginFailed(UVTcpSrvClient* conn) {
  metrics::Node().center_login_failures.Add();
  const int64_t now = CurrentSecond();
  const int64_t penalty = penalties_.Failed(conn->peer_addr(), now);
  if (penalty != 0 && router_.peer_log().Allow(now)) {
    SockLog().LogW(L"---Center--- logins from ip:%ls refused for %lld seconds after repeated failures",
                   AddrToTextW(conn->peer_addr()).c_str(), static_cast<long long>(penalty));
  }
  return route::kFrameClose;
}

route::FrameVerdict TcpSrvCenter::RefuseOldCenter(UVTcpSrvClient* conn) {
  if (router_.peer_log().Allow(CurrentSecond())) {
    SockLog().Log("\t center version too low,must be updated");
  }
  PnsPkg_LoginR reply;
  reply.h.s = node().node_id();
  reply.result = kCenterLoginVersionLow;
  SendPacket(conn, reply);
  route::CloseAfterSend(*conn);
  return route::kFrameDone;
}

void TcpSrvCenter::AcceptCenter(TcpCenter* conn, const PnsPkg_Login& login) {
  TcpCenter* old = center_;
  center_ = conn;
  conn->accepted = true;
  // The center's queue is back-pressure for the clients that forward to it:
  // a full one pauses them, it does not close the link.
  conn->SetSlowConsumerRules(false);
  center_addr_ = conn->peer_addr();
  if (old != nullptr && old != conn) old->Close();

  CenterSession& session = router_.center_session();
  session.conn_id = conn->id();
  session.guid = login.center_guid;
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
  const int n = center_->AppendFrame(need, false, [&](uint8_t* out, uint32_t room) {
    const int len = FrameAppendRoute(frame, h.len, entry, out, static_cast<int>(room));
    if (len <= 0) return -1;
    if (h.r == 0) FrameSetReceiver(out, len, center_->send_dst_id);
    if (h.s == 0) WriteU32(out + kSenderOffset, center_->send_src_id);
    return len;
  });
  if (n == 0) return false;  // queue full or no buffer: the frame waits
  if (n < 0) {
    // Malformed, too many route entries or too long with the entry: dropped.
    if (DebugLog()) {
      SockLog().Log("[TcpSrvCenter] drop frame that cannot carry a route entry cmd:%u,len:%u,from:%llu",
                    h.cmd, static_cast<unsigned>(h.len), static_cast<unsigned long long>(conn_id));
    }
    return metrics::Dropped(metrics::Drop::kMalformed, true);
  }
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

route::FrameVerdict TcpSrvCenter::SendToCenterOrDrop(PPkg& pkg) {
  if (center_ == nullptr) return route::kFrameDone;
  const int n = SendPacket(center_, pkg);
  if (n < 0 && DebugLog()) {
    SockLog().Log("[TcpSrvCenter] drop packet that cannot be framed cmd:%u", pkg.h.cmd);
  }
  return n == 0 ? route::kFrameRetry : route::kFrameDone;
}

int TcpSrvCenter::Reply(UVTcpSrvClient* conn, PPkg& pkg) {
  if (center_ == nullptr || conn != center_ || (pkg.h.mark & kMarkNoReply) != 0) return 0;
  return FramedListener::Reply(conn, pkg);
}

std::unique_ptr<PPkg> TcpSrvCenter::PkgProcess(std::unique_ptr<PPkg> pkg) {
  if (DebugLog()) SockLog().Log("[TcpSrvCenter]::PkgProcess cmd:%d", pkg->h.cmd);
  pkg = CenterFilePkgProcess(router_, *this, std::move(pkg));
  if (pkg && DebugLog()) SockLog().Log("========== TcpSrvCenter::PkgProcess finished");
  return pkg;
}
