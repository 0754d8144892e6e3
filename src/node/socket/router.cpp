// The router: roads of frames between the listeners, the center link, the
// node itself and the file bridge.
#include "node/socket/router.h"

#include "protocol/process_info.h"
#include "node/socket/admin_server.h"
#include "node/socket/api_server.h"
#include "node/socket/center_link.h"
#include "node/socket/center_self.h"
#include "node/socket/file_bridge.h"
#include "node/socket/login_server.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_server.h"
#include "node/socket/relay_server.h"
#include "node/socket/route_ids.h"
#include "oxlib/log.h"
#include "protocol/pkg_trans.h"
#include "uv/clock.h"

namespace {

// What the router knows of each listener, one row each: the gauge its
// connections count in, the route kind answers and posted packets come back
// to it by, the registry side it binds, and where it is among the attached
// listeners. A new listener is one member of Router::Listeners and one row.
constexpr uint8_t kNoKind = 0;       // nothing comes back to it by route kind
constexpr uint8_t kNoSide = 0xff;    // the registry binds nothing on it
struct ListenerRow {
  metrics::Listener gauge;
  uint8_t route_kind;
  uint8_t side;  // a LinkSide, or kNoSide
  FramedListener* (*of)(const Router::Listeners& to);
  // The listener's bind call, for rows with a registry side.
  bool (*bind)(FramedListener& listener, uint64_t conn, uint32_t id);
};

constexpr uint8_t Side(LinkSide side) { return static_cast<uint8_t>(side); }
bool BindUser(FramedListener& l, uint64_t conn, uint32_t id) {
  return static_cast<UserListener&>(l).BindUser(conn, id);
}
bool BindAdmin(FramedListener& l, uint64_t conn, uint32_t id) {
  return static_cast<TcpSrvAdmin&>(l).BindAdmin(conn, id);
}
using L = Router::Listeners;
template <auto member>
FramedListener* Of(const L& to) {
  return to.*member;
}

constexpr ListenerRow kListeners[] = {
    // gauge                     route kind    registry side           listener         bind
    {metrics::Listener::kCenter, kRouteCenter, kNoSide, Of<&L::center>, nullptr},
    {metrics::Listener::kLogin, kRouteLogin, kNoSide, Of<&L::login>, nullptr},
    {metrics::Listener::kOnline, kRouteOnline, Side(LinkSide::Pc), Of<&L::online>, BindUser},
    {metrics::Listener::kMobile, kRouteMobile, Side(LinkSide::Mobile), Of<&L::mobile>, BindUser},
    {metrics::Listener::kAdmin, kRouteAdmin, Side(LinkSide::Admin), Of<&L::admin>, BindAdmin},
    {metrics::Listener::kRelay, kNoKind, kNoSide, Of<&L::relay>, nullptr},
    {metrics::Listener::kApi, kNoKind, kNoSide, Of<&L::api>, nullptr},
};

}  // namespace

Router::Router(NodeContext& node, SocketEngine* engine, OnlineRegistry* registry, OrgCache* orgs,
               ServerList* server_list, FileService* file)
    : node_(node),
      engine_(engine),
      registry_(registry),
      orgs_(orgs),
      server_list_(server_list),
      file_(file) {}

Router::~Router() = default;

void Router::Attach(const Listeners& listeners) {
  to_ = listeners;
  by_kind_.fill(nullptr);
  by_gauge_.fill(nullptr);
  by_side_.fill(nullptr);
  bind_by_side_.fill(nullptr);
  for (const ListenerRow& row : kListeners) {
    FramedListener* listener = row.of(to_);
    by_gauge_[static_cast<size_t>(row.gauge)] = listener;
    if (row.route_kind != kNoKind) by_kind_[row.route_kind] = listener;
    if (row.side != kNoSide && listener != nullptr) {
      by_side_[row.side] = listener;
      bind_by_side_[row.side] = row.bind;
    }
  }
}

bool Router::IsOwnNode(uint32_t node_id) const {
  return node_id == route::kServingSide || IsNodeId(node_id);
}

// ---- the center link ----

const std::wstring* Router::PendingRequestPath(const OxGuid& id) const {
  auto it = session_.requests.find(id);
  return it != session_.requests.end() ? &it->second.local_path : nullptr;
}

bool Router::ForwardRaw(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id, uint8_t kind,
                        std::string_view text) {
  if (to_.center == nullptr) return metrics::Dropped(metrics::Drop::kNoCenter, true);
  return to_.center->ForwardRaw(frame, h, conn_id, kind, text);
}

bool Router::ForwardPacket(PPkg& pkg, uint64_t conn_id, uint8_t kind) {
  if (to_.center == nullptr) return metrics::Dropped(metrics::Drop::kNoCenter, true);
  return to_.center->ForwardPacket(pkg, conn_id, kind);
}

route::FrameVerdict Router::ForwardFrame(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id,
                         uint8_t kind) {
  return ForwardRaw(frame, h, conn_id, kind) ? route::kFrameDone : route::kFrameRetry;
}

bool Router::SendToCenter(PPkg& pkg) {
  return to_.center != nullptr && to_.center->SendToCenter(pkg);
}

route::FrameVerdict Router::SendToCenterOrDrop(PPkg& pkg) {
  if (to_.center == nullptr) return route::kFrameDone;
  return to_.center->SendToCenterOrDrop(pkg);
}

bool Router::RequestFile(std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path) {
  return to_.center != nullptr && to_.center->RequestFile(std::move(request), std::move(local_path));
}

// ---- frames from the center ----

route::FrameVerdict Router::FromCenter(const uint8_t* frame, const PkgHeader& h) {
  if (IsNodeId(h.r)) {
    // An answer whose route entry names one of this node's connections is
    // that connection's, even when the center addressed it to the node.
    if (ToRoutedAnswer(frame, h)) return route::kFrameDone;
    return CenterToSelf(frame, h);
  }
  if (route::IsUserId(h.r)) {
    CenterToUser(frame, h);
  } else if (h.r == route::kAllUsers) {
    CenterToAll(frame, h);
  } else if (route::IsAdminId(h.r)) {
    CenterToAdmin(frame, h);
  } else if (!ToRoutedAnswer(frame, h)) {
    metrics::Dropped(metrics::Drop::kNoReceiver);
    SockLog().Log("[TcpSrvCenter]::_PkgProcess ToNoOne uid:%u,cmd:%u", h.r, h.cmd);
  }
  return route::kFrameDone;
}

bool Router::ToRoutedAnswer(const uint8_t* frame, const PkgHeader& h) {
  // A client that logged in with sender 0 gets its answer addressed to the
  // node or to no user; its route entry still says where it belongs.
  if ((h.mark & kMarkReply) == 0) return false;
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected() || pkg.t.routes.empty()) return false;
  if (!IsOwnNode(pkg.t.routes.back().node_id)) return false;
  TapFileAnswer(*this, pkg, frame, h);
  BackRoute(pkg, false);
  return true;
}

route::FrameVerdict Router::CenterToSelf(const uint8_t* frame, const PkgHeader& h) {
  const bool debug = DebugLog();
  if (debug) SockLog().Log("[TcpSrvCenter]::_PkgProcess ToSelf cmd:%d,sender:%u", h.cmd, h.s);
  const route::FrameVerdict verdict = HandleCenterSelfFrame(*this, frame, h);
  if (debug) {
    SockLog().Log("[TcpSrvCenter]::_PkgProcess finished:%d,ret:%d", h.len,
                  route::LogValue(verdict));
  }
  // Only "not now" keeps the frame; a handler error drops it, the link stays.
  return verdict == route::kFrameRetry ? route::kFrameRetry : route::kFrameDone;
}

void Router::RefuseNotFromCenter(const PkgHeader& h) {
  metrics::Dropped(metrics::Drop::kNotFromCenter);
  // Anyone with an account can send these: one line a second at most.
  if (!peer_log_.AllowFor(refusal_logged_at_, CurrentSecond())) return;
  SockLog().Log("[TcpSrvCenter] not from the center, dropped cmd:%u,sender:%u", h.cmd, h.s);
}

void Router::CenterToUser(const uint8_t* frame, const PkgHeader& h) {
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return;
  if (pkg.IsReply()) {
    TapFileAnswer(*this, pkg, frame, h);
    BackRoute(pkg, false);
    return;
  }
  // A notice for the user: his PC connection on this node gets it, with a
  // route entry naming the center link as its source.
  const OnlineEntry* user = registry_->FindUser(h.r);
  if (user == nullptr) return metrics::Dropped(metrics::Drop::kNoReceiver);
  pkg.AddRoute(node().node_id(), CenterConnectionId(), kRouteCenter);
  if (user->pc_conn == 0 || (pkg.h.mark & kMarkToDesktop) == 0 || to_.online == nullptr) return;
  if (to_.online->SendToConnection(user->pc_conn, pkg)) {
    metrics::Routed(metrics::Road::kFromCenter, h.len);
  }
}

void Router::CenterToAdmin(const uint8_t* frame, const PkgHeader& h) {
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame, h.len) <= 0 || pkg.IsRejected()) return;
  if (pkg.IsReply()) {
    BackRoute(pkg, true);
    return;
  }
  const uint64_t conn = registry_->FindAdmin(h.r);
  if (conn == 0 || to_.admin == nullptr) return metrics::Dropped(metrics::Drop::kNoReceiver);
  pkg.AddRoute(node().node_id(), CenterConnectionId(), kRouteCenter);
  if (to_.admin->SendToConnection(conn, pkg)) {
    metrics::Routed(metrics::Road::kFromCenter, h.len);
  }
}

void Router::CenterToAll(const uint8_t* frame, const PkgHeader& h) {
  if (to_.online != nullptr) to_.online->BroadcastRaw(frame, h.len);
}

void Router::BackRoute(PPkg_Unknown& pkg, bool to_admin) {
  if (pkg.t.routes.empty()) return metrics::Dropped(metrics::Drop::kNoRoute);
  const PkgRoute entry = pkg.t.routes.back();
  if (!IsOwnNode(entry.node_id)) return metrics::Dropped(metrics::Drop::kNoRoute);
  pkg.t.routes.pop_back();
  // An answer for a mobile client goes unchanged, as to a PC client: its
  // form is the center's choice. The center link is no back-routing target.
  FramedListener* target = to_admin ? ListenerOf(kRouteAdmin) : nullptr;
  if (!to_admin && entry.kind != kRouteCenter) target = ListenerOf(entry.kind);
  if (target != nullptr && target->SendToConnection(entry.conn_id, pkg)) {
    target->AnswerDelivered(entry.conn_id);
    metrics::Routed(metrics::Road::kBackRouted, pkg.h.len);
  } else {
    metrics::Dropped(metrics::Drop::kNotDelivered);
  }
}

// ---- frames from PC clients ----

route::FrameVerdict Router::FromPcClient(uint64_t conn_id, const uint8_t* frame,
                                         const PkgHeader& h) {
  const uint32_t r = h.r;
  if (r == route::kOnlineService || route::IsCenterServed(r)) {
    return ForwardFrame(frame, h, conn_id, kRouteOnline);
  }
  if (!route::IsUserId(r)) return metrics::Dropped(metrics::Drop::kNoReceiver, route::kFrameDone);
  const OnlineEntry* user = registry_->FindUser(r);
  if (user == nullptr) return ForwardFrame(frame, h, conn_id, kRouteOnline);
  if (DebugLog()) {
    SockLog().Log("[TcpSrvOnline] Socket PkgProcess [RelayPkg] to:%u,ret:%d", r, h.len);
  }
  ToLocalUser(*user, r, frame, h);
  return route::kFrameDone;
}

void Router::ToLocalUser(const OnlineEntry& user, uint32_t uid, const uint8_t* frame,
                         const PkgHeader& h) {
  if (user.pc_conn == 0 || (h.mark & kMarkToDesktop) == 0) return;
  if (to_.online == nullptr) return;
  FramedConn* target = to_.online->LiveConnection(user.pc_conn);
  if (target == nullptr) return;
  if (DebugLog()) SockLog().Log("[TcpSrvOnline]::SendBuff_User to:%u,ret:%d", uid, h.len);
  if (to_.online->SendFrame(target, frame, h.len, h.cmd == kCmdTransData) > 0) {
    metrics::Routed(metrics::Road::kLocal, h.len);
  }
}

// ---- local connections ----

std::unique_ptr<PPkg> Router::Deliver(std::unique_ptr<PPkg> packet) {
  const PkgProcessInfo* info = ProcessInfoOf(*packet);
  FramedListener* target = info != nullptr ? ListenerOf(static_cast<uint8_t>(info->kind)) : nullptr;
  // UDP (7) and unknown kinds have no handler: the engine destroys the packet.
  return target != nullptr ? target->PkgProcess(std::move(packet)) : std::move(packet);
}

bool Router::SendMobileFramed(uint64_t conn_id, const PPkg& pkg) {
  return to_.mobile != nullptr && to_.mobile->SendMobileFramed(conn_id, pkg);
}

bool Router::DeliverConnectMe(PPkg& pkg, uint32_t s, uint32_t r) {
  if (to_.online == nullptr) return false;
  FramedConn* conn = to_.online->UserConnection(r);
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  pkg.h.s = s;
  pkg.h.r = r;
  return to_.online->SendPacket(conn, pkg) > 0;
}

void Router::SetPcListening(bool on) {
  if (to_.online != nullptr) to_.online->Relisten(on);
}

// ---- gauges ----

size_t Router::Connections(metrics::Listener listener) const {
  const size_t i = static_cast<size_t>(listener);
  const UVTcpSrv* server = i < by_gauge_.size() ? by_gauge_[i] : nullptr;
  return server != nullptr ? server->ConnectionCount() : 0;
}

size_t Router::BoundUsers(metrics::Bound kind) const {
  switch (kind) {
    case metrics::Bound::kPc: return to_.online != nullptr ? to_.online->BoundCount() : 0;
    case metrics::Bound::kMobile: return to_.mobile != nullptr ? to_.mobile->BoundCount() : 0;
    case metrics::Bound::kAdmin: return registry_ != nullptr ? registry_->AdminCount() : 0;
    default: return 0;
  }
}

// ---- registry links ----

bool Router::BindConnection(LinkSide side, uint64_t conn, uint32_t id) {
  FramedListener* server = ListenerOf(side);
  return server != nullptr && bind_by_side_[static_cast<size_t>(side)](*server, conn, id);
}

uint32_t Router::BoundId(LinkSide side, uint64_t conn) const {
  const FramedListener* server = ListenerOf(side);
  const FramedConn* client = server != nullptr ? server->LiveConnection(conn) : nullptr;
  return client != nullptr ? client->uid : 0;
}

void Router::CloseConnection(LinkSide side, uint64_t conn, std::unique_ptr<PPkg> last) {
  FramedListener* server = ListenerOf(side);
  UVTcpSrvClient* client = server != nullptr ? server->FindConnection(conn) : nullptr;
  if (client == nullptr) return;
  BindConnection(side, conn, 0);
  if (last != nullptr) server->SendPacket(client, *last);
  route::CloseAfterSend(*client);
  // Nothing pending: no write completion will close it, so close it now.
  if (!client->Has(kTcpWriting)) client->Close();
}

bool Router::SendToConnection(LinkSide side, uint64_t conn, PPkg& pkg) {
  FramedListener* server = ListenerOf(side);
  return server != nullptr && server->SendToConnection(conn, pkg);
}

int64_t Router::Now() const { return CurrentSecond(); }
