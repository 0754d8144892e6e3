// The administrator port of a running node as a console and the center see
// it: the login forwarded with the console's address, the first-frame rule
// until the center has bound the administrator id, routing of a bound
// console's frames (to the node itself or to the center) and of the center's
// answers and notices, the center's log-off, and the idle close.
#include "integration/listener_fixture.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_session.h"

namespace testsupport {
namespace {

constexpr uint32_t kAdminId = 4294957300u;
constexpr uint32_t kOtherAdminId = 4294957301u;

Bytes AdminLoginFrame() {
  return RawFrame({.cmd = kCmdLogin, .r = kAdminService, .body = TextBytes("admin:secret-digest")});
}

Bytes KeepaliveFrame(uint32_t to, uint32_t admin_id) {
  PcsPkg_Admin_Keeplive keep;
  keep.h.r = to;
  keep.h.s = admin_id;
  keep.uid = admin_id;
  return PackFrame(keep);
}

Bytes RequestFrame(uint32_t to, uint32_t admin_id, const std::string& text) {
  return RawFrame({.cmd = kCmdAdminOAUserList, .r = to, .s = admin_id, .body = TextBytes(text)});
}

FrameMatch MatchRequest(const std::string& text) {
  return [text](const Bytes& f) {
    auto pkg = ReadUnknown(f);
    return pkg && pkg->h.cmd == kCmdAdminOAUserList && pkg->body == TextBytes(text);
  };
}

class AdminServerTest : public ListenerFixture {
 protected:
  void SetUp() override {
    ListenerFixture::SetUp();
    if (HasFatalFailure()) return;
    center_ = BringUpCenter();
    ASSERT_TRUE(center_);
  }

  // A console whose login the center has seen; `login` gets the forwarded frame.
  std::unique_ptr<FrameConn> LoggingIn(std::optional<PPkg_Unknown>* login) {
    auto console = Connect(options_.port_admin);
    if (!console || !console->SendBytes(AdminLoginFrame())) return nullptr;
    auto forwarded = center_->Expect(MatchForwarded(kCmdLogin, kRouteAdmin), kExpectWait);
    if (!forwarded) {
      ADD_FAILURE() << "console login not forwarded";
      return nullptr;
    }
    auto pkg = ReadUnknown(*forwarded);
    if (pkg) login->emplace(*pkg);
    return console;
  }

  // A console bound to `admin_id`: its login forwarded, the center's user
  // change binding it, and the center's answer received by the console.
  std::unique_ptr<FrameConn> Bound(uint32_t admin_id) {
    std::optional<PPkg_Unknown> login;
    auto console = LoggingIn(&login);
    if (!console || !login || login->t.routes.empty()) return nullptr;
    if (!center_->SendUserOnline(admin_id, login->t.routes.back().conn_id) ||
        !center_->AnswerByRoute(*login, MakeRaw({.cmd = kCmdLogin, .r = admin_id,
                                                 .body = TextBytes("welcome")}))) {
      return nullptr;
    }
    if (!console->ReceiveFrame(kExpectWait)) {
      ADD_FAILURE() << "login answer not delivered";
      return nullptr;
    }
    return console;
  }

  uint32_t node_id() const { return center_->node_id(); }

  std::unique_ptr<TestCenter> center_;
};

TEST_F(AdminServerTest, LoginReachesTheCenterWithTheConsoleAddress) {
  std::optional<PPkg_Unknown> login;
  auto console = LoggingIn(&login);
  ASSERT_TRUE(console && login);
  EXPECT_EQ(login->body, TextBytes("admin:secret-digest"));
  ASSERT_EQ(login->t.routes.size(), 1u);
  const PkgRoute& route = login->t.routes.back();
  EXPECT_EQ(route.node_id, node_id());
  EXPECT_NE(route.conn_id, 0u);
  EXPECT_EQ(route.kind, kRouteAdmin);
  EXPECT_EQ(route.text, "{\"ip\":\"" + console->local_ip() + "\"}");
}

// Until the center has bound an administrator id, every frame is taken as a
// login: anything else closes the console.
TEST_F(AdminServerTest, FramesOtherThanTheLoginBeforeBindingClose) {
  struct Case {
    const char* name;
    bool login_first;
    Bytes frame;
  };
  const Case cases[] = {
      {"keep-alive to the node", false, KeepaliveFrame(node_id(), kAdminId)},
      {"request to the center", false, RequestFrame(256, kAdminId, "early")},
      {"login for the login service", false,
       RawFrame({.cmd = kCmdLogin, .r = kLoginService, .body = TextBytes("x")})},
      {"keep-alive after the login, before binding", true, KeepaliveFrame(node_id(), kAdminId)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PPkg_Unknown> login;
    auto console = c.login_first ? LoggingIn(&login) : Connect(options_.port_admin);
    ASSERT_TRUE(console);
    ASSERT_TRUE(console->SendBytes(c.frame));
    EXPECT_TRUE(console->WaitClosed(kExpectWait)) << "console left open";
    EXPECT_EQ(console->BufferedFrames(), 0u);
  }
  EXPECT_TRUE(center_->ExpectNone(MatchRequest("early"), Millis(0)));
}

TEST_F(AdminServerTest, BoundConsoleFramesGoToTheNodeOrTheCenter) {
  auto console = Bound(kAdminId);
  ASSERT_TRUE(console);

  // For the node itself: a request is consumed, keep-alives too.
  ASSERT_TRUE(console->SendBytes(RequestFrame(node_id(), kAdminId, "to the node")));
  ASSERT_TRUE(console->SendBytes(KeepaliveFrame(node_id(), kAdminId)));
  ASSERT_TRUE(console->SendBytes(KeepaliveFrame(256, kAdminId)));
  // For anyone else: forwarded with route kind 8 and no text, and answered.
  struct Case {
    const char* text;
    uint32_t to;
  };
  const Case cases[] = {{"to the center", 256}, {"to a user", 10001}, {"to an administrator", kOtherAdminId}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Bytes sent = RequestFrame(c.to, kAdminId, c.text);
    ASSERT_TRUE(console->SendBytes(sent));
    auto forwarded = center_->Expect(MatchRequest(c.text), kExpectWait);
    ASSERT_TRUE(forwarded) << "request not forwarded";
    auto request = ReadUnknown(*forwarded);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->h.r, c.to);
    EXPECT_EQ(request->h.s, kAdminId);
    ASSERT_EQ(request->t.routes.size(), 1u);
    EXPECT_EQ(request->t.routes.back().kind, kRouteAdmin);
    EXPECT_TRUE(request->t.routes.back().text.empty());

    ASSERT_TRUE(center_->AnswerByRoute(*request, MakeRaw({.cmd = kCmdAdminOAUserList,
                                                          .body = TextBytes("answer")})));
    auto answer = console->ReceiveFrame(kExpectWait);
    ASSERT_TRUE(answer) << "answer not routed back";
    auto got = ReadUnknown(*answer);
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->IsReply());
    EXPECT_EQ(got->body, TextBytes("answer"));
    EXPECT_TRUE(got->t.routes.empty());
  }
  EXPECT_TRUE(center_->ExpectNone(
      [](const Bytes& f) { return PeekHeader(f).cmd == 0 || PeekHeader(f).s == kAdminId; }, kQuietWait))
      << "the request to the node or a keep-alive reached the center";

  // A notice the center addresses to the administrator reaches the console.
  PPkg_Unknown notice = MakeRaw({.cmd = kCmdAdminOAUserList, .r = kAdminId, .s = 256,
                                 .body = TextBytes("notice")});
  ASSERT_TRUE(center_->Send(notice));
  auto received = console->ReceiveFrame(kExpectWait);
  ASSERT_TRUE(received) << "notice for the administrator not delivered";
  EXPECT_EQ(ReadUnknown(*received)->body, TextBytes("notice"));
  EXPECT_FALSE(console->closed());
}

TEST_F(AdminServerTest, BoundConsoleProtocolErrorsClose) {
  Bytes zero_length = RequestFrame(256, kAdminId, "zero");
  WriteBe16(zero_length.data(), 0);
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"unreadable keep-alive to the node",
       RawFrame({.cmd = 0, .r = node_id(), .s = kAdminId, .body = TextBytes("?")})},
      {"unreadable keep-alive to the center",
       RawFrame({.cmd = 0, .r = 256, .s = kAdminId, .body = TextBytes("?")})},
      {"request in another administrator's name", RequestFrame(256, kOtherAdminId, "spoofed")},
      {"zero frame length", zero_length},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto console = Bound(kAdminId);
    ASSERT_TRUE(console);
    ASSERT_TRUE(console->SendBytes(c.frame));
    EXPECT_TRUE(console->WaitClosed(kExpectWait)) << "console left open";
  }
  EXPECT_TRUE(center_->ExpectNone(MatchRequest("spoofed"), kQuietWait)) << "spoofed request forwarded";
}

TEST_F(AdminServerTest, CenterLogoffClosesTheConsoleWithoutAPacket) {
  auto console = Bound(kAdminId);
  auto other = Bound(kOtherAdminId);
  ASSERT_TRUE(console && other);
  ASSERT_TRUE(center_->SendLogoff(kAdminId));
  EXPECT_TRUE(console->WaitClosed(kExpectWait)) << "logged-off console left open";
  EXPECT_EQ(console->BufferedFrames(), 0u) << "log-off sent a packet";
  EXPECT_TRUE(other->StaysQuiet(kQuietWait)) << "the other console was touched";
  // A request from the remaining console still goes through.
  ASSERT_TRUE(other->SendBytes(RequestFrame(256, kOtherAdminId, "still bound")));
  EXPECT_TRUE(center_->Expect(MatchRequest("still bound"), kExpectWait));
}

class AdminServerSlowTest : public AdminServerTest {};

// Runs about 50 seconds.
TEST_F(AdminServerSlowTest, SilentConsoleIsClosedAndItsIdForgotten) {
  auto silent = Bound(kAdminId);
  ASSERT_TRUE(silent);
  auto talking = Bound(kOtherAdminId);
  ASSERT_TRUE(talking);
  const std::string logout_line = "Administrator_logout,IP:" + silent->local_ip();

  // The talking console keeps itself alive with keep-alives, and so does
  // the center.
  Deadline idle_deadline(Millis(60000));
  bool closed = false;
  while (!closed && !idle_deadline.Expired()) {
    ASSERT_TRUE(talking->SendBytes(KeepaliveFrame(node_id(), kOtherAdminId)));
    ASSERT_TRUE(center_->SendKeepalive());
    closed = silent->WaitClosed(Millis(10000));
  }
  ASSERT_TRUE(closed) << "silent console not closed";
  EXPECT_FALSE(talking->closed()) << "console with keep-alives closed";
  EXPECT_TRUE(WaitUntil([&] { return node_->Logs().find(logout_line) != std::string::npos; },
                        kExpectWait))
      << "no log-out line";

  // Its id is forgotten: a log-off for it touches nobody, and a notice for it
  // reaches no one.
  ASSERT_TRUE(center_->SendLogoff(kAdminId));
  PPkg_Unknown late = MakeRaw({.cmd = kCmdAdminOAUserList, .r = kAdminId, .s = 256,
                               .body = TextBytes("late")});
  ASSERT_TRUE(center_->Send(late));
  EXPECT_TRUE(talking->StaysQuiet(kQuietWait));
  ASSERT_TRUE(talking->SendBytes(RequestFrame(256, kOtherAdminId, "after the idle close")));
  EXPECT_TRUE(center_->Expect(MatchRequest("after the idle close"), kExpectWait));
}

}  // namespace
}  // namespace testsupport
