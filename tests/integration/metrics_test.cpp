// The metrics endpoint of a running node: counters and gauges that follow
// logins, chat and the center link, readiness that follows the center, and
// 404 for everything that is not one of the three endpoints.
#include <json/json.h>

#include <ctime>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "integration/node_fixture.h"
#include "metrics/http_endpoint.h"
#include "devkit/frame_conn.h"
#include "support/http_probe.h"

namespace testsupport {
namespace {

// A user with no connection on this node, so a chat to it takes the road to the center.
constexpr uint32_t kUserElsewhere = 20001;
constexpr uint16_t kMetricsPort = 19105;
// The endpoint gets an address of its own beside the node's (127.n.1.x), so
// a test also shows that it is not tied to the listeners' address.
constexpr uint8_t kMetricsThirdOctet = 1;
// Socket-thread gauges are published once a second.
constexpr Millis kGaugeWait(5000);

// Adds a metrics endpoint on a second loopback address to the node fixture. Get, Sample,
// SampleBecomes and Status all send their requests to that address.
class MetricsTest : public NodeFixture {
 protected:
  void SetUp() override {
    const uint8_t octet = LastOctetForThisTest(kFirstOctet, kLastOctet);
    // OR-ing in kMetricsThirdOctet << 8 sets the third byte, so the endpoint's address differs
    // from the node's only there.
    metrics_host_ = HostOrderToText(LoopbackHostOrder(octet) | (kMetricsThirdOctet << 8));
    // Added to the options before NodeFixture::SetUp runs, so that setup already sees the endpoint
    // address.
    options_.extra["metrics_addr"] = metrics_host_ + ":" + std::to_string(kMetricsPort);
    NodeFixture::SetUp();
  }

  // Sends one request to the metrics address. An empty optional means no reply came back.
  std::optional<HttpReply> Get(const std::string& path, const std::string& method = "GET") {
    return HttpRequest(metrics_host_, kMetricsPort, method, path);
  }

  // The value of `series` on /metrics; -1 when the page or the series is missing.
  double Sample(const std::string& series) {
    auto reply = Get("/metrics");
    if (!reply || reply->status != 200) return -1;
    // -1 cannot equal any wanted count here, so SampleBecomes keeps waiting while the page or
    // series is missing.
    return SampleValue(reply->body, series).value_or(-1);
  }

  bool SampleBecomes(const std::string& series, double want) {
    // Polls every 50 ms for up to kGaugeWait, because gauges lag by up to a second. The test is
    // exact equality, so overshooting the wanted value also fails.
    return WaitUntil([&] { return Sample(series) == want; }, kGaugeWait, Millis(50));
  }

  int Status(const std::string& path) {
    auto reply = Get(path);
    // 0 stands for "no reply" and is never a real HTTP status.
    return reply ? reply->status : 0;
  }

  std::string metrics_host_;
};

TEST_F(MetricsTest, ReadinessFollowsTheCenterLink) {
  EXPECT_EQ(Status("/healthz"), 200);
  EXPECT_EQ(Status("/readyz"), 503) << "ready without a center";
  // Without a center, liveness is 200, readiness is 503 and the connected gauge reads 0.
  EXPECT_EQ(Sample("imnode_center_connected"), 0);

  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  EXPECT_TRUE(WaitUntil([&] { return Status("/readyz") == 200; }, kExpectWait, Millis(20)));
  EXPECT_EQ(Sample("imnode_center_connected"), 1);
  // The center's connection gauge is checked through SampleBecomes because the socket thread
  // publishes it only once a second.
  EXPECT_TRUE(SampleBecomes("imnode_connections{listener=\"center\"}", 1));

  // Resetting the pointer destroys the center. Readiness must then fall back to 503 while /healthz
  // stays 200.
  center.reset();
  EXPECT_TRUE(WaitUntil([&] { return Status("/readyz") == 503; }, kExpectWait, Millis(20)))
      << "still ready after the center left";
  EXPECT_EQ(Sample("imnode_center_connected"), 0);
  EXPECT_EQ(Status("/healthz"), 200);

  center = BringUpCenter();
  ASSERT_TRUE(center);
  EXPECT_TRUE(WaitUntil([&] { return Status("/readyz") == 200; }, kExpectWait, Millis(20)));
  // The counters last for the node's whole life: after the second center comes up they show two
  // logins, one of them a reconnect.
  EXPECT_EQ(Sample("imnode_center_logins_total"), 2);
  EXPECT_EQ(Sample("imnode_center_reconnects_total"), 1);
}

TEST_F(MetricsTest, CountersMoveWithLoginsAndChat) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(SampleBecomes("imnode_bound_users{kind=\"pc\"}", 2));
  EXPECT_TRUE(SampleBecomes("imnode_connections{listener=\"online\"}", 2));
  // The local road starts at 0. The to_center count is taken as a baseline, since the two online
  // logins already went that way.
  EXPECT_EQ(Sample("imnode_routed_frames_total{road=\"local\"}"), 0);
  const double to_center = Sample("imnode_routed_frames_total{road=\"to_center\"}");
  EXPECT_GE(to_center, 2) << "the two online logins went to the center";

  const Bytes local = a->ChatFrame(kUserB, "hello B");
  ASSERT_TRUE(a->conn().SendBytes(local));
  ASSERT_TRUE(b->ExpectCmd(kCmdMsg, kExpectWait));
  EXPECT_TRUE(SampleBecomes("imnode_routed_frames_total{road=\"local\"}", 1));
  // Local bytes must equal the size of the one chat frame just sent, so whole frames are counted.
  EXPECT_TRUE(SampleBecomes("imnode_routed_bytes_total{road=\"local\"}", static_cast<double>(local.size())));

  ASSERT_TRUE(a->SendChat(kUserElsewhere, "hello far away"));
  auto forwarded = center->Expect(MatchForwarded(kCmdMsg, kRouteOnline), kExpectWait);
  ASSERT_TRUE(forwarded);
  EXPECT_TRUE(SampleBecomes("imnode_routed_frames_total{road=\"to_center\"}", to_center + 1));
  auto pkg = ReadUnknown(*forwarded);
  ASSERT_TRUE(pkg);
  // Baseline taken before the center answers, so the answer routed back to a must raise the count
  // by exactly one.
  const double back = Sample("imnode_routed_frames_total{road=\"back_routed\"}");
  PPkg_Unknown answer = MakeRaw({.cmd = kCmdMsg, .body = TextBytes("delivered")});
  ASSERT_TRUE(center->AnswerByRoute(*pkg, answer));
  ASSERT_TRUE(a->ExpectCmd(kCmdMsg, kExpectWait));
  EXPECT_TRUE(SampleBecomes("imnode_routed_frames_total{road=\"back_routed\"}", back + 1));

  // A frame for no one (service id 5 is served by nobody) is dropped and said so.
  ASSERT_TRUE(a->SendChat(5, "to nobody"));
  EXPECT_TRUE(SampleBecomes("imnode_dropped_frames_total{reason=\"no_receiver\"}", 1));
}

TEST_F(MetricsTest, ProcessFiguresArePresent) {
  auto reply = Get("/metrics");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  EXPECT_NE(reply->headers.find("text/plain; version=0.0.4"), std::string::npos) << reply->headers;
  // value_or(0) makes a missing series fail the "greater than 0" checks instead of passing them.
  EXPECT_GT(SampleValue(reply->body, "process_resident_memory_bytes").value_or(0), 0);
  EXPECT_GT(SampleValue(reply->body, "process_open_fds").value_or(0), 0);
  EXPECT_GE(SampleValue(reply->body, "process_cpu_seconds_total").value_or(-1), 0);
  const double started = SampleValue(reply->body, "process_start_time_seconds").value_or(0);
  const double now = static_cast<double>(std::time(nullptr));
  EXPECT_LE(started, now + 1);
  // The start time must lie within the last 600 seconds and no more than one second ahead, which
  // leaves room for rounding against time(nullptr).
  EXPECT_GT(started, now - 600) << "the node started during this test";
  EXPECT_EQ(SampleValue(reply->body, "imnode_build_info{version=\"" IMNODE_VERSION "\"}").value_or(0), 1);
  EXPECT_GT(SampleValue(reply->body, "process_max_fds").value_or(0), 1024) << "start raises the limit";
  EXPECT_GT(SampleValue(reply->body, "process_virtual_memory_bytes").value_or(0),
            SampleValue(reply->body, "process_resident_memory_bytes").value_or(0));
  // Only the "# TYPE family " line is searched for, so a family passes even before it has any
  // samples.
  for (const char* family : {"imnode_connections", "imnode_bound_users", "imnode_parked_packets",
                             "imnode_send_queue_refusals_total", "imnode_read_pauses_total",
                             "imnode_file_transfers_in_progress", "imnode_file_bytes_total",
                             "imnode_udp_datagrams_total", "imnode_dropped_frames_total"}) {
    EXPECT_NE(reply->body.find(std::string("# TYPE ") + family + " "), std::string::npos) << family;
  }
}

// Every query string of a dashboard: the panels' "expr" and the variables'
// "definition".
void CollectQueries(const Json::Value& v, std::vector<std::string>& out) {
  // Walks objects and arrays recursively. A string under "expr" or "definition" is collected, and
  // any other key is searched further, so nested panels and rows are covered.
  if (v.isObject()) {
    for (const std::string& key : v.getMemberNames()) {
      if ((key == "expr" || key == "definition") && v[key].isString()) {
        out.push_back(v[key].asString());
      } else {
        CollectQueries(v[key], out);
      }
    }
  } else if (v.isArray()) {
    for (const Json::Value& item : v) CollectQueries(item, out);
  }
}

// The shipped dashboard asks only for what the node exports: every query
// names at least one family of /metrics, every family it names is there,
// and every label value it selects exactly is one the node reports.
TEST_F(MetricsTest, DashboardQueriesNameExportedMetrics) {
  auto reply = Get("/metrics");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->status, 200);
  std::set<std::string> families;
  std::set<std::string> series_labels;  // "family label=value"
  // kType takes the family name from each TYPE line. kLabelled takes the family, label and value
  // from samples that have exactly one label.
  static const std::regex kType(R"(^# TYPE ([a-z_]+) )");
  static const std::regex kLabelled(R"re(^([a-z_]+)\{([a-z_]+)="([^"]*)"\} )re");
  std::istringstream lines(reply->body);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kType)) families.insert(m[1]);
    // For example, imnode_connections{listener="center"} 1 is stored as "imnode_connections
    // listener=center".
    if (std::regex_search(line, m, kLabelled)) series_labels.insert(m[1].str() + " " + m[2].str() + "=" + m[3].str());
  }

  const std::string path = std::string(IMNODE_SOURCE_DIR) + "/packaging/grafana/imnode-dashboard.json";
  std::ifstream file(path);
  Json::Value dashboard;
  ASSERT_TRUE(Json::Reader().parse(file, dashboard)) << path;
  std::vector<std::string> queries;
  CollectQueries(dashboard, queries);
  // The floor of 20 queries catches a walk that found nothing, which would let the loops below
  // pass without checking anything.
  ASSERT_GE(queries.size(), 20u);

  // kMetric finds each imnode_ or process_ name and its optional braces, with group 3 holding the
  // selector. kExact matches only label="value" pairs, so =~ and != selectors are not checked.
  static const std::regex kMetric(R"(\b((?:imnode|process)_[a-z_]+)(\{([^}]*)\})?)");
  static const std::regex kExact(R"re(([a-z_]+)="([^"]*)")re");
  std::set<std::string> named;
  for (const std::string& query : queries) {
    SCOPED_TRACE(query);
    size_t names = 0;
    for (auto it = std::sregex_iterator(query.begin(), query.end(), kMetric); it != std::sregex_iterator(); ++it) {
      const std::string family = (*it)[1];
      ++names;
      named.insert(family);
      EXPECT_TRUE(families.count(family)) << family << " is not exported";
      const std::string selector = (*it)[3];
      for (auto l = std::sregex_iterator(selector.begin(), selector.end(), kExact); l != std::sregex_iterator(); ++l) {
        const std::string label = (*l)[1];
        // These two labels are added by the scraper, not the node, so they never appear on
        // /metrics.
        if (label == "instance" || label == "job") continue;  // added by the scraper
        EXPECT_TRUE(series_labels.count(family + " " + label + "=" + (*l)[2].str())) << (*l)[0];
      }
    }
    EXPECT_GE(names, 1u) << "a query that names no metric of the node";
  }
  for (const char* family :
       {"imnode_connections", "imnode_bound_users", "imnode_routed_frames_total", "imnode_dropped_frames_total",
        "imnode_center_connected", "imnode_file_transfers_in_progress", "imnode_file_bytes_total",
        "process_resident_memory_bytes", "process_cpu_seconds_total", "imnode_build_info"}) {
    EXPECT_TRUE(named.count(family)) << "the dashboard shows no " << family;
  }
}

struct PathCase {
  const char* method;
  const char* path;
  int status;
};

TEST_F(MetricsTest, OnlyTheThreeEndpointsAnswer) {
  const PathCase cases[] = {
      {"GET", "/metrics", 200},      {"HEAD", "/metrics", 200},   {"GET", "/healthz", 200},
      {"GET", "/metrics?x=1", 200},  {"GET", "/", 404},           {"GET", "/metrics/", 404},
      {"GET", "/metricsx", 404},     {"GET", "/../metrics", 404}, {"POST", "/metrics", 404},
      {"DELETE", "/healthz", 404},   {"GET", "/favicon.ico", 404},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto reply = Get(c.path, c.method);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
  }
  // A request larger than a connection may hold is refused, and the endpoint
  // serves on.
  const std::string huge = "/" + std::string(4 * metrics::kHttpConnectionMemory, 'a');
  auto refused = Get(huge);
  EXPECT_TRUE(!refused || refused->status >= 400) << refused->status;
  EXPECT_EQ(Status("/healthz"), 200);
  // The client listeners' address does not serve it.
  EXPECT_FALSE(HttpRequest(host(), kMetricsPort, "GET", "/metrics", Millis(1000)));
}

TEST_F(MetricsTest, IdleScrapersAreBoundedAndTheNodeServesOnMeanwhile) {
  std::vector<std::unique_ptr<FrameConn>> idle;
  // Opens exactly kMaxHttpConnections connections that never send a request, which fills the
  // endpoint.
  for (unsigned i = 0; i < metrics::kMaxHttpConnections; ++i) {
    auto conn = FrameConn::Connect(metrics_host_, kMetricsPort);
    ASSERT_TRUE(conn) << i;
    idle.push_back(std::move(conn));
  }
  // One more scraper gets no answer while the endpoint holds its limit...
  EXPECT_FALSE(HttpRequest(metrics_host_, kMetricsPort, "GET", "/healthz", Millis(1500)));
  // ...and the node's own listeners do not care.
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  EXPECT_TRUE(Online(*center, kUserA));

  // Closing every idle connection must let /readyz answer 200 again, since a center is up by this
  // point.
  idle.clear();
  EXPECT_TRUE(WaitUntil([&] { return Status("/readyz") == 200; }, kExpectWait, Millis(50)))
      << "the endpoint did not come back once the idle connections left";
}

}  // namespace
}  // namespace testsupport
