// Relay listener: the relay login and byte-for-byte relaying between the
// connections of one relay kind.
#include "node/socket/relay_server.h"

#include "metrics/counters.h"
#include "node/socket/route_ids.h"
#include "oxlib/keys.h"
#include "oxlib/log.h"
#include "protocol/pkg_session.h"

void TcpSrvRelay::Stop() {
  FramedListener::Stop();
  for (RelayMap& map : relays_) map.clear();
}

TcpSrvRelay::RelayMap* TcpSrvRelay::MapOf(uint8_t kind) {
  return kind == kRelayKindA || kind == kRelayKindB ? &relays_[kind - 1] : nullptr;
}

const TcpSrvRelay::RelayMap* TcpSrvRelay::MapOf(uint8_t kind) const {
  return const_cast<TcpSrvRelay*>(this)->MapOf(kind);
}

TcpRelay* TcpSrvRelay::RelayOf(uint8_t kind, uint32_t uid) const {
  const RelayMap* map = MapOf(kind);
  if (map == nullptr) return nullptr;
  auto it = map->find(uid);
  if (it == map->end()) return nullptr;
  return static_cast<TcpRelay*>(FindConnection(it->second));
}

std::unique_ptr<UVTcpSrvClient> TcpSrvRelay::NewConnection(uint64_t id, int) {
  return std::make_unique<TcpRelay>(id, pool());
}

void TcpSrvRelay::Closed(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpRelay*>(client);
  RelayMap* map = MapOf(conn->kind);
  if (!LoggedIn(*conn) || map == nullptr) return;
  // A later login of the same user never took the entry over, so only the
  // connection the entry names may remove it.
  auto it = map->find(conn->uid);
  if (it != map->end() && it->second == conn->id()) map->erase(it);
}

int TcpSrvRelay::ReadFrames(UVTcpSrvClient* client) {
  auto* conn = static_cast<TcpRelay*>(client);
  const uint8_t* data = conn->read_buf()->ReadPtr();
  const uint32_t size = conn->read_buf()->ReadLen();
  uint32_t used = 0;
  // An unreadable login is consumed and the next frame is again taken as a
  // login, at once, so that frames already buffered do not wait for more
  // bytes to arrive.
  while (!LoggedIn(*conn)) {
    const int login = ReadFirstFrame(conn, data + used, size - used);
    if (login < 0) return route::kReadClose;
    if (login == 0) return static_cast<int>(used);
    used += static_cast<uint32_t>(login);
  }
  // Frames behind the login in the same read are relayed at once.
  const long relayed = route::WalkFrames(
      data + used, size - used,
      [this, conn](const uint8_t* frame, const PkgHeader& h) { return CountedRoute(conn, frame, h); });
  if (relayed < 0) return route::kReadClose;
  return static_cast<int>(used + relayed);
}

bool TcpSrvRelay::FirstFrameAllowed(const PkgHeader& h) const {
  return h.r == route::kRelayService && h.cmd == kCmdLogin;
}

route::FrameVerdict TcpSrvRelay::TakeFirstFrame(UVTcpSrvClient* client, const uint8_t* data,
                                                const PkgHeader& h) {
  auto* conn = static_cast<TcpRelay*>(client);
  PcsRelay_Login login;
  // The frame is complete, so anything but a positive result (a login
  // without a body included) is a protocol error.
  if (login.UnpackTcp(data, h.len, &node().keys.packet_key) <= 0) return route::kFrameClose;
  if (login.IsRejected()) return route::kFrameDone;
  // The digest is compared in constant time; a user id of 0 could never
  // count as logged in and would leave an entry nothing removes.
  if (!login.CredentialOk() || h.s == 0) return route::kFrameClose;
  RelayMap* map = MapOf(login.kind);
  if (map == nullptr) return route::kFrameClose;
  // A second login of a user keeps the first connection as the receiver: a
  // newcomer must not take over a relay entry it merely knows the id of.
  map->emplace(h.s, conn->id());
  conn->kind = login.kind;
  conn->uid = h.s;
  return route::kFrameDone;
}

route::FrameVerdict TcpSrvRelay::RouteFrame(UVTcpSrvClient* client, const uint8_t* frame,
                                            const PkgHeader& h) {
  auto* conn = static_cast<TcpRelay*>(client);
  if (!route::IsUserId(h.r)) {
    // Relay keep-alives end here; their arrival already kept the
    // connection alive.
    if (DebugLog()) {
      SockLog().Log("TcpSrvRelay::PkgProcess error_recver:%u sender:%u", h.r, conn->uid);
    }
    return route::kFrameDone;
  }
  // The receiver trusts `s` to name who is talking.
  if (!FromBoundSender(*conn, h)) return route::kFrameClose;
  TcpRelay* to = RelayOf(conn->kind, h.r);
  if (to == nullptr || to->Has(kTcpClosing)) return route::kFrameDone;
  // A full send queue drops the frame: relayed traffic is not retried.
  if (SendFrame(to, frame, h.len) > 0) metrics::Routed(metrics::Road::kRelayed, h.len);
  return route::kFrameDone;
}
