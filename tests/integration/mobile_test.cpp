// The mobile client's road through a running node: the login forwarded to
// the center with route kind 6 and its answer routed back, where a bound
// client's frames go, the sender and first-frame checks, a second mobile
// login replacing the first, and the user changes when PC and mobile
// connections of one user close.
#include <functional>

#include "integration/node_fixture.h"
#include "protocol/mobile_pack.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "support/mobile_client.h"

namespace testsupport {
namespace {

// A user id that no test here brings online on this node, so the node has no binding for it.
constexpr uint32_t kUserElsewhere = 20001;

// Nodes of these tests live on 127.N.0.30 .. 127.N.0.35, apart from the
// other integration tests, since every node opens the fixed online port.
class MobileTest : public NodeFixture {
 protected:
  // With 30..35, StartNodeIn chooses among six addresses; LastOctetForThisTest prefers 30 +
  // hash(name) % 6 for each test.
  static constexpr uint8_t kFirstOctet = 30;
  static constexpr uint8_t kLastOctet = 35;

  // Replaces the fixture's SetUp so that these nodes never take 127.N.0.2 .. 127.N.0.9 from the
  // other suites.
  void SetUp() override { StartNodeIn(kFirstOctet, kLastOctet); }

  // The node's mobile listener port, taken from the options the node was started with.
  uint16_t mobile_port() const { return options_.port_mobile; }

  // A mobile client of `uid` bound through `center`; the test fails without one.
  std::unique_ptr<MobileClient> MobileOnline(TestCenter& center, uint32_t uid) {
    // BringMobileOnline fills `error` only when it fails, and the message is added to the failure.
    std::string error;
    auto client = BringMobileOnline(center, host(), mobile_port(), uid, &error);
    // ADD_FAILURE instead of ASSERT, because a fatal assertion cannot return a value here; callers
    // still get null and must check it.
    if (!client) ADD_FAILURE() << "user " << uid << " not online on mobile: " << error;
    return client;
  }
};

// Frames of `cmd` that the node forwarded for a mobile connection.
FrameMatch MatchMobileForward(uint8_t cmd) { return MatchForwarded(cmd, kRouteMobile); }

// The client is connected but never bound, so the login is the first frame the node sees on it.
TEST_F(MobileTest, LoginGoesToTheCenterWithKindSixAndItsAnswerComesBack) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto client = MobileClient::Connect(host(), mobile_port(), kUserA);
  ASSERT_TRUE(client);
  // The frame is built once and sent raw, so the same bytes can later be cut apart to compare the
  // forwarded body.
  const Bytes sent = client->Frame({.cmd = kCmdLogin, .r = kMobileService});
  ASSERT_TRUE(client->conn().SendBytes(sent));

  // Matching on kRouteMobile proves the node tagged the route entry as coming from the mobile
  // listener.
  auto forwarded = center->Expect(MatchMobileForward(kCmdLogin), kExpectWait);
  ASSERT_TRUE(forwarded) << "mobile login not forwarded with route kind 6";
  auto login = ReadUnknown(*forwarded);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->h.s, kUserA);
  EXPECT_EQ(login->h.r, kMobileService);
  EXPECT_NE(login->h.mark & kMarkMobileFramed, 0);
  // The JSON body travels untouched; the null trailer text became a binary
  // trailer that holds only the route entry.
  const PkgHeader h = PeekHeader(sent);
  // The body is whatever lies between the fixed-size header and the trailer of `tail_len` bytes at
  // the end.
  const Bytes body(sent.begin() + kPkgHeaderSize, sent.end() - h.tail_len);
  EXPECT_EQ(login->body, body);
  // The login named no extra receivers, so the forwarded trailer has none either.
  EXPECT_TRUE(login->t.recver.empty());
  ASSERT_EQ(login->t.routes.size(), 1u);
  const PkgRoute route = login->t.routes.back();
  EXPECT_EQ(route.node_id, center->node_id());
  EXPECT_NE(route.conn_id, 0u);
  EXPECT_TRUE(route.text.empty());

  // Reports kUserA online to the node, naming the connection from the route entry, before the
  // login answer is sent back by that route.
  ASSERT_TRUE(SendUserOnlineSides(*center, kUserA, 0, route.conn_id));
  ExpectLoginAnsweredByRoute(*center, *login, *client, kUserA, "mobile accepted");
}

TEST_F(MobileTest, BoundFramesGoToTheCenterOnlyForTheNodeAndTheCenterServices) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto b = Online(*center, kUserB);
  auto a = MobileOnline(*center, kUserA);
  ASSERT_TRUE(a && b);

  struct Case {
    const char* name;
    uint32_t receiver;
    bool to_center;
  };
  // Only the node's own id, 1024 and 300 expect a forward; the other five receivers must produce
  // no forwarded probe.
  const Case cases[] = {
      {"the node's own id", center->node_id(), true},
      {"a server id", 1024, true},
      {"a center-side id", 300, true},
      {"the mobile service", kMobileService, false},
      {"the serving side", kServingSide, false},
      {"a user online on this node", kUserB, false},
      {"a user elsewhere", kUserElsewhere, false},
      {"the online service", 2, false},
  };
  for (const Case& c : cases) {
    // Receivers 5 and 6 are attached so the test can check that the trailer's receiver list
    // survives forwarding.
    ASSERT_TRUE(a->Send({.cmd = kCmdProbe, .r = c.receiver, .recvers = {5, 6}})) << c.name;
    if (!c.to_center) {
      // Each case that is not forwarded costs one full kQuietWait of watching the center.
      EXPECT_TRUE(center->ExpectNone(MatchMobileForward(kCmdProbe), kQuietWait)) << c.name;
      continue;
    }
    auto frame = center->Expect(MatchMobileForward(kCmdProbe), kExpectWait);
    ASSERT_TRUE(frame) << c.name << ": not forwarded";
    auto pkg = ReadUnknown(*frame);
    ASSERT_TRUE(pkg) << c.name;
    EXPECT_EQ(pkg->h.r, c.receiver) << c.name;
    EXPECT_EQ(pkg->t.recver, (std::vector<uint32_t>{5, 6})) << c.name << ": receivers lost";
    ASSERT_EQ(pkg->t.routes.size(), 1u) << c.name;
    // The route entry must name the mobile client's own connection, so the center can answer it.
    EXPECT_EQ(pkg->t.routes.back().conn_id, a->conn_id()) << c.name;
  }
  // A zero wait is enough: the loop's quiet waits already gave any stray frame time to reach B.
  EXPECT_TRUE(b->conn().StaysQuiet(Millis(0))) << "a mobile frame reached the PC user";
  // Probes that are not forwarded are dropped without closing the sender's connection.
  EXPECT_FALSE(a->conn().closed());
}

TEST_F(MobileTest, ConnectionsBreakingTheRulesAreClosed) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto bound = MobileOnline(*center, kUserA);
  ASSERT_TRUE(bound);

  struct Case {
    const char* name;
    bool bind_first;
    MobileSpec frame;
  };
  // The first two cases break the first-frame rule on an unbound connection; the third breaks the
  // sender rule on a bound one.
  const Case cases[] = {
      {"first frame to another service", false, {.cmd = kCmdLogin, .r = 2}},
      {"first frame not a login", false, {.cmd = kCmdProbe, .r = kMobileService}},
      {"bound client with a foreign sender", true,
       {.cmd = kCmdProbe, .r = 1024, .sender = kUserB}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<MobileClient> client =
        c.bind_first ? MobileOnline(*center, kUserB + 1)
                     : MobileClient::Connect(host(), mobile_port(), kUserB);
    ASSERT_TRUE(client) << c.name;
    ASSERT_TRUE(client->Send(c.frame)) << c.name;
    EXPECT_TRUE(client->conn().WaitClosed(kExpectWait)) << c.name << ": connection left open";
  }
  // None of the offending probes may reach the center.
  EXPECT_TRUE(center->ExpectNone(MatchMobileForward(kCmdProbe), kQuietWait));
  // The preceding quiet wait already covered this, so a zero wait only drains what has arrived.
  EXPECT_TRUE(center->ExpectNone(MatchMobileForward(kCmdLogin), Millis(0)));
  // Closing the offending connections must leave the earlier bound client of kUserA open.
  EXPECT_FALSE(bound->conn().closed()) << "another client's fault closed a bound client";
}

TEST_F(MobileTest, SecondMobileLoginReplacesTheFirst) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto first = MobileOnline(*center, kUserA);
  ASSERT_TRUE(first);
  // A second bind of the same uid on the mobile port is what triggers the replacement.
  auto second = MobileOnline(*center, kUserA);
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->conn().WaitClosed(kExpectWait)) << "older mobile connection not closed";
  // A replacement is no log-off: the user stays online.
  EXPECT_TRUE(center->ExpectNone(MatchUserChange(kUserA, kUserChgOffline), kQuietWait));

  // The node's own id is a receiver that the bound-frames test shows is forwarded, so this probe
  // must reach the center.
  ASSERT_TRUE(second->Send({.cmd = kCmdProbe, .r = center->node_id()}));
  auto frame = center->Expect(MatchMobileForward(kCmdProbe), kExpectWait);
  ASSERT_TRUE(frame) << "the newer connection's frames do not reach the center";
  // The route entry must carry the newer connection's id, not the closed one's.
  EXPECT_EQ(LastRoute(*frame)->conn_id, second->conn_id());

  // Closing the newer connection ends the user: the older one is not his.
  second->conn().Close();
  EXPECT_TRUE(center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait));
}

TEST_F(MobileTest, PcAndMobileClosingGivePresenceThenOffline) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  struct Case {
    const char* name;
    uint32_t uid;
    bool pc_closes_first;
  };
  // Each case uses a different user, so offline changes left over from the first case cannot match
  // the second.
  const Case cases[] = {
      {"PC first", kUserA, true},
      {"mobile first", kUserB, false},
  };
  for (const Case& c : cases) {
    auto pc = Online(*center, c.uid);
    auto mobile = MobileOnline(*center, c.uid);
    ASSERT_TRUE(pc && mobile) << c.name;
    // References into the clients, which stay alive until the end of the loop body.
    FrameConn& first = c.pc_closes_first ? pc->conn() : mobile->conn();
    FrameConn& last = c.pc_closes_first ? mobile->conn() : pc->conn();

    first.Close();
    // Closing one of the two connections only changes the user's presence.
    auto presence = center->Expect(MatchUserChange(c.uid, kUserChgPresence), kExpectWait);
    ASSERT_TRUE(presence) << c.name << ": no presence change";
    // A zero wait, because the presence wait above already let any early offline change arrive.
    EXPECT_TRUE(center->ExpectNone(MatchUserChange(c.uid, kUserChgOffline), Millis(0))) << c.name;

    last.Close();
    EXPECT_TRUE(center->Expect(MatchUserChange(c.uid, kUserChgOffline), kExpectWait))
        << c.name << ": no offline change";
  }
  // Every test has its own node process, so these logs cover only this test; the marker is
  // expected for kUserA, whose mobile connection closed last.
  EXPECT_NE(node_->Logs().find("-MOBILE_CLOSE_AFTER_SEND- uid:" + std::to_string(kUserA)),
            std::string::npos);
}

TEST_F(MobileTest, ConnectMeForTheMobileSideArrivesInMobileFraming) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc = Online(*center, kUserA);
  auto mobile = MobileOnline(*center, kUserA);
  ASSERT_TRUE(pc && mobile);

  PcsPkg_Online_ConnectMe ask;
  ask.h.r = center->node_id();
  ask.h.s = kUserA;
  // The marks name the mobile side as the target and leave out the to-desktop bit.
  ask.h.mark = kMarkFromDesktop | kMarkToMobile;
  ask.f1 = 7;
  ask.port = 40000;
  ask.f5 = 123456;
  ASSERT_TRUE(SendPkg(pc->conn(), ask));

  // The frame sent over the PC connection must come out on the mobile connection of the same user.
  auto frame = mobile->ExpectCmd(PcsPkg_Online_ConnectMe::kCmd, kExpectWait);
  ASSERT_TRUE(frame) << "connect-me not delivered to the mobile side";
  EXPECT_NE(PeekHeader(*frame).mark & kMarkMobileFramed, 0);
  PcsPkg_Online_ConnectMe got;
  MobilePack pack;
  // MobilePack::Read must report more than zero for the frame to count as a correctly framed
  // mobile package.
  ASSERT_GT(pack.Read(got, frame->data(), static_cast<int>(frame->size()), false), 0);
  EXPECT_EQ(got.h.s, kUserA);
  EXPECT_EQ(got.f1, ask.f1);
  EXPECT_EQ(got.port, ask.port);
  EXPECT_EQ(got.f5, ask.f5);
  // The frame lacked the to-desktop bit, so the PC side must not get a copy.
  EXPECT_TRUE(pc->conn().StaysQuiet(kQuietWait)) << "connect-me without the to-desktop bit reached the PC";
}

TEST_F(MobileTest, LogoffFromTheCenterClosesTheMobileConnectionQuietly) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto mobile = MobileOnline(*center, kUserA);
  ASSERT_TRUE(mobile);

  // The center itself logs the user off, unlike the close tests above, where the client closes the
  // connection.
  ASSERT_TRUE(center->SendLogoff(kUserA));
  EXPECT_TRUE(mobile->conn().WaitClosed(kExpectWait)) << "logged-off mobile connection left open";
  // Because the center started the log-off, no offline change comes back to it.
  EXPECT_TRUE(center->ExpectNone(MatchUserChange(kUserA, kUserChgOffline), kQuietWait));
  // This node's logs must not contain the marker at all.
  EXPECT_EQ(node_->Logs().find("-MOBILE_CLOSE_AFTER_SEND-"), std::string::npos)
      << "a log-off unbinds before it closes";
}

}  // namespace
}  // namespace testsupport
