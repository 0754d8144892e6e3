// What every listener of the socket thread shares: the table of servers
// through which they reach each other, the read-buffer rules of frame
// cutting, replying to a sender, the idle sweep and the orderly stop. Each
// listener class derives from RoutingServer and adds its own first-frame rule
// and routing table.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/socket/frame_walk.h"
#include "node/socket/route_ids.h"
#include "protocol/pkg.h"
#include "uv/tcp_server.h"

class SocketEngine;
class TcpSrvCenter;
class TcpSrvLogin;
class TcpSrvOnline;
class TcpSrvRelay;
class TcpMobileSrv;
class TcpSrvAdmin;
class OaSrv;
class UdpSrv;
class OnlineRegistry;
class OrgCache;
class ServerList;

// The socket thread's servers, so that one listener can hand a packet to
// another (answers from the center to the login, online and administrator
// listeners; frames from clients to the center). Filled once by the socket
// thread before any listener starts; the pointers never change afterwards.
struct SocketServers {
  SocketEngine* engine = nullptr;
  UdpSrv* udp = nullptr;
  TcpSrvCenter* center = nullptr;
  TcpSrvAdmin* admin = nullptr;
  TcpSrvLogin* login = nullptr;
  TcpSrvOnline* online = nullptr;
  TcpSrvRelay* relay = nullptr;
  TcpMobileSrv* mobile = nullptr;
  OaSrv* api = nullptr;
  // The socket thread's data: who is online here, the organisations and
  // the servers the center announced.
  OnlineRegistry* registry = nullptr;
  OrgCache* orgs = nullptr;
  ServerList* server_list = nullptr;
};

namespace route {

// Read-buffer preparation before frames are cut: fewer than 20 bytes wait;
// a frame longer than the buffer gets a buffer of its length (the pending
// bytes carried over) and waits; a grown buffer goes back to the normal size
// once the next frame and the pending bytes fit in it. Returns kFrameClose
// when no buffer could be had, kFrameRetry to wait, kFrameDone when frames
// can be cut.
int PrepareReadBuffer(UVTcp& conn);

// Ends a connection after its last answer: reading stops and it is closed
// once its pending writes are done, at the latest by the next idle sweep.
void CloseAfterSend(UVTcp& conn);

// Length of a frame's body (0 for a header-only frame); such a frame cannot
// be re-framed for forwarding.
int FrameBodyLength(const PkgHeader& h);

// True when the debug switch asks for detail lines in the "Sock" log.
bool DebugLog();

// The user map of a listener that binds users (online, mobile): bound user id
// -> connection id, one connection per user, and each connection keeps its
// user in `uid`. `Conn` is the listener's connection class.
using UserMap = std::map<uint32_t, uint64_t>;

template <class Conn>
Conn* UserConnection(const UVTcpSrv& srv, const UserMap& users, uint32_t uid) {
  auto it = users.find(uid);
  if (it == users.end()) return nullptr;
  return static_cast<Conn*>(srv.FindConnection(it->second));
}

// Binds connection `conn_id` to user `uid` (0 unbinds it). A connection that
// had another user gives it up; an older connection of the same user only
// loses its user here (the registry closes it). False when the connection is
// unknown or closing.
template <class Conn>
bool BindUser(const UVTcpSrv& srv, UserMap& users, uint64_t conn_id, uint32_t uid) {
  auto* conn = static_cast<Conn*>(srv.FindConnection(conn_id));
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  if (conn->uid != 0 && conn->uid != uid) {
    auto it = users.find(conn->uid);
    if (it != users.end() && it->second == conn_id) users.erase(it);
  }
  conn->uid = uid;
  if (uid == 0) return true;
  auto [it, added] = users.emplace(uid, conn_id);
  if (!added && it->second != conn_id) {
    if (auto* older = static_cast<Conn*>(srv.FindConnection(it->second))) older->uid = 0;
    it->second = conn_id;
  }
  return true;
}

}  // namespace route

// A listener of the socket thread with the shared connection handling.
class RoutingServer : public UVTcpSrv {
 public:
  RoutingServer(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Stops listening and closes every connection (each leaves the connection
  // map when its close completes).
  virtual void Stop();
  // The once-a-second pass: closes every connection idle past its deadline.
  virtual void Tick(int64_t now);

  // Sends `pkg` on the connection with this id if this listener has it and
  // it is not closing. True when the packet was queued.
  bool SendToConnection(uint64_t conn_id, PPkg& pkg);
  // Sends `pkg` back to `conn` as an answer: reply bit set, `s` and `r`
  // swapped. When it cannot be queued the packet is left as it was and the
  // result (0 or negative) is returned; else the frame length.
  virtual int Reply(UVTcpSrvClient* conn, PPkg& pkg);

 protected:
  const SocketServers& servers_;
};
