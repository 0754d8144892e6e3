// The relay listener (fixed port 5057): two users who cannot reach each other
// directly exchange frames through it. A connection logs in once with an
// encrypted relay login whose digest proves the user id; from then on every
// frame it sends to another user id is copied byte for byte to that user's
// relay connection of the same relay kind. The node never looks into the
// relayed frames and never involves the center. Socket thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "node/socket/framed_listener.h"

// `uid` is the relay user, 0 until logged in.
class TcpRelay : public FramedConn {
 public:
  using FramedConn::FramedConn;

  uint8_t kind = 0;  // relay kind 1 or 2 once logged in
};

class TcpSrvRelay : public FramedListener {
 public:
  // A relay login proves nothing (its credential is made of public values),
  // so relay connections from one address are bounded whether logged in or not.
  static constexpr size_t kMaxPerAddress = 64;

  using FramedListener::FramedListener;

  // Stops listening, closes every connection and forgets both relay maps.
  void Stop() override;

  // The connection that receives frames for `uid` in relay kind `kind`
  // (1 or 2), or null.
  TcpRelay* RelayOf(uint8_t kind, uint32_t uid) const;

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  bool FirstFrameAllowed(const PkgHeader& h) const override;
  // Takes a whole relay login; consumed also when its body was unreadable
  // (the connection then stays logged out).
  route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                     const PkgHeader& h) override;
  // Relays, drops or skips one complete frame of a logged-in connection.
  route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                 const PkgHeader& h) override;

 private:
  using RelayMap = std::map<uint32_t, uint64_t>;  // user id -> connection id

  RelayMap* MapOf(uint8_t kind);
  const RelayMap* MapOf(uint8_t kind) const;

  RelayMap relays_[2];  // one per relay kind
};
