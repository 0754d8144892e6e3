// The node's UDP socket on the login port's number. Clients ask it which TCP
// port serves a purpose (server query), announce their public address to a
// peer (connect-me, passed to the peer's PC connection) and ping it.
// Socket thread; answers carry the node's id from its context.
#pragma once

#include <cstdint>

#include "node/socket/routing.h"
#include "uv/udp.h"

class UdpSrv : public UVUdp {
 public:
  // The server-query types that name a listener.
  static constexpr uint8_t kQueryOnline = 2;
  static constexpr uint8_t kQueryRelay = 3;

  UdpSrv(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Ports announced in server-query answers.
  void SetPorts(uint16_t online_port, uint16_t relay_port);

 protected:
  void Datagram(uint32_t len) override;

 private:
  void ServerQuery(const uint8_t* data, uint32_t len);
  void ConnectMe(const uint8_t* data, uint32_t len);

  const SocketServers& servers_;
  uint16_t online_port_ = 0;
  uint16_t relay_port_ = 0;
};
