// Which frames addressed to the node count as the center's own commands: a
// client's frame passed on by the center carries the client as sender or the
// route entry of the listener it came in on.
#include <gtest/gtest.h>

#include <vector>

#include "node/socket/center_self.h"
#include "protocol/pkg_session.h"

namespace {

constexpr uint32_t kNodeId = 1100;

struct Case {
  const char* name;
  uint32_t sender;
  std::vector<uint8_t> route_kinds;  // entries appended in this order
  bool from_center;
};

TEST(FromCenterItself, SenderAndRouteEntriesDecide) {
  const Case cases[] = {
      {"the center, no entries", 0, {}, true},
      {"the center with its own id", 256, {}, true},
      {"another node's id", 1101, {}, true},
      {"an entry for the center link", 0, {kRouteCenter}, true},
      {"a user as sender", 10001, {}, false},
      {"an administrator as sender", 4294957296u, {}, false},
      {"a login connection's entry", 0, {kRouteLogin}, false},
      {"an online connection's entry", kNodeId, {kRouteOnline}, false},
      {"a mobile connection's entry", kNodeId, {kRouteMobile}, false},
      {"an administrator connection's entry", kNodeId, {kRouteAdmin}, false},
      {"a client's entry under the center's", 0, {kRouteOnline, kRouteCenter}, false},
  };
  for (const Case& c : cases) {
    PPkg_Logoff pkg(10002, kLogoffPlain);
    pkg.h.s = c.sender;
    pkg.h.r = kNodeId;
    for (uint8_t kind : c.route_kinds) ASSERT_TRUE(pkg.AddRoute(kNodeId, 7, kind)) << c.name;
    std::vector<uint8_t> frame(kMaxSendFrame);
    const int n = pkg.PackTcp(frame.data(), static_cast<int>(frame.size()));
    ASSERT_GT(n, 0) << c.name;
    PkgHeader h;
    ASSERT_TRUE(PkgPeekHeader(frame.data(), n, h)) << c.name;
    EXPECT_EQ(FromCenterItself(frame.data(), h), c.from_center) << c.name;
  }
}

}  // namespace
