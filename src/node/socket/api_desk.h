// The operator API's desk on the socket thread. The API runs on a thread of
// its own and never touches the socket thread's objects: it posts a query
// (kMsgApiQuery) and waits, with a deadline, for the answer. Small queries
// (node facts, one user's connections, an action) are answered at once;
// a connection listing is copied in slices of kSliceRows rows, one slice at
// the end of each pass of the loop, so that listing tens of thousands of
// connections never holds routing up for longer than one slice. A query
// whose asker gave up is still finished; nobody reads it then.
// ApiQuery is shared by both threads; ApiDesk is socket thread only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "metrics/counters.h"
#include "oxlib/address.h"

class FramedListener;
class Router;
class SocketEngine;
class UVTcpSrvClient;
struct OxMessage;

// One connection as the listing shows it.
struct ApiConnRow {
  uint64_t id = 0;
  metrics::Listener listener = metrics::Listener::kCenter;
  OxAddr addr{};
  uint16_t port = 0;
  uint32_t user = 0;  // bound user or administrator id; 0: none
  const char* kind = "pending";
  int64_t connected_at = 0;
  int64_t last_active = 0;
  uint64_t frames_in = 0;
  uint64_t bytes_in = 0;
  uint64_t frames_out = 0;
  uint64_t bytes_out = 0;
  uint64_t queued_bytes = 0;
  bool paused = false;
};

inline constexpr size_t kListenerCount = static_cast<size_t>(metrics::Listener::kCount);

// What the node facts need from the socket thread.
struct ApiNodeFacts {
  bool center_connected = false;
  OxAddr center_addr{};
  uint16_t center_port = 0;
  int64_t center_since = 0;
  uint64_t connections[kListenerCount] = {};
  uint64_t bound_pc = 0;
  uint64_t bound_mobile = 0;
  uint64_t bound_admin = 0;
  bool draining = false;
};

class ApiQuery {
 public:
  enum class Ask : uint8_t {
    kNode,             // node facts
    kConnections,      // every connection, or those of `listener`
    kUser,             // the connections of `user`
    kDisconnectUser,   // log `user` off here
    kCloseConnection,  // close connection `conn`
    kDrain,            // start draining over `seconds`
  };
  // Results of actions besides a count of closed connections.
  static constexpr int kNotFound = -1;
  static constexpr int kRefused = -2;

  explicit ApiQuery(Ask a) : ask(a) {}

  // ---- set by the asker before posting ----
  const Ask ask;
  bool one_listener = false;
  metrics::Listener listener = metrics::Listener::kCenter;
  uint32_t user = 0;
  uint64_t conn = 0;
  uint32_t seconds = 0;

  // ---- written by the socket thread until Finish ----
  ApiNodeFacts node;
  std::vector<ApiConnRow> rows;
  int result = 0;

  // Socket thread: the answer is complete.
  void Finish();
  // Asker: waits until finished or `timeout` passed; true when finished.
  bool Wait(std::chrono::milliseconds timeout);

 private:
  friend class ApiDesk;
  size_t next_listener_ = 0;  // the listing's cursor
  uint64_t next_id_ = 0;
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
};

// Posts `query` to the socket thread `socket_tid`; false when it has no
// queue (not running): the query will never be finished.
bool PostApiQuery(uint64_t socket_tid, const std::shared_ptr<ApiQuery>& query);

// What a drain asks of the desk's owner.
class DrainHost {
 public:
  virtual ~DrainHost() = default;
  // The client listeners stop accepting.
  virtual void StopAccepting() = 0;
};

class ApiDesk {
 public:
  // Rows copied per pass of the loop.
  static constexpr size_t kSliceRows = 1024;

  // `listeners` in metrics::Listener order; everything must outlive the desk.
  ApiDesk(Router& router, SocketEngine& engine, std::vector<FramedListener*> listeners,
          DrainHost& drain_host);

  // A kMsgApiQuery message: answers it or queues its listing.
  void Take(OxMessage& msg);
  // At the end of a pass of the loop: one slice of the oldest listing; the
  // loop is woken again while listings remain.
  void Slice();
  // Drops the queued listings (finished empty): the thread stops.
  void Abandon();

  // ---- drain ----
  // Starts draining over `seconds` (a drain under way keeps its pace).
  void StartDrain(uint32_t seconds, int64_t now);
  // Once a second: closes the clients whose turn has come. True once the
  // drain has closed every client.
  bool DrainTick(int64_t now);
  bool Draining() const { return draining_; }

 private:
  void Answer(ApiQuery& q);
  ApiConnRow Row(size_t listener, UVTcpSrvClient& conn) const;
  void UserRows(ApiQuery& q);
  int CloseConnection(uint64_t id);
  int Disconnect(uint32_t uid);
  // True for the listeners whose connections are clients (all but the
  // center's and the API's).
  static bool ClientListener(size_t listener);
  // Live client connections.
  size_t ClientCount() const;
  // Closes the client connection `id` as a log-off (with the user's other
  // connection) when it is still open.
  void CloseClient(size_t listener, uint64_t id);

  Router& router_;
  SocketEngine& engine_;
  std::vector<FramedListener*> listeners_;
  DrainHost& drain_host_;
  std::deque<std::shared_ptr<ApiQuery>> listings_;
  bool draining_ = false;
  int64_t drain_start_ = 0;
  uint32_t drain_seconds_ = 0;
  // The clients when the drain started, in the order they are closed, and
  // how many have had their turn.
  std::vector<std::pair<size_t, uint64_t>> drain_order_;
  size_t drain_next_ = 0;
  bool drained_ = false;
};
