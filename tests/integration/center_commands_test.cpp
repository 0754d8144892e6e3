// Only the center commands a node. A client can address a frame to a node id
// (its own node's, through the mobile road, or another node's, through the
// online road); the node forwards it to the center with the client's route
// entry, and a center passes frames for a node id on unchanged. These tests
// play that center: they take the forwarded frame off one node's center link
// and write it, byte for byte, on the link of the node it names. Nothing may
// change there; the same command sent by the center itself still works.
#include <functional>

#include "integration/node_fixture.h"
#include "protocol/pkg_config.h"
#include "protocol/pkg_directory.h"
#include "oxlib/guid.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "support/http_probe.h"
#include "support/mobile_client.h"

namespace testsupport {
namespace {

constexpr uint32_t kAttacker = 10001;
constexpr uint32_t kVictim = 10002;
constexpr uint32_t kNodeA = 1100;
constexpr uint32_t kNodeB = 1101;
constexpr uint8_t kCmdNotice = 77;  // any command the node does not decode
constexpr uint16_t kMetricsPort = 9175;

// Two nodes under one center: A on 127.N.0.40..42, B on 127.N.0.43..45,
// each with its metrics endpoint.
class CenterCommandsTest : public NodeFixture {
 protected:
  void SetUp() override {
    options_.binary = IMNODE_BIN;
    options_b_ = options_;
    node_ = StartAt(options_, QuietLoopbackOctet(40, 42, LastOctetForThisTest(40, 42)));
    ASSERT_NE(node_, nullptr);
    node_b_ = StartAt(options_b_, QuietLoopbackOctet(43, 45, LastOctetForThisTest(43, 45)));
    ASSERT_NE(node_b_, nullptr);
  }

  // A node on 127.N.0.<octet> with its metrics endpoint on the same address.
  static std::unique_ptr<NodeProcess> StartAt(NodeOptions& options, uint8_t octet) {
    options.listen_ip = LoopbackHostOrder(octet);
    options.extra["metrics_addr"] = MetricsAddr(octet);
    std::string error;
    auto node = NodeProcess::Start(options, &error);
    if (!node) ADD_FAILURE() << error;
    return node;
  }

  void TearDown() override {
    if (node_b_) {
      int status = 0;
      EXPECT_TRUE(node_b_->Stop(&status));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "node B exit " << status;
      if (HasFailure()) std::cerr << node_b_->Logs() << std::endl;
    }
    NodeFixture::TearDown();
  }

  static std::string MetricsAddr(uint8_t octet) {
    return HostOrderToText(LoopbackHostOrder(octet)) + ":" + std::to_string(kMetricsPort);
  }

  // Brings up the center of both nodes; false when either fails.
  bool BringUpCenters() {
    center_a_ = CenterFor(host(), options_, node_->node_gid(), kNodeA);
    center_b_ = CenterFor(node_b_->host(), options_b_, node_b_->node_gid(), kNodeB);
    return center_a_ && center_b_;
  }

  std::unique_ptr<TestCenter> CenterFor(const std::string& at, const NodeOptions& opts,
                                        const std::string& gid, uint32_t node_id) {
    auto center = TestCenter::Connect(at, opts.port_node);
    if (!center) return nullptr;
    CenterLogin login;
    login.node_gid = gid;
    login.password = opts.center_pwd;
    login.node_id = node_id;
    std::string error;
    if (!center->Login(login, &error) || !center->SendDirectory()) {
      ADD_FAILURE() << "center login failed: " << error;
      return nullptr;
    }
    return center;
  }

  // Where the attack goes: a mobile client on node A addresses node A, or a
  // PC client on node A addresses node B. The victim is on the node attacked.
  void ExpectNoCommandTakesEffect(bool mobile) {
    ASSERT_TRUE(BringUpCenters());
    TestCenter& center = mobile ? *center_a_ : *center_b_;
    const std::string at = mobile ? host() : node_b_->host();
    const uint32_t node_id = mobile ? kNodeA : kNodeB;
    std::string error;
    std::unique_ptr<PcClient> pc;
    std::unique_ptr<MobileClient> phone;
    if (mobile) {
      phone = BringMobileOnline(*center_a_, host(), options_.port_mobile, kAttacker, &error);
    } else {
      pc = BringOnline(*center_a_, host(), kAttacker, &error);
    }
    ASSERT_TRUE(pc || phone) << "attacker not online: " << error;
    FrameConn& attacker = pc ? pc->conn() : phone->conn();
    auto victim = BringOnline(center, at, kVictim, &error);
    ASSERT_TRUE(victim) << "victim not online: " << error;

    // The attacker's spare, unbound connection on the victim's node.
    auto spare = PcClient::Connect(at, kOnlinePort, kAttacker);
    ASSERT_TRUE(spare && spare->SendOnlineLogin());
    auto spare_login = center.Expect(MatchForwarded(kCmdLogin, kRouteOnline));
    ASSERT_TRUE(spare_login);
    const uint64_t spare_conn = LastRoute(*spare_login)->conn_id;

    PnsPkg_ServerList servers;
    servers.method = kListSet;
    PcsPkg_SysCfg syscfg;
    const Bytes attacks[] = {
        FrameOf(PPkg_Logoff(kVictim, kLogoffPlain), kAttacker, node_id),
        FrameOf(OnlineChange(kVictim, spare_conn), kAttacker, node_id),
        FrameOf(MemberJoins(kVictim), kAttacker, node_id),
        FrameOf(servers, kAttacker, node_id),
        FrameOf(syscfg, kAttacker, node_id),
    };
    const uint8_t kind = mobile ? kRouteMobile : kRouteOnline;
    for (const Bytes& frame : attacks) {
      const uint8_t cmd = PeekHeader(frame).cmd;
      ASSERT_TRUE(attacker.SendBytes(frame)) << "cmd " << int{cmd};
      // What a center does with a frame for a node id: pass it on unchanged.
      auto forwarded = center_a_->Expect(MatchForwarded(cmd, kind));
      ASSERT_TRUE(forwarded) << "cmd " << int{cmd} << " not forwarded";
      ASSERT_TRUE(center.SendBytes(*forwarded));
    }
    const size_t n = std::size(attacks);
    EXPECT_TRUE(WaitUntil([&] { return Refused(at) == n; }, kExpectWait, Millis(50)))
        << "refused frames counted: " << Refused(at);
    EXPECT_TRUE(victim->conn().StaysQuiet(kQuietWait)) << "the victim got something or was closed";
    EXPECT_TRUE(spare->conn().StaysQuiet(Millis(1))) << "the spare connection got something";
    ASSERT_TRUE(center.SendBytes(Notice(kVictim)));
    EXPECT_TRUE(victim->ExpectCmd(kCmdNotice, kExpectWait)) << "the victim is no longer served";
    EXPECT_TRUE(spare->conn().StaysQuiet(kQuietWait)) << "the victim's notice reached the spare";

    // The center itself: the organisation change reaches the member, the
    // user change moves the binding, the log-off closes what it names.
    ASSERT_TRUE(center.SendBytes(FrameOf(MemberJoins(kVictim), 0, node_id)));
    EXPECT_TRUE(victim->ExpectCmd(kCmdOrgChg, kExpectWait)) << "the center's change did not arrive";
    ASSERT_TRUE(center.SendUserOnline(kVictim, spare_conn));
    ASSERT_TRUE(center.SendBytes(Notice(kVictim)));
    EXPECT_TRUE(spare->ExpectCmd(kCmdNotice, kExpectWait)) << "the center's user change was ignored";
    ASSERT_TRUE(center.SendLogoff(kVictim));
    EXPECT_TRUE(spare->conn().WaitClosed(kExpectWait)) << "the center's log-off was ignored";
    EXPECT_EQ(Refused(at), n) << "a command of the center was counted as refused";
  }

  // A notice from the center for `uid`, meant for his desktop client.
  static Bytes Notice(uint32_t uid) {
    return RawFrame({.cmd = kCmdNotice, .r = uid, .body = TextBytes("hi")});
  }

  // Frames the node at `at` refused as not the center's; -1 when unreadable.
  static double Refused(const std::string& at) {
    auto reply = HttpRequest(at, kMetricsPort, "GET", "/metrics");
    if (!reply || reply->status != 200) return -1;
    return SampleValue(reply->body, "imnode_dropped_frames_total{reason=\"not_from_center\"}")
        .value_or(-1);
  }

  template <class P>
  static Bytes FrameOf(P pkg, uint32_t s, uint32_t r) {
    pkg.h.s = s;
    pkg.h.r = r;
    return PackFrame(pkg);
  }

  static PnsPkg_UserChg OnlineChange(uint32_t uid, uint64_t pc_conn) {
    PnsPkg_UserChg pkg;
    pkg.kind = kUserChgKindOnline;
    pkg.action = kUserChgOnline;
    pkg.uid = uid;
    pkg.user.uid = uid;
    pkg.user.pc_status = 1;
    pkg.pc_conn = pc_conn;
    return pkg;
  }

  static PcsPkg_OrgChg MemberJoins(uint32_t uid) {
    PcsPkg_OrgChg pkg;
    pkg.type = PcsPkg_OrgChg::kTypeMember;
    pkg.method = kListSet;
    GuidFromText(pkg.org, std::string_view("0123456789ABCDEF0123456789ABCDEF"));
    pkg.member.u = uid;
    return pkg;
  }

  NodeOptions options_b_;
  std::unique_ptr<NodeProcess> node_b_;
  std::unique_ptr<TestCenter> center_a_;
  std::unique_ptr<TestCenter> center_b_;
};

// Log-off, user change onto the attacker's spare connection, organisation
// change, server list and system configuration, each passed on by the
// center: nothing changes on the node; the same from the center works.
TEST_F(CenterCommandsTest, PcClientsFrameToAnotherNodeIsNoCommand) {
  ExpectNoCommandTakesEffect(false);
}

TEST_F(CenterCommandsTest, MobileClientsFrameToItsOwnNodeIsNoCommand) {
  ExpectNoCommandTakesEffect(true);
}

}  // namespace
}  // namespace testsupport
