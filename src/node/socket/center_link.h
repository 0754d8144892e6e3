// The center link: the listener on the node port to which the center
// connects. A connection becomes *the* center connection by an encrypted
// login that names this node and proves the center password; the node then
// adopts the node id it is given and the router's center session names the
// connection. From then on every whole frame the center sends goes to the
// router, which delivers it here or back by its route entry. What the link
// offers the rest of the node, through the router, is forwarding (a frame
// with a route entry) and sending (a packet as it is, a file request of the
// node's own). Route kind 255. Socket thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "node/socket/framed_listener.h"
#include "node/socket/peer_guard.h"
#include "protocol/pkg.h"

class PnsPkg_Login;
class PcsPkg_TransFile;

// A connection on the node port; the center connection once its login passed.
class TcpCenter : public FramedConn {
 public:
  using FramedConn::FramedConn;

  uint8_t link_handle[16] = {};
  // Set when this connection passed the login (it may since have been
  // replaced by a newer center connection).
  bool accepted = false;
};

class TcpSrvCenter : public FramedListener {
 public:
  static constexpr uint32_t kMinCenterVersion = 3802;
  // Places of the center link, outside the clients' budget: per address,
  // and kReservedPlaces kept for the address the center last logged in from
  // (before a first login, any address may take them).
  static constexpr size_t kPlaces = 16;
  static constexpr size_t kPlacesPerAddress = 4;
  static constexpr size_t kReservedPlaces = 4;

  using FramedListener::FramedListener;

  // Keeps the 32-byte digest the center's login must carry, then listens.
  bool Listen(const OxAddr& addr, uint16_t port, const std::string& password_digest);
  void Stop() override;
  // Idle sweep of every connection (the center connection included) and
  // expiry of pending file requests.
  void Tick(int64_t now) override;

  // Sends a file request of the node's own to the center and keeps it until
  // it is answered or 60 seconds have passed. False (the request is then
  // destroyed) when there is no center connection or a request with the
  // same transfer id is pending.
  bool RequestFile(std::unique_ptr<PcsPkg_TransFile> request, std::wstring local_path);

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
  route::FrameVerdict SendToCenterOrDrop(PPkg& pkg);
  // Answers the center: fails, sending nothing, when the packet asks for no
  // reply or `conn` is not the center connection.
  int Reply(UVTcpSrvClient* conn, PPkg& pkg) override;

  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg) override;

  const LoginPenalties& penalties() const { return penalties_; }

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  bool MayTakePlace(const OxAddr& peer) const override;
  bool StillRouted(const UVTcpSrvClient& conn) const override { return &conn == center_; }
  int ReadFrames(UVTcpSrvClient* conn) override;
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
  // Every frame of the center connection goes to the router.
  route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                 const PkgHeader& h) override;

 private:
  // Refuses a center that is too old: answer with result 2, then close.
  route::FrameVerdict RefuseOldCenter(UVTcpSrvClient* conn);
  void AcceptCenter(TcpCenter* conn, const PnsPkg_Login& login);
  void CenterGone();

  void ExpireRequests(int64_t now);
  // A center login from `conn` failed: counted, and its address penalised
  // once it keeps failing.
  route::FrameVerdict LoginFailed(UVTcpSrvClient* conn);
  // The once-a-second line and gauge of the penalties, and their sweep.
  void TickPenalties(int64_t now);

  TcpCenter* center_ = nullptr;
  LoginPenalties penalties_;
  OxAddr center_addr_{};  // where the last accepted center came from
  size_t penalised_refusals_ = 0;  // since the last line about them
  std::string password_digest_;
};
