// Fixture of the integration tests of the login, administrator, relay, UDP
// and HTTPS API listeners: the node fixture on a loopback address of its own
// range (127.N.0.20 .. 127.N.0.29, N from IMNODE_TEST_NET), so these nodes
// never share the fixed ports with the nodes of the main-road tests, plus the
// few helpers these tests share.
#pragma once

#include <functional>
#include <string>

#include "integration/node_fixture.h"

namespace testsupport {

class ListenerFixture : public NodeFixture {
 protected:
  static constexpr uint8_t kFirstOctet = 20;
  static constexpr uint8_t kOctets = 10;

  void SetUp() override {
    options_.binary = IMNODE_BIN;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    options_.listen_ip = LoopbackHostOrder(
        static_cast<uint8_t>(kFirstOctet + std::hash<std::string>{}(name) % kOctets));
    std::string error;
    node_ = NodeProcess::Start(options_, &error);
    ASSERT_NE(node_, nullptr) << error;
  }

  // A raw frame connection to one of the node's ports; the test fails
  // without one.
  std::unique_ptr<FrameConn> Connect(uint16_t port) {
    auto conn = FrameConn::Connect(host(), port);
    if (!conn) ADD_FAILURE() << "port " << port << " refused";
    return conn;
  }
};

}  // namespace testsupport
