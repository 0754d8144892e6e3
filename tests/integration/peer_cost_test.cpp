// What a hostile peer can make a running node spend, attack by attack, each
// measured where the node pays it: memory from /proc, bytes of the Sock log,
// frames reaching the center, time until a connection is closed. After each
// attack a center still logs in and two users still chat.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "integration/node_fixture.h"
#include "protocol/pkg_session.h"
#include "support/http_probe.h"
#include "support/mobile_client.h"

namespace testsupport {
namespace {

constexpr uint16_t kMetricsPort = 19106;
// Source addresses of the attackers (127.N.0.x), away from the node's own.
constexpr uint8_t kGuesserOctet = 240;
constexpr uint8_t kSlowLoginOctet = 241;
constexpr uint8_t kRelayOctet = 242;
constexpr uint8_t kRepeaterOctet = 243;
constexpr uint8_t kFirstScraperOctet = 244;  // .. 248
constexpr uint8_t kScraperAddresses = 5;

// Resident memory of process `pid` in bytes; 0 when unreadable.
size_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;
  }
  return 0;
}

// Bytes of every Sock log under the data root.
size_t SockLogBytes(const std::string& data_dir) {
  const std::string dir = data_dir + "log/";
  size_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    if (std::string_view(e->d_name).rfind("Sock_", 0) != 0) continue;
    struct stat st {};
    if (stat((dir + e->d_name).c_str(), &st) == 0) total += static_cast<size_t>(st.st_size);
  }
  closedir(d);
  return total;
}

Bytes RelayLogin(uint32_t uid) {
  PcsRelay_Login login;
  login.h.r = kRelayService;
  login.h.s = uid;
  login.kind = kRelayKindA;
  login.relay_no = 7;
  login.SetCredential();
  return PackFrame(login, &PacketKey());
}

// A login header announcing `len` bytes to `receiver`, without its body.
Bytes LoginHeader(uint32_t receiver, size_t len) {
  Bytes frame = RawFrame({.cmd = kCmdLogin, .ver = 2, .r = receiver, .s = kUserC,
                          .body = Bytes(len - kPkgHeaderSize, 'l')});
  frame.resize(kPkgHeaderSize);
  return frame;
}

class PeerCostTest : public NodeFixture {
 protected:
  static constexpr uint8_t kFirstOctet = 60;
  static constexpr uint8_t kLastOctet = 65;

  void SetUp() override {
    // Freed memory is not held back for use-after-free checks, so that the
    // node's resident memory shows what it keeps, not what it went through.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan != nullptr ? asan : "";
    had_asan_ = asan != nullptr;
    setenv("ASAN_OPTIONS", (saved_asan_ + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0").c_str(), 1);
    options_.debug = false;
    const uint8_t octet = LastOctetForThisTest(kFirstOctet, kLastOctet);
    metrics_host_ = HostOrderToText(LoopbackHostOrder(octet) | (1u << 8));
    options_.extra["metrics_addr"] = metrics_host_ + ":" + std::to_string(kMetricsPort);
    StartNodeIn(kFirstOctet, kLastOctet);
    if (had_asan_) {
      setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
    if (HasFatalFailure()) return;
    center_ = BringUpCenter();
    ASSERT_TRUE(center_);
    a_ = Online(*center_, kUserA);
    b_ = Online(*center_, kUserB);
    ASSERT_TRUE(a_ && b_);
  }

  std::string Source(uint8_t octet) const { return HostOrderToText(LoopbackHostOrder(octet)); }

  // The value of `series` on /metrics; -1 when missing.
  double Metric(const std::string& series) {
    auto reply = HttpRequest(metrics_host_, kMetricsPort, "GET", "/metrics");
    if (!reply || reply->status != 200) return -1;
    return SampleValue(reply->body, series).value_or(-1);
  }
  bool MetricReaches(const std::string& series, double at_least) {
    return WaitUntil([&] { return Metric(series) >= at_least; }, kExpectWait, Millis(100));
  }

  size_t LogBytes() const { return SockLogBytes(node_->data_dir()); }

  void KeepUsersAlive() {
    center_->SendKeepalive();
    a_->SendKeepalive(center_->node_id(), 1);
    b_->SendKeepalive(center_->node_id(), 1);
  }

  // A new center logs in from the center's address and gets the users'
  // frames; A's chat reaches B unchanged.
  void ExpectStillServing(const std::string& after) {
    SCOPED_TRACE("after " + after);
    ASSERT_TRUE(node_->Running()) << "the node died";
    auto center = BringUpCenter();
    ASSERT_TRUE(center) << "the center could not log in";
    center_ = std::move(center);
    ExpectUsersServed(*a_, *b_, *center_, kUserB, after);
  }

  std::string metrics_host_;
  std::string saved_asan_;
  bool had_asan_ = false;
  std::unique_ptr<TestCenter> center_;
  std::unique_ptr<PcClient> a_;
  std::unique_ptr<PcClient> b_;
};

// Guessing the center password: five failures from one address refuse its
// logins, unread and without a log line each, even with the right password.
TEST_F(PeerCostTest, CenterPasswordGuessesArePenalisedPerAddress) {
  constexpr int kGuesses = 600;
  constexpr size_t kLogBound = 3000;  // unbounded: about 50 bytes a guess
  const size_t log_before = LogBytes();
  CenterLogin wrong = LoginParams();
  wrong.password = "000000";
  auto attempt = [&](const CenterLogin& login) {
    auto guess = TestCenter::ConnectFrom(Source(kGuesserOctet), host(), options_.port_node);
    if (!guess || !guess->SendLogin(login)) return false;
    const bool closed = guess->conn().WaitClosed(kExpectWait);
    return closed && guess->conn().BufferedFrames() == 0;
  };
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(attempt(wrong)) << "guess " << i << " was answered";
  EXPECT_TRUE(attempt(LoginParams())) << "the right password from a penalised address was taken";
  for (int i = 0; i < kGuesses; ++i) ASSERT_TRUE(attempt(wrong)) << i;

  EXPECT_TRUE(MetricReaches("imnode_center_login_penalised_total", kGuesses + 1));
  EXPECT_EQ(Metric("imnode_center_login_failures_total"), 5);
  EXPECT_TRUE(MetricReaches("imnode_center_penalised_addresses", 1));
  EXPECT_LE(LogBytes() - log_before, kLogBound);
  EXPECT_NE(node_->Logs().find("refused for 60 seconds after repeated failures"), std::string::npos);
  ExpectStillServing("password guesses");
}

// A login never finished: a connection trickling a byte every two seconds
// is closed 30 seconds after its accept on every listener, though it is
// never idle long enough for the idle rule.
TEST_F(PeerCostTest, UnfinishedLoginsAreClosedAtTheLoginDeadlineSlow) {
  struct Case {
    const char* listener;
    uint16_t port;
    Bytes first;
  };
  const Case cases[] = {
      {"login", options_.port_login, LoginHeader(kLoginService, 4000)},
      {"online", kOnlinePort, LoginHeader(kOnlineService, 4000)},
      {"mobile", options_.port_mobile, LoginHeader(kMobileService, 4000)},
      {"administrator", options_.port_admin, LoginHeader(kAdminService, 4000)},
      {"relay", kRelayPort, LoginHeader(kRelayService, 4000)},
      {"center link", options_.port_node, LoginHeader(kServerIdFirst, 4000)},
      {"api", options_.port_api, TextBytes("\x16\x03\x01")},
  };
  using Clock = std::chrono::steady_clock;
  struct Slow {
    std::unique_ptr<FrameConn> conn;
    Clock::time_point accepted;
    double closed_after = -1;
  };
  std::vector<Slow> slow;
  for (const Case& c : cases) {
    auto conn = FrameConn::ConnectFrom(Source(kSlowLoginOctet), host(), c.port);
    ASSERT_TRUE(conn) << c.listener;
    ASSERT_TRUE(conn->SendBytes(c.first)) << c.listener;
    slow.push_back({std::move(conn), Clock::now()});
  }
  const Deadline give_up(Millis(45000));
  size_t open = slow.size();
  while (open > 0 && !give_up.Expired()) {
    KeepUsersAlive();
    for (Slow& s : slow) {
      if (s.closed_after >= 0) continue;
      const uint8_t one = 'l';
      if (!s.conn->SendBytes(&one, 1) || s.conn->WaitClosed(Millis(1))) {
        s.closed_after = std::chrono::duration<double>(Clock::now() - s.accepted).count();
        --open;
      }
    }
    WaitUntil([] { return false; }, Millis(2000), Millis(100));
  }
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(cases[i].listener);
    EXPECT_GE(slow[i].closed_after, 28.0) << "closed before the login deadline";
    EXPECT_LE(slow[i].closed_after, 36.0) << "not closed at the login deadline";
  }
  EXPECT_GE(Metric("imnode_login_timeouts_total"), static_cast<double>(std::size(cases)));
  EXPECT_NE(node_->Logs().find(": no login in time"), std::string::npos);
  ExpectStillServing("unfinished logins");
}

// Receivers that do not read: past its byte bound a relay receiver is
// closed at once, and a user whose queue stays full for the write deadline
// is closed then; what the node holds for them stays near the bound.
TEST_F(PeerCostTest, ReceiversThatDoNotReadAreClosedAndCounted) {
  constexpr size_t kFrameLen = 65000;
  constexpr size_t kSent = 64u << 20;
  constexpr size_t kMemoryBound = 24u << 20;  // 4 MiB queued, buffers, slack
  auto sender = FrameConn::ConnectFrom(Source(kRelayOctet), host(), kRelayPort);
  auto stalled = FrameConn::ConnectFrom(Source(kRelayOctet), host(), kRelayPort);
  ASSERT_TRUE(sender && stalled);
  constexpr uint32_t kSender = 30001;
  constexpr uint32_t kStalled = 30002;
  ASSERT_TRUE(sender->SendBytes(RelayLogin(kSender)));
  ASSERT_TRUE(stalled->SendBytes(RelayLogin(kStalled)));
  // Logged in once a frame to itself comes back.
  const Bytes hello = RawFrame({.cmd = kCmdProbe, .r = kSender, .s = kSender, .body = TextBytes("me")});
  ASSERT_TRUE(sender->SendBytes(hello));
  ASSERT_TRUE(sender->ReceiveFrame(kExpectWait));
  const Bytes hello2 = RawFrame({.cmd = kCmdProbe, .r = kStalled, .s = kStalled, .body = TextBytes("me")});
  ASSERT_TRUE(stalled->SendBytes(hello2));
  ASSERT_TRUE(stalled->ReceiveFrame(kExpectWait));

  const size_t rss_before = ResidentBytes(node_->pid());
  const Bytes big = RawFrame({.cmd = kCmdProbe, .r = kStalled, .s = kSender,
                              .body = Bytes(kFrameLen - kPkgHeaderSize - 3, 'b')});
  for (size_t sent = 0; sent < kSent; sent += big.size()) ASSERT_TRUE(sender->SendBytes(big));
  ASSERT_TRUE(MetricReaches("imnode_slow_consumers_total", 1)) << "the stalled receiver was kept";
  const size_t rss_after = ResidentBytes(node_->pid());
  EXPECT_LE(rss_after, rss_before + kMemoryBound)
      << "held " << (rss_after - rss_before) / 1024 << " KiB for a receiver that does not read";
  EXPECT_TRUE(stalled->WaitClosed(kExpectWait));
  KeepUsersAlive();

  // A bound user that stops reading while small frames keep coming: its
  // queue refuses frames below the byte bound, and the write deadline ends it.
  std::string error;
  auto c = BringOnline(*center_, host(), kUserC, &error);
  ASSERT_TRUE(c) << error;
  const Bytes chat = a_->ChatFrame(kUserC, std::string(2000, 'c'));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 12000; ++i) ASSERT_TRUE(a_->conn().SendBytes(chat));
  ASSERT_TRUE(WaitUntil(
      [&] {
        KeepUsersAlive();
        return Metric("imnode_slow_consumers_total") >= 2;
      },
      Millis(25000), Millis(500)))
      << "a user whose queue stayed full was kept";
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(after, 9.0) << "closed before the write deadline";
  EXPECT_TRUE(c->conn().WaitClosed(kExpectWait));
  EXPECT_NE(node_->Logs().find(": slow consumer"), std::string::npos);
  ExpectStillServing("receivers that do not read");
}

// A login frame repeated on a connection the center never binds: at most
// four reach the center and one log line a second is written per connection.
TEST_F(PeerCostTest, RepeatedLoginFramesAreBoundedInLogAndForwarding) {
  constexpr int kConnections = 20;
  constexpr int kRepeats = 200;
  constexpr size_t kLogBound = kConnections * 3 * 100;  // unbounded: ~280 KB
  const size_t log_before = LogBytes();
  std::vector<std::unique_ptr<FrameConn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    auto conn = FrameConn::ConnectFrom(Source(kRepeaterOctet), host(), kOnlinePort);
    ASSERT_TRUE(conn);
    Bytes burst;
    const Bytes login = RawFrame({.cmd = kCmdLogin, .r = kOnlineService,
                                  .s = static_cast<uint32_t>(50000 + i), .body = TextBytes("x")});
    for (int k = 0; k < kRepeats; ++k) burst.insert(burst.end(), login.begin(), login.end());
    ASSERT_TRUE(conn->SendBytes(burst));
    conns.push_back(std::move(conn));
  }
  int forwarded = 0;
  while (center_->Expect(MatchForwarded(kCmdLogin, kRouteOnline), Millis(1500))) ++forwarded;
  EXPECT_GE(forwarded, kConnections);
  EXPECT_LE(forwarded, kConnections * 4) << "logins in flight per connection not bounded";
  EXPECT_LE(LogBytes() - log_before, kLogBound);
  ExpectStillServing("repeated logins");
}

// Connection places: relay logins from one address stop at their bound, and
// API connections take only their share; the center still logs in.
TEST_F(PeerCostTest, OneAddressCannotHoldMorePlacesThanItsShare) {
  constexpr int kTries = 100;
  constexpr size_t kRelayPerAddress = 64;
  std::vector<std::unique_ptr<FrameConn>> relays;
  for (int i = 0; i < kTries; ++i) {
    auto conn = FrameConn::ConnectFrom(Source(kRelayOctet), host(), kRelayPort);
    ASSERT_TRUE(conn);
    conn->SendBytes(RelayLogin(static_cast<uint32_t>(40000 + i)));
    relays.push_back(std::move(conn));
  }
  size_t held = 0;
  for (auto& conn : relays) held += conn->WaitClosed(Millis(50)) ? 0 : 1;
  EXPECT_LE(held, kRelayPerAddress);
  EXPECT_GT(held, 0u);
  ExpectStillServing("relay logins from one address");
}

// Slow scrapers of the metrics endpoint: each is ended 5 seconds after its
// accept, one address holds at most 8, and /healthz answers all along.
TEST_F(PeerCostTest, TricklingScrapersDoNotSilenceHealthz) {
  constexpr int kPerAddress = 12;
  using Clock = std::chrono::steady_clock;
  std::vector<std::unique_ptr<FrameConn>> slow;
  const auto opened = Clock::now();
  for (uint8_t a = 0; a < kScraperAddresses; ++a) {
    for (int i = 0; i < kPerAddress; ++i) {
      auto conn = FrameConn::ConnectFrom(Source(kFirstScraperOctet + a), metrics_host_, kMetricsPort);
      if (conn && conn->SendBytes(TextBytes("GET /metr"))) slow.push_back(std::move(conn));
    }
  }
  for (int second = 0; second < 8; ++second) {
    for (auto& conn : slow) {
      const uint8_t one = 'i';
      if (!conn->closed()) conn->SendBytes(&one, 1);
    }
    auto health = HttpRequest(metrics_host_, kMetricsPort, "GET", "/healthz", Millis(2000));
    ASSERT_TRUE(health) << "no answer at second " << second;
    EXPECT_EQ(health->status, 200);
    WaitUntil([] { return false; }, Millis(1000), Millis(100));
  }
  size_t open = 0;
  for (auto& conn : slow) open += conn->WaitClosed(Millis(1)) ? 0 : 1;
  EXPECT_EQ(open, 0u) << "slow requests outlived the request deadline";
  EXPECT_GE(std::chrono::duration<double>(Clock::now() - opened).count(), 5.0);
  ExpectStillServing("slow scrapers");
}

}  // namespace
}  // namespace testsupport
