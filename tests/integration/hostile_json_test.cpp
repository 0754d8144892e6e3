// Hostile JSON through the real binary: mobile frames whose trailer text is
// nested far beyond any real document, sent before the login and on a bound
// connection to the node. Each closes only the connection that sent it; the
// node keeps running, its users keep chatting and its center link stays up.
#include <string>

#include "integration/node_fixture.h"
#include "protocol/codec.h"
#include "protocol/pkg.h"
#include "support/mobile_client.h"

namespace testsupport {
namespace {

constexpr uint32_t kUserMobile = 10003;
constexpr uint32_t kUserElsewhere = 20001;

// Nodes of these tests live on 127.N.0.60 .. 127.N.0.61, apart from the
// other integration tests (the tools' nodes use .40 and .41), since every
// node opens the fixed online port.
class HostileJsonTest : public NodeFixture {
 protected:
  void SetUp() override { StartNodeIn(60, 61); }
};

std::string Repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// A mobile frame (not encrypted) with a JSON body and the given trailer text.
Bytes MobileFrame(uint8_t cmd, uint32_t r, uint32_t s, const std::string& tail) {
  const std::string body = R"({"h_cmd":)" + std::to_string(cmd) + R"(,"h_ver":1})";
  PkgHeader h;
  h.cmd = cmd;
  h.ver = 1;
  h.r = r;
  h.s = s;
  h.mark = kMarkFromMobile | kMarkMobileFramed;
  h.body_len = static_cast<uint16_t>(body.size());
  h.tail_len = static_cast<uint16_t>(tail.size());
  h.len = static_cast<uint16_t>(kPkgHeaderSize + body.size() + tail.size());
  Bytes out(h.len);
  PkgCursor c(out.data(), static_cast<int>(out.size()));
  h.Write(c);
  std::copy(body.begin(), body.end(), out.begin() + kPkgHeaderSize);
  std::copy(tail.begin(), tail.end(), out.begin() + kPkgHeaderSize + body.size());
  return out;
}

TEST_F(HostileJsonTest, DeepTrailersCloseOnlyTheirConnection) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  const std::string deep_arrays = Repeat("[", 4000);
  const std::string nested_objects = Repeat(R"({"a":)", 2000) + "1" + Repeat("}", 2000);
  const std::string deep_in_trailer =
      R"({"t":{"wnd":1,"msg":2,"recver":)" + Repeat("[", 3000) + Repeat("]", 3000) + "}}";
  struct Case {
    const char* name;
    bool bound;  // sent by a bound client to the node, else as the first frame
    std::string tail;
  };
  const Case cases[] = {
      {"4000 brackets before the login", false, deep_arrays},
      {"2000 nested objects before the login", false, nested_objects},
      {"deep array in the trailer object before the login", false, deep_in_trailer},
      {"4000 brackets on a bound frame to the node", true, deep_arrays},
      {"deep array in the trailer object on a bound frame to the node", true, deep_in_trailer},
  };
  int chats = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<MobileClient> mobile;
    if (c.bound) {
      std::string error;
      mobile = BringMobileOnline(*center, host(), options_.port_mobile, kUserMobile, &error);
      ASSERT_TRUE(mobile) << error;
    } else {
      mobile = MobileClient::Connect(host(), options_.port_mobile, kUserMobile);
      ASSERT_TRUE(mobile);
    }
    const uint8_t cmd = c.bound ? kCmdProbe : kCmdLogin;
    const uint32_t r = c.bound ? center->node_id() : kMobileService;
    ASSERT_TRUE(mobile->conn().SendBytes(MobileFrame(cmd, r, kUserMobile, c.tail)));
    EXPECT_TRUE(mobile->conn().WaitClosed(kExpectWait)) << "connection left open";
    EXPECT_TRUE(center->ExpectNone(MatchForwarded(cmd, kRouteMobile), kQuietWait))
        << "the refused frame was forwarded";

    ASSERT_TRUE(node_->Running()) << "the node died";
    const std::string text = "still here " + std::to_string(++chats);
    ASSERT_TRUE(a->SendChat(kUserB, text));
    EXPECT_TRUE(b->ExpectCmd(kCmdMsg, kExpectWait)) << "users on the node no longer chat";
    ASSERT_TRUE(a->SendChat(kUserElsewhere, text));
    EXPECT_TRUE(center->Expect(MatchForwarded(kCmdMsg, kRouteOnline), kExpectWait))
        << "the center link no longer carries traffic";
  }
  // A well-formed trailer still travels after all that.
  auto mobile = MobileClient::Connect(host(), options_.port_mobile, kUserMobile);
  ASSERT_TRUE(mobile);
  ASSERT_TRUE(mobile->conn().SendBytes(
      MobileFrame(kCmdLogin, kMobileService, kUserMobile, R"({"t":{"wnd":0,"recver":";5;"}})")));
  EXPECT_TRUE(center->Expect(MatchForwarded(kCmdLogin, kRouteMobile), kExpectWait));
}

}  // namespace
}  // namespace testsupport
