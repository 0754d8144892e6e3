// The mobile server: the listener on which mobile clients stay connected
// while they are logged in. A mobile client's login goes to the center with
// a route entry of the mobile kind; the connection is bound to the user when
// the center reports him online (through the registry), and the center's
// answers come back on the connection by that route entry. A bound client's
// frames for the node itself or for the center's services are forwarded to
// the center; frames it addresses to the mobile service, to the serving side
// or to other users are consumed without effect.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "node/socket/routing.h"

class TcpMobile : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint32_t uid = 0;  // the bound user; 0 until the center accepts the login
  // A kept connection's close leaves the user's mobile side online. No
  // connection of this node sets it; it exists for the registry's contract.
  bool keep = false;
};

class TcpMobileSrv : public RoutingServer {
 public:
  TcpMobileSrv(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Stops listening and closes every connection without telling the
  // registry (stopping is not a log-off).
  void Stop() override;

  // Binds connection `conn_id` to user `uid` (0: unbinds it). A different
  // connection bound to the same user before only loses the user here (the
  // registry closes it). False when there is no such live connection.
  bool BindUser(uint64_t conn_id, uint32_t uid);
  // The bound connection of a user, or null.
  TcpMobile* UserConnection(uint32_t uid) const;
  size_t BoundCount() const { return users_.size(); }

  // Sends `pkg` on connection `conn_id` in the mobile framing (not
  // encrypted). A packet kind without a JSON form is refused (debug log
  // line) and never framed. False when refused, when there is no such live
  // connection or when the frame could not be queued; the caller keeps `pkg`.
  bool SendMobileFramed(uint64_t conn_id, const PPkg& pkg);

  // Packets posted by other threads for a mobile connection (file control
  // and file data); returns the packet when it was not taken.
  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg);

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  // A file-data piece whose write completed goes back to the file service.
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override;

 private:
  int ReadLogin(TcpMobile* conn);
  int ReadBound(TcpMobile* conn);
  int RouteBound(TcpMobile* conn, const uint8_t* frame, const PkgHeader& h);
  // Forwards a frame to the center with this connection's route entry; a
  // result as a frame handler (kFrameRetry when it could not be queued).
  int ToCenter(TcpMobile* conn, const uint8_t* frame, const PkgHeader& h);

  route::UserMap users_;  // bound user id -> connection id
};

namespace route {

// A client frame ready for a route entry: a mobile-framed frame carries its
// trailer as JSON text, to which no binary route entry can be appended, so
// its trailer is rewritten in the binary form (body area unchanged; a text
// that does not parse gives an empty trailer) into `out`. Other frames are
// left alone. Returns the frame to forward: `frame` itself or out.data(),
// with `h` updated to its lengths; null when the rewritten frame would not
// fit a frame's 16-bit length, or when the trailer text is nested beyond the
// JSON reader's limit (`*refused` is then set: the frame is refused).
const uint8_t* FrameForRouting(const uint8_t* frame, PkgHeader& h, std::vector<uint8_t>& out,
                               bool* refused = nullptr);

}  // namespace route
