// The online server: the listener on which PC clients stay connected while
// they are logged in. A client's online login goes to the center with the
// client's address; the connection is bound to the user when the center
// reports him online (through the registry). A bound connection carries the
// user's traffic: frames for another user on this node are copied byte for
// byte to that user's connection, frames for the center or for users
// elsewhere go to the center with a route entry, and frames for the node
// itself (keep-alives, connect-me) are handled here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "node/socket/routing.h"

class TcpOnline : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint32_t uid = 0;  // the bound user; 0 until the center accepts the login
};

class TcpSrvOnline : public RoutingServer {
 public:
  static constexpr size_t kMaxUsers = 100000;

  TcpSrvOnline(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Listens and remembers address and port for Relisten.
  bool Listen(const OxAddr& addr, uint16_t port);
  void Stop() override;
  // Idle sweep; also retries a relisten whose old listener was still closing.
  void Tick(int64_t now) override;

  // On: listen again on the remembered address (when there is one). Off:
  // stop listening and close every connection (their users are unbound).
  void Relisten(bool on);

  // Binds connection `conn_id` to user `uid` (0: unbinds it). False when
  // there is no such connection.
  bool BindUser(uint64_t conn_id, uint32_t uid);
  // Clears the connection's user without closing it; its close then is not
  // reported to the registry.
  void UnbindConnection(uint64_t conn_id);
  // Copies a raw frame to every bound connection.
  void BroadcastRaw(const uint8_t* frame, uint32_t len);
  // Delivers a connect-me to user `r` if he is bound here, with the given
  // sender and receiver. True when it was queued.
  bool DeliverConnectMe(PPkg& pkg, uint32_t s, uint32_t r);

  size_t BoundCount() const { return users_.size(); }
  // The bound connection of a user, or null.
  TcpOnline* UserConnection(uint32_t uid) const;

  // Packets posted by other threads for an online connection; returns the
  // packet when it was not kept.
  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg);

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  // A file-data piece whose write completed goes back to the file service.
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override;

 private:
  int ReadLogin(TcpOnline* conn);
  int RefuseLogin(TcpOnline* conn, const PkgHeader& h);
  int ReadBound(TcpOnline* conn);
  int RouteBound(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h);
  int ToSelf(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h);
  int HandleSelf(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h);
  int Keeplive(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h);
  int ConnectMe(const uint8_t* frame, const PkgHeader& h);
  // Copies a frame to the user's PC connection when he has one and the
  // frame is for the desktop.
  void SendBuffUser(uint32_t uid, const uint8_t* frame, const PkgHeader& h);
  bool ToCenter(TcpOnline* conn, const uint8_t* frame, const PkgHeader& h);

  route::UserMap users_;  // bound user id -> connection id
  OxAddr relisten_addr_{};
  uint16_t relisten_port_ = 0;
  bool want_listen_ = false;
};
