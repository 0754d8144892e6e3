// Fixture of the integration tests on the node's main road: every test gets
// its own node process on its own loopback address, and the helpers a test
// needs to bring up a center and online users. A failing test prints the
// node's console output and logs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "devkit/pc_client.h"
#include "devkit/test_center.h"
#include "support/node_launcher.h"

namespace testsupport {

// How long a test waits for something that should happen, and how long it
// watches for something that should not.
constexpr Millis kExpectWait(5000);
constexpr Millis kQuietWait(700);

// Users the tests bring online, the services' route ids, and a command the
// node does not decode and only forwards.
constexpr uint32_t kUserA = 10001;
constexpr uint32_t kUserB = 10002;
constexpr uint32_t kUserC = 10003;
constexpr uint32_t kRelayService = 3;
constexpr uint32_t kAdminService = 8;
constexpr uint8_t kCmdProbe = 77;

// A forwarded probe from listener `kind` whose body holds `tag`.
inline FrameMatch MatchTagged(uint8_t kind, const std::string& tag) {
  return [kind, tag](const Bytes& frame) {
    auto pkg = ReadUnknown(frame);
    if (!pkg || pkg->h.cmd != kCmdProbe || pkg->t.routes.empty()) return false;
    if (pkg->t.routes.back().kind != kind) return false;
    return std::search(pkg->body.begin(), pkg->body.end(), tag.begin(), tag.end()) !=
           pkg->body.end();
  };
}

// The node still serves its users: A's chat reaches B unchanged, and A's
// probe tagged with `after` reaches the center from the online listener.
inline void ExpectUsersServed(PcClient& a, PcClient& b, TestCenter& center, uint32_t uid_b,
                              const std::string& after) {
  const Bytes chat = a.ChatFrame(uid_b, "still here after " + after);
  ASSERT_TRUE(a.conn().SendBytes(chat));
  auto got = b.ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(got) << "chat between users stopped";
  EXPECT_EQ(*got, chat);
  const std::string tag = "probe after " + after;
  ASSERT_TRUE(a.conn().SendBytes(
      RawFrame({.cmd = kCmdProbe, .r = kServingSide, .s = a.uid(), .body = TextBytes(tag)})));
  EXPECT_TRUE(center.Expect(MatchTagged(kRouteOnline, tag), kExpectWait))
      << "the center no longer gets the users' frames";
}

// `center` answers the forwarded `login` by its route with `text`; `client`
// (a PC or a mobile client) must get the answer as a reply to `uid`, its
// route entries gone and its body unchanged.
template <typename Client>
void ExpectLoginAnsweredByRoute(TestCenter& center, const PPkg_Unknown& login, Client& client,
                                uint32_t uid, const std::string& text) {
  PPkg_Unknown answer = MakeRaw({.cmd = kCmdLogin, .body = TextBytes(text)});
  ASSERT_TRUE(center.AnswerByRoute(login, answer));
  auto received = client.ExpectCmd(kCmdLogin, kExpectWait);
  ASSERT_TRUE(received) << "login answer not delivered";
  auto back = ReadUnknown(*received);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsReply());
  EXPECT_EQ(back->h.r, uid);
  EXPECT_TRUE(back->t.routes.empty());
  EXPECT_EQ(back->body, TextBytes(text));
}

class NodeFixture : public ::testing::Test {
 protected:
  void SetUp() override { StartNodeIn(kFirstOctet, kLastOctet); }

  // Starts the node with `options_` on a quiet address 127.N.0.<first..last>,
  // trying this test's own address of the range first; the test fails
  // without a node. Suites whose nodes need an address range of their own
  // call it from their SetUp.
  void StartNodeIn(uint8_t first, uint8_t last) {
    options_.binary = IMNODE_BIN;
    options_.listen_ip =
        LoopbackHostOrder(QuietLoopbackOctet(first, last, LastOctetForThisTest(first, last)));
    std::string error;
    node_ = NodeProcess::Start(options_, &error);
    ASSERT_NE(node_, nullptr) << error;
  }

  void TearDown() override {
    if (!node_) return;
    int status = 0;
    bool stopped = node_->Stop(&status);
    EXPECT_TRUE(stopped) << "node did not stop on SIGTERM";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node exit status " << status;
    if (HasFailure()) std::cerr << node_->Logs() << std::endl;
  }

  // These tests use 127.N.0.2 .. 127.N.0.9, N from IMNODE_TEST_NET (the
  // fixed ports forbid two nodes on one address).
  static constexpr uint8_t kFirstOctet = 2;
  static constexpr uint8_t kLastOctet = 9;

  // The preferred address of this test, spread by its name so that a node
  // that lingers after a crashed test does not hold the next test's ports.
  static uint8_t LastOctetForThisTest(uint8_t first, uint8_t last) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    return static_cast<uint8_t>(first + std::hash<std::string>{}(name) % (last - first + 1));
  }

  std::string host() const { return node_->host(); }

  CenterLogin LoginParams(uint32_t center_ver = kCenterVersionAccepted) const {
    CenterLogin login;
    login.center_ver = center_ver;
    login.node_gid = node_->node_gid();
    login.password = options_.center_pwd;
    return login;
  }

  // A center connected to the node; null when the connection is refused.
  std::unique_ptr<TestCenter> ConnectCenter() {
    return TestCenter::Connect(host(), options_.port_node);
  }

  // A center that logged in and sent the directory; the test fails without one.
  std::unique_ptr<TestCenter> BringUpCenter() {
    auto center = ConnectCenter();
    if (!center) {
      ADD_FAILURE() << "center port refused";
      return nullptr;
    }
    std::string error;
    if (!center->Login(LoginParams(), &error) || !center->SendDirectory()) {
      ADD_FAILURE() << "center login failed: " << error;
      return nullptr;
    }
    return center;
  }

  // A PC client of `uid` bound through `center`; the test fails without one.
  std::unique_ptr<PcClient> Online(TestCenter& center, uint32_t uid) {
    std::string error;
    auto client = BringOnline(center, host(), uid, &error);
    if (!client) ADD_FAILURE() << "user " << uid << " not online: " << error;
    return client;
  }

  NodeOptions options_;
  std::unique_ptr<NodeProcess> node_;
};

}  // namespace testsupport
