// The HTTPS API listener: it holds its port and accepts connections but
// speaks no protocol on them; every byte received is consumed and nothing is
// ever sent. Idle connections are closed like on every other listener.
#pragma once

#include <cstdint>

#include "node/socket/discarding_server.h"

class OaSrvSocket : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;
};

class OaSrv : public DiscardingServer<OaSrvSocket> {
 public:
  static constexpr uint32_t kDefaultSizeLimit = 200;

  OaSrv(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Keeps the size limit (`size_kib` KiB) and the start time, then listens.
  bool Listen(const OxAddr& addr, uint16_t port, uint32_t size_kib);
  void Stop() override;

  uint32_t size_limit() const { return size_limit_; }
  int64_t started_at() const { return started_at_; }

 private:
  uint32_t size_limit_ = kDefaultSizeLimit;
  int64_t started_at_ = 0;
};
