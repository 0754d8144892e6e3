// The router: the one object of the socket thread that knows every listener.
// It decides where a frame goes (the node itself, a local user's connection
// by id, the center link with a route entry, the file service through the
// file bridge) and how the center's answers come back (back-routing by the
// route entry's kind to the login, online, mobile or administrator
// listener). Listeners, the UDP socket, the center's self-frames, the file
// bridge, the organisation cache and the gauges hold a Router&, never each
// other. It is also the registry's link to the connections it binds.
// The socket context owns it and the listeners. Socket thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "metrics/counters.h"
#include "node/settings/node_context.h"
#include "node/socket/frame_walk.h"
#include "node/socket/peer_guard.h"
#include "node/socket/online_registry.h"
#include "oxlib/guid.h"
#include "protocol/pkg.h"

class FileService;
class FramedListener;
class OaSrv;
class OrgCache;
class PPkg_Unknown;
class PcsPkg_TransFile;
class ServerList;
class SocketEngine;
class TcpMobileSrv;
class TcpSrvAdmin;
class TcpSrvCenter;
class TcpSrvLogin;
class TcpSrvOnline;
class TcpSrvRelay;

// A file request of the node's own waiting for the center's answer.
struct PendingFile {
  std::wstring local_path;  // where the answer is stored
  int64_t expire_at = 0;    // seconds since the epoch
};

// What the node knows of its center session. The center link writes it;
// everyone else reads it through the router.
struct CenterSession {
  uint64_t conn_id = 0;  // the logged-in center's connection, 0 while none
  OxGuid guid{};         // the center's identifier from its last login
  // The node's own file requests by transfer id, until answered or expired.
  std::map<OxGuid, PendingFile> requests;
};

class Router : public RegistryLinks {
 public:
  // The listeners frames go to. Any may be null in a test that has no use
  // for it.
  struct Listeners {
    TcpSrvCenter* center = nullptr;
    TcpSrvLogin* login = nullptr;
    TcpSrvOnline* online = nullptr;
    TcpMobileSrv* mobile = nullptr;
    TcpSrvAdmin* admin = nullptr;
    TcpSrvRelay* relay = nullptr;
    OaSrv* api = nullptr;
  };

  // The node's state on this thread and the file service; each must outlive
  // the router and may be null in a test (the engine, the server list, the
  // file service: transfer frames then wait).
  Router(NodeContext& node, SocketEngine* engine, OnlineRegistry* registry, OrgCache* orgs,
         ServerList* server_list, FileService* file = nullptr);
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;
  ~Router() override;

  // Set once, before any listener starts; builds the lookups by route kind,
  // gauge and registry side from the listener table (router.cpp).
  void Attach(const Listeners& listeners);

  // ---- the center link ----
  bool CenterUp() const { return session_.conn_id != 0; }
  uint64_t CenterConnectionId() const { return session_.conn_id; }
  const OxGuid& CenterGuid() const { return session_.guid; }
  // Where the answer to the node's own pending request with this transfer id
  // is stored, or null when no such request is pending.
  const std::wstring* PendingRequestPath(const OxGuid& id) const;
  size_t PendingRequests() const { return session_.requests.size(); }
  // For the center link only.
  CenterSession& center_session() { return session_; }

  // Forwards one raw frame, received on connection `conn_id` of a listener
  // of route kind `kind`, to the center with a route entry (this node, the
  // connection, the kind, `text`). True when it was queued, and also when
  // the center link is down or the frame cannot be re-framed (dropped);
  // false only when it could not be queued now (retry later).
  bool ForwardRaw(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id, uint8_t kind,
                  std::string_view text = {});
  // The same for a decoded packet; the route entry is appended to `pkg`.
  bool ForwardPacket(PPkg& pkg, uint64_t conn_id, uint8_t kind);
  // ForwardRaw as a frame handler's result.
  route::FrameVerdict ForwardFrame(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id,
                                   uint8_t kind);
  // Sends `pkg` on the center connection as it is. False when there is no
  // center connection or the send could not be queued.
  bool SendToCenter(PPkg& pkg) override;
  // SendToCenter as a frame handler's result: kFrameRetry only when the send
  // could not be queued now; no center or a packet that can never be framed
  // gives kFrameDone (dropped).
  route::FrameVerdict SendToCenterOrDrop(PPkg& pkg);
  // Sends a file request of the node's own to the center and remembers where
  // its answer is stored (`local_path`) until answered or expired. False (the
  // request is destroyed) when there is no center or a request with the same
  // transfer id is pending.
  bool RequestFile(std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path);

  // ---- frames ----
  // A whole frame from the center link: for the node itself, for a user or
  // an administrator here (notice or answer), for every user, or an answer
  // by its route entry. A result as a frame handler; only "not now" keeps
  // the frame, anything else the link cannot take is dropped.
  route::FrameVerdict FromCenter(const uint8_t* frame, const PkgHeader& h);
  // A bound PC client's frame for someone other than the node: to the
  // center (its services, users elsewhere) or byte for byte to a user's PC
  // connection here.
  route::FrameVerdict FromPcClient(uint64_t conn_id, const uint8_t* frame, const PkgHeader& h);
  // Delivers an answer by its last route entry if that entry names this
  // node: to the listener of the entry's kind, or to the administrator
  // listener whatever the kind when `to_admin`. Other answers are dropped.
  void BackRoute(PPkg_Unknown& pkg, bool to_admin);

  // ---- local connections ----
  // The listener of a route kind (login, online, mobile, administrator,
  // center), or null.
  FramedListener* ListenerOf(uint8_t kind) const { return by_kind_[kind]; }
  // A packet another thread posted, to the listener its route kind names.
  // Returns the packet when nobody kept it.
  std::unique_ptr<PPkg> Deliver(std::unique_ptr<PPkg> packet);
  // Sends `pkg` in the mobile framing on mobile connection `conn_id`.
  bool SendMobileFramed(uint64_t conn_id, const PPkg& pkg);
  // A connect-me for user `r` to his PC connection, with the given sender
  // and receiver. True when it was queued.
  bool DeliverConnectMe(PPkg& pkg, uint32_t s, uint32_t r);
  // PC clients may connect (the directory is in) or not (the center is gone).
  void SetPcListening(bool on);

  // Drops a frame addressed to the node that came through the center from a
  // client: counted, and one detail line a second at most in the "Sock" log.
  void RefuseNotFromCenter(const PkgHeader& h);

  // ---- the node's state on this thread ----
  // The node's settings, keys and id.
  NodeContext& node() const { return node_; }
  // True when the debug switch asks for detail lines in the "Sock" log.
  bool DebugLog() const { return node_.settings.debug; }
  // The socket thread's log ("Sock").
  OxLogFile& SockLog() const { return node_.sock_log; }
  // The bound on Sock log lines peers can cause (see peer_guard.h).
  LogLimiter& peer_log() { return peer_log_; }
  // True when `id` is this node's assigned id.
  bool IsNodeId(uint32_t id) const { return node_.IsNodeId(id); }
  // True when the node id names this node: the serving side (256) or the id
  // the center gave it.
  bool IsOwnNode(uint32_t node_id) const;
  OnlineRegistry& registry() const { return *registry_; }
  OrgCache& orgs() const { return *orgs_; }
  ServerList* server_list() const { return server_list_; }
  SocketEngine* engine() const { return engine_; }
  FileService* file() const { return file_; }

  // ---- gauges ----
  size_t Connections(metrics::Listener listener) const;
  size_t BoundUsers(metrics::Bound kind) const;

  // ---- RegistryLinks ----
  bool BindConnection(LinkSide side, uint64_t conn, uint32_t id) override;
  uint32_t BoundId(LinkSide side, uint64_t conn) const override;
  void CloseConnection(LinkSide side, uint64_t conn, std::unique_ptr<PPkg> last) override;
  bool SendToConnection(LinkSide side, uint64_t conn, PPkg& pkg) override;
  int64_t Now() const override;
  uint32_t NodeId() const override { return node_.node_id(); }

 private:
  FramedListener* ListenerOf(LinkSide side) const {
    return by_side_[static_cast<size_t>(side)];
  }
  // Handlers of the frames the center addresses to the node itself; an
  // error only drops the frame (the link stays up).
  route::FrameVerdict CenterToSelf(const uint8_t* frame, const PkgHeader& h);
  void CenterToUser(const uint8_t* frame, const PkgHeader& h);
  void CenterToAdmin(const uint8_t* frame, const PkgHeader& h);
  void CenterToAll(const uint8_t* frame, const PkgHeader& h);
  // An answer for the node itself or for no user or administrator id:
  // back-routed when its last route entry names this node. False otherwise.
  bool ToRoutedAnswer(const uint8_t* frame, const PkgHeader& h);
  // A frame copied byte for byte to the PC connection of `user` (the
  // registry's entry of uid) when he has one and the frame is for the desktop.
  void ToLocalUser(const OnlineEntry& user, uint32_t uid, const uint8_t* frame, const PkgHeader& h);

  NodeContext& node_;
  SocketEngine* engine_;
  OnlineRegistry* registry_;
  OrgCache* orgs_;
  ServerList* server_list_;
  FileService* file_;
  Listeners to_;
  // Made by Attach from the listener table; null where no listener is.
  std::array<FramedListener*, 256> by_kind_{};  // by route kind
  std::array<FramedListener*, static_cast<size_t>(metrics::Listener::kCount)> by_gauge_{};
  std::array<FramedListener*, kLinkSides> by_side_{};  // by LinkSide
  // How the registry binds a connection of each side (the listener's own
  // bind call); null where the side has no listener.
  using BindFn = bool (*)(FramedListener& listener, uint64_t conn, uint32_t id);
  std::array<BindFn, kLinkSides> bind_by_side_{};
  CenterSession session_;
  LogLimiter peer_log_;
  int64_t refusal_logged_at_ = 0;  // the second of the last refusal line
};
