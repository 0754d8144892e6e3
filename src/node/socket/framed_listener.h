// The framed-listener base: what every listener that speaks the packet
// protocol shares, once. It owns the read rule (buffer bounded by the login
// state, frame walk, pause only on a whole frame a handler could not take,
// resume pass), the first-frame gate, the sender check, the idle sweep with
// the accept retry, write completion of file pieces and the orderly stop. A
// listener is its differences: which first frame it accepts and what it does
// with it, what it does with each frame after the login, and its route kind.
// Listeners reach the rest of the node only through the Router.
// Socket thread only.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <map>
#include <memory>

#include "node/settings/node_context.h"
#include "node/socket/frame_walk.h"
#include "node/socket/route_ids.h"
#include "node/socket/read_rules.h"
#include "protocol/pkg.h"
#include "uv/buffer.h"
#include "uv/tcp_server.h"

class Router;

// A connection of a framed listener.
class FramedConn : public UVTcpSrvClient {
 public:
  using UVTcpSrvClient::UVTcpSrvClient;

  // The id the connection logged in as (a user, an administrator, a relay
  // user); 0 before. Frames it sends must carry it as their sender.
  uint32_t uid = 0;
  // Logins forwarded to the center and not yet answered (see
  // FramedListener::ForwardLogin), and the second of its last log line.
  uint8_t logins_in_flight = 0;
  int64_t logged_at = 0;
};

// Reading follows one rule for every listener: Read prepares the buffer
// (bounded by the login state), hands it to ReadFrames, and pauses reading
// only when a whole frame is left that a handler could not take now. The
// resume pass (every few milliseconds) offers the buffered frames again and
// restarts reading unless a whole frame still cannot be taken. Anything may
// pause a connection with Pause (back-pressure, say): the pause then lasts
// until a resume pass finds nothing refused in its buffer. A frame still
// arriving never pauses: its rest is read once the consumed bytes are gone.
class FramedListener : public UVTcpSrv, public UVTcpReadPause<FramedListener> {
 public:
  // `router` must outlive the listener.
  FramedListener(Router& router, BufferPool* pool, ConnectionIdCounter* ids);

  // Stops listening and closes every connection (each leaves the connection
  // map when its close completes); forgets the paused ones.
  virtual void Stop();
  // The once-a-second pass: closes every connection idle past its deadline
  // and listens again when accepting was suspended.
  virtual void Tick(int64_t now);

  // The connection with this id when it is here and not closing, else null.
  FramedConn* LiveConnection(uint64_t conn_id) const;
  // Sends `pkg` on the connection with this id if this listener has it and
  // it is not closing. True when the packet was queued.
  bool SendToConnection(uint64_t conn_id, PPkg& pkg);
  // Sends `pkg` back to `conn` as an answer: reply bit set, `s` and `r`
  // swapped. When it cannot be queued the packet is left as it was and the
  // result (0 or negative) is returned; else the frame length.
  virtual int Reply(UVTcpSrvClient* conn, PPkg& pkg);

  // An answer of the center was delivered to connection `conn_id`: one login
  // less in flight while it has not logged in.
  void AnswerDelivered(uint64_t conn_id);

  // Packets other threads posted for a connection of this listener (file
  // answers and pieces). Returns the packet when it was not kept.
  virtual std::unique_ptr<PPkg> PkgProcess(std::unique_ptr<PPkg> pkg) { return pkg; }

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) override;
  // The shared read rule above. Listeners that do not cut frames override it.
  int Read(UVTcpSrvClient* conn) override;
  // True once the connection has logged in on this listener; until then its
  // frames are bounded by kMaxLoginFrame and it counts against its address
  // in the budget. By default: it has a bound id.
  virtual bool LoggedIn(const UVTcpSrvClient& conn) const;
  // Takes frames from the start of the prepared read buffer: returns the
  // bytes used, 0 to wait, or kReadClose. By default the first-frame gate
  // until the login, then every whole frame through RouteFrame while the
  // connection stays StillRouted.
  virtual int ReadFrames(UVTcpSrvClient* conn);
  virtual bool StillRouted(const UVTcpSrvClient& conn) const { return LoggedIn(conn); }

  // The first-frame gate: until the login only one kind of frame is taken. A
  // header FirstFrameAllowed refuses closes the connection as soon as it is
  // in; a whole allowed frame goes to TakeFirstFrame (a result as a frame
  // handler). Returns the frame's length when it was consumed, 0 to wait
  // (incomplete, or not now), kReadClose to close.
  int ReadFirstFrame(UVTcpSrvClient* conn, const uint8_t* data, uint32_t size);
  virtual bool FirstFrameAllowed(const PkgHeader& h) const;
  virtual route::FrameVerdict TakeFirstFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                             const PkgHeader& h);
  // One whole frame of a logged-in connection; a result as a frame handler.
  virtual route::FrameVerdict RouteFrame(UVTcpSrvClient* conn, const uint8_t* frame,
                                         const PkgHeader& h);
  // RouteFrame, counting the frame on the connection when it was taken.
  route::FrameVerdict CountedRoute(UVTcpSrvClient* conn, const uint8_t* frame, const PkgHeader& h);

  // Forwards a login frame of a connection that has not logged in to the
  // center (route kind `kind`, route text `text`). At most
  // kMaxLoginsInFlight of a connection are on their way: a further one is
  // consumed and dropped until an answer came back. A result as a frame
  // handler (kFrameRetry while the center link cannot take it now).
  static constexpr uint8_t kMaxLoginsInFlight = 4;
  route::FrameVerdict ForwardLogin(UVTcpSrvClient* conn, const uint8_t* frame, const PkgHeader& h,
                                   uint8_t kind,
                   std::string_view text = {});
  // Whether a line the peer of `conn` caused may go to the Sock log now:
  // one a second for the connection, within the node's bound on such lines.
  bool MayLogFor(UVTcpSrvClient* conn);
  // The node's bound alone, for lines of events rather than of one connection.
  bool MayLog();

  // The sender check: the frame names the connection's bound id as sender.
  static bool FromBoundSender(const UVTcpSrvClient& conn, const PkgHeader& h);
  static FramedConn& Framed(UVTcpSrvClient* conn) { return *static_cast<FramedConn*>(conn); }
  static const FramedConn& Framed(const UVTcpSrvClient& conn) {
    return static_cast<const FramedConn&>(conn);
  }

  // A file-data piece whose write completed goes back to the file service.
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override;
  // Tells the engine, which resumes paused connections at the pass's end.
  void Room(UVTcpSrvClient* conn) override;
  // A line in the Sock log, within the bound on peer-caused lines.
  void ClosedByRule(UVTcpSrvClient* conn, CloseRule rule) override;

  // Walks the buffered frames with `handle` (see route::WalkFrames); the
  // result as ReadFrames.
  template <class Handle, class KeepGoing>
  int WalkBuffered(UVTcpSrvClient* conn, Handle&& handle, KeepGoing&& keep_going) {
    UVBuff* buf = conn->read_buf();
    const long used = route::WalkFrames(buf->ReadPtr(), buf->ReadLen(), handle, keep_going);
    return used < 0 ? route::kReadClose : static_cast<int>(used);
  }
  template <class Handle>
  int WalkBuffered(UVTcpSrvClient* conn, Handle&& handle) {
    return WalkBuffered(conn, handle, [] { return true; });
  }

  // The node's settings, keys and id; the debug switch; whether `id` is this
  // node's assigned id. Read through the router.
  NodeContext& node() const;
  bool DebugLog() const;
  // The socket thread's log ("Sock").
  OxLogFile& SockLog() const;
  bool IsNodeId(uint32_t id) const;

  Router& router_;
};

// A listener whose connections the center binds to users (online, mobile):
// one connection per user, kept in a map from user id to connection id.
class UserListener : public FramedListener {
 public:
  using FramedListener::FramedListener;

  // Stops listening and closes every connection without telling the
  // registry (stopping is not a log-off).
  void Stop() override;

  // Binds connection `conn_id` to user `uid` (0 unbinds it). A connection
  // that had another user gives it up; an older connection of the same user
  // only loses its user here (the registry closes it). False when there is
  // no such live connection.
  bool BindUser(uint64_t conn_id, uint32_t uid);
  // The bound connection of a user, or null.
  FramedConn* UserConnection(uint32_t uid) const;
  size_t BoundCount() const { return users_.size(); }

 protected:
  // A closing connection gives its user up: returns that user, 0 when it
  // had none.
  uint32_t ReleaseUser(UVTcpSrvClient* conn);

  absl::flat_hash_map<uint32_t, uint64_t> users_;  // bound user id -> connection id
};
