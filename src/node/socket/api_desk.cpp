// The operator API's desk: answers queries from the socket thread's own
// objects, copies listings in slices, and paces a drain.
#include "node/socket/api_desk.h"

#include <algorithm>
#include <string>

#include "node/socket/framed_listener.h"
#include "node/socket/route_ids.h"
#include "node/socket/router.h"
#include "node/socket/socket_engine.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "uv/clock.h"
#include "uv/tcp.h"

namespace {

using metrics::Listener;

// Release callback for the message: it deletes the heap copy of the shared pointer that
// PostApiQuery made, dropping the message's reference to the query.
void ReleaseQuery(void* param1, void*) { delete static_cast<std::shared_ptr<ApiQuery>*>(param1); }

// listeners_ is indexed in the order of metrics::Listener, so a slot index is compared with the
// enum's value.
bool Is(size_t index, Listener l) { return index == static_cast<size_t>(l); }

}  // namespace

// done_ is set under the mutex, so a waiter cannot miss it between testing the predicate and
// blocking. The notification is sent after the lock is released.
void ApiQuery::Finish() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    done_ = true;
  }
  finished_.notify_all();
}

bool ApiQuery::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // False on timeout. The query may still be answered later, and the desk's own shared pointer
  // keeps it alive until then.
  return finished_.wait_for(lock, timeout, [this] { return done_; });
}

bool PostApiQuery(uint64_t socket_tid, const std::shared_ptr<ApiQuery>& query) {
  // The heap copy keeps the query alive while the message is in flight. A thread id of 0 means
  // there is no socket thread to post to. When posting fails, the copy is deleted here and the
  // caller gets false.
  auto* held = new std::shared_ptr<ApiQuery>(query);
  if (socket_tid != 0 && PostThreadMessage(socket_tid, kMsgApiQuery, held, nullptr, &ReleaseQuery)) {
    return true;
  }
  delete held;
  return false;
}

ApiDesk::ApiDesk(Router& router, SocketEngine& engine, std::vector<FramedListener*> listeners,
                 DrainHost& drain_host)
    : router_(router), engine_(engine), listeners_(std::move(listeners)), drain_host_(drain_host) {}

void ApiDesk::Take(OxMessage& msg) {
  auto* held = static_cast<std::shared_ptr<ApiQuery>*>(msg.param1);
  if (held == nullptr || !*held) return;
  // Copied before use so that the query outlives the message's release of its own pointer.
  std::shared_ptr<ApiQuery> q = *held;  // the message frees its own copy
  // A connection listing can be long, so it is queued and copied slice by slice on later loop
  // turns. Every other question is answered and finished at once.
  if (q->ask == ApiQuery::Ask::kConnections) {
    q->next_listener_ = q->one_listener ? static_cast<size_t>(q->listener) : 0;
    listings_.push_back(std::move(q));
    engine_.Wake();
    return;
  }
  Answer(*q);
  q->Finish();
}

// Runs on the socket thread, which owns the listeners and the router, so reading them takes no
// lock.
void ApiDesk::Answer(ApiQuery& q) {
  switch (q.ask) {
    case ApiQuery::Ask::kNode: {
      ApiNodeFacts& n = q.node;
      // 0 means there is no center link, so no connection is looked up.
      const uint64_t center = router_.CenterConnectionId();
      UVTcpSrvClient* link =
          center != 0 ? listeners_[static_cast<size_t>(Listener::kCenter)]->LiveConnection(center)
                      : nullptr;
      n.center_connected = link != nullptr;
      if (link != nullptr) {
        n.center_addr = link->peer_addr();
        n.center_port = link->peer_port();
        n.center_since = link->traffic().connected_at;
      }
      // Bounded by both sizes, so the fixed connections array is never overrun.
      for (size_t i = 0; i < listeners_.size() && i < kListenerCount; ++i) {
        n.connections[i] = listeners_[i]->ConnectionCount();
      }
      n.bound_pc = router_.BoundUsers(metrics::Bound::kPc);
      n.bound_mobile = router_.BoundUsers(metrics::Bound::kMobile);
      n.bound_admin = router_.BoundUsers(metrics::Bound::kAdmin);
      n.draining = draining_;
      break;
    }
    case ApiQuery::Ask::kUser:
      UserRows(q);
      break;
    case ApiQuery::Ask::kDisconnectUser:
      q.result = Disconnect(q.user);
      break;
    case ApiQuery::Ask::kCloseConnection:
      q.result = CloseConnection(q.conn);
      break;
    case ApiQuery::Ask::kDrain:
      StartDrain(q.seconds, CurrentSecond());
      // Reports 1 even when a drain is already running, because StartDrain ignores a repeat.
      q.result = 1;
      break;
    case ApiQuery::Ask::kConnections:
      break;
  }
}

ApiConnRow ApiDesk::Row(size_t listener, UVTcpSrvClient& conn) const {
  ApiConnRow r;
  r.id = conn.id();
  r.listener = static_cast<Listener>(listener);
  r.addr = conn.peer_addr();
  r.port = conn.peer_port();
  // The uid is read through a cast to FramedConn. A uid of 0 marks a connection that the registry
  // has not bound yet, which is reported as "pending".
  const uint32_t uid = static_cast<FramedConn&>(conn).uid;
  const UVTcp::Traffic& t = conn.traffic();
  r.connected_at = t.connected_at;
  r.last_active = t.last_active;
  r.frames_in = t.frames_in;
  r.bytes_in = t.bytes_in;
  r.frames_out = t.frames_out;
  r.bytes_out = t.bytes_out;
  r.queued_bytes = conn.QueuedBytes();
  r.paused = conn.Has(kTcpPaused);
  switch (r.listener) {
    case Listener::kCenter:
      // A center-listener connection other than the current center link is reported as "pending".
      r.kind = conn.id() == router_.CenterConnectionId() ? "center" : "pending";
      break;
    case Listener::kOnline:
    case Listener::kMobile:
      r.kind = uid != 0 ? "user" : "pending";
      r.user = uid;
      break;
    case Listener::kAdmin:
      r.kind = uid != 0 ? "admin" : "pending";
      r.user = uid;
      break;
    case Listener::kRelay:
      r.kind = uid != 0 ? "relay" : "pending";
      break;
    case Listener::kLogin:
      r.kind = "login";
      break;
    case Listener::kApi:
      r.kind = "api";
      break;
    default:
      break;
  }
  return r;
}

// Copies at most kSliceRows rows of the front listing per call. The walk resumes at listener
// next_listener_ and at the first id not below next_id_, which works because Connections() is
// ordered by id. Closing connections are skipped without counting toward the slice. Connections
// closed between slices drop out of the walk, and new ones with higher ids join it.
void ApiDesk::Slice() {
  if (listings_.empty()) return;
  ApiQuery& q = *listings_.front();
  size_t copied = 0;
  while (copied < kSliceRows && q.next_listener_ < listeners_.size()) {
    const auto& conns = listeners_[q.next_listener_]->Connections();
    auto it = conns.lower_bound(q.next_id_);
    for (; it != conns.end() && copied < kSliceRows; ++it) {
      if (it->second->Has(kTcpClosing)) continue;
      q.rows.push_back(Row(q.next_listener_, *it->second));
      ++copied;
    }
    if (it != conns.end()) {
      // The slice filled up partway through this listener, so the next call resumes at the first
      // connection not yet visited.
      q.next_id_ = it->first;
      break;
    }
    q.next_id_ = 0;
    // A single-listener listing ends after its own listener.
    q.next_listener_ = q.one_listener ? listeners_.size() : q.next_listener_ + 1;
  }
  if (q.next_listener_ >= listeners_.size()) {
    q.Finish();
    listings_.pop_front();
  }
  // Wakes the engine again so that the next listing, or the rest of this one, gets its slice.
  if (!listings_.empty()) engine_.Wake();
}

void ApiDesk::Abandon() {
  // Waiters are released with whatever rows were already copied.
  for (auto& q : listings_) q->Finish();
  listings_.clear();
}

void ApiDesk::UserRows(ApiQuery& q) {
  // Id 0 means the user has no connection of that kind. An id whose connection is no longer live
  // adds no row.
  auto add = [&](Listener l, uint64_t id) {
    if (id == 0) return;
    FramedListener* srv = listeners_[static_cast<size_t>(l)];
    if (FramedConn* conn = srv->LiveConnection(id)) q.rows.push_back(Row(static_cast<size_t>(l), *conn));
  };
  if (const OnlineEntry* e = router_.registry().FindUser(q.user)) {
    add(Listener::kOnline, e->pc_conn);
    add(Listener::kMobile, e->mobile_conn);
  }
  add(Listener::kAdmin, router_.registry().FindAdmin(q.user));
}

int ApiDesk::Disconnect(uint32_t uid) {
  OnlineRegistry& registry = router_.registry();
  // An administrator counts as one disconnection. For anyone else the result is the number of
  // connections DisconnectUser closed, or kNotFound when it closed none.
  if (route::IsAdminId(uid) && registry.FindAdmin(uid) != 0) {
    registry.LogoffAdmin(uid);
    return 1;
  }
  const int closed = registry.DisconnectUser(uid);
  return closed > 0 ? closed : ApiQuery::kNotFound;
}

int ApiDesk::CloseConnection(uint64_t id) {
  for (size_t i = 0; i < listeners_.size(); ++i) {
    FramedConn* conn = listeners_[i]->LiveConnection(id);
    if (conn == nullptr) continue;
    // The center link is never closed this way.
    if (Is(i, Listener::kCenter)) return ApiQuery::kRefused;
    conn->Close();
    return 1;
  }
  return ApiQuery::kNotFound;
}

// ---- drain ----

bool ApiDesk::ClientListener(size_t listener) {
  // The center and API listeners are not clients, so a drain neither closes nor counts their
  // connections.
  return !Is(listener, Listener::kCenter) && !Is(listener, Listener::kApi);
}

size_t ApiDesk::ClientCount() const {
  size_t live = 0;
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (!ClientListener(i)) continue;
    for (const auto& [id, conn] : listeners_[i]->Connections()) {
      if (!conn->Has(kTcpClosing)) ++live;
    }
  }
  return live;
}

void ApiDesk::StartDrain(uint32_t seconds, int64_t now) {
  // A second drain is ignored. The closing order is a snapshot of the live clients taken now, with
  // accepting already stopped.
  if (draining_) return;
  draining_ = true;
  drain_start_ = now;
  drain_seconds_ = seconds;
  drain_host_.StopAccepting();
  metrics::Node().listeners_open.Set(0);  // not ready from now on
  for (size_t i = 0; i < listeners_.size(); ++i) {
    if (!ClientListener(i)) continue;
    for (const auto& [id, conn] : listeners_[i]->Connections()) {
      if (!conn->Has(kTcpClosing)) drain_order_.emplace_back(i, id);
    }
  }
  router_.SockLog().Log("Draining: %zu clients to close over %u seconds", drain_order_.size(),
                        seconds);
}

void ApiDesk::CloseClient(size_t listener, uint64_t id) {
  FramedConn* conn = listeners_[listener]->LiveConnection(id);
  // Skips a connection that has gone since the snapshot was taken. Bound users are closed through
  // the registry, and administrators only when the registry's connection for that id is this one.
  // Any other connection is simply closed.
  if (conn == nullptr) return;
  router_.SockLog().Log("Drain: closing connection %llu of %s (id %u)",
                        static_cast<unsigned long long>(id),
                        std::string(metrics::Name(static_cast<Listener>(listener))).c_str(), conn->uid);
  OnlineRegistry& registry = router_.registry();
  const bool user_side = Is(listener, Listener::kOnline) || Is(listener, Listener::kMobile);
  if (user_side && conn->uid != 0 && registry.DisconnectUser(conn->uid) > 0) return;
  if (Is(listener, Listener::kAdmin) && conn->uid != 0 && registry.FindAdmin(conn->uid) == id) {
    registry.LogoffAdmin(conn->uid);
    return;
  }
  conn->Close();
}

bool ApiDesk::DrainTick(int64_t now) {
  if (!draining_ || drained_) return false;
  const size_t total = drain_order_.size();
  const int64_t elapsed = std::max<int64_t>(0, now - drain_start_);
  // Evenly spread: after t of N seconds, the first ceil(total * t / N)
  // clients have had their turn.
  size_t due = total;
  // With total 10 over 4 seconds: elapsed 1 gives (10+3)/4 = 3, elapsed 2 gives 5, elapsed 3 gives
  // 8, and from 4 on all 10 are due. With 0 seconds, every client is due at once.
  if (drain_seconds_ > 0 && elapsed < drain_seconds_) {
    due = static_cast<size_t>((total * static_cast<uint64_t>(elapsed) + drain_seconds_ - 1) /
                              drain_seconds_);
  }
  for (; drain_next_ < due; ++drain_next_) {
    CloseClient(drain_order_[drain_next_].first, drain_order_[drain_next_].second);
  }
  // Finishes only when the snapshot is exhausted and no live client remains on any client
  // listener. drained_ then makes this tick the only one that returns true.
  if (drain_next_ < total || ClientCount() != 0) return false;
  drained_ = true;
  router_.SockLog().Log("Drained: every client closed");
  return true;
}
