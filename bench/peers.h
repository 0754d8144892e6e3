// Sockets, process figures and the peer servers' side of the benchmarks:
// pairs of endpoints on Redis pub/sub, NATS and a byte forwarder carrying the
// same frames as the node, and idle clients held open on Redis and an MQTT
// broker to weigh their memory per connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bench/traffic.h"

namespace bench {

// Benchmark users are numbered from here (client i is kFirstBenchUid + i) on
// the node and in the peers' channel names alike.
constexpr uint32_t kFirstBenchUid = 100000;

// A connected, non-blocking TCP socket with TCP_NODELAY; -1 on failure.
int ConnectTcp(const std::string& host, uint16_t port);
// A listening socket on host:port (0 picks a port, written back); -1 on failure.
int ListenTcp(const std::string& host, uint16_t* port);
// Accepts one connection within `timeout_ms` (non-blocking result); -1 if none.
int AcceptOne(int listen_fd, int timeout_ms);
// Blocking-reads from a non-blocking socket until `done(buffer)` holds or
// `timeout_ms` passes; false on timeout or close.
bool ReadUntil(int fd, std::string& buffer, int timeout_ms,
               const std::function<bool(const std::string&)>& done);
bool ReadUntilText(int fd, std::string& buffer, const std::string& text, int timeout_ms);
// Writes all bytes of a non-blocking socket within `timeout_ms`.
bool WriteAll(int fd, std::string_view bytes, int timeout_ms);

// Raises the open-file limit to `wanted` (or the hard limit); returns the limit in force.
uint64_t RaiseFileLimit(uint64_t wanted);
// Resident memory of a process in bytes; 0 when unreadable.
uint64_t ProcessRss(pid_t pid);
// User plus system CPU time of a process in seconds; negative when unreadable.
double ProcessCpuSeconds(pid_t pid);

// CPU time of the calling thread, in seconds to the nanosecond.
double ThisThreadCpuSeconds();

// CPU seconds of a process's threads to the nanosecond, summed by thread
// name; empty when unreadable.
std::map<std::string, double> ThreadCpuByName(pid_t pid);

// CPU seconds of each thread of a process, keyed by "<tid> <name>".
std::map<std::string, double> ThreadCpuSeconds(pid_t pid);

// Samples process `pid` (and `also`, when not 0) with perf for `seconds` into
// `out` (call graphs); returns the recorder's pid, or -1. EndProfile waits
// for it. pid 0 records every process.
pid_t StartProfile(pid_t pid, int seconds, const std::string& out, pid_t also = 0);
void EndProfile(pid_t recorder);

// Fills `message` with the frame a node client `from` sends to `to` (about
// `size` bytes) and its send-time offset.
void MakeChatMessage(uint32_t from, uint32_t to, size_t size, Endpoint& e);

// Pairs of endpoints (2 * pairs) over a peer; empty with `error` set on failure.
using Endpoints = std::vector<std::unique_ptr<Endpoint>>;
Endpoints RedisPairs(const std::string& host, uint16_t port, size_t pairs, size_t size,
                     std::string* error);
Endpoints NatsPairs(const std::string& host, uint16_t port, size_t pairs, size_t size,
                    std::string* error);
// Through a forwarder listening on `forward_port` that connects to
// `sink_port`, where this process accepts.
Endpoints ForwarderPairs(const std::string& host, uint16_t forward_port, uint16_t sink_port,
                         size_t pairs, size_t size, std::string* error);

// Idle clients of a peer, held open until destroyed.
struct IdleClients {
  std::vector<int> fds;
  double seconds = 0;  // time to connect (and greet) them all
  ~IdleClients();
};
// `count` MQTT clients connected and accepted (CONNACK) by a broker.
std::unique_ptr<IdleClients> MqttIdle(const std::string& host, uint16_t port, size_t count,
                                      std::string* error);
// `count` Redis clients that each answered a PING.
std::unique_ptr<IdleClients> RedisIdle(const std::string& host, uint16_t port, size_t count,
                                       std::string* error);

}  // namespace bench
