// What the metrics endpoint answers: the text exposition format of every
// counter, the health and readiness rules, and the routing of a request to
// one of them. Pure functions of a NodeMetrics snapshot, so tests can call
// them without a server; the HTTP thread calls them per request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "metrics/counters.h"
#include "metrics/process_stats.h"

namespace metrics {

inline constexpr const char* kTextFormat = "text/plain; version=0.0.4; charset=utf-8";
inline constexpr const char* kPlainText = "text/plain; charset=utf-8";
// A loop whose heartbeat is older than this is taken as stuck.
inline constexpr int64_t kHeartbeatStaleSeconds = 15;

// The version of this build ("1.0.0"), as imnode_build_info labels it.
const char* BuildVersion();

// Every counter and gauge in the text exposition format.
std::string RenderMetrics(const NodeMetrics& m, const ProcessStats& process);

// The process runs its threads: the main loop's heartbeat is fresh and the
// socket thread's is fresh or has not started yet.
bool Healthy(const NodeMetrics& m, int64_t now);
// A center is logged in and the listeners are open.
bool Ready(const NodeMetrics& m);

struct HttpAnswer {
  unsigned status = 404;
  std::string content_type = kPlainText;
  std::string body;
};

// The answer to `method` on `path` (query string already removed): GET or
// HEAD of /metrics, /healthz and /readyz; 404 for everything else.
HttpAnswer Answer(std::string_view method, std::string_view path, const NodeMetrics& m,
                  int64_t now);

}  // namespace metrics
