// Fixture of the integration tests on the node's main road: every test gets
// its own node process on its own loopback address, and the helpers a test
// needs to bring up a center and online users. A failing test prints the
// node's console output and logs.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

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
