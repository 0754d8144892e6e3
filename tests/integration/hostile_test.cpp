// Hostile peers against a running node, listener by listener: bursts that
// leave a partial frame at the end of the read buffer, frames of every length
// around the largest one, oversize announcements before a login, many
// connections holding partial frames, and running out of descriptors while
// accepting. After each attack the node must be alive, its users must still
// chat and the center link must still carry their frames.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "integration/node_fixture.h"
#include "protocol/pkg_session.h"
#include "support/mobile_client.h"

namespace testsupport {
namespace {

constexpr uint32_t kMobileUser = 10011;
constexpr uint32_t kAdminId = 4294957300u;
constexpr uint32_t kServerId = 1024;
// What the node accepts: a login frame before the login, any frame after it.
constexpr size_t kLoginFrameBound = 8192;
constexpr size_t kLargestFrame = 65280;
constexpr size_t kLengthLimit = 65535;
constexpr size_t kNearLargestFirst = 65250;
// Where the body length sits in a frame header.
constexpr size_t kBodyLenOffset = 16;
// The source address of the hostile connections, so that the node's bound on
// connections per address does not touch the users of the test.
constexpr uint8_t kHostileOctet = 250;

enum class Side { Online, Mobile, Admin };

const char* Name(Side side) {
  switch (side) {
    case Side::Online:
      return "online";
    case Side::Mobile:
      return "mobile";
    case Side::Admin:
      return "administrator";
  }
  return "?";
}

uint8_t KindOf(Side side) {
  switch (side) {
    case Side::Online:
      return kRouteOnline;
    case Side::Mobile:
      return kRouteMobile;
    case Side::Admin:
      return kRouteAdmin;
  }
  return 0;
}

// A connection logged in on one of the listeners that forward to the center,
// and the frames it sends there.
class BoundSender {
 public:
  BoundSender(Side side, std::unique_ptr<PcClient> pc, std::unique_ptr<MobileClient> mobile,
              std::unique_ptr<FrameConn> console)
      : side_(side), pc_(std::move(pc)), mobile_(std::move(mobile)), console_(std::move(console)) {}

  FrameConn& conn() {
    if (pc_) return pc_->conn();
    if (mobile_) return mobile_->conn();
    return *console_;
  }

  // A probe for the center of exactly `len` bytes whose body starts with
  // `tag`. Past the largest frame no packer helps: the body of the largest
  // one is stretched and its lengths patched.
  Bytes Frame(size_t len, const std::string& tag) const {
    const Bytes bare = Padded(tag, 0);
    if (len <= bare.size()) return bare;
    if (len <= kLargestFrame) return Padded(tag, len - bare.size());
    Bytes frame = Frame(kLargestFrame, tag);
    const size_t extra = len - kLargestFrame;
    const PkgHeader h = PeekHeader(frame);
    frame.insert(frame.end() - h.tail_len, extra, 'x');
    WriteBe16(frame.data(), static_cast<uint16_t>(len));
    WriteBe16(frame.data() + kBodyLenOffset, static_cast<uint16_t>(h.body_len + extra));
    return frame;
  }

 private:
  Bytes Padded(const std::string& tag, size_t pad) const {
    const std::string text = tag + std::string(pad, 'x');
    switch (side_) {
      case Side::Online:
        return RawFrame({.cmd = kCmdProbe, .r = kServingSide, .s = pc_->uid(), .body = TextBytes(text)});
      case Side::Mobile: {
        Json::Value members(Json::objectValue);
        members["pad"] = text;
        return mobile_->Frame({.cmd = kCmdProbe, .r = kServerId, .members = members});
      }
      case Side::Admin:
        return RawFrame({.cmd = kCmdProbe, .r = kServingSide, .s = kAdminId, .body = TextBytes(text)});
    }
    return {};
  }

  Side side_;
  std::unique_ptr<PcClient> pc_;
  std::unique_ptr<MobileClient> mobile_;
  std::unique_ptr<FrameConn> console_;
};

// Nodes of these tests live on 127.x.0.50 .. 127.x.0.55, apart from the
// other integration tests, since every node opens the fixed online port.
class HostileTest : public NodeFixture {
 protected:
  static constexpr uint8_t kFirstOctet = 50;
  static constexpr uint8_t kLastOctet = 55;

  void SetUp() override {
    options_.debug = false;  // thousands of detail lines would only slow the node
    StartNodeIn(kFirstOctet, kLastOctet);
    if (HasFatalFailure()) return;
    center_ = BringUpCenter();
    ASSERT_TRUE(center_);
    a_ = Online(*center_, kUserA);
    b_ = Online(*center_, kUserB);
    ASSERT_TRUE(a_ && b_);
  }

  // The node is alive, A's chat reaches B unchanged and A's frame for the
  // center reaches the center.
  void ExpectStillServing(const std::string& after) {
    SCOPED_TRACE("after " + after);
    ASSERT_TRUE(node_->Running()) << "the node died";
    ASSERT_TRUE(center_->SendKeepalive());
    ExpectUsersServed(*a_, *b_, *center_, kUserB, after);
  }

  std::unique_ptr<BoundSender> Bound(Side side) {
    std::string error;
    switch (side) {
      case Side::Online: {
        auto pc = BringOnline(*center_, host(), kUserC, &error);
        if (!pc) break;
        return std::make_unique<BoundSender>(side, std::move(pc), nullptr, nullptr);
      }
      case Side::Mobile: {
        auto mobile = BringMobileOnline(*center_, host(), options_.port_mobile, kMobileUser, &error);
        if (!mobile) break;
        return std::make_unique<BoundSender>(side, nullptr, std::move(mobile), nullptr);
      }
      case Side::Admin: {
        auto console = BoundConsole(&error);
        if (!console) break;
        return std::make_unique<BoundSender>(side, nullptr, nullptr, std::move(console));
      }
    }
    ADD_FAILURE() << Name(side) << " sender not logged in: " << error;
    return nullptr;
  }

  // A console whose login the center forwarded, bound and answered.
  std::unique_ptr<FrameConn> BoundConsole(std::string* error) {
    auto console = FrameConn::Connect(host(), options_.port_admin);
    const Bytes login =
        RawFrame({.cmd = kCmdLogin, .r = kAdminService, .body = TextBytes("admin:secret-digest")});
    if (!console || !console->SendBytes(login)) {
      *error = "administrator port refused";
      return nullptr;
    }
    auto forwarded = center_->Expect(MatchForwarded(kCmdLogin, kRouteAdmin), kExpectWait);
    auto pkg = forwarded ? ReadUnknown(*forwarded) : std::nullopt;
    if (!pkg || pkg->t.routes.empty()) {
      *error = "console login not forwarded";
      return nullptr;
    }
    const PPkg_Unknown answer =
        MakeRaw({.cmd = kCmdLogin, .r = kAdminId, .body = TextBytes("welcome")});
    if (!center_->SendUserOnline(kAdminId, pkg->t.routes.back().conn_id) ||
        !center_->AnswerByRoute(*pkg, answer) || !console->ReceiveFrame(kExpectWait)) {
      *error = "console not bound";
      return nullptr;
    }
    return console;
  }

  std::string HostileSource() const { return HostOrderToText(LoopbackHostOrder(kHostileOctet)); }

  std::unique_ptr<TestCenter> center_;
  std::unique_ptr<PcClient> a_;
  std::unique_ptr<PcClient> b_;
};

TEST_F(HostileTest, BurstEndingInAPartialFrameReachesTheCenterWhole) {
  constexpr int kFrames = 24;
  constexpr size_t kFrameLen = 1000;
  for (Side side : {Side::Online, Side::Mobile, Side::Admin}) {
    SCOPED_TRACE(Name(side));
    auto sender = Bound(side);
    ASSERT_TRUE(sender);
    // 24000 bytes in one write: the first read buffer ends inside a frame.
    Bytes burst;
    for (int i = 0; i < kFrames; ++i) {
      const Bytes frame = sender->Frame(kFrameLen, "burst#" + std::to_string(i) + "#");
      ASSERT_EQ(frame.size(), kFrameLen);
      burst.insert(burst.end(), frame.begin(), frame.end());
    }
    ASSERT_TRUE(sender->conn().SendBytes(burst));
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_TRUE(center_->Expect(MatchTagged(KindOf(side), "burst#" + std::to_string(i) + "#"),
                                  kExpectWait))
          << "frame " << i << " of the burst never reached the center";
    }
    ASSERT_TRUE(sender->conn().SendBytes(sender->Frame(100, "after the burst")));
    EXPECT_TRUE(center_->Expect(MatchTagged(KindOf(side), "after the burst"), kExpectWait))
        << "a frame after the burst never reached the center";
  }
  ExpectStillServing("bursts");
}

TEST_F(HostileTest, FramesAroundTheLargestLengthNeitherWedgeNorKillTheNode) {
  for (Side side : {Side::Online, Side::Mobile, Side::Admin}) {
    SCOPED_TRACE(Name(side));
    // Up to the largest frame: each is forwarded, or dropped when its route
    // entry would not fit, and the connection goes on with the next one.
    auto sender = Bound(side);
    ASSERT_TRUE(sender);
    for (size_t len = kNearLargestFirst; len <= kLargestFrame; ++len) {
      const Bytes frame = sender->Frame(len, "big#" + std::to_string(len) + "#");
      ASSERT_EQ(frame.size(), len);
      ASSERT_TRUE(sender->conn().SendBytes(frame)) << len;
    }
    ASSERT_TRUE(sender->conn().SendBytes(sender->Frame(100, "after the big ones")));
    EXPECT_TRUE(center_->Expect(MatchTagged(KindOf(side), "big#65250#"), kExpectWait))
        << "a frame with room for its route entry was not forwarded";
    EXPECT_TRUE(center_->Expect(MatchTagged(KindOf(side), "after the big ones"), kExpectWait))
        << "the connection wedged behind a frame near the largest length";

    // Longer than any frame may be: the sender's connection is closed.
    for (size_t len = kLargestFrame + 1; len <= kLengthLimit; ++len) {
      auto oversize = Bound(side);
      ASSERT_TRUE(oversize);
      const Bytes frame = oversize->Frame(len, "too big");
      ASSERT_EQ(frame.size(), len);
      oversize->conn().SendBytes(frame);  // the node may close before the last byte
      EXPECT_TRUE(oversize->conn().WaitClosed(kExpectWait)) << "length " << len;
    }
  }
  ExpectStillServing("frames near the largest length");
}

TEST_F(HostileTest, OversizeAnnouncementBeforeTheLoginClosesTheConnection) {
  struct Case {
    const char* listener;
    uint16_t port;
    uint32_t login_receiver;
  };
  const Case cases[] = {
      {"login", options_.port_login, kLoginService},  {"online", kOnlinePort, kOnlineService},
      {"mobile", options_.port_mobile, kMobileService}, {"administrator", options_.port_admin, kAdminService},
      {"relay", kRelayPort, kRelayService},              {"center link", options_.port_node, kServerId},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener);
    // A login header announcing one byte more than a login may have, and a
    // part of its body: nothing that could be a login comes of it.
    Bytes frame = RawFrame({.cmd = kCmdLogin, .ver = 2, .r = c.login_receiver, .s = kUserC,
                            .body = Bytes(kLoginFrameBound + 1 - kPkgHeaderSize, 'o')});
    ASSERT_EQ(frame.size(), kLoginFrameBound + 1);
    frame.resize(4000);
    auto conn = FrameConn::Connect(host(), c.port);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendBytes(frame));
    EXPECT_TRUE(conn->WaitClosed(kExpectWait)) << "a pre-login announcement pinned a large buffer";
  }
  // A frame of exactly the bound is still read (the login port ignores it).
  auto at_bound = FrameConn::Connect(host(), options_.port_login);
  ASSERT_TRUE(at_bound);
  ASSERT_TRUE(at_bound->SendBytes(RawFrame(
      {.cmd = kCmdKeeplive, .r = kLoginService, .body = Bytes(kLoginFrameBound - kPkgHeaderSize, 'k')})));
  EXPECT_TRUE(at_bound->StaysQuiet(kQuietWait));
  ExpectStillServing("oversize announcements");
}

TEST_F(HostileTest, ManyConnectionsHoldingPartialFramesDoNotStarveOthers) {
  constexpr int kHolders = 400;
  const uint16_t ports[] = {options_.port_login, kOnlinePort, options_.port_mobile,
                            options_.port_admin, kRelayPort};
  // Each announces a login of 4000 bytes and sends a tenth of it.
  Bytes partial = RawFrame({.cmd = kCmdLogin, .ver = 2, .r = kLoginService, .s = kUserC,
                            .body = Bytes(4000 - kPkgHeaderSize, 'p')});
  partial.resize(400);
  std::vector<std::unique_ptr<FrameConn>> holders;
  for (int i = 0; i < kHolders; ++i) {
    auto conn = FrameConn::ConnectFrom(HostileSource(), host(), ports[i % std::size(ports)]);
    ASSERT_TRUE(conn) << "connection " << i;
    // The login port checks the receiver; others accept any partial frame.
    if (conn->SendBytes(partial)) holders.push_back(std::move(conn));
  }
  size_t still_open = 0;
  for (auto& conn : holders) {
    if (!conn->WaitClosed(Millis(1))) ++still_open;
  }
  // One address may not hold more than its share of half-done logins.
  EXPECT_LE(still_open, 256u);
  EXPECT_GT(still_open, 0u);

  ExpectStillServing("connections holding partial frames");
  std::string error;
  auto c = BringOnline(*center_, host(), kUserC, &error);
  ASSERT_TRUE(c) << "a new user could not log in: " << error;
  const Bytes chat = c->ChatFrame(kUserA, "new user chats");
  ASSERT_TRUE(c->conn().SendBytes(chat));
  auto got = a_->ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, chat);
}

// Descriptors the process `pid` has open.
size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return 0;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n;
}

TEST_F(HostileTest, RunningOutOfDescriptorsWhileAcceptingIsSurvived) {
  constexpr size_t kHeadroom = 24;
  constexpr int kMaxTries = 200;
  const size_t open_now = OpenDescriptors(node_->pid());
  ASSERT_GT(open_now, 0u);
  const rlimit lowered{open_now + kHeadroom, open_now + kHeadroom};
  ASSERT_EQ(prlimit(node_->pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);

  // Connect until the node can take no more: from then on a connection is
  // closed at once instead of being served.
  std::vector<std::unique_ptr<FrameConn>> held;
  bool refused = false;
  for (int i = 0; i < kMaxTries && !refused; ++i) {
    auto conn = FrameConn::Connect(host(), options_.port_login);
    ASSERT_TRUE(conn);
    refused = conn->WaitClosed(Millis(100));
    if (!refused) held.push_back(std::move(conn));
  }
  ASSERT_TRUE(refused) << "the lowered descriptor limit was never reached";
  ASSERT_TRUE(node_->Running());

  held.resize(held.size() / 2);  // descriptors come free again
  std::string error;
  std::unique_ptr<PcClient> c;
  const Deadline deadline(kExpectWait);
  while (!c && !deadline.Expired()) c = BringOnline(*center_, host(), kUserC, &error);
  ASSERT_TRUE(c) << "no login once descriptors were free again: " << error;
  const Bytes chat = c->ChatFrame(kUserA, "back in service");
  ASSERT_TRUE(c->conn().SendBytes(chat));
  auto got = a_->ExpectCmd(kCmdMsg, kExpectWait);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, chat);
  ExpectStillServing("running out of descriptors");
}

}  // namespace
}  // namespace testsupport
