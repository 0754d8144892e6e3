// Draining a running node for maintenance: readiness off and the client
// listeners closed at once, the clients logged off spread over the window
// (a store in progress finishing before its connection's turn), then an
// ordered stop with status 0; by the API and by SIGUSR2. And the transfer
// listing of the API.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "integration/api_fixture.h"
#include "integration/file_fixture.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"

namespace testsupport {
namespace filetest {
namespace {

constexpr uint16_t kMetricsPort = 15105;
// The metrics endpoint's address beside the node's: 127.n.2.x.
constexpr uint32_t kMetricsThirdOctet = 2;

class DrainTest : public FileFixture {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.Configure(options_));
    options_.extra["drain_seconds"] = 2;
    const uint8_t octet = LastOctetForThisTest(kFirstOctet, kLastOctet);
    metrics_host_ = HostOrderToText(LoopbackHostOrder(octet) | (kMetricsThirdOctet << 8));
    options_.extra["metrics_addr"] = metrics_host_ + ":" + std::to_string(kMetricsPort);
    FileFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(host(), options_.port_api); }, kExpectWait));
  }

  ApiClient api() const { return ApiClient(host(), options_.port_api); }

  int Readiness() {
    auto reply = HttpRequest(metrics_host_, kMetricsPort, "GET", "/readyz");
    return reply ? reply->status : 0;
  }

  // Records when each client closed, measured from `start`, on a thread of
  // its own while the test goes on; a client still open at the deadline
  // counts as -1. Join before reading.
  struct CloseWatch {
    std::vector<double> at;
    std::thread thread;
  };
  static void Watch(CloseWatch& w, std::vector<PcClient*> clients, Clock::time_point start,
                    Millis timeout) {
    w.at.assign(clients.size(), -1);
    w.thread = std::thread([&w, clients, start, timeout] {
      Deadline deadline(timeout);
      while (!deadline.Expired() && std::count(w.at.begin(), w.at.end(), -1) > 0) {
        for (size_t i = 0; i < clients.size(); ++i) {
          if (w.at[i] >= 0 || !clients[i]->conn().WaitClosed(Millis(10))) continue;
          w.at[i] = std::chrono::duration<double>(Clock::now() - start).count();
        }
      }
    });
  }

  ApiCerts certs_;
  std::string metrics_host_;
};

TEST_F(DrainTest, TransfersInProgressAreListed) {
  const auto content = Pattern(12000, 3);
  PcsPkg_TransFile store = SendStore(kTypeTmp, L"CC12", content, {0});
  Json::Value list;
  ASSERT_TRUE(WaitUntil(
      [&] {
        list = api().CallJson("GET", "/v1/transfers", 200);
        return list["transfers"].size() == 1 && list["transfers"][0]["bytes"].asUInt() == 4096;
      },
      kExpectWait, Millis(200)))
      << list.toStyledString();
  const Json::Value& t = list["transfers"][0];
  EXPECT_EQ(t["id"].asString(), GuidToText(store.tId));
  EXPECT_EQ(t["direction"].asString(), "upload");
  EXPECT_EQ(t["store"].asString(), "tmp");
  EXPECT_EQ(t["name"].asString(), "CC12");
  EXPECT_EQ(t["size"].asUInt(), 12000u);
  EXPECT_EQ(t["connection"].asUInt64(), client_->conn_id());
  EXPECT_GE(t["age_seconds"].asInt(), 0);
  Json::Value node = api().CallJson("GET", "/v1/node", 200);
  EXPECT_EQ(node["transfers"]["upload"].asUInt(), 1u);

  SendPieces(store, content, {4096, 8192}, *client_);
  ASSERT_TRUE(WaitForContent("tmp/2/1/CC12", content));
  EXPECT_TRUE(WaitUntil([&] { return api().CallJson("GET", "/v1/transfers", 200)["transfers"].empty(); },
                        kExpectWait, Millis(200)));
}

TEST_F(DrainTest, ClientsLeaveSpreadOverTheWindowAndTheNodeExits) {
  ASSERT_EQ(Readiness(), 200);
  // Four more users; the last one stores a file. Clients have their turn
  // in the order they connected, so the store's connection goes last.
  std::vector<std::unique_ptr<PcClient>> others;
  for (uint32_t uid = kUser + 1; uid <= kUser + 4; ++uid) {
    others.push_back(Online(*center_, uid));
    ASSERT_TRUE(others.back());
  }
  PcClient& storer = *others.back();
  const auto content = Pattern(12000, 5);
  PcsPkg_TransFile store = SendStore(kTypeTmp, L"DD12", content, {0}, &storer);
  ASSERT_TRUE(WaitUntil([&] { return api().CallJson("GET", "/v1/transfers", 200)["transfers"].size() == 1; },
                        kExpectWait, Millis(200)));

  constexpr int kWindow = 5;
  const auto start = Clock::now();
  Json::Value started = api().CallJson("POST", "/v1/drain", 202, "{\"seconds\": 5}");
  EXPECT_TRUE(started["draining"].asBool());
  EXPECT_EQ(started["seconds"].asInt(), kWindow);
  // The storer is watched here once its store is done: the watch thread
  // reads only the other clients.
  std::vector<PcClient*> clients{client_.get()};
  for (auto& c : others) clients.push_back(c.get());
  clients.pop_back();
  CloseWatch watch;
  Watch(watch, clients, start, Millis((kWindow + 5) * 1000));
  // At once: not ready, no new clients, the API still answers.
  EXPECT_EQ(Readiness(), 503);
  EXPECT_FALSE(PortAccepts(host(), options_.port_login));
  EXPECT_FALSE(PortAccepts(host(), kOnlinePort));
  EXPECT_TRUE(api().CallJson("GET", "/v1/node", 200)["draining"].asBool());

  // The store finishes before its connection's turn.
  std::this_thread::sleep_for(Millis(1200));
  SendPieces(store, content, {4096, 8192}, storer);
  EXPECT_TRUE(WaitForContent("tmp/2/1/DD12", content)) << "the store was cut";

  ASSERT_TRUE(storer.conn().WaitClosed(Millis((kWindow + 5) * 1000)));
  watch.thread.join();
  std::vector<double> at = watch.at;
  at.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  clients.push_back(&storer);
  for (size_t i = 0; i < at.size(); ++i) {
    ASSERT_GE(at[i], 0) << "client " << i << " never closed";
  }
  // Spread over the window at one a second: not all at once, the first
  // soon, the last (the storer's) near the window's end.
  std::string times;
  for (double t : at) times += std::to_string(t) + " ";
  const double first = *std::min_element(at.begin(), at.end());
  EXPECT_LT(first, 2.0) << times;
  EXPECT_LE(std::count_if(at.begin(), at.end(), [](double t) { return t < 1.5; }), 2) << times;
  EXPECT_GT(at.back(), kWindow - 1.5) << times;
  EXPECT_LT(at.back(), kWindow + 2.0) << times;
  EXPECT_GE(at.back() - first, kWindow - 2.5) << "closed together: " << times;
  // Each left as a log-off: the notice, and the center heard of it.
  for (PcClient* c : clients) {
    EXPECT_TRUE(c->ExpectCmd(kCmdLogoff, Millis(0))) << "user " << c->uid();
    EXPECT_TRUE(center_->Expect(MatchUserChange(c->uid(), kUserChgOffline), kExpectWait))
        << "user " << c->uid();
  }
  ASSERT_TRUE(WaitUntil([&] { return !node_->Running(); }, kExpectWait)) << "the node did not stop";
  int status = -1;
  ASSERT_TRUE(node_->Stop(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  const std::string logs = node_->Logs();
  EXPECT_NE(logs.find(": drain, clients close over 5 seconds"), std::string::npos);
  EXPECT_NE(logs.find("Drain finished"), std::string::npos);
}

TEST_F(DrainTest, TheDrainSignalUsesTheConfiguredWindow) {
  auto second = Online(*center_, kUser + 1);
  ASSERT_TRUE(second);
  const auto start = Clock::now();
  ASSERT_EQ(::kill(node_->pid(), SIGUSR2), 0);
  EXPECT_TRUE(WaitUntil([&] { return Readiness() == 503; }, kExpectWait));
  CloseWatch watch;
  Watch(watch, {client_.get(), second.get()}, start, Millis(8000));
  watch.thread.join();
  const std::vector<double>& at = watch.at;
  ASSERT_GE(at[0], 0);
  ASSERT_GE(at[1], 0);
  EXPECT_LT(at[1], 2 + 1.5);  // "drain_seconds" is 2
  ASSERT_TRUE(WaitUntil([&] { return !node_->Running(); }, kExpectWait)) << "the node did not stop";
  int status = -1;
  ASSERT_TRUE(node_->Stop(&status));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(node_->Logs().find("Drain requested by signal: clients close over 2 seconds"),
            std::string::npos);
}

}  // namespace
}  // namespace filetest
}  // namespace testsupport
