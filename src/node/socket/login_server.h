// The login server: the listener on which a PC client checks its account
// before it opens its online connection. The node checks nothing itself: it
// passes each login frame to the center with a route entry of kind 1 and the
// center's answer comes back on the same connection by that entry.
#pragma once

#include "node/socket/routing.h"

class TcpLogin : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;
};

class TcpSrvLogin : public RoutingServer {
 public:
  // Login frames of an older layout are turned away.
  static constexpr uint8_t kMinLoginVersion = 2;

  TcpSrvLogin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  // Every frame here is a login: the login bound holds for the connection's life.
  bool LoggedIn(const UVTcpSrvClient&) const override { return false; }
  int ReadFrames(UVTcpSrvClient* conn) override;

 private:
  // The header rules, applied as soon as a frame's header is in: a login of
  // an older layout or a frame for another service closes the connection.
  static bool HeaderAllowed(const PkgHeader& h);
  int RouteFrame(TcpLogin* conn, const uint8_t* frame, const PkgHeader& h);
};
