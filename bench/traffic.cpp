// Pipelined traffic loop: edge-triggered epoll over every endpoint socket,
// per-sender windows, optional global pacing, latency from the send time
// carried in each payload.
#include "bench/traffic.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "protocol/pkg.h"

namespace bench {
namespace {

// Each read call takes up to 64 KiB into a stack buffer; ReadAll repeats it until the socket
// reports EAGAIN.
constexpr size_t kReadChunk = 65536;
// Caps the events taken per epoll_wait; ready events beyond this are reported by a later call.
constexpr int kMaxEvents = 512;
// Paced runs wait at most 1 ms so that the time-based allowance is recomputed often; free runs
// wait up to 5 ms.
constexpr int kPacedWaitMs = 1;
constexpr int kFreeWaitMs = 5;
// Event tag of the outside receiver's wake-up (no endpoint has it).
constexpr uint64_t kWakeTag = ~uint64_t{0};
// Once the drained replies on a send socket exceed 1 MiB they are discarded, since nothing parses
// them.
constexpr size_t kCompactAt = 1 << 20;

// Where one received message lies in an endpoint's input.
struct Cut {
  // For complete items, `at` is the payload's absolute offset in the input, and `consumed` is
  // counted from the position the cut started at.
  long consumed = 0;  // bytes used; 0: need more; -1: broken stream
  size_t at = 0;
  size_t size = 0;    // 0 for protocol lines that carry no message
};

// Reads "<c><number>\r\n" at `pos`; the number goes to `value`.
long ReadCountLine(const std::string& in, size_t pos, char c, long* value) {
  // Returns the absolute position just past the CRLF, not a length: "*3\r\n" at pos 0 gives value
  // 3 and returns 4. It returns 0 when the line is incomplete and -1 when the type character
  // differs.
  if (pos >= in.size()) return 0;
  if (in[pos] != c) return -1;
  size_t end = in.find("\r\n", pos);
  if (end == std::string::npos) return 0;
  *value = std::strtol(in.c_str() + pos + 1, nullptr, 10);
  return static_cast<long>(end + 2);
}

// A RESP push "*3 $7 message $n channel $m payload".
Cut CutRedis(const std::string& in, size_t pos) {
  // Each bulk string overwrites at/size, so the cut ends up on the last element, the payload. A
  // push is accepted only when every element and its trailing CRLF are buffered.
  long count = 0;
  long p = ReadCountLine(in, pos, '*', &count);
  if (p <= 0) return {p, 0, 0};
  Cut cut;
  for (long i = 0; i < count; ++i) {
    long len = 0;
    long q = ReadCountLine(in, static_cast<size_t>(p), '$', &len);
    if (q <= 0) return {q, 0, 0};
    // The bulk string needs its `len` bytes plus a CRLF; with less, 0 asks for more input.
    if (in.size() < static_cast<size_t>(q + len + 2)) return {0, 0, 0};
    cut.at = static_cast<size_t>(q);
    cut.size = static_cast<size_t>(len);
    p = q + len + 2;
  }
  // Relative to `pos`, because `p` is absolute.
  cut.consumed = p - static_cast<long>(pos);
  return cut;
}

// A NATS "MSG subject sid n" with its payload, or any other line.
Cut CutNats(const std::string& in, size_t pos, std::string* reply) {
  // Lines other than MSG are consumed whole with size 0. PING is answered through `reply`, and
  // -ERR breaks the stream.
  size_t end = in.find("\r\n", pos);
  if (end == std::string::npos) return {0, 0, 0};
  long line = static_cast<long>(end + 2 - pos);
  if (in.compare(pos, 4, "MSG ") != 0) {
    if (in.compare(pos, 4, "PING") == 0) *reply += "PONG\r\n";
    if (in.compare(pos, 4, "-ERR") == 0) return {-1, 0, 0};
    return {line, 0, 0};
  }
  // The byte count is the last token of the header line. For "MSG a 1 5\r\nhello\r\n", end is 9,
  // size is 5, and need is 9+2+5+2 = 18.
  size_t last_space = in.rfind(' ', end);
  long size = std::strtol(in.c_str() + last_space + 1, nullptr, 10);
  size_t need = end + 2 + static_cast<size_t>(size) + 2;
  if (in.size() < need) return {0, 0, 0};
  return {static_cast<long>(need - pos), end + 2, static_cast<size_t>(size)};
}

// Node and raw frames are the message itself, so `at` is the frame start and `size` the whole
// frame length given by PkgNextFrame.
Cut CutOne(Wire wire, const std::string& in, size_t pos, std::string* reply) {
  switch (wire) {
    case Wire::kNode:
    case Wire::kRaw: {
      int n = PkgNextFrame(reinterpret_cast<const uint8_t*>(in.data()) + pos,
                           static_cast<int>(in.size() - pos));
      if (n == kFrameError) return {-1, 0, 0};
      if (n <= 0) return {0, 0, 0};
      return {n, pos, static_cast<size_t>(n)};
    }
    case Wire::kRedis:
      return CutRedis(in, pos);
    case Wire::kNats:
      return CutNats(in, pos, reply);
  }
  // Reached only for a value outside the enum; it is treated as a broken stream.
  return {-1, 0, 0};
}

// Appends what the socket has; false when it closed or failed.
bool ReadAll(int fd, std::string& in) {
  char chunk[kReadChunk];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      in.append(chunk, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Writes what is queued; false when the socket failed.
bool Flush(Endpoint& e) {
  while (e.out_done < e.out.size()) {
    ssize_t n = ::write(e.send_fd, e.out.data() + e.out_done, e.out.size() - e.out_done);
    if (n > 0) {
      e.out_done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  e.out.clear();
  e.out_done = 0;
  return true;
}

// The current time is written into the template before it is appended, so each queued copy carries
// its own send time. `sent` counts queued messages, not written ones.
void QueueMessage(Endpoint& e) {
  uint64_t now = NowNs();
  std::memcpy(e.message.data() + e.stamp_offset, &now, sizeof now);
  e.out += e.prefix;
  e.out += e.message;
  e.out += e.suffix;
  ++e.sent;
}

// Uses the index floor(q*(n-1)): with 101 samples, q=0.99 picks index 99. nth_element reorders
// `samples` in place. The nanoseconds are returned as microseconds, and -1 when there are no
// samples.
double Percentile(std::vector<uint64_t>& samples, double q) {
  if (samples.empty()) return -1;
  size_t k = static_cast<size_t>(q * static_cast<double>(samples.size() - 1));
  std::nth_element(samples.begin(), samples.begin() + static_cast<long>(k), samples.end());
  return static_cast<double>(samples[k]) / 1000.0;
}

// The loop's state for one phase.
class Loop {
 public:
  // Holds references, so the endpoints and `delivered` must outlive the loop.
  Loop(std::vector<std::unique_ptr<Endpoint>>& endpoints, Wire wire, Delivered& delivered,
       bool count_in_loop)
      : eps_(endpoints), wire_(wire), delivered_(delivered), count_(count_in_loop) {}
  ~Loop() {
    if (epfd_ >= 0) ::close(epfd_);
  }

  bool Register();
  bool Turn(int wait_ms);
  void Refill(uint32_t window, uint64_t allowed_total, bool paced);
  void set_sampling(bool on) { sampling_ = on; }
  std::vector<uint64_t>& samples() { return samples_; }
  uint64_t sent_total() const { return sent_total_; }
  const std::string& error() const { return error_; }

 private:
  bool Receive(size_t index);
  bool TakeMessages(size_t index);

  std::vector<std::unique_ptr<Endpoint>>& eps_;
  Wire wire_;
  Delivered& delivered_;
  bool count_;
  bool sampling_ = false;
  int epfd_ = -1;
  uint64_t sent_total_ = 0;
  // Round-robin cursor for paced refills; it persists across Refill calls so no sender is
  // favoured.
  size_t next_ = 0;
  std::vector<uint64_t> samples_;
  std::string error_;
};

// Event tags: endpoint index times two, plus one for the send socket.
bool Loop::Register() {
  // Both directions are registered edge-triggered. When send and receive are one socket, only the
  // even tag is used.
  epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return false;
  for (size_t i = 0; i < eps_.size(); ++i) {
    Endpoint& e = *eps_[i];
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLET;
    ev.data.u64 = i * 2;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, e.recv_fd, &ev) != 0) return false;
    if (e.send_fd != e.recv_fd) {
      ev.data.u64 = i * 2 + 1;
      if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, e.send_fd, &ev) != 0) return false;
    }
  }
  // The eventfd is watched only when an outside receiver counts deliveries. It is level-triggered,
  // so Turn must read it.
  if (!count_ && delivered_.wake_fd() >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeTag;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, delivered_.wake_fd(), &ev) != 0) return false;
  }
  return true;
}

// Counts under the endpoint's `partner` index and matches lengths against that endpoint's message.
// Items of any other length, including protocol lines of size 0, are skipped. The consumed prefix
// is erased once after the loop rather than per message.
bool Loop::TakeMessages(size_t index) {
  Endpoint& e = *eps_[index];
  size_t sender = eps_[index]->partner;
  const Endpoint& from = *eps_[sender];
  std::string reply;
  size_t pos = 0;
  for (;;) {
    Cut cut = CutOne(wire_, e.in, pos, &reply);
    if (cut.consumed < 0) {
      error_ = "broken stream from the server";
      return false;
    }
    if (cut.consumed == 0) break;
    pos += static_cast<size_t>(cut.consumed);
    if (cut.size != from.message.size()) continue;
    if (count_) delivered_.Add(sender);
    if (sampling_) {
      uint64_t stamp = 0;
      std::memcpy(&stamp, e.in.data() + cut.at + from.stamp_offset, sizeof stamp);
      // Latency is the receive time minus the stamp copied from the payload; both come from the
      // same monotonic clock in this process.
      samples_.push_back(NowNs() - stamp);
    }
  }
  e.in.erase(0, pos);
  // Protocol replies such as PONG are queued behind pending output and written on the send socket.
  if (!reply.empty()) {
    e.out += reply;
    return Flush(e);
  }
  return true;
}

bool Loop::Receive(size_t index) {
  Endpoint& e = *eps_[index];
  if (!ReadAll(e.recv_fd, e.in)) {
    error_ = "the server closed a receiving connection";
    return false;
  }
  return TakeMessages(index);
}

bool Loop::Turn(int wait_ms) {
  epoll_event events[kMaxEvents];
  int n = ::epoll_wait(epfd_, events, kMaxEvents, wait_ms);
  // EINTR leaves n negative, so the turn simply handles no events.
  if (n < 0 && errno != EINTR) return false;
  for (int k = 0; k < n; ++k) {
    if (events[k].data.u64 == kWakeTag) {
      // Deliveries counted outside: the caller refills the windows next.
      uint64_t ignored = 0;
      // Reading resets the eventfd counter; otherwise the level-triggered wake would fire on every
      // turn.
      [[maybe_unused]] const ssize_t got = ::read(delivered_.wake_fd(), &ignored, sizeof ignored);
      continue;
    }
    // Decodes the tag from Register: index*2, plus 1 for a separate send socket.
    size_t index = events[k].data.u64 / 2;
    bool send_socket = events[k].data.u64 % 2 == 1;
    Endpoint& e = *eps_[index];
    if (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
      if (send_socket) {
        // Replies to our own publishes: read and dropped.
        if (!ReadAll(e.send_fd, e.in_extra)) {
          error_ = "the server closed a sending connection";
          return false;
        }
        if (e.in_extra.size() > kCompactAt) e.in_extra.clear();
      } else if (!Receive(index)) {
        return false;
      }
    }
    // Flushes output left over from an earlier EAGAIN.
    if ((events[k].events & EPOLLOUT) && !Flush(e)) {
      error_ = "write failed";
      return false;
    }
  }
  return true;
}

// In flight means sent minus delivered. With window 64, sent 100 and delivered 40, 60 are in
// flight, so 4 more are queued.
void Loop::Refill(uint32_t window, uint64_t allowed_total, bool paced) {
  size_t count = eps_.size();
  if (!paced) {
    for (size_t i = 0; i < count; ++i) {
      Endpoint& e = *eps_[i];
      bool queued = false;
      while (e.sent - delivered_.Of(i) < window) {
        QueueMessage(e);
        queued = true;
        ++sent_total_;
      }
      if (queued) Flush(e);
    }
    return;
  }
  // Paced: hand the allowance out round-robin, skipping full windows, then
  // write each sender's share at once (one write per message capped the
  // generator near 200k messages/s, below the rates it was asked to offer).
  size_t idle_turns = 0;
  // Stops when the allowance is met or a whole round finds every window full (idle_turns reaches
  // count).
  while (sent_total_ < allowed_total && idle_turns < count) {
    Endpoint& e = *eps_[next_];
    if (e.sent - delivered_.Of(next_) < window) {
      QueueMessage(e);
      ++sent_total_;
      idle_turns = 0;
    } else {
      ++idle_turns;
    }
    next_ = (next_ + 1) % count;
  }
  for (auto& e : eps_) {
    if (e->out_done < e->out.size()) Flush(*e);
  }
}

}  // namespace

// A socket shared for both directions is closed once.
Endpoint::~Endpoint() {
  if (recv_fd >= 0) ::close(recv_fd);
  if (send_fd >= 0 && send_fd != recv_fd) ::close(send_fd);
}

// If eventfd fails, wake_fd_ is -1: WakeLoop does nothing and Register skips the wake-up.
Delivered::Delivered(size_t senders)
    : counts_(senders), wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

Delivered::~Delivered() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Writing 1 adds to the eventfd counter and makes it readable for the loop.
void Delivered::WakeLoop() {
  if (unannounced_ == 0 || wake_fd_ < 0) return;
  unannounced_ = 0;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

// The sum of relaxed loads, one sender at a time.
uint64_t Delivered::Total() const {
  uint64_t total = 0;
  for (const auto& c : counts_) total += c.load(std::memory_order_relaxed);
  return total;
}

uint64_t NowNs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

size_t MarkerOffset(const std::string& message, const std::string& marker) {
  return message.find(marker);
}

// Runs a warmup and then a measured window. At the crossing it snapshots the delivered total and
// server CPU and turns on latency sampling, so only measured deliveries and latencies are
// reported.
PhaseResult RunPhase(std::vector<std::unique_ptr<Endpoint>>& endpoints, Wire wire,
                     Delivered& delivered, bool count_in_loop, const PhaseOptions& options) {
  PhaseResult result;
  Loop loop(endpoints, wire, delivered, count_in_loop);
  if (!loop.Register()) {
    result.error = "epoll registration failed";
    return result;
  }
  const bool paced = options.rate > 0;
  const uint64_t start = NowNs();
  const uint64_t measure_from = start + static_cast<uint64_t>(options.warmup_s * 1e9);
  const uint64_t end = measure_from + static_cast<uint64_t>(options.measure_s * 1e9);
  uint64_t delivered_at_measure = 0;
  double cpu_at_measure = 0;
  bool measuring = false;
  for (uint64_t now = start; now < end; now = NowNs()) {
    if (!measuring && now >= measure_from) {
      measuring = true;
      delivered_at_measure = delivered.Total();
      if (options.server_cpu_s) cpu_at_measure = options.server_cpu_s();
      loop.set_sampling(true);
    }
    // The allowance counts from phase start, warmup included: at rate 100000 after 0.5 s, 50000
    // messages are allowed in total.
    uint64_t allowed = paced ? static_cast<uint64_t>(options.rate * (now - start) / 1e9) : 0;
    loop.Refill(options.window, allowed, paced);
    if (!loop.Turn(paced ? kPacedWaitMs : kFreeWaitMs)) {
      result.error = loop.error().empty() ? "event loop failed" : loop.error();
      return result;
    }
  }
  result.delivered = delivered.Total() - delivered_at_measure;
  // Server CPU spent in the window divided by frames delivered in it: 0.3 s over 300000 frames
  // gives 1000 ns.
  if (options.server_cpu_s && result.delivered > 0) {
    result.cpu_ns_per_frame =
        (options.server_cpu_s() - cpu_at_measure) * 1e9 / static_cast<double>(result.delivered);
  }
  // Divides by the nominal measure_s, not the elapsed time, which the last turn may overrun
  // slightly.
  result.frames_per_s = static_cast<double>(result.delivered) / options.measure_s;
  result.p50_us = Percentile(loop.samples(), 0.50);
  result.p99_us = Percentile(loop.samples(), 0.99);
  return result;
}

}  // namespace bench
