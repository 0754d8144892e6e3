// The node's UDP socket on the login port's number. Clients ask it which TCP
// port serves a purpose (server query), announce their public address to a
// peer (connect-me, passed to the peer's PC connection through the router)
// and ping it. Socket thread only.
#pragma once

#include <cstdint>

#include "uv/udp.h"

class Router;

class UdpSrv : public UVUdp {
 public:
  // The server-query types that name a listener.
  static constexpr uint8_t kQueryOnline = 2;
  static constexpr uint8_t kQueryRelay = 3;

  UdpSrv(Router& router, BufferPool* pool, ConnectionIdCounter* ids);

  // Ports announced in server-query answers.
  void SetPorts(uint16_t online_port, uint16_t relay_port);

 protected:
  void Datagram(uint32_t len) override;

 private:
  void ServerQuery(const uint8_t* data, uint32_t len);
  void ConnectMe(const uint8_t* data, uint32_t len);

  Router& router_;
  uint16_t online_port_ = 0;
  uint16_t relay_port_ = 0;
};
