// The node's operational counters and gauges, in one process-wide struct.
// Each value is written by the thread that owns the event it counts (socket
// thread: connections, routing, UDP; file thread: transfers; main thread:
// readiness and its heartbeat) with a relaxed atomic operation, and read by
// the metrics HTTP thread. Nothing here takes a lock, so a hook on the
// routing path costs one uncontended atomic add. The metrics library depends
// on nothing else of the node, so every layer may count into it.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace metrics {

// Listeners whose open connections are counted.
enum class Listener : uint8_t { kCenter, kAdmin, kLogin, kOnline, kRelay, kMobile, kApi, kCount };
// Who is bound to a connection.
enum class Bound : uint8_t { kPc, kMobile, kAdmin, kCount };
// The road a frame took through the node.
enum class Road : uint8_t { kLocal, kToCenter, kFromCenter, kBackRouted, kRelayed, kCount };
// Why a frame went nowhere.
enum class Drop : uint8_t {
  kNoCenter,      // for the center while no center is logged in
  kNoBody,        // header-only frame that cannot carry a route entry
  kMalformed,     // could not be decoded or re-framed
  kNoReceiver,    // receiver is no user, service or connection here
  kNotDelivered,  // receiver known but its connection refused or is closing
  kNoRoute,       // answer whose route entry names no connection of this node
  kNotFromCenter, // a client's frame passed on by the center as if it were a command
  kCount
};
enum class Direction : uint8_t { kUpload, kDownload, kCount };
enum class Datagram : uint8_t { kServerQuery, kConnectMe, kPing, kOther, kCount };

// Label values, indexed by the enums above.
std::string_view Name(Listener v);
std::string_view Name(Bound v);
std::string_view Name(Road v);
std::string_view Name(Drop v);
std::string_view Name(Direction v);
std::string_view Name(Datagram v);

// A monotonically increasing count.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A count that only one thread ever adds to (read by any): the add is a plain
// load and store, not a locked read-modify-write, which matters on the path
// every routed frame takes.
class OwnedCounter {
 public:
  void Add(uint64_t n = 1) { v_.store(v_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed); }
  uint64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down, or is published whole by its owner.
class Gauge {
 public:
  void Set(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Add(int64_t n) { v_.fetch_add(n, std::memory_order_relaxed); }
  int64_t Get() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A family of values with one label, indexed by its enum.
template <class T, class E>
class Family {
 public:
  static constexpr size_t kSize = static_cast<size_t>(E::kCount);
  T& operator[](E e) { return values_[static_cast<size_t>(e)]; }
  const T& operator[](E e) const { return values_[static_cast<size_t>(e)]; }

 private:
  std::array<T, kSize> values_{};
};

struct NodeMetrics {
  // Published by the socket thread once a second.
  Family<Gauge, Listener> connections;
  Family<Gauge, Bound> bound_users;
  Gauge parked_packets;   // sends waiting in the socket engine for a retry
  Gauge inbound_packets;  // packets other threads posted, not yet delivered
  // Set by the socket thread when the center link changes.
  Gauge center_connected;
  Counter center_logins;
  // Socket thread, where each frame's road is decided (and only there).
  Family<OwnedCounter, Road> routed_frames;
  Family<OwnedCounter, Road> routed_bytes;
  Family<Counter, Drop> dropped_frames;
  Counter send_refusals;  // a connection's send queue was full
  Counter slow_consumers; // connections closed because they did not read what was sent to them
  Gauge queued_bytes;     // bytes waiting in every connection's send queues (once a second)
  Counter login_timeouts; // connections closed for not logging in in time
  Counter log_lines_suppressed;  // peer-caused log lines kept back by the bound
  // Center logins: refused for a wrong node or password, refused unread from
  // a penalised address; addresses penalised now (once a second).
  Counter center_login_failures;
  Counter center_login_penalised;
  Gauge center_penalised_addresses;
  Counter read_pauses;    // a connection stopped reading until it can be served
  Family<Counter, Datagram> datagrams;
  // File thread.
  Family<Counter, Direction> transfers_started;
  Family<Counter, Direction> transfers_completed;
  Family<Counter, Direction> transfers_failed;
  Family<Counter, Direction> file_bytes;
  // Main thread: the listeners opened and the node is not stopping.
  Gauge listeners_open;
  // Monotonic seconds of each loop's last pass; 0 until it first runs.
  Gauge main_heartbeat;
  Gauge socket_heartbeat;
};

// The process's one set. Constant-initialised and reached without a call,
// so a hook on the routing path costs one relaxed atomic add.
extern NodeMetrics g_metrics;
inline NodeMetrics& Node() { return g_metrics; }

// Seconds of CLOCK_MONOTONIC, the clock of the heartbeats.
int64_t MonotonicSeconds();

// One-line hooks for the code that decides an event.
inline void Routed(Road road, uint64_t bytes) {
  Node().routed_frames[road].Add();
  Node().routed_bytes[road].Add(bytes);
}
inline void Dropped(Drop reason) { Node().dropped_frames[reason].Add(); }
// Counts the drop and gives back `result`, for a handler's return statement.
template <class T>
T Dropped(Drop reason, T result) {
  Dropped(reason);
  return result;
}
// A full send queue refused a buffer; false, the result of the refused send.
inline bool SendRefused() {
  Node().send_refusals.Add();
  return false;
}
inline void SlowConsumer() { Node().slow_consumers.Add(); }
inline void LoginTimedOut() { Node().login_timeouts.Add(); }
inline void ReadPaused() { Node().read_pauses.Add(); }
inline void TransferStarted(Direction d) { Node().transfers_started[d].Add(); }
inline void TransferEnded(Direction d, bool ok) {
  (ok ? Node().transfers_completed[d] : Node().transfers_failed[d]).Add();
}
inline void FileBytes(Direction d, uint64_t n) { Node().file_bytes[d].Add(n); }
inline void CenterUp() {
  Node().center_connected.Set(1);
  Node().center_logins.Add();
}
inline void CenterDown() { Node().center_connected.Set(0); }
inline void SocketHeartbeat() { Node().socket_heartbeat.Set(MonotonicSeconds()); }
inline void MainHeartbeat() { Node().main_heartbeat.Set(MonotonicSeconds()); }

}  // namespace metrics
