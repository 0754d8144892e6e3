// Text exposition of the counters, health and readiness.
#include "metrics/exposition.h"

#include <cinttypes>
#include <cstdio>

namespace metrics {

namespace {

// Appends families and samples in the text format.
class Writer {
 public:
  // Family writes the HELP and TYPE header and remembers the name. Every Sample that follows,
  // until the next Family, is printed under that name, so a labelled family is one Family call
  // followed by its Sample calls.
  void Family(const char* name, const char* type, const char* help) {
    name_ = name;
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  // Produces an unlabelled line of the form "name value".
  void Sample(int64_t value) { Line({}, {}, std::to_string(value)); }
  // A family of one unlabelled sample.
  void Counter(const char* name, const char* help, int64_t value) {
    Family(name, "counter", help);
    Sample(value);
  }
  void Gauge(const char* name, const char* help, int64_t value) {
    Family(name, "gauge", help);
    Sample(value);
  }
  // For example, label "road", value "local" and 3 give the line
  // imnode_routed_frames_total{road="local"} 3.
  void Sample(std::string_view label, std::string_view label_value, int64_t value) {
    Line(label, label_value, std::to_string(value));
  }
  // Prints six fixed decimals, so 12.5 CPU seconds becomes "12.500000". snprintf never writes past
  // the 64-byte buffer.
  void SampleDouble(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6f", value);
    Line({}, {}, text);
  }
  // Every value of a labelled family.
  template <class T, class E>
  void Each(std::string_view label, const metrics::Family<T, E>& values) {
    // Walks the indices 0 to kCount-1 and turns each back into the enum to get both its label from
    // Name and its value. Every enumerator therefore gives one line, even when its count is zero.
    for (size_t i = 0; i < metrics::Family<T, E>::kSize; ++i) {
      const E e = static_cast<E>(i);
      // Counter values are uint64_t and are cast to the int64_t that Sample takes.
      Sample(label, Name(e), static_cast<int64_t>(values[e].Get()));
    }
  }
  // Moves the accumulated text out instead of copying it.
  std::string Take() { return std::move(out_); }

 private:
  // Label values are the fixed names of counters.h: nothing to escape.
  void Line(std::string_view label, std::string_view label_value, const std::string& value) {
    out_ += name_;
    if (!label.empty()) {
      out_ += '{';
      out_ += label;
      out_ += "=\"";
      out_ += label_value;
      out_ += "\"}";
    }
    out_ += ' ';
    out_ += value;
    out_ += '\n';
  }

  std::string out_;
  const char* name_ = "";
};

// Reads a Counter as the signed type that the Writer takes.
int64_t Value(const Counter& c) { return static_cast<int64_t>(c.Get()); }

void WriteConnections(Writer& w, const NodeMetrics& m) {
  w.Family("imnode_connections", "gauge", "Open TCP connections by listener.");
  w.Each("listener", m.connections);
  w.Family("imnode_bound_users", "gauge", "Connections bound to a user or administrator.");
  w.Each("kind", m.bound_users);
  w.Gauge("imnode_center_connected", "1 while a center is logged in on the center link.",
          m.center_connected.Get());
  w.Counter("imnode_center_logins_total", "Center logins accepted.", Value(m.center_logins));
  // Reconnects are derived, not counted: they are every login after the first. For example, 4
  // logins give 3, and 0 logins give 0 instead of -1.
  w.Counter("imnode_center_reconnects_total", "Center logins after the first one.",
            m.center_logins.Get() > 0 ? Value(m.center_logins) - 1 : 0);
  w.Counter("imnode_center_login_failures_total",
            "Center logins refused for a wrong node identifier or password.",
            Value(m.center_login_failures));
  w.Counter("imnode_center_login_penalised_total",
            "Center logins refused unread because their address is penalised.",
            Value(m.center_login_penalised));
  w.Gauge("imnode_center_penalised_addresses", "Addresses whose center logins are refused now.",
          m.center_penalised_addresses.Get());
  w.Counter("imnode_login_timeouts_total",
            "Connections closed because they did not log in in time.",
            Value(m.login_timeouts));
  w.Counter("imnode_log_lines_suppressed_total",
            "Log lines peers caused beyond the log bound, not written.",
            Value(m.log_lines_suppressed));
  w.Gauge("imnode_listeners_open", "1 while the listeners are open and the node is not stopping.",
          m.listeners_open.Get());
}

void WriteRouting(Writer& w, const NodeMetrics& m) {
  w.Family("imnode_routed_frames_total", "counter", "Frames routed, by road.");
  w.Each("road", m.routed_frames);
  w.Family("imnode_routed_bytes_total", "counter", "Bytes of the frames routed, by road.");
  w.Each("road", m.routed_bytes);
  w.Family("imnode_dropped_frames_total", "counter", "Frames dropped, by reason.");
  w.Each("reason", m.dropped_frames);
  w.Counter("imnode_send_queue_refusals_total",
            "Sends refused because a connection's queue was full.",
            Value(m.send_refusals));
  w.Counter("imnode_slow_consumers_total",
            "Connections closed because they did not read what was sent to them.",
            Value(m.slow_consumers));
  w.Gauge("imnode_send_queue_bytes", "Bytes waiting in the connections' send queues.",
          m.queued_bytes.Get());
  w.Counter("imnode_read_pauses_total",
            "Times a connection stopped reading until its frame could be taken.",
            Value(m.read_pauses));
  w.Gauge("imnode_parked_packets", "Packets waiting in the socket thread for a send retry.",
          m.parked_packets.Get());
  w.Gauge("imnode_inbound_packets", "Packets posted to the socket thread, not yet delivered.",
          m.inbound_packets.Get());
  w.Family("imnode_udp_datagrams_total", "counter", "UDP datagrams received, by kind.");
  w.Each("kind", m.datagrams);
}

void WriteFiles(Writer& w, const NodeMetrics& m) {
  w.Family("imnode_file_transfers_in_progress", "gauge", "File transfers running, by direction.");
  // Running transfers are derived as started minus completed minus failed. These are three
  // separate relaxed loads, so a transfer ending between the loads can make the difference
  // negative, which is shown as 0. For example, started 5, completed 3 and failed 1 give 1
  // running.
  for (size_t i = 0; i < Family<Counter, Direction>::kSize; ++i) {
    const Direction d = static_cast<Direction>(i);
    const int64_t running = Value(m.transfers_started[d]) - Value(m.transfers_completed[d]) -
                            Value(m.transfers_failed[d]);
    w.Sample("direction", Name(d), running > 0 ? running : 0);
  }
  w.Family("imnode_file_transfers_completed_total", "counter",
           "File transfers completed, by direction.");
  w.Each("direction", m.transfers_completed);
  w.Family("imnode_file_transfers_failed_total", "counter",
           "File transfers aborted or failed, by direction.");
  w.Each("direction", m.transfers_failed);
  w.Family("imnode_file_bytes_total", "counter",
           "File data bytes written (upload) or read (download).");
  w.Each("direction", m.file_bytes);
}

void WriteBuildInfo(Writer& w) {
  // The sample value is always 1; the build is identified by the version label.
  w.Family("imnode_build_info", "gauge", "Always 1; the version label names the running build.");
  w.Sample("version", BuildVersion(), 1);
}

void WriteProcess(Writer& w, const ProcessStats& p) {
  // When /proc could not be read, every process family is left out instead of being printed as
  // zeros.
  if (!p.valid) return;
  w.Gauge("process_resident_memory_bytes", "Resident memory size in bytes.",
          static_cast<int64_t>(p.resident_bytes));
  w.Gauge("process_virtual_memory_bytes", "Virtual memory size in bytes.",
          static_cast<int64_t>(p.virtual_bytes));
  w.Gauge("process_open_fds", "Number of open file descriptors.", static_cast<int64_t>(p.open_fds));
  // max_fds is 0 when the limit is unlimited or getrlimit failed, and then this gauge is omitted.
  if (p.max_fds != 0) {
    w.Gauge("process_max_fds", "Maximum number of open file descriptors.",
            static_cast<int64_t>(p.max_fds));
  }
  w.Family("process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.");
  w.SampleDouble(p.cpu_seconds);
  w.Family("process_start_time_seconds", "gauge",
           "Start time of the process since unix epoch in seconds.");
  w.SampleDouble(p.start_time_seconds);
}

// A beat of 0 means the loop has not run yet and never counts as fresh. With now = 100, a beat of
// 85 is 15 seconds old and still fresh, while 84 is stale.
bool Fresh(int64_t beat, int64_t now) { return beat != 0 && now - beat <= kHeartbeatStaleSeconds; }

// Gives 200 with the good text or 503 with the bad one. The content type keeps HttpAnswer's
// plain-text default.
HttpAnswer Status(bool ok, const char* good, const char* bad) {
  HttpAnswer a;
  a.status = ok ? 200 : 503;
  a.body = ok ? good : bad;
  return a;
}

}  // namespace

const char* BuildVersion() { return IMNODE_VERSION; }

// The order of these calls fixes the order of the families in the output; each family name is
// written once.
std::string RenderMetrics(const NodeMetrics& m, const ProcessStats& process) {
  Writer w;
  WriteBuildInfo(w);
  WriteConnections(w, m);
  WriteRouting(w, m);
  WriteFiles(w, m);
  WriteProcess(w, process);
  return w.Take();
}

bool Healthy(const NodeMetrics& m, int64_t now) {
  const int64_t socket_beat = m.socket_heartbeat.Get();
  // The main loop must have beaten recently. A socket beat of 0 (thread not started) is accepted,
  // but once the socket thread has beaten, its beat must stay fresh.
  return Fresh(m.main_heartbeat.Get(), now) && (socket_beat == 0 || Fresh(socket_beat, now));
}

bool Ready(const NodeMetrics& m) {
  // Both the center link and the listeners must be up; either gauge at 0 means not ready.
  return m.center_connected.Get() != 0 && m.listeners_open.Get() != 0;
}

HttpAnswer Answer(std::string_view method, std::string_view path, const NodeMetrics& m,
                  int64_t now) {
  // Any method other than GET or HEAD gets the same 404 as an unknown path.
  if (method != "GET" && method != "HEAD") return HttpAnswer{404, kPlainText, "not found\n"};
  // Process figures are read from /proc anew on each request for this path.
  if (path == "/metrics") return HttpAnswer{200, kTextFormat, RenderMetrics(m, ReadProcessStats())};
  if (path == "/healthz") return Status(Healthy(m, now), "ok\n", "threads not running\n");
  if (path == "/readyz") {
    return Status(Ready(m), "ready\n", "not ready: no center or listeners closed\n");
  }
  return HttpAnswer{404, kPlainText, "not found\n"};
}

}  // namespace metrics
