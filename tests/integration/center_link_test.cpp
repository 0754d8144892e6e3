// The center link of a running node as the center sees it: the login and its
// version gate, the identity checks, a newer center replacing an older one,
// the online port following the link, and the center status file.
#include <regex>

#include "integration/node_fixture.h"
#include "protocol/pkg_session.h"

namespace testsupport {
namespace {

class CenterLinkTest : public NodeFixture {};

TEST_F(CenterLinkTest, CenterVersionGate) {
  struct Case {
    uint32_t center_ver;
    bool accepted;
  };
  const Case cases[] = {{3801, false}, {3802, true}, {1, false}, {9000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("center version " + std::to_string(c.center_ver));
    auto center = ConnectCenter();
    ASSERT_TRUE(center);
    CenterLogin login = LoginParams(c.center_ver);
    ASSERT_TRUE(center->SendLogin(login));
    // An accepted login is answered encrypted; a refusal in plain text.
    auto reply = center->ReceiveLoginReply(/*encrypted=*/c.accepted, kExpectWait);
    ASSERT_TRUE(reply) << "no readable login reply";
    if (c.accepted) {
      EXPECT_EQ(reply->result, kCenterLoginOk);
      EXPECT_EQ(reply->echo, login.echo);
      EXPECT_EQ(reply->node_gid, node_->node_gid());
      EXPECT_EQ(reply->center_addr_seen, center->conn().local_ip());
      EXPECT_EQ(reply->node_addr_local, host());
      EXPECT_FALSE(center->conn().WaitClosed(kQuietWait)) << "accepted center was dropped";
    } else {
      EXPECT_EQ(reply->result, kCenterLoginVersionLow);
      EXPECT_TRUE(center->conn().WaitClosed(kExpectWait)) << "refused center left connected";
    }
  }
}

TEST_F(CenterLinkTest, WrongIdentityIsDroppedWithoutAnAnswer) {
  struct Case {
    const char* name;
    void (*spoil)(CenterLogin&);
  };
  const Case cases[] = {
      {"another node identifier", [](CenterLogin& l) { l.node_gid = "0123456789ABCDEF0123456789ABCDEF"; }},
      {"wrong password", [](CenterLogin& l) { l.password += "x"; }},
      {"empty password", [](CenterLogin& l) { l.password.clear(); }},
      {"receiver outside the server ids", [](CenterLogin& l) { l.receiver = 2; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto center = ConnectCenter();
    ASSERT_TRUE(center);
    CenterLogin login = LoginParams();
    c.spoil(login);
    ASSERT_TRUE(center->SendLogin(login));
    EXPECT_TRUE(center->conn().WaitClosed(kExpectWait)) << "bad login left connected";
    EXPECT_EQ(center->conn().BufferedFrames(), 0u) << "bad login was answered";
  }
  // The node id was not taken from any refused login: a good login still works.
  EXPECT_TRUE(BringUpCenter());
}

TEST_F(CenterLinkTest, SecondCenterLoginReplacesTheFirst) {
  auto first = BringUpCenter();
  ASSERT_TRUE(first);
  auto second = BringUpCenter();
  ASSERT_TRUE(second);
  EXPECT_TRUE(first->conn().WaitClosed(kExpectWait)) << "older center connection not closed";

  // Traffic now goes to the newer center.
  auto client = PcClient::Connect(host(), kOnlinePort, kUserA);
  ASSERT_TRUE(client);
  ASSERT_TRUE(client->SendOnlineLogin());
  EXPECT_TRUE(second->Expect(MatchForwarded(kCmdLogin, kRouteOnline), kExpectWait));
}

TEST_F(CenterLinkTest, OnlinePortFollowsTheCenterLink) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto client = Online(*center, kUserA);
  ASSERT_TRUE(client);

  center->conn().Close();
  EXPECT_TRUE(client->conn().WaitClosed(kExpectWait)) << "PC client kept after the center left";
  EXPECT_TRUE(WaitUntil([&] { return !PortAccepts(host(), kOnlinePort); }, kExpectWait))
      << "online port still accepts without a center";

  // Logged in again, but without the organisation list the port stays shut.
  auto again = ConnectCenter();
  ASSERT_TRUE(again);
  std::string error;
  ASSERT_TRUE(again->Login(LoginParams(), &error)) << error;
  ASSERT_TRUE(again->SendSysCfg() && again->SendServerList());
  EXPECT_FALSE(again->conn().WaitClosed(kQuietWait));
  EXPECT_FALSE(PortAccepts(host(), kOnlinePort)) << "online port opened before the organisation list";

  ASSERT_TRUE(again->SendOrgList());
  EXPECT_TRUE(WaitUntil([&] { return PortAccepts(host(), kOnlinePort); }, kExpectWait))
      << "online port not reopened after the organisation list";
  EXPECT_TRUE(Online(*again, kUserA));
}

TEST_F(CenterLinkTest, CenterFileShowsTheLinkAndIsEmptiedWhenItDrops) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  const std::regex line(center->conn().local_ip() +
                        R"( \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\n)");
  EXPECT_TRUE(WaitUntil([&] { return std::regex_match(node_->ReadCenterFile(), line); },
                        kExpectWait))
      << "center.txt holds '" << node_->ReadCenterFile() << "'";

  center->conn().Close();
  EXPECT_TRUE(WaitUntil([&] { return node_->ReadCenterFile().empty(); }, kExpectWait))
      << "center.txt not emptied: '" << node_->ReadCenterFile() << "'";
  EXPECT_TRUE(node_->CenterFileExists());
}

TEST_F(CenterLinkTest, UnknownCommandForTheNodeKeepsTheLink) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  PPkg_Unknown odd = MakeRaw({.cmd = 200, .body = TextBytes("nobody reads this")});
  ASSERT_TRUE(center->Send(odd));
  // The link is still in use: a user still gets online through it.
  EXPECT_TRUE(Online(*center, kUserA));
}

}  // namespace
}  // namespace testsupport
