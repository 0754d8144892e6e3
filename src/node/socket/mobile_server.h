// The mobile listener: mobile clients log in and stay connected on it. For
// now it accepts, registers, sweeps idle connections and discards what it
// receives; the registry can already bind a connection to a user so that the
// registry's mobile side stays consistent.
#pragma once

#include <cstdint>
#include <map>

#include "node/socket/discarding_server.h"

class TcpMobile : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint32_t uid = 0;  // the bound user; 0 when none
};

class TcpMobileSrv : public DiscardingServer<TcpMobile> {
 public:
  using DiscardingServer<TcpMobile>::DiscardingServer;

  void Stop() override;
  // Binds connection `conn_id` to `uid` (0 unbinds). False when there is no
  // such connection.
  bool BindUser(uint64_t conn_id, uint32_t uid);

 protected:
  void Closed(UVTcpSrvClient* conn) override;
};
