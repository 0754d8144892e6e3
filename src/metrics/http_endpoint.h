// The metrics HTTP endpoint: plain HTTP/1.1 served by libmicrohttpd on a
// thread of its own, never on the socket thread's event loop. Each request
// reads the counters (relaxed atomic loads) and /proc; it never waits for a
// node thread. Bind, Start and Stop run on the main thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "metrics/listen_address.h"

struct MHD_Daemon;

namespace metrics {

// Bounds on what scrapers can hold open: connections at once (a new one
// beyond it ends the oldest, so that a probe always gets in), from one
// address, and the time from accept to the end of the answer. Beyond
// kHardHttpConnections (new ones faster than old ones end) the server
// refuses.
inline constexpr unsigned kMaxHttpConnections = 32;
inline constexpr unsigned kHardHttpConnections = 2 * kMaxHttpConnections;
inline constexpr unsigned kHttpConnectionsPerAddress = 8;
inline constexpr unsigned kHttpRequestSeconds = 5;
inline constexpr unsigned kHttpIdleTimeoutSeconds = 10;
inline constexpr int kHttpBacklog = 16;
// Memory per connection, request line and headers included.
inline constexpr size_t kHttpConnectionMemory = 16 * 1024;

class ConnectionWatch;

class HttpEndpoint {
 public:
  HttpEndpoint();
  HttpEndpoint(const HttpEndpoint&) = delete;
  HttpEndpoint& operator=(const HttpEndpoint&) = delete;
  ~HttpEndpoint();

  // Opens the listening socket on `where` (no thread yet, so the process may
  // still fork). False with a one-line reason when it cannot be bound.
  bool Bind(const ListenAddress& where, std::string& error);
  // Starts serving on the bound socket in a thread of its own. True without
  // doing anything when nothing was bound.
  bool Start(std::string& error);
  // Stops the server thread and closes the socket; idempotent.
  void Stop();
  bool Running() const { return daemon_ != nullptr; }

 private:
  void StopWatch();

  int fd_ = -1;  // bound, not yet handed to the server
  MHD_Daemon* daemon_ = nullptr;
  std::unique_ptr<ConnectionWatch> watch_;
  std::thread reaper_;  // ends connections past their deadline
};

}  // namespace metrics
