// The relay listener (fixed port 5057): two users who cannot reach each other
// directly exchange frames through it. A connection logs in once with an
// encrypted relay login whose digest proves the user id; from then on every
// frame it sends to another user id is copied byte for byte to that user's
// relay connection of the same relay kind. The node never looks into the
// relayed frames and never involves the center.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "node/socket/routing.h"

class TcpRelay : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  bool logged_in() const { return uid != 0; }

  uint8_t kind = 0;  // relay kind 1 or 2 once logged in
  uint32_t uid = 0;  // 0 until logged in
};

class TcpSrvRelay : public RoutingServer {
 public:
  TcpSrvRelay(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Stops listening, closes every connection and forgets both relay maps.
  void Stop() override;

  // The connection that receives frames for `uid` in relay kind `kind`
  // (1 or 2), or null.
  TcpRelay* RelayOf(uint8_t kind, uint32_t uid) const;

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  int ReadFrames(UVTcpSrvClient* conn) override;

 private:
  using RelayMap = std::map<uint32_t, uint64_t>;  // user id -> connection id

  // Takes the relay login at the start of data[0..size): its length when it
  // was consumed (the connection may still be logged out when its body was
  // unreadable), 0 to wait, negative to close.
  int ReadLogin(TcpRelay* conn, const uint8_t* data, uint32_t size);
  // Relays, drops or skips one complete frame of a logged-in connection.
  int RelayFrame(TcpRelay* conn, const uint8_t* frame, const PkgHeader& h);
  RelayMap* MapOf(uint8_t kind);
  const RelayMap* MapOf(uint8_t kind) const;

  RelayMap relays_[2];  // one per relay kind
};
