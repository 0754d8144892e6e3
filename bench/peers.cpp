// Peer side of the benchmarks: plain sockets speaking RESP, the NATS text
// protocol, MQTT CONNECT and raw forwarded frames, and /proc readings.
#include "bench/peers.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include "devkit/packets.h"
#include "devkit/pc_client.h"

namespace bench {
namespace {

// Bounds each setup step: a connect's wait for the socket to become writable, the greeting and
// subscription reads and writes, and a wait for an accept.
constexpr int kSetupWaitMs = 5000;
// MakeChatMessage puts this text at the start of each chat body and records where it lands in the
// whole frame, so the eight bytes can be overwritten in place at each send.
constexpr char kStampMarker[] = "STAMP-AT";  // 8 bytes, replaced by the send time

// Expects dotted IPv4 text in `host`; the port goes into network byte order here.
sockaddr_in Address(const std::string& host, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  return addr;
}

// Turns off Nagle's algorithm so that each small frame leaves at once instead of waiting for
// earlier bytes to be acknowledged.
void SetNoDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Wall time from a steady clock, so the timeouts below are not moved by clock changes.
double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pairs endpoint 2k with 2k+1.
void LinkPartners(Endpoints& eps) {
  // i ^ 1 flips the lowest bit: endpoint 6 gets partner 7 and 7 gets 6, so each pair points at
  // each other.
  for (size_t i = 0; i < eps.size(); ++i) eps[i]->partner = i ^ 1;
}

// A RESP bulk string.
std::string Bulk(const std::string& s) {
  // For example "hello" becomes "$5\r\nhello\r\n"; the length counts bytes, so binary text is
  // framed correctly.
  return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n";
}

// The channel of endpoint `index` is named after that endpoint's user id, so a message to partner
// p is published on Channel(p).
std::string Channel(size_t index) { return "u" + std::to_string(kFirstBenchUid + index); }

// Sets the reason and returns an empty list, so a failing setup step ends its function in a single
// return; endpoints built so far are dropped with the list.
Endpoints Fail(std::string* error, const std::string& why) {
  *error = why;
  return {};
}

}  // namespace

// Connects without blocking: EINPROGRESS is followed by a wait of up to kSetupWaitMs for the
// socket to become writable, then SO_ERROR tells whether the connect succeeded. The socket
// returned stays non-blocking, and -1 means failure.
int ConnectTcp(const std::string& host, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr = Address(host, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    // Any other errno, a poll timeout or a pending socket error closes the socket, so a failed
    // attempt leaves no descriptor behind.
    if (errno != EINPROGRESS || ::poll(&p, 1, kSetupWaitMs) != 1 ||
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      ::close(fd);
      return -1;
    }
  }
  SetNoDelay(fd);
  return fd;
}

// A *port of 0 lets the kernel pick a free port; getsockname then writes the real port back
// through `port`. The backlog of 1024 holds queued connects until AcceptOne takes them.
int ListenTcp(const std::string& host, uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = Address(host, *port);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1024) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Polls first, so a socket opened by ListenTcp, which is blocking, never blocks here; returns -1
// on timeout or error, and an accepted socket comes back non-blocking with no delay set.
int AcceptOne(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return -1;
  int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) SetNoDelay(fd);
  return fd;
}

// `done` is checked before each read, so a buffer that already satisfies it returns true with no
// read. Every byte read stays in `buffer`, including any bytes past the match, and the timeout
// covers all reads together.
bool ReadUntil(int fd, std::string& buffer, int timeout_ms,
               const std::function<bool(const std::string&)>& done) {
  auto start = std::chrono::steady_clock::now();
  while (!done(buffer)) {
    // The remaining budget is taken from the start time: with a 5000 ms timeout and 1.2 s gone,
    // the next poll waits at most 3800 ms.
    int left = timeout_ms - static_cast<int>(SecondsSince(start) * 1000);
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // End of stream or a hard error fails; EAGAIN and EINTR loop back to poll again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
  }
  return true;
}

bool ReadUntilText(int fd, std::string& buffer, const std::string& text, int timeout_ms) {
  return ReadUntil(fd, buffer, timeout_ms,
                   [&](const std::string& b) { return b.find(text) != std::string::npos; });
}

// Loops over partial writes; when the socket buffer is full it waits for POLLOUT within what is
// left of timeout_ms.
bool WriteAll(int fd, std::string_view bytes, int timeout_ms) {
  size_t done = 0;
  auto start = std::chrono::steady_clock::now();
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    int left = timeout_ms - static_cast<int>(SecondsSince(start) * 1000);
    pollfd p{fd, POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, left) != 1) return false;
  }
  return true;
}

// First asks for a soft limit of `wanted` and raises the hard limit to match, which needs
// privilege. If that fails, the soft limit is capped at the current hard limit. Example: wanted
// 200000 with hard 65536 and no privilege gives 65536. The soft limit actually in force is
// returned.
uint64_t RaiseFileLimit(uint64_t wanted) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  rlimit raised{wanted, std::max<rlim_t>(wanted, lim.rlim_max)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    raised.rlim_cur = std::min<rlim_t>(wanted, lim.rlim_max);
    raised.rlim_max = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &raised);
  }
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return lim.rlim_cur;
}

uint64_t ProcessRss(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The status line reads like "VmRSS:   1234 kB"; stoull skips the spaces and stops at " kB",
    // giving 1234 * 1024 = 1263616 bytes. The result is 0 if no such line exists.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

namespace {

// User plus system seconds from a /proc stat file; negative when unreadable.
double StatCpuSeconds(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The last ')' is searched for because the thread or process name may itself hold spaces or
  // parentheses; paren + 2 skips ") " and starts at the state field.
  size_t paren = text.rfind(')');
  if (paren == std::string::npos) return -1;
  std::istringstream fields(text.substr(paren + 2));
  std::string skip;
  // Fields after the name: state is the 3rd of the line; utime and stime the 14th and 15th.
  for (int i = 3; i < 14; ++i) fields >> skip;
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  // Both values are in clock ticks: 250 + 50 ticks at 100 ticks per second gives 3 seconds.
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

double ProcessCpuSeconds(pid_t pid) {
  return StatCpuSeconds("/proc/" + std::to_string(pid) + "/stat");
}

double ThisThreadCpuSeconds() {
  timespec t{};
  if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t) != 0) return -1;
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

namespace {

// Calls `visit(tid, name, task directory)` for each thread of a process.
template <class Visit>
void ForEachThread(pid_t pid, Visit visit) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task/";
  // The deleter closes the directory on every return path.
  std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(dir.c_str()), ::closedir);
  if (!tasks) return;
  while (dirent* entry = ::readdir(tasks.get())) {
    // Skips "." and ".." and any other dot entry; each real entry is a thread id.
    if (entry->d_name[0] == '.') continue;
    const std::string task = dir + entry->d_name + "/";
    std::ifstream comm(task + "comm");
    std::string name;
    std::getline(comm, name);
    visit(std::string(entry->d_name), name, task);
  }
}

}  // namespace

// Threads sharing a name add up under one key. schedstat gives nanoseconds, which is finer than
// the tick counts of stat.
std::map<std::string, double> ThreadCpuByName(pid_t pid) {
  std::map<std::string, double> out;
  ForEachThread(pid, [&out](const std::string&, const std::string& name, const std::string& task) {
    std::ifstream schedstat(task + "schedstat");
    uint64_t on_cpu_ns = 0;
    // schedstat: nanoseconds on a CPU, then waiting, then time slices.
    if (schedstat >> on_cpu_ns) out[name] += static_cast<double>(on_cpu_ns) / 1e9;
  });
  return out;
}

// The key joins the tid and the name so that threads with the same name stay apart; a thread whose
// stat does not read maps to -1.
std::map<std::string, double> ThreadCpuSeconds(pid_t pid) {
  std::map<std::string, double> out;
  ForEachThread(pid, [&out](const std::string& tid, const std::string& name, const std::string& task) {
    out[tid + " " + name] = StatCpuSeconds(task + "stat");
  });
  return out;
}

// fork returns the child's pid, or -1, to the caller at once. The child runs perf record around
// `sleep seconds`, so recording ends by itself after that time. `also` adds a second pid to the -p
// list, and 127 is the child's exit status if perf cannot be executed.
pid_t StartProfile(pid_t pid, int seconds, const std::string& out, pid_t also) {
  pid_t recorder = ::fork();
  if (recorder != 0) return recorder;
  std::string target = std::to_string(pid);
  if (also != 0) target += "," + std::to_string(also);
  std::string wait = std::to_string(seconds);
  // BENCH_PERF_CALLGRAPH=dwarf names callers inside libraries built without
  // frame pointers (libc's allocator); the default frame-pointer graph is lighter.
  const char* graph = ::getenv("BENCH_PERF_CALLGRAPH");
  std::string mode = graph != nullptr && *graph != '\0' ? graph : "fp";
  // BENCH_PERF_EVENT=sched:sched_switch shows where threads wait instead
  // of where they run.
  const char* event = ::getenv("BENCH_PERF_EVENT");
  std::string what = event != nullptr && *event != '\0' ? event : "cpu-clock";
  // pid 0: every process (who of node and generator is the bottleneck).
  std::vector<const char*> argv = {"perf", "record", "-q", "-e", what.c_str(), "-F", "999",
                                   "--call-graph", mode.c_str()};
  // pid 0 records the whole system with -a instead of attaching to one process.
  if (pid == 0) {
    argv.push_back("-a");
  } else {
    argv.push_back("-p");
    argv.push_back(target.c_str());
  }
  for (const char* arg : {"-o", out.c_str(), "--", "sleep", wait.c_str()}) argv.push_back(arg);
  argv.push_back(nullptr);
  ::execvp("perf", const_cast<char* const*>(argv.data()));
  ::_exit(127);
}

// Blocks until the recorder exits, roughly `seconds` after StartProfile; a recorder of -1 from a
// failed start, or from a caller that skipped profiling, is ignored.
void EndProfile(pid_t recorder) {
  if (recorder > 0) ::waitpid(recorder, nullptr, 0);
}

// Sizes the body as size minus the header size, so that the whole frame comes out close to `size`
// bytes, padded with 'x'. With a header of H bytes, a size of H + 8 or less still keeps the 8-byte
// marker as the whole body.
void MakeChatMessage(uint32_t from, uint32_t to, size_t size, Endpoint& e) {
  std::string body = kStampMarker;
  size_t header_guess = static_cast<size_t>(kPkgHeaderSize);
  body.resize(size > header_guess + body.size() ? size - header_guess : body.size(), 'x');
  devkit::Bytes frame = devkit::RawFrame(
      {.cmd = kCmdMsg, .r = to, .s = from, .body = devkit::TextBytes(body)});
  e.message.assign(frame.begin(), frame.end());
  e.stamp_offset = MarkerOffset(e.message, kStampMarker);
}

// Each endpoint gets two connections: a subscribing one for receiving, and a second one for
// sending, since a subscribed connection is not used for PUBLISH here. ":1\r\n" is the
// subscription count that confirms the SUBSCRIBE.
Endpoints RedisPairs(const std::string& host, uint16_t port, size_t pairs, size_t size,
                     std::string* error) {
  Endpoints eps;
  for (size_t i = 0; i < pairs * 2; ++i) {
    auto e = std::make_unique<Endpoint>();
    e->recv_fd = ConnectTcp(host, port);
    e->send_fd = ConnectTcp(host, port);
    if (e->recv_fd < 0 || e->send_fd < 0) return Fail(error, "redis refused a connection");
    std::string sub = "*2\r\n" + Bulk("SUBSCRIBE") + Bulk(Channel(i));
    std::string got;
    if (!WriteAll(e->recv_fd, sub, kSetupWaitMs) ||
        !ReadUntilText(e->recv_fd, got, ":1\r\n", kSetupWaitMs))
      return Fail(error, "redis did not confirm a subscription");
    eps.push_back(std::move(e));
  }
  LinkPartners(eps);
  for (size_t i = 0; i < eps.size(); ++i) {
    Endpoint& e = *eps[i];
    MakeChatMessage(static_cast<uint32_t>(kFirstBenchUid + i),
                    static_cast<uint32_t>(kFirstBenchUid + e.partner), size, e);
    std::string channel = Channel(e.partner);
    // The message bytes become the third bulk string of the PUBLISH: the prefix ends with its
    // length header and the suffix closes it.
    e.prefix = "*3\r\n" + Bulk("PUBLISH") + Bulk(channel) + "$" + std::to_string(e.message.size()) +
               "\r\n";
    e.suffix = "\r\n";
  }
  return eps;
}

// A single connection both sends and receives. The server's first line is read before CONNECT is
// written, verbose false stops +OK replies, and the PONG confirms that the SUB before it was
// processed.
Endpoints NatsPairs(const std::string& host, uint16_t port, size_t pairs, size_t size,
                    std::string* error) {
  Endpoints eps;
  for (size_t i = 0; i < pairs * 2; ++i) {
    auto e = std::make_unique<Endpoint>();
    e->recv_fd = ConnectTcp(host, port);
    e->send_fd = e->recv_fd;
    std::string got;
    std::string hello = "CONNECT {\"verbose\":false,\"pedantic\":false}\r\nSUB " + Channel(i) +
                        " 1\r\nPING\r\n";
    if (e->recv_fd < 0 || !ReadUntilText(e->recv_fd, got, "\r\n", kSetupWaitMs) ||
        !WriteAll(e->recv_fd, hello, kSetupWaitMs) ||
        !ReadUntilText(e->recv_fd, got, "PONG\r\n", kSetupWaitMs))
      return Fail(error, "nats-server did not take a subscription");
    eps.push_back(std::move(e));
  }
  LinkPartners(eps);
  for (size_t i = 0; i < eps.size(); ++i) {
    Endpoint& e = *eps[i];
    MakeChatMessage(static_cast<uint32_t>(kFirstBenchUid + i),
                    static_cast<uint32_t>(kFirstBenchUid + e.partner), size, e);
    // The byte count must equal the payload length exactly; the suffix ends the payload.
    e.prefix = "PUB " + Channel(e.partner) + " " + std::to_string(e.message.size()) + "\r\n";
    e.suffix = "\r\n";
  }
  return eps;
}

// Each sender connects to the forwarder, and the connection that the forwarder opens onward is
// accepted on the sink and becomes the partner's receiving socket.
Endpoints ForwarderPairs(const std::string& host, uint16_t forward_port, uint16_t sink_port,
                         size_t pairs, size_t size, std::string* error) {
  uint16_t port = sink_port;
  int sink = ListenTcp(host, &port);
  if (sink < 0) return Fail(error, "cannot listen for the forwarder");
  Endpoints eps;
  for (size_t i = 0; i < pairs * 2; ++i) eps.push_back(std::make_unique<Endpoint>());
  LinkPartners(eps);
  // Connections are made one at a time so that the accepted one is known to
  // carry this sender's bytes to its partner.
  for (size_t i = 0; i < eps.size(); ++i) {
    eps[i]->send_fd = ConnectTcp(host, forward_port);
    int accepted = eps[i]->send_fd < 0 ? -1 : AcceptOne(sink, kSetupWaitMs);
    if (accepted < 0) {
      ::close(sink);
      return Fail(error, "the forwarder did not connect through");
    }
    // The accepted socket carries endpoint i's bytes, so it is stored as the receiving socket of
    // i's partner.
    eps[eps[i]->partner]->recv_fd = accepted;
    MakeChatMessage(static_cast<uint32_t>(kFirstBenchUid + i),
                    static_cast<uint32_t>(kFirstBenchUid + eps[i]->partner), size, *eps[i]);
  }
  ::close(sink);
  return eps;
}

IdleClients::~IdleClients() {
  for (int fd : fds) ::close(fd);
}

namespace {

// Connects `count` clients, each greeted with `hello` and answered with a
// reply containing `answer`; connections go out in batches to stay within
// the server's accept backlog.
std::unique_ptr<IdleClients> HoldIdle(const std::string& host, uint16_t port, size_t count,
                                      const std::function<std::string(size_t)>& hello,
                                      const std::string& answer, std::string* error) {
  // Each batch is first connected and greeted in full, and only then are the answers read, so up
  // to 500 greetings are in flight at once.
  constexpr size_t kBatch = 500;
  auto idle = std::make_unique<IdleClients>();
  auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < count; first += kBatch) {
    size_t last = std::min(count, first + kBatch);
    for (size_t i = first; i < last; ++i) {
      int fd = ConnectTcp(host, port);
      if (fd < 0 || !WriteAll(fd, hello(i), kSetupWaitMs)) {
        if (fd >= 0) ::close(fd);
        *error = "connection " + std::to_string(i) + " refused";
        // On failure the clients connected so far are returned with `error` set; the destructor
        // closes their sockets.
        return idle;
      }
      idle->fds.push_back(fd);
    }
    for (size_t i = first; i < last; ++i) {
      std::string got;
      // fds were pushed in order from 0, so index i is client i.
      if (!ReadUntilText(idle->fds[i], got, answer, kSetupWaitMs)) {
        *error = "client " + std::to_string(i) + " not answered";
        return idle;
      }
    }
  }
  // `seconds` is only set once every client has been answered.
  idle->seconds = SecondsSince(start);
  return idle;
}

std::string MqttConnect(size_t index) {
  std::string id = "bench" + std::to_string(index);
  std::string var("\x00\x04MQTT\x04\x02\x02\x58", 10);  // level 4, clean session, keep-alive 600 s
  std::string payload;
  payload += static_cast<char>(id.size() >> 8);
  payload += static_cast<char>(id.size() & 0xFF);
  payload += id;
  // Example: index 7 gives the id "bench7", a payload of 2 + 6 bytes and a remaining length of 10
  // + 8 = 18.
  size_t remaining = var.size() + payload.size();  // below 128: one length byte
  return std::string(1, '\x10') + static_cast<char>(remaining) + var + payload;
}

}  // namespace

std::unique_ptr<IdleClients> MqttIdle(const std::string& host, uint16_t port, size_t count,
                                      std::string* error) {
  // Each connection counts as answered once these four reply bytes show up in its buffer.
  return HoldIdle(host, port, count, MqttConnect, std::string("\x20\x02\x00\x00", 4), error);
}

std::unique_ptr<IdleClients> RedisIdle(const std::string& host, uint16_t port, size_t count,
                                       std::string* error) {
  // Every idle client sends the same PING array and waits for +PONG.
  return HoldIdle(
      host, port, count, [](size_t) { return std::string("*1\r\n$4\r\nPING\r\n"); }, "+PONG\r\n",
      error);
}

}  // namespace bench
