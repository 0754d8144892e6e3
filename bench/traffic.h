// Pipelined message traffic for the benchmarks: pairs of endpoints send
// fixed-size messages to each other over non-blocking sockets in one epoll
// loop, each carrying its send time, and the loop reports delivered messages
// per second and delivery latency. The same loop speaks the node's frames,
// Redis pub/sub (RESP), the NATS text protocol and raw forwarded bytes, so
// that the node and its peers are measured by identical code.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// How messages are wrapped on the wire and cut out of the received stream.
enum class Wire {
  kNode,   // node frames, sent and received as they are
  kRaw,    // the same frames through a byte forwarder
  kRedis,  // PUBLISH on one connection, "message" pushes on a subscribed one
  kNats,   // PUB and MSG on one connection
};

// One side of a pair. `send_fd` carries this side's messages out; `recv_fd`
// receives the partner's (the two may be the same socket). Sockets are owned
// and closed by the endpoint.
struct Endpoint {
  int send_fd = -1;
  int recv_fd = -1;
  std::string message;       // the payload this side sends (a node frame)
  size_t stamp_offset = 0;   // where the 8-byte send time goes in `message`
  std::string prefix;        // protocol bytes before each payload
  std::string suffix;        // and after it
  size_t partner = 0;        // index of the endpoint that receives this one's messages
  // Filled by the loop.
  std::string out;
  size_t out_done = 0;
  std::string in;
  std::string in_extra;      // bytes of the send socket (replies to drain)
  uint64_t sent = 0;

  Endpoint() = default;
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;
  ~Endpoint();
};

// One measured run of the loop.
struct PhaseOptions {
  double warmup_s = 0.5;
  double measure_s = 3.0;
  uint32_t window = 64;       // messages in flight per sender
  double rate = 0;            // total messages per second; 0: as fast as possible
  // CPU seconds used so far by the server under test; unset: not measured.
  std::function<double()> server_cpu_s;
};

struct PhaseResult {
  double frames_per_s = 0;
  double p50_us = -1;         // -1: no latency samples (delivery not seen here)
  double p99_us = -1;
  uint64_t delivered = 0;
  double cpu_ns_per_frame = 0;  // server CPU in the window / frames delivered in it; 0: not measured
  std::string error;
};

// Shared counters of delivered messages, indexed by sender. Receivers in the
// loop add to them; an outside receiver (a scripted center) may too.
class Delivered {
 public:
  explicit Delivered(size_t senders);
  ~Delivered();
  Delivered(const Delivered&) = delete;
  Delivered& operator=(const Delivered&) = delete;
  void Add(size_t sender) { counts_[sender].fetch_add(1, std::memory_order_relaxed); }
  // Add from the one receiver outside the loop. The loop learns of it at the
  // receiver's next WakeLoop().
  void AddOutside(size_t sender) {
    Add(sender);
    ++unannounced_;
  }
  // Wakes the loop (through wake_fd()), whose senders would otherwise wait
  // for their free window until its poll times out, when deliveries were
  // added since the last wake. The receiver calls it once it has counted
  // everything it read, so that a stream costs one wake per read, not one
  // per few frames.
  void WakeLoop();
  uint64_t Of(size_t sender) const { return counts_[sender].load(std::memory_order_relaxed); }
  uint64_t Total() const;
  int wake_fd() const { return wake_fd_; }

 private:
  std::vector<std::atomic<uint64_t>> counts_;
  uint64_t unannounced_ = 0;  // the outside receiver's thread only
  int wake_fd_ = -1;
};

// Runs the endpoints for one phase. Messages of endpoint i count as delivered
// when its partner's receive socket yields them (when `count_in_loop`), or
// when an outside receiver adds them to `delivered`. Sockets must be
// connected and non-blocking.
PhaseResult RunPhase(std::vector<std::unique_ptr<Endpoint>>& endpoints, Wire wire,
                     Delivered& delivered, bool count_in_loop, const PhaseOptions& options);

// Nanoseconds on the monotonic clock.
uint64_t NowNs();

// Finds `marker` in `message` and returns its offset (npos when absent).
size_t MarkerOffset(const std::string& message, const std::string& marker);

}  // namespace bench
