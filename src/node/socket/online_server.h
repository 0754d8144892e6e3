// The online listener: PC clients stay connected on it while they are logged
// in. Its first frame is the online login, which goes to the center with the
// client's address; the connection is bound to the user when the center
// reports him online (through the registry). A bound connection's frames for
// the node itself (keep-alives, connect-me, file transfers) are handled here
// by command; everything else goes to the router (the center, or a user's PC
// connection here). Route kind 2. Socket thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "node/socket/framed_listener.h"

class TcpSrvOnline : public UserListener {
 public:
  static constexpr size_t kMaxUsers = 100000;

  using UserListener::UserListener;

  // Listens and remembers address and port for Relisten.
  bool Listen(const OxAddr& addr, uint16_t port);
  void Stop() override;
  // Idle sweep; also retries a relisten whose old listener was still closing.
  void Tick(int64_t now) override;

  // On: listen again on the remembered address (when there is one). Off:
  // stop listening and close every connection (their users are unbound).
  void Relisten(bool on);
  // Stops listening for good: no relisten brings the listener back.
  void StopAccepting();

  // Copies a raw frame to every bound connection.
  void BroadcastRaw(const uint8_t* frame, uint32_t len);

  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg) override;

 protected:
  void Closed(UVTcpSrvClient* conn) override;
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
  route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                 const PkgHeader& h) override;

 private:
  route::FrameVerdict RefuseLogin(UVTcpSrvClient* conn, const PkgHeader& h);
  route::FrameVerdict ToSelf(FramedConn& conn, const uint8_t* frame, const PkgHeader& h);
  route::FrameVerdict HandleSelf(FramedConn& conn, const uint8_t* frame, const PkgHeader& h);
  route::FrameVerdict Keeplive(const FramedConn& conn, const uint8_t* frame, const PkgHeader& h);
  route::FrameVerdict ConnectMe(const uint8_t* frame, const PkgHeader& h);

  OxAddr relisten_addr_{};
  uint16_t relisten_port_ = 0;
  bool want_listen_ = false;
};
