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
  static constexpr uint8_t kLastOctet = 29;

  void SetUp() override { StartNodeIn(kFirstOctet, kLastOctet); }

  // A raw frame connection to one of the node's ports; the test fails
  // without one.
  std::unique_ptr<FrameConn> Connect(uint16_t port) {
    auto conn = FrameConn::Connect(host(), port);
    if (!conn) ADD_FAILURE() << "port " << port << " refused";
    return conn;
  }
};

}  // namespace testsupport
