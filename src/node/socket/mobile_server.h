// The mobile listener: mobile clients stay connected on it while they are
// logged in. Its first frame is the mobile login, which goes to the center
// with a route entry of the mobile kind; the connection is bound to the user
// when the center reports him online (through the registry), and the
// center's answers come back on the connection by that route entry. A bound
// client's frames for the node itself or for the center's services are
// forwarded to the center; frames it addresses to the mobile service, to the
// serving side or to other users are consumed without effect. Route kind 6.
// Socket thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "node/socket/framed_listener.h"

class TcpMobileSrv : public UserListener {
 public:
  using UserListener::UserListener;

  // Sends `pkg` on connection `conn_id` in the mobile framing (not
  // encrypted). A packet kind without a JSON form is refused (debug log
  // line) and never framed. False when refused, when there is no such live
  // connection or when the frame could not be queued; the caller keeps `pkg`.
  bool SendMobileFramed(uint64_t conn_id, const PPkg& pkg);

  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg) override;

 protected:
  void Closed(UVTcpSrvClient* conn) override;
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                 const PkgHeader& h) override;

 private:
  // Forwards a frame to the center with this connection's route entry; a
  // result as a frame handler (kFrameRetry when it could not be queued).
  route::FrameVerdict ToCenter(UVTcpSrvClient* conn, const uint8_t* frame, const PkgHeader& h);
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
