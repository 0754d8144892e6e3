// The administrator listener: consoles log in through it (the login goes to
// the center with the console's address) and, once the center has accepted
// them, their requests are forwarded to the center with route kind 8 and
// answered by back-routing. Keep-alives and frames for the node itself end
// here; file control and removal requests go to the file bridge. The
// administrator id is bound and unbound by the online-user registry.
// Socket thread only.
#pragma once

#include <cstdint>
#include <memory>

#include "node/socket/framed_listener.h"

class TcpSrvAdmin : public FramedListener {
 public:
  using FramedListener::FramedListener;

  // Sets the connection's administrator id (0 clears it). False when there
  // is no such live connection.
  bool BindAdmin(uint64_t conn_id, uint32_t admin_id);

  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg) override;

 protected:
  void Closed(UVTcpSrvClient* conn) override;
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
  // Frames of a console the center has accepted.
  route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                 const PkgHeader& h) override;
  // Every accepted console's frames are walked to the end, even one whose
  // id the registry has since cleared.
  bool StillRouted(const UVTcpSrvClient&) const override { return true; }

 private:
  route::FrameVerdict ToSelf(const uint8_t* frame, const PkgHeader& h);
  route::FrameVerdict ToCenter(UVTcpSrvClient* conn, const uint8_t* frame, const PkgHeader& h);
  // A keep-alive is only read: its arrival already kept the console alive.
  static route::FrameVerdict Keeplive(const uint8_t* frame, const PkgHeader& h);
};
