// The PC client's road through a running node: logins forwarded to the
// center and answered by their route entries, chat frames between users on
// the node and towards the center, the sender check, replaced logins,
// log-offs, presence changes and the offline change.
#include "integration/node_fixture.h"

#include <json/json.h>

#include "protocol/pkg_session_records.h"

namespace testsupport {
namespace {

// A user id that no test here brings online on this node.
constexpr uint32_t kUserElsewhere = 20001;

// Keeps the fixture's default address range 127.N.0.2 .. 127.N.0.9.
class OnlineRoadTest : public NodeFixture {};

// The answer a center gives to a forwarded request, as the client must see
// it: the same frame without the route entries.
Bytes WithoutRoutes(PPkg_Unknown pkg) {
  // `pkg` is taken by value, so clearing its routes leaves the caller's package untouched.
  pkg.t.routes.clear();
  return PackFrame(pkg);
}

TEST_F(OnlineRoadTest, OnlineLoginIsForwardedWithItsAddressAndAnsweredByRoute) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto client = PcClient::Connect(host(), kOnlinePort, kUserA);
  ASSERT_TRUE(client);
  // The client is only connected, not bound, until the center accepts the login further down.
  ASSERT_TRUE(client->SendOnlineLogin());

  auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteOnline), kExpectWait);
  ASSERT_TRUE(forwarded) << "online login not forwarded to the center";
  auto login = ReadUnknown(*forwarded);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->h.s, kUserA);
  ASSERT_EQ(login->t.routes.size(), 1u);
  const PkgRoute& route = login->t.routes.back();
  EXPECT_EQ(route.node_id, center->node_id());
  EXPECT_NE(route.conn_id, 0u);
  Json::Value text;
  // The route text must be JSON that names the client's own local address.
  ASSERT_TRUE(Json::Reader().parse(route.text, text)) << route.text;
  EXPECT_EQ(text["ip"].asString(), client->conn().local_ip());
  EXPECT_EQ(text["port"].asUInt(), client->conn().local_port());
  // The text is compared byte for byte as well, which fixes the key order and rules out spaces.
  EXPECT_EQ(route.text, "{\"ip\":\"" + client->conn().local_ip() + "\",\"port\":" +
                            std::to_string(client->conn().local_port()) + "}");

  // The user is bound to the route's connection before the answer is routed back.
  ASSERT_TRUE(center->SendUserOnline(kUserA, route.conn_id));
  ExpectLoginAnsweredByRoute(*center, *login, *client, kUserA, "login accepted");
}

TEST_F(OnlineRoadTest, LoginOfAClientThatLeftIsReportedOffline) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto client = PcClient::Connect(host(), kOnlinePort, kUserA);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendOnlineLogin());
  auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteOnline), kExpectWait);
  ASSERT_TRUE(forwarded);
  // The client leaves after the login is forwarded but before the center answers it.
  client->conn().Close();

  // The center accepts the login after the client has gone: the binding
  // cannot stick, so the node reports the user offline at once, and the
  // answer for the vanished connection is dropped.
  ASSERT_TRUE(center->AcceptOnlineLogin(*forwarded, TextBytes("too late")));
  EXPECT_TRUE(center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait))
      << "no offline change for a login that did not stick";
  // Bringing another user online proves that the center link still works after the dropped answer.
  EXPECT_TRUE(Online(*center, kUserB)) << "the link no longer works";
}

TEST_F(OnlineRoadTest, LoginPortLoginIsForwardedWithKindOneAndAnswered) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  // The login listener, which is separate from kOnlinePort.
  auto client = PcClient::Connect(host(), options_.port_login, kUserA);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendUserLogin());

  auto forwarded = center->Expect(MatchForwarded(kCmdLogin, kRouteLogin), kExpectWait);
  ASSERT_TRUE(forwarded) << "account login not forwarded to the center";
  auto login = ReadUnknown(*forwarded);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->t.routes.back().node_id, center->node_id());
  // Unlike the online login, the login port puts no address text into the route entry.
  EXPECT_TRUE(login->t.routes.back().text.empty());

  PPkg_Unknown answer = MakeRaw({.cmd = kCmdLogin, .r = kUserA, .body = TextBytes("account ok")});
  ASSERT_TRUE(center->AnswerByRoute(*login, answer));
  auto received = client->ExpectCmd(kCmdLogin, kExpectWait);
  ASSERT_TRUE(received) << "account login answer not delivered";
  // The expected frame is the center's answer with the reply mark set and its sender set to the
  // service the login addressed.
  answer.h.mark |= kMarkReply;
  answer.h.s = login->h.r;
  // The whole frame is compared, so the answer must differ only by those two fields and the
  // removed routes.
  EXPECT_EQ(*received, WithoutRoutes(answer));
}

TEST_F(OnlineRoadTest, ChatToUserOnThisNodeArrivesByteForByte) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // B is bound on this same node, so the chat must be delivered directly.
  Bytes chat = a->ChatFrame(kUserB, "hello B");
  ASSERT_TRUE(a->conn().SendBytes(chat));
  auto received = b->ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(received) << "chat not delivered to B";
  // The delivered frame must equal the sent bytes exactly, with no route entry added.
  EXPECT_EQ(*received, chat);
  // A chat between two local users must not be copied to the center.
  EXPECT_TRUE(center->ExpectNone(MatchCmd(kCmdMsg), kQuietWait)) << "local chat reached the center";
}

TEST_F(OnlineRoadTest, ChatToUserElsewhereGoesToCenterAndTheAnswerComesBack) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  ASSERT_TRUE(a);

  Bytes chat = a->ChatFrame(kUserElsewhere, "hello far away");
  ASSERT_TRUE(a->conn().SendBytes(chat));
  auto forwarded = center->Expect(MatchForwarded(kCmdMsg, kRouteOnline), kExpectWait);
  ASSERT_TRUE(forwarded) << "chat for a user elsewhere not forwarded";
  auto pkg = ReadUnknown(*forwarded);
  ASSERT_TRUE(pkg);
  // The forwarded body is compared with the body parsed from the sent frame, since the forwarded
  // frame gains a trailer route.
  auto original = ReadUnknown(chat);
  ASSERT_TRUE(original);
  EXPECT_EQ(pkg->h.r, kUserElsewhere);
  EXPECT_EQ(pkg->h.s, kUserA);
  EXPECT_EQ(pkg->body, original->body);
  ASSERT_EQ(pkg->t.routes.size(), 1u);
  EXPECT_EQ(pkg->t.routes.back().node_id, center->node_id());
  // The route entry carries A's connection id, which is how AnswerByRoute finds A again.
  EXPECT_EQ(pkg->t.routes.back().conn_id, a->conn_id());
  EXPECT_TRUE(pkg->t.routes.back().text.empty());

  PPkg_Unknown answer = MakeRaw({.cmd = kCmdMsg, .body = TextBytes("delivered")});
  ASSERT_TRUE(center->AnswerByRoute(*pkg, answer));
  auto received = a->ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(received) << "center's answer not routed back to A";
  auto back = ReadUnknown(*received);
  ASSERT_TRUE(back);
  // In the routed answer, receiver and sender are swapped: A becomes the receiver and the far user
  // the sender.
  EXPECT_EQ(back->h.r, kUserA);
  EXPECT_EQ(back->h.s, kUserElsewhere);
  EXPECT_TRUE(back->IsReply());
  EXPECT_EQ(back->body, TextBytes("delivered"));
}

TEST_F(OnlineRoadTest, CenterFramesForUsersOnThisNode) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // A notice for B gets the center link's route entry, so B can answer it.
  PPkg_Unknown notice = MakeRaw({.cmd = kCmdMsg, .r = kUserB, .s = kUserElsewhere,
                                 .body = TextBytes("from afar")});
  // A center frame for a local user gets a route entry of kind kRouteCenter, which B can use to
  // answer.
  ASSERT_TRUE(center->Send(notice));
  auto received = b->ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(received) << "notice for B not delivered";
  auto got = ReadUnknown(*received);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body, notice.body);
  EXPECT_EQ(got->h.s, kUserElsewhere);
  ASSERT_EQ(got->t.routes.size(), 1u);
  EXPECT_EQ(got->t.routes.back().node_id, center->node_id());
  EXPECT_EQ(got->t.routes.back().kind, kRouteCenter);
  // A zero wait is enough, since B's expect already gave the frame time to arrive.
  EXPECT_TRUE(a->conn().StaysQuiet(Millis(0))) << "notice for B reached A";

  // A broadcast is copied unchanged to every user.
  Bytes broadcast = RawFrame({.cmd = kCmdMsg, .r = kAllUsers, .s = kServingSide,
                              .body = TextBytes("to everyone")});
  ASSERT_TRUE(center->SendBytes(broadcast));
  for (PcClient* client : {a.get(), b.get()}) {
    auto frame = client->ExpectCmd(kCmdMsg, kExpectWait);
    ASSERT_TRUE(frame) << "broadcast missed user " << client->uid();
    EXPECT_EQ(*frame, broadcast);
  }
}

TEST_F(OnlineRoadTest, ChatWithoutToDesktopBitIsNotDelivered) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // The marks leave out the to-desktop bit, so the node may deliver the chat to neither B's
  // desktop nor the center.
  ASSERT_TRUE(a->SendChat(kUserB, "mobile only", kMarkFromDesktop | kMarkToMobile));
  EXPECT_TRUE(b->conn().StaysQuiet(kQuietWait)) << "frame without the to-desktop bit was delivered";
  EXPECT_TRUE(center->ExpectNone(MatchCmd(kCmdMsg), Millis(0)));
  // A stays connected and its next ordinary chat still arrives.
  ASSERT_TRUE(a->SendChat(kUserB, "now to desktop"));
  EXPECT_TRUE(b->ExpectCmd(kCmdMsg, kExpectWait));
}

TEST_F(OnlineRoadTest, SpoofedSenderIsDisconnected) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(a && b);

  // A is bound as kUserA but names kUserB as sender, which the node treats as a reason to close A.
  ASSERT_TRUE(a->SendChat(kUserB, "I am B", kMarkDefault, /*sender=*/kUserB));
  EXPECT_TRUE(a->conn().WaitClosed(kExpectWait)) << "spoofing connection left open";
  // The spoofed frame must be dropped, not only followed by the close.
  EXPECT_TRUE(b->conn().StaysQuiet(kQuietWait)) << "spoofed frame was delivered";
}

TEST_F(OnlineRoadTest, SecondLoginOfTheSameUserReplacesTheFirst) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto first = Online(*center, kUserA);
  ASSERT_TRUE(first);
  auto second = Online(*center, kUserA);
  ASSERT_TRUE(second);
  // Binding the same uid again closes the older PC connection.
  EXPECT_TRUE(first->conn().WaitClosed(kExpectWait)) << "older connection not closed";

  // Frames for kUserA from another local user must reach the newer connection.
  auto b = Online(*center, kUserB);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->SendChat(kUserA, "to the newer login"));
  EXPECT_TRUE(second->ExpectCmd(kCmdMsg, kExpectWait)) << "newer connection does not get A's frames";
}

TEST_F(OnlineRoadTest, LogoffFromCenterClosesTheUserWithReasonReplaced) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  ASSERT_TRUE(a);

  ASSERT_TRUE(center->SendLogoff(kUserA));
  auto frame = a->ExpectCmd(kCmdLogoff, kExpectWait);
  ASSERT_TRUE(frame) << "no log-off notice";
  PPkg_Logoff logoff;
  // DecodeFrame fails when the frame does not decode as a log-off package.
  ASSERT_TRUE(DecodeFrame(*frame, logoff));
  EXPECT_EQ(logoff.uid, kUserA);
  // The reason is kLogoffReplaced even though the center started the log-off, not a second login.
  EXPECT_EQ(logoff.reason, kLogoffReplaced);
  EXPECT_TRUE(a->conn().WaitClosed(kExpectWait)) << "logged-off connection left open";
  // The center logged the user off itself: no offline change comes back.
  EXPECT_TRUE(center->ExpectNone(MatchUserChange(kUserA, kUserChgOffline), kQuietWait));
}

TEST_F(OnlineRoadTest, ClosingTheLastConnectionSendsTheOfflineChangeWithLinkDefaults) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  ASSERT_TRUE(a);

  // A had only this one connection, so closing it ends the user on the node.
  a->conn().Close();
  auto frame = center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait);
  ASSERT_TRUE(frame) << "no offline change for the closed user";
  auto change = ReadUserChange(*frame);
  ASSERT_TRUE(change);
  // The node builds it with r 0 and s 0; the center link fills in its defaults.
  EXPECT_EQ(change->r, kServingSide);
  EXPECT_EQ(change->s, center->node_id());
}

TEST_F(OnlineRoadTest, KeepaliveWithNewStatusSendsOnePresenceChange) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  ASSERT_TRUE(a);

  // Status 2 differs from the one stored at login, so exactly one presence change is expected.
  ASSERT_TRUE(a->SendKeepalive(center->node_id(), 2));
  auto frame = center->Expect(MatchUserChange(kUserA, kUserChgPresence), kExpectWait);
  ASSERT_TRUE(frame) << "no presence change after a new status";
  EXPECT_EQ(ReadUserChange(*frame)->pc_status, 2);

  struct Case {
    uint8_t status;
    const char* why;
  };
  // The order matters: the first case relies on status 2 having been stored by the keep-alive
  // above.
  const Case unchanged[] = {
      {2, "the status already stored"},
      {0, "offline is not a keep-alive status"},
      {6, "above the valid states"},
  };
  for (const Case& c : unchanged) {
    ASSERT_TRUE(a->SendKeepalive(center->node_id(), c.status));
    // Each case must stay silent for a full kQuietWait.
    EXPECT_TRUE(center->ExpectNone(MatchUserChange(kUserA, kUserChgPresence), kQuietWait))
        << "status " << int(c.status) << ": " << c.why;
  }
  // Keep-alives that are ignored do not close the connection.
  EXPECT_FALSE(a->conn().closed());
}

TEST_F(OnlineRoadTest, UnboundConnectionMustOpenWithAnOnlineLogin) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  struct Case {
    const char* name;
    RawSpec first_frame;
  };
  const Case cases[] = {
      {"keep-alive before the login",
       {.cmd = kCmdKeeplive, .r = kOnlineService, .s = kUserA, .body = TextBytes("x")}},
      {"login to a foreign service", {.cmd = kCmdLogin, .r = 5, .s = kUserA, .body = TextBytes("x")}},
      {"chat before the login", {.cmd = kCmdMsg, .r = kUserB, .s = kUserA, .body = TextBytes("x")}},
  };
  for (const Case& c : cases) {
    // Each case opens a fresh connection, because the first frame decides whether that connection
    // is kept.
    auto client = PcClient::Connect(host(), kOnlinePort, kUserA);
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->conn().SendBytes(RawFrame(c.first_frame))) << c.name;
    EXPECT_TRUE(client->conn().WaitClosed(kExpectWait)) << c.name << ": connection left open";
  }
  // Not even the login to service 5 may be forwarded to the center.
  EXPECT_TRUE(center->ExpectNone(MatchCmd(kCmdLogin), kQuietWait));
}

}  // namespace
}  // namespace testsupport
