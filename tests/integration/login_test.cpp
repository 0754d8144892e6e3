// The login port of a running node as a PC client and the center see it:
// login frames forwarded with a route entry of kind 1, in order, the header
// rules that turn a connection away, and answers for connections that are
// gone.
#include "integration/listener_fixture.h"

namespace testsupport {
namespace {

// Login frames must carry this version. The header-rule test expects versions 0 and 1 to close the
// connection.
constexpr uint8_t kLoginVersion = 2;

class LoginServerTest : public ListenerFixture {
 protected:
  uint16_t login_port() const { return options_.port_login; }
};

// Builds a whole login frame from kUserA to the login service, with the text as its body. Tests
// send it to show that a connection is still served, and match the forwarded body against the same
// text.
Bytes LoginFrame(const std::string& text) {
  return RawFrame(
      {.cmd = kCmdLogin, .ver = kLoginVersion, .r = kLoginService, .s = kUserA, .body = TextBytes(text)});
}

// Joins two frames into one buffer so they reach the node in a single write. The node then has to
// split them itself instead of getting one frame per read.
Bytes Concat(const Bytes& a, const Bytes& b) {
  Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

TEST_F(LoginServerTest, LoginFrameReachesTheCenterWithOneMoreRouteEntry) {
  // The center has to be up first, because forwarded frames are only seen through it.
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  // A frame that already carries a route entry keeps it and gains one.
  struct Case {
    const char* name;
    size_t routes_before;
  };
  // Each case opens a fresh client connection, so the route count the center sees depends only on
  // the entries added here.
  const Case cases[] = {{"no route entry", 0}, {"one route entry", 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(login_port());
    ASSERT_TRUE(client);
    PPkg_Unknown login =
        MakeRaw({.cmd = kCmdLogin, .ver = kLoginVersion, .r = kLoginService, .body = TextBytes(c.name)});
    // Seeds route entries with the text "earlier" so the node's appended entry can be told apart
    // from any entry the client brought.
    for (size_t i = 0; i < c.routes_before; ++i) login.AddRoute(7, 99, kRouteOnline, "earlier");
    ASSERT_TRUE(client->SendBytes(PackFrame(login)));

    // Waits for the first frame at the center that is a login forwarded with a route entry of kind
    // kRouteLogin.
    auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
    ASSERT_TRUE(forwarded) << "login not forwarded";
    auto got = ReadUnknown(*forwarded);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, login.body);
    EXPECT_EQ(got->h.ver, kLoginVersion);
    // The node appends exactly one entry, and it is the last: 0 entries before gives 1, and 1
    // before gives 2.
    ASSERT_EQ(got->t.routes.size(), c.routes_before + 1);
    const PkgRoute& added = got->t.routes.back();
    // The appended entry carries center->node_id(), a nonzero connection id and empty text. The
    // front entry keeps its "earlier" text, so entries already present are left as they were.
    EXPECT_EQ(added.node_id, center->node_id());
    EXPECT_NE(added.conn_id, 0u);
    EXPECT_EQ(added.kind, kRouteLogin);
    EXPECT_TRUE(added.text.empty());
    if (c.routes_before > 0) {
      EXPECT_EQ(got->t.routes.front().text, "earlier");
    }
  }
}

TEST_F(LoginServerTest, TwoLoginFramesInOneWriteAreForwardedInOrder) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto client = Connect(login_port());
  ASSERT_TRUE(client);
  // Both frames go out in one write, so the order at the center comes only from how the node
  // splits the stream.
  ASSERT_TRUE(client->SendBytes(Concat(LoginFrame("first"), LoginFrame("second"))));

  // A conn_id of 0 means "not seen yet". The first forwarded frame fixes it and the second must
  // match it, which shows both came from one connection and arrived as "first" then "second".
  uint64_t conn_id = 0;
  for (const char* text : {"first", "second"}) {
    auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
    ASSERT_TRUE(forwarded) << text << " not forwarded";
    auto got = ReadUnknown(*forwarded);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->body, TextBytes(text));
    if (conn_id == 0) conn_id = got->t.routes.back().conn_id;
    EXPECT_EQ(got->t.routes.back().conn_id, conn_id) << "both came from one connection";
  }
}

// What the login port does with a frame by its header: consume it (and go on
// with the next frame) or close the connection at once.
TEST_F(LoginServerTest, HeaderRules) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  Bytes short_length = RawFrame({.cmd = kCmdLogin, .ver = kLoginVersion, .r = kLoginService,
                                 .body = TextBytes("x")});
  // Overwrites the leading big-endian 16-bit field with 19, one less than the 20 bytes the
  // header-only frame below is cut to.
  WriteBe16(short_length.data(), 19);
  Bytes header_only_of_other_service =
      RawFrame({.cmd = kCmdLogin, .ver = kLoginVersion, .r = 5, .body = TextBytes("never sent")});
  // Cut to its first 20 bytes, so only a header arrives for service 5. The connection must still
  // close within kExpectWait without the rest of the body.
  header_only_of_other_service.resize(20);
  struct Case {
    const char* name;
    Bytes frame;
    bool closes;
  };
  // Only cmd 0 or 7 sent to the login service is consumed with the connection kept. Every other
  // mismatch of service, command, version or length is expected to close it.
  const Case cases[] = {
      {"cmd 0 for the login service", RawFrame({.cmd = 0, .r = kLoginService, .body = TextBytes("k")}),
       false},
      {"cmd 7 for the login service", RawFrame({.cmd = 7, .r = kLoginService, .body = TextBytes("k")}),
       false},
      {"cmd 0 for service 5", RawFrame({.cmd = 0, .r = 5, .body = TextBytes("k")}), true},
      {"login for the online service",
       RawFrame({.cmd = kCmdLogin, .ver = kLoginVersion, .r = kOnlineService, .body = TextBytes("l")}),
       true},
      {"login of version 1", RawFrame({.cmd = kCmdLogin, .ver = 1, .r = kLoginService, .body = TextBytes("l")}),
       true},
      {"login of version 0", RawFrame({.cmd = kCmdLogin, .ver = 0, .r = kLoginService, .body = TextBytes("l")}),
       true},
      {"frame length below the header", short_length, true},
      {"incomplete frame for service 5", header_only_of_other_service, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = Connect(login_port());
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->SendBytes(c.frame));
    if (c.closes) {
      EXPECT_TRUE(client->WaitClosed(kExpectWait)) << "connection left open";
      // A refused connection must close without the node writing any frame back first.
      EXPECT_EQ(client->BufferedFrames(), 0u) << "refusal was answered";
      continue;
    }
    // Consumed without effect: the connection stays and its next login goes on.
    ASSERT_TRUE(client->SendBytes(LoginFrame(c.name)));
    auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
    ASSERT_TRUE(forwarded) << "login after the consumed frame not forwarded";
    EXPECT_EQ(ReadUnknown(*forwarded)->body, TextBytes(c.name));
    EXPECT_FALSE(client->closed());
  }
  // Runs after all cases. Within kQuietWait, no non-login frame carrying a route entry may reach
  // the center, so the consumed frames were not forwarded either.
  EXPECT_TRUE(center->ExpectNone(
      [](const Bytes& f) { return PeekHeader(f).cmd != kCmdLogin && LastRoute(f).has_value(); },
      kQuietWait))
      << "a frame other than a login was forwarded";
}

TEST_F(LoginServerTest, AnswerForAClosedConnectionIsDropped) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto gone = Connect(login_port());
  ASSERT_TRUE(gone);
  // This login is forwarded before its connection closes, so the center holds a route to a
  // connection that will be gone.
  ASSERT_TRUE(gone->SendBytes(LoginFrame("leaves early")));
  auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
  ASSERT_TRUE(forwarded);
  auto login = ReadUnknown(*forwarded);
  ASSERT_TRUE(login);

  // The second connection opens before the first closes, and its forwarded login is what shows the
  // node has handled the close.
  auto stays = Connect(login_port());
  ASSERT_TRUE(stays);
  gone->Close();
  // The other connection's login going through shows the loop has moved on.
  ASSERT_TRUE(stays->SendBytes(LoginFrame("still here")));
  auto second = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
  ASSERT_TRUE(second);
  auto request = ReadUnknown(*second);
  ASSERT_TRUE(request);
  // Different connection ids prove the two routes lead to distinct connections, so the two answers
  // below can be told apart.
  EXPECT_NE(request->t.routes.back().conn_id, login->t.routes.back().conn_id);

  // Answers the closed connection first with "late", then the open one with "ok". The node must
  // drop the first and still deliver the second.
  ASSERT_TRUE(center->AnswerByRoute(*login, MakeRaw({.cmd = kCmdLogin, .body = TextBytes("late")})));
  ASSERT_TRUE(center->AnswerByRoute(*request, MakeRaw({.cmd = kCmdLogin, .body = TextBytes("ok")})));
  // The open connection gets its own answer and nothing else.
  auto answer = stays->ReceiveFrame(kExpectWait);
  ASSERT_TRUE(answer) << "answer for the open connection not delivered";
  EXPECT_EQ(ReadUnknown(*answer)->body, TextBytes("ok"));
  EXPECT_TRUE(stays->StaysQuiet(kQuietWait)) << "the late answer reached another connection";
}

}  // namespace
}  // namespace testsupport
