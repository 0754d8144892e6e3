// The relay listener (fixed port 5057): two users who cannot reach each other
// directly exchange frames through it. For now it accepts, registers, sweeps
// idle connections and discards what it receives; relaying comes with its
// login check.
#pragma once

#include <cstdint>

#include "node/socket/discarding_server.h"

class TcpRelay : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint8_t kind = 0;  // relay kind 1 or 2 once logged in
  uint32_t uid = 0;  // 0 until logged in
};

class TcpSrvRelay : public DiscardingServer<TcpRelay> {
 public:
  using DiscardingServer<TcpRelay>::DiscardingServer;
};
