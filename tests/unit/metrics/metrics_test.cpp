// Metrics library: listen addresses, /proc parsing, the text exposition,
// health and readiness, and which request gets which answer.
#include <arpa/inet.h>
#include <sys/resource.h>
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "metrics/counters.h"
#include "metrics/exposition.h"
#include "metrics/listen_address.h"
#include "metrics/process_stats.h"

namespace {

using metrics::NodeMetrics;

// One listen-address text and the verdict expected for it; for a refused text the family, host and
// port fields stay zero or empty and are never read.
struct AddressCase {
  const char* text;
  bool ok;
  int family;
  const char* host;
  uint16_t port;
};

TEST(ListenAddress, NumericHostAndPortOnly) {
  // Accepted are a dotted IPv4 address or a bracketed IPv6 address, a colon and a port from 1 to
  // 65535. Refused are: empty or missing ports, ports 0 and 65536, an over-long port, a sign,
  // surrounding blanks, host names, an octet above 255, unbracketed or half-bracketed IPv6 and a
  // bracketed IPv4.
  const AddressCase cases[] = {
      {"127.0.0.1:9105", true, AF_INET, "127.0.0.1", 9105},
      {"0.0.0.0:1", true, AF_INET, "0.0.0.0", 1},
      {"10.1.2.3:65535", true, AF_INET, "10.1.2.3", 65535},
      {"[::1]:9105", true, AF_INET6, "::1", 9105},
      {"[fe80::1:2]:80", true, AF_INET6, "fe80::1:2", 80},
      {"", false, 0, "", 0},
      {"127.0.0.1", false, 0, "", 0},
      {"127.0.0.1:", false, 0, "", 0},
      {"127.0.0.1:0", false, 0, "", 0},
      {"127.0.0.1:65536", false, 0, "", 0},
      {"127.0.0.1:099999", false, 0, "", 0},
      {"127.0.0.1:+80", false, 0, "", 0},
      {"127.0.0.1:80 ", false, 0, "", 0},
      {" 127.0.0.1:80", false, 0, "", 0},
      {"localhost:80", false, 0, "", 0},
      {"256.0.0.1:80", false, 0, "", 0},
      {"::1:80", false, 0, "", 0},
      {"[::1]80", false, 0, "", 0},
      {"[::1]:", false, 0, "", 0},
      {"[127.0.0.1]:80", false, 0, "", 0},
      {"[::1:80", false, 0, "", 0},
  };
  // SCOPED_TRACE tags every failure inside the loop with the input text, since the table rows are
  // otherwise indistinguishable in the output.
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.text);
    ListenAddress out;
    std::string error;
    // An assertion rather than an expectation: every later check reads `out` and makes sense only
    // when the verdict matched.
    ASSERT_EQ(ParseListenAddress(c.text, out, error), c.ok) << error;
    if (!c.ok) {
      // A refusal must quote the whole input in double quotes, so even the empty text is expected
      // to appear as "" in the message.
      EXPECT_NE(error.find(std::string("\"") + c.text + "\""), std::string::npos) << error;
      // A length of 0 shows that a refused parse wrote nothing into the freshly constructed
      // result.
      EXPECT_EQ(out.len, 0u) << "left unchanged";
      continue;
    }
    // The family is checked first because the casts below pick the sockaddr type from it.
    ASSERT_EQ(out.addr.ss_family, c.family);
    // The buffer fits the text of either family and starts zeroed, so if inet_ntop wrote nothing
    // the comparison sees an empty text and fails.
    char text[INET6_ADDRSTRLEN] = {};
    uint16_t port = 0;
    if (c.family == AF_INET) {
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&out.addr);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      // sin_port is held in network byte order; ntohs turns it back into the plain number the
      // table lists.
      port = ntohs(v4->sin_port);
      // The reported length must be exactly the size of the family's sockaddr, not the size of the
      // whole sockaddr_storage.
      EXPECT_EQ(out.len, sizeof(sockaddr_in));
    } else {
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&out.addr);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
      EXPECT_EQ(out.len, sizeof(sockaddr_in6));
      // IPv6 results also raise the separate ipv6 flag.
      EXPECT_TRUE(out.ipv6);
    }
    // inet_ntop prints the canonical form, so each table host is written in that form for the
    // round trip to match.
    EXPECT_STREQ(text, c.host);
    EXPECT_EQ(port, c.port);
  }
}

TEST(ProcessStats, ParsesStatWithAnAwkwardCommandName) {
  // comm holds blanks and a ')' of its own; utime 250, stime 150 ticks,
  // starttime 1000 ticks after boot, rss 300 pages.
  const std::string stat =
      "4242 (imnode ) (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 5 0 1000 "
      "123456789 300 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 1 0 0 0 0 0";
  const std::string proc_stat = "cpu  1 2 3 4\nbtime 1700000000\nprocesses 9\n";
  ProcessStats out;
  // 100 is the clock ticks per second and 4096 the page size; the expectations below are derived
  // from those two.
  ASSERT_TRUE(ParseProcStat(stat, proc_stat, 100, 4096, out));
  EXPECT_TRUE(out.valid);
  // cpu_seconds = (utime + stime) / ticks = (250 + 150) / 100 = 4.0.
  EXPECT_DOUBLE_EQ(out.cpu_seconds, 4.0);
  // Start time = btime + starttime / ticks = 1700000000 + 1000 / 100 = 1700000010.
  EXPECT_DOUBLE_EQ(out.start_time_seconds, 1700000010.0);
  // rss is counted in pages, so 300 pages of 4096 bytes give the resident size.
  EXPECT_EQ(out.resident_bytes, 300u * 4096u);
  // The vsize field is already in bytes and is taken without scaling.
  EXPECT_EQ(out.virtual_bytes, 123456789u);

  ProcessStats bad;
  // A command name without parentheses is refused.
  EXPECT_FALSE(ParseProcStat("4242 imnode S 1", proc_stat, 100, 4096, bad));
  // A /proc/stat text without a btime line is refused, because the start time cannot be computed.
  EXPECT_FALSE(ParseProcStat(stat, "cpu 1 2 3\n", 100, 4096, bad)) << "no boot time";
  // A well-formed name followed by too few fields is refused as well.
  EXPECT_FALSE(ParseProcStat("4242 (x) S 1 2 3", proc_stat, 100, 4096, bad)) << "cut short";
  // None of the failed parses set `valid`.
  EXPECT_FALSE(bad.valid);
}

TEST(ProcessStats, ReadsThisProcess) {
  // Reads the live /proc entries of the test process itself, so only relations that hold for any
  // running process are checked.
  const ProcessStats self = ReadProcessStats();
  ASSERT_TRUE(self.valid);
  EXPECT_GT(self.resident_bytes, 0u);
  EXPECT_GE(self.open_fds, 3u);  // standard input, output and error
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // max_fds follows the soft RLIMIT_NOFILE limit, and an unlimited limit is reported as 0.
  EXPECT_EQ(self.max_fds, files.rlim_cur == RLIM_INFINITY ? 0u : files.rlim_cur);
  EXPECT_GT(self.virtual_bytes, self.resident_bytes);
  // The start time is in seconds since the epoch; a value above 1e9 rules out a count of seconds
  // since boot.
  EXPECT_GT(self.start_time_seconds, 1.0e9);
}

// Every sample line of a text exposition, "series" -> value, checking the
// format on the way: a HELP and a TYPE line before each family's samples,
// no family twice, no series twice, names and labels well formed.
std::map<std::string, std::string> ParseExposition(const std::string& text) {
  // A sample is a lowercase name, at most one label whose value uses lowercase letters, digits,
  // '.' and '_', and a signed integer or decimal value. A series with two labels would fail here.
  static const std::regex kSample(R"(^([a-z_]+)(\{[a-z_]+="[a-z0-9_.]+"\})? (-?[0-9]+(\.[0-9]+)?)$)");
  static const std::regex kHelp(R"(^# HELP ([a-z_]+) [^\n]+$)");
  // Only the counter and gauge types are accepted.
  static const std::regex kType(R"(^# TYPE ([a-z_]+) (counter|gauge)$)");
  std::map<std::string, std::string> samples;
  std::set<std::string> families;
  // `current` is the family of the latest TYPE line. A sample name must equal it exactly, so a
  // suffixed sample name would be reported as outside its family.
  std::string current;
  // `helped` is the name of the most recent HELP line; each TYPE line must name the same family.
  std::string helped;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kHelp)) {
      helped = m[1];
    } else if (std::regex_match(line, m, kType)) {
      EXPECT_EQ(m[1], helped) << "TYPE without HELP: " << line;
      EXPECT_TRUE(families.insert(m[1]).second) << "family twice: " << line;
      current = m[1];
      // Naming rule: a counter family ends in _total and a gauge family never does.
      EXPECT_EQ(m[2] == "counter", current.ends_with("_total")) << line;
    } else if (std::regex_match(line, m, kSample)) {
      EXPECT_EQ(m[1], current) << "sample outside its family: " << line;
      // The key joins name and label text, which catches a repeated series. Values stay text so
      // that their formatting is compared exactly.
      EXPECT_TRUE(samples.emplace(m[1].str() + m[2].str(), m[3]).second) << "twice: " << line;
    } else {
      // Any other line fails the test, including a blank line.
      ADD_FAILURE() << "not exposition format: '" << line << "'";
    }
  }
  // The last line must be terminated by a newline as well.
  EXPECT_TRUE(text.ends_with("\n"));
  return samples;
}

TEST(Exposition, EveryValueIsWellFormedAndWhereItBelongs) {
  NodeMetrics m;
  m.connections[metrics::Listener::kOnline].Set(7);
  m.bound_users[metrics::Bound::kMobile].Set(3);
  m.center_logins.Add(3);
  m.routed_frames[metrics::Road::kRelayed].Add(5);
  m.routed_bytes[metrics::Road::kRelayed].Add(500);
  m.dropped_frames[metrics::Drop::kNoRoute].Add(2);
  m.transfers_started[metrics::Direction::kDownload].Add(4);
  m.transfers_completed[metrics::Direction::kDownload].Add(1);
  m.transfers_failed[metrics::Direction::kDownload].Add(1);
  m.transfers_started[metrics::Direction::kUpload].Add(1);
  m.datagrams[metrics::Datagram::kConnectMe].Add(9);
  ProcessStats process;
  process.valid = true;
  process.resident_bytes = 1 << 20;
  process.open_fds = 12;
  process.max_fds = 60000;
  process.virtual_bytes = 1 << 30;
  process.cpu_seconds = 1.5;
  process.start_time_seconds = 1700000000.25;

  const auto samples = ParseExposition(metrics::RenderMetrics(m, process));
  // Derived values: transfers in progress = started - completed - failed, so download gives 4 - 1
  // - 1 = 2 and upload gives 1 - 0 - 0 = 1. Reconnects are the logins after the first: 3 logins
  // give 2. Series that were never set, such as the api listener, still appear with 0. Decimals
  // print with six places.
  const std::map<std::string, std::string> expected = {
      {"imnode_connections{listener=\"online\"}", "7"},
      {"imnode_connections{listener=\"api\"}", "0"},
      {"imnode_bound_users{kind=\"mobile\"}", "3"},
      {"imnode_center_connected", "0"},
      {"imnode_center_logins_total", "3"},
      {"imnode_center_reconnects_total", "2"},
      {"imnode_routed_frames_total{road=\"relayed\"}", "5"},
      {"imnode_routed_bytes_total{road=\"relayed\"}", "500"},
      {"imnode_dropped_frames_total{reason=\"no_route\"}", "2"},
      {"imnode_file_transfers_in_progress{direction=\"download\"}", "2"},
      {"imnode_file_transfers_in_progress{direction=\"upload\"}", "1"},
      {"imnode_udp_datagrams_total{kind=\"connect_me\"}", "9"},
      {"process_resident_memory_bytes", "1048576"},
      {"process_open_fds", "12"},
      {"process_max_fds", "60000"},
      {"process_virtual_memory_bytes", "1073741824"},
      {"imnode_build_info{version=\"" + std::string(metrics::BuildVersion()) + "\"}", "1"},
      {"process_cpu_seconds_total", "1.500000"},
      {"process_start_time_seconds", "1700000000.250000"},
  };
  // Only the listed series are checked; the exposition may hold more.
  for (const auto& [series, value] : expected) {
    auto it = samples.find(series);
    ASSERT_NE(it, samples.end()) << series;
    EXPECT_EQ(it->second, value) << series;
  }
  // One sample per label value of every labelled family.
  size_t listeners = 0;
  // Each matching series adds 1 through the bool, so the count must equal the number of listener
  // values, including those at zero.
  for (const auto& [series, value] : samples) listeners += series.starts_with("imnode_connections{");
  EXPECT_EQ(listeners, static_cast<size_t>(metrics::Listener::kCount));
}

TEST(Exposition, NoCenterYetMeansNoReconnectAndNoProcessFiguresWhenUnreadable) {
  NodeMetrics m;
  // A default ProcessStats is not valid, so the process figures that depend on it are left out.
  const auto samples = ParseExposition(metrics::RenderMetrics(m, ProcessStats{}));
  // at() throws if the series is missing, which fails the test.
  EXPECT_EQ(samples.at("imnode_center_reconnects_total"), "0");
  EXPECT_EQ(samples.count("process_open_fds"), 0u);
  EXPECT_EQ(samples.count("process_max_fds"), 0u);
  // The version must consist of digits and dots only, which keeps it inside the label-value class
  // accepted by kSample.
  EXPECT_EQ(std::string(metrics::BuildVersion()).find_first_not_of("0123456789."), std::string::npos);
}

// Heartbeats are second counts compared against the `now` passed to Healthy.
struct HealthCase {
  const char* name;
  int64_t main_beat;
  int64_t socket_beat;
  bool healthy;
};

TEST(Health, FollowsTheHeartbeatsOfBothLoops) {
  constexpr int64_t kNow = 1000;
  constexpr int64_t kStale = metrics::kHeartbeatStaleSeconds;
  // A main beat of 0 means unhealthy, while a socket beat of 0 means not started yet and is
  // healthy. A beat older than kStale seconds is unhealthy; one exactly kStale old still passes.
  const HealthCase cases[] = {
      {"both fresh", kNow, kNow - 1, true},
      {"socket thread not started yet", kNow, 0, true},
      {"main loop never ran", 0, kNow, false},
      {"main loop stuck", kNow - kStale - 1, kNow, false},
      {"socket thread stuck", kNow, kNow - kStale - 1, false},
      {"at the limit", kNow - kStale, kNow - kStale, true},
  };
  for (const HealthCase& c : cases) {
    SCOPED_TRACE(c.name);
    NodeMetrics m;
    m.main_heartbeat.Set(c.main_beat);
    m.socket_heartbeat.Set(c.socket_beat);
    EXPECT_EQ(metrics::Healthy(m, kNow), c.healthy);
    // /healthz answers 200 when healthy and 503 otherwise.
    EXPECT_EQ(metrics::Answer("GET", "/healthz", m, kNow).status, c.healthy ? 200u : 503u);
  }
}

TEST(Readiness, NeedsTheCenterAndOpenListeners) {
  for (int center = 0; center <= 1; ++center) {
    for (int open = 0; open <= 1; ++open) {
      NodeMetrics m;
      m.center_connected.Set(center);
      m.listeners_open.Set(open);
      // Ready only with both gauges at 1; the four combinations cover every case.
      const bool ready = center == 1 && open == 1;
      EXPECT_EQ(metrics::Ready(m), ready) << center << open;
      // Answer is given `now` 0 with no heartbeat set, which the health cases treat as unhealthy.
      // Since the status still tracks Ready, /readyz is independent of the heartbeats.
      EXPECT_EQ(metrics::Answer("GET", "/readyz", m, 0).status, ready ? 200u : 503u);
    }
  }
}

// `exposition` is true when the answer must carry the text exposition content type.
struct RequestCase {
  const char* method;
  const char* path;
  unsigned status;
  bool exposition;
};

TEST(Answer, OnlyGetAndHeadOfTheThreeEndpoints) {
  // Paths must match exactly: case matters, and a trailing slash or an extra segment gives 404.
  // Methods other than GET and HEAD get 404 too.
  const RequestCase cases[] = {
      {"GET", "/metrics", 200, true},   {"HEAD", "/metrics", 200, true},
      {"POST", "/metrics", 404, false}, {"PUT", "/healthz", 404, false},
      {"GET", "/", 404, false},         {"GET", "/Metrics", 404, false},
      {"GET", "/metrics/", 404, false}, {"GET", "/readyz/x", 404, false},
      {"GET", "", 404, false},
  };
  NodeMetrics m;
  // A fresh main heartbeat keeps the node healthy, so none of the statuses below come from health.
  m.main_heartbeat.Set(metrics::MonotonicSeconds());
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    const metrics::HttpAnswer a = metrics::Answer(c.method, c.path, m, metrics::MonotonicSeconds());
    EXPECT_EQ(a.status, c.status);
    // HEAD reports the same content type as GET.
    EXPECT_EQ(a.content_type == metrics::kTextFormat, c.exposition);
    // Every answer has a body, including 404s and HEAD.
    EXPECT_FALSE(a.body.empty());
  }
}

}  // namespace
