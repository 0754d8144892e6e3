// The login listener: a PC client checks its account on it before it opens
// its online connection. The node checks nothing itself: every frame is a
// login, passed to the center with a route entry of kind 1, and the center's
// answer comes back on the same connection by that entry. Socket thread only.
#pragma once

#include "node/socket/framed_listener.h"

class TcpSrvLogin : public FramedListener {
 public:
  // Login frames of an older layout are turned away.
  static constexpr uint8_t kMinLoginVersion = 2;

  using FramedListener::FramedListener;

 protected:
  // Every frame here is a login: the login bound holds for the connection's life.
  bool LoggedIn(const UVTcpSrvClient&) const override { return false; }
  int ReadFrames(UVTcpSrvClient* conn) override;
  // The header rules, applied as soon as a frame's header is in: a login of
  // an older layout or a frame for another service closes the connection.
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
};
