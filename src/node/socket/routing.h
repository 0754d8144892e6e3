// What every listener of the socket thread shares: the table of servers
// through which they reach each other, the read-buffer rules of frame
// cutting (with the smaller frame bound before a login), the pause rule and
// its resume pass, the login bookkeeping of the connection budget, replying
// to a sender, the idle sweep with the accept retry, and the orderly stop.
// Each listener class derives from RoutingServer and adds its own
// first-frame rule and routing table. Socket thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "node/socket/frame_walk.h"
#include "node/socket/route_ids.h"
#include "protocol/pkg.h"
#include "uv/buffer.h"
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

// The largest frame a connection may announce before its login. A login
// carries a handful of short texts (account, random text, platform and
// device names, a password digest), fixed-size ids and addresses, at most
// four endpoints and, from a mobile client, a small JSON object: real ones
// stay under 1 KiB on every listener. 8 KiB leaves room for long names and
// keeps a connection that has proved nothing inside its first read buffer.
constexpr uint32_t kMaxLoginFrame = 8192;
// The largest frame any peer may send (the largest buffer there is).
constexpr uint32_t kMaxFrame = BufferPool::kMaxBufferSize;

// Read-buffer preparation before frames are cut: fewer than 20 bytes wait;
// a frame longer than `max_frame` closes the connection; a frame longer than
// the connection's own buffer gets one that fits it (the pending bytes
// carried over) and waits; the bytes of an incomplete frame left in the
// loop's buffer will be kept in a buffer that fits the frame. Returns kFrameClose when the frame is too long or no buffer
// could be had, kFrameRetry to wait, kFrameDone when frames can be cut.
int PrepareReadBuffer(UVTcp& conn, uint32_t max_frame = kMaxFrame);

// True when bytes [used, pending) of the read buffer start with a whole frame:
// after a walk that stopped there, a handler could not take it now.
bool StoppedAtWholeFrame(UVTcp& conn, uint32_t used);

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
//
// Reading follows one rule for every listener: Read prepares the buffer
// (bounded by the login state), hands it to the listener's ReadFrames, and
// pauses reading only when a whole frame is left that a handler could not
// take now. The resume pass (every few milliseconds) offers the buffered
// frames again and restarts reading unless a whole frame still cannot be
// taken. Anything may pause a connection with Pause (back-pressure, say): the
// pause then lasts until a resume pass finds nothing refused in its buffer.
// A frame still arriving never pauses: its rest is read once the consumed
// bytes are gone.
class RoutingServer : public UVTcpSrv, public UVTcpReadPause<RoutingServer> {
 public:
  RoutingServer(const SocketServers& servers, BufferPool* pool, ConnectionIdCounter* ids);

  // Stops listening and closes every connection (each leaves the connection
  // map when its close completes); forgets the paused ones.
  virtual void Stop();
  // The once-a-second pass: closes every connection idle past its deadline
  // and listens again when accepting was suspended.
  virtual void Tick(int64_t now);

  // Sends `pkg` on the connection with this id if this listener has it and
  // it is not closing. True when the packet was queued.
  bool SendToConnection(uint64_t conn_id, PPkg& pkg);
  // Sends `pkg` back to `conn` as an answer: reply bit set, `s` and `r`
  // swapped. When it cannot be queued the packet is left as it was and the
  // result (0 or negative) is returned; else the frame length.
  virtual int Reply(UVTcpSrvClient* conn, PPkg& pkg);

 protected:
  // The shared read rule above. Listeners that do not cut frames override it.
  int Read(UVTcpSrvClient* conn) override;
  // True once the connection has logged in on this listener (bound user,
  // accepted center, relay login, ...); until then its frames are bounded by
  // kMaxLoginFrame and it counts against its address in the budget.
  virtual bool LoggedIn(const UVTcpSrvClient& conn) const = 0;
  // Takes frames from the start of the prepared read buffer: returns the bytes
  // used, 0 to wait, or kFrameClose.
  virtual int ReadFrames(UVTcpSrvClient* conn) = 0;

  // Walks the buffered frames with `handle` (see route::WalkFrames); the
  // result as ReadFrames.
  template <class Handle, class KeepGoing>
  int WalkBuffered(UVTcpSrvClient* conn, Handle&& handle, KeepGoing&& keep_going) {
    UVBuff* buf = conn->read_buf();
    const long used = route::WalkFrames(buf->ReadPtr(), buf->ReadLen(), handle, keep_going);
    return used < 0 ? route::kFrameClose : static_cast<int>(used);
  }
  template <class Handle>
  int WalkBuffered(UVTcpSrvClient* conn, Handle&& handle) {
    return WalkBuffered(conn, handle, [] { return true; });
  }

  const SocketServers& servers_;
};
