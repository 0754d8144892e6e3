// A listener that holds its port, accepts and registers connections, closes
// them when idle and on stop, and consumes whatever they send without looking
// at it. Its one user is the HTTPS API listener (api_server.h). Lives on the
// socket thread like every listener.
#pragma once

#include <memory>

#include "node/socket/routing.h"

template <class Conn>
class DiscardingServer : public RoutingServer {
 public:
  using RoutingServer::RoutingServer;

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int) override {
    return std::make_unique<Conn>(id, pool());
  }
  // Bytes are not frames here: the shared frame rule does not apply.
  int Read(UVTcpSrvClient* conn) override {
    return static_cast<int>(conn->read_buf()->ReadLen());
  }
  bool LoggedIn(const UVTcpSrvClient&) const override { return false; }
  int ReadFrames(UVTcpSrvClient*) override { return route::kFrameClose; }
};
