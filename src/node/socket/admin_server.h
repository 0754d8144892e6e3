// The administrator listener: consoles log in through it (the login goes to
// the center with the console's address) and, once the center has accepted
// them, their requests are forwarded to the center with route kind 8 and
// answered by back-routing. Keep-alives and frames for the node itself end
// here; file control and removal requests go to the file service's rules.
// The administrator id is bound and unbound by the online-user registry.
#pragma once

#include <cstdint>

#include "node/socket/routing.h"

class TcpAdmin : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  uint32_t admin_id = 0;  // 0 until the center reports the login
};

class TcpSrvAdmin : public RoutingServer {
 public:
  TcpSrvAdmin(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Sets the connection's administrator id (0 clears it). False when there
  // is no such connection.
  bool BindAdmin(uint64_t conn_id, uint32_t admin_id);

  // Packets posted by other threads for a console's connection (file
  // answers and pieces); returns the packet when it was not kept.
  std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg);

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  void Closed(UVTcpSrvClient* conn) override;
  bool LoggedIn(const UVTcpSrvClient& conn) const override;
  int ReadFrames(UVTcpSrvClient* conn) override;
  // A file-data piece whose write completed goes back to the file service.
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override;

 private:
  int ReadLogin(TcpAdmin* conn);
  // Frames of a console the center has accepted.
  int ReadBound(TcpAdmin* conn);
  int RouteFrame(TcpAdmin* conn, const uint8_t* frame, const PkgHeader& h);
  int ToSelf(const uint8_t* frame, const PkgHeader& h);
  int ToCenter(TcpAdmin* conn, const uint8_t* frame, const PkgHeader& h);
  // A keep-alive is only read: its arrival already kept the console alive.
  static int Keeplive(const uint8_t* frame, const PkgHeader& h);
};
