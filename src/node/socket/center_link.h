// The center link: the listener on the node port to which the center
// connects. A connection becomes *the* center connection by an encrypted
// login that names this node and proves the center password; the node then
// adopts the node id it is given. From then on the center feeds the node its
// directory and the traffic for its users on this link, and every listener
// hands frames for the center to it with a route entry, so that the center's
// answer can be routed back to the connection that asked. It also keeps the
// node's own file requests to the center (where each answer is stored) until
// answered. Socket thread only.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/socket/routing.h"
#include "oxlib/guid.h"
#include "protocol/pkg.h"

class PnsPkg_Login;
class PPkg_Unknown;
class PcsPkg_TransFile;

// A connection on the node port; the center connection once its login passed.
class TcpCenter : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint8_t link_handle[16] = {};
  // Set when this connection passed the login (it may since have been
  // replaced by a newer center connection).
  bool accepted = false;
};

class TcpSrvCenter : public RoutingServer {
 public:
  static constexpr uint32_t kMinCenterVersion = 3802;

  TcpSrvCenter(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Keeps the 32-byte digest the center's login must carry, then listens.
  bool Listen(const OxAddr& addr, uint16_t port, const std::string& password_digest);
  void Stop() override;
  // Idle sweep of every connection (the center connection included) and
  // expiry of pending file requests.
  void Tick(int64_t now) override;

  // Sends a file request of the node's own to the center and remembers
  // where its answer is stored (`local_path`, resolved by the caller) until
  // it is answered or 60 seconds have passed. False (the request is then
  // destroyed) when there is no center connection or a request with the
  // same transfer id is pending.
  bool RequestFile(std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path);
  size_t PendingRequests() const { return pending_.size(); }
  // Where the answer to the node's own pending request with this transfer
  // id is stored, or null when no such request is pending.
  const std::wstring* PendingRequestPath(const OxGuid& id) const;

  // True while an authenticated center connection exists.
  bool Up() const { return center_ != nullptr; }
  // Id of the center connection, 0 when there is none.
  uint64_t CenterConnectionId() const;
  // The center's identifier from its last accepted login.
  const OxGuid& CenterGuid() const { return center_guid_; }

  // Forwards one raw frame, received on connection `conn_id` of a listener of
  // route kind `kind`, to the center with a route entry (this node, the
  // connection, the kind, `text`). True when it was queued, and also when the
  // center link is down or the frame cannot be re-framed (it is dropped);
  // false only when the send could not be queued now (retry later).
  bool ForwardRaw(const uint8_t* frame, const PkgHeader& h, uint64_t conn_id, uint8_t kind,
                  std::string_view text = {});
  // The same for a decoded packet; the route entry is appended to `pkg`.
  bool ForwardPacket(PPkg& pkg, uint64_t conn_id, uint8_t kind);
  // Sends `pkg` on the center connection as it is (a zero `s` becomes the
  // node id, a zero `r` 256). False when there is no center connection or
  // the send could not be queued.
  bool SendToCenter(PPkg& pkg);
  // SendToCenter as a frame handler's result: kFrameRetry only when the send
  // could not be queued now; a packet that can never be framed, or no center
  // connection, gives kFrameDone (dropped), so that no frame waits for ever.
  int SendToCenterOrDrop(PPkg& pkg);
  // Answers the center: fails, sending nothing, when the packet asks for no
  // reply or `conn` is not the center connection.
  int Reply(UVTcpSrvClient* conn, PPkg& pkg) override;

  // Packets posted by other threads for the center connection; returns the
  // packet when it was not kept.
  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg);

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  // A file-data piece whose write completed goes back to the file service.
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override;

 private:
  int ReadLogin(TcpCenter* conn);
  // Refuses a center that is too old: answer with result 2, then close.
  int RefuseOldCenter(TcpCenter* conn, const PkgHeader& h);
  void AcceptCenter(TcpCenter* conn, const PnsPkg_Login& login);
  int ReadCenterFrames(TcpCenter* conn);
  int RouteFromCenter(const uint8_t* frame, const PkgHeader& h);
  // Handlers of frames addressed to the node itself; result as a frame
  // handler, but an error only drops the frame (the link stays up).
  int ToSelf(const uint8_t* frame, const PkgHeader& h);
  int HandleSelf(const uint8_t* frame, const PkgHeader& h);
  void ToUser(const uint8_t* frame, const PkgHeader& h);
  void ToAdmin(const uint8_t* frame, const PkgHeader& h);
  // An answer for the node itself or for no user or administrator id:
  // back-routed when its last route entry names this node. False otherwise.
  bool ToRoutedAnswer(const uint8_t* frame, const PkgHeader& h);
  // Delivers an answer by its last route entry if that entry names this
  // node: to the listener of the entry's kind (login, online, mobile,
  // administrator), or to the administrator server whatever the kind when
  // `to_admin`. Other answers are dropped.
  void BackRoute(PPkg_Unknown& pkg, bool to_admin);
  bool IsOwnNode(uint32_t node_id) const;
  void CenterGone();

  void ExpireRequests(int64_t now);

  // A file request of the node's own waiting for its answer.
  struct PendingFile {
    std::wstring local_path;
    int64_t expire_at = 0;  // seconds since the epoch
  };

  TcpCenter* center_ = nullptr;
  std::map<OxGuid, PendingFile> pending_;
  OxGuid center_guid_{};
  std::string password_digest_;
};
