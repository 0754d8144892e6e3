// Routing through the socket thread's listeners, in process: the loop runs
// in the test thread and raw loopback sockets play the center and the
// clients. Covers the start and stop of the listeners, the center login,
// frame cutting, forwarding with route entries, back-routing by the last
// route entry, and what the file bridge hands a file service of the test's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "node/file/file_service.h"
#include "protocol/process_info.h"
#include "node/settings/node_context.h"
#include "node/socket/frame_walk.h"
#include "node/socket/socket_context.h"
#include "oxlib/digest.h"
#include "oxlib/fs.h"
#include "oxlib/guid.h"
#include "oxlib/keys.h"
#include "oxlib/message.h"
#include "oxlib/text.h"
#include "oxlib/time_format.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"
#include "loop_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kNodeId = 1100;
constexpr uint32_t kCenterReceiver = 1024;
constexpr uint32_t kAlice = 10001;
constexpr uint32_t kBob = 10002;

// One loopback address per test process, so parallel test binaries and the
// integration tests' nodes never share a port.
uint32_t TestHostOrder() {
  const uint32_t n = static_cast<uint32_t>(getpid());
  return (127u << 24) | ((40u + n % 200u) << 16) | (((n / 200u) % 250u + 1u) << 8) | 1u;
}

NodePorts TestPorts() {
  NodePorts p;
  p.udp = p.login = 17055;
  p.online = 17056;
  p.relay = 17057;
  p.mobile = 17058;
  p.node = 17065;
  p.admin = 17085;
  p.api = 17086;
  return p;
}

Bytes Frame(uint8_t cmd, uint32_t r, uint32_t s, std::string_view body, uint16_t mark = kMarkDefault) {
  PPkg_Unknown pkg;
  pkg.h.cmd = cmd;
  pkg.h.ver = 2;
  pkg.h.r = r;
  pkg.h.s = s;
  pkg.h.mark = mark;
  pkg.body.assign(body.begin(), body.end());
  return PackFrame(pkg);
}

std::optional<PPkg_Unknown> Decode(const Bytes& frame) {
  PPkg_Unknown pkg;
  if (pkg.UnpackTcp(frame.data(), static_cast<int>(frame.size())) <= 0) return std::nullopt;
  return pkg;
}

// The center or a client, connected from the test address (so the node sees
// a known peer address); every frame must go out in one send.
class Peer : public LoopPeer {
 public:
  explicit Peer(uint16_t port) : LoopPeer(TestHostOrder(), port, TestHostOrder()) {}
  void Send(const Bytes& b) { ASSERT_TRUE(SendWhole(b)); }
};

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    node_.settings.node_gid = NewGuid();
    tid_ = static_cast<uint64_t>(syscall(SYS_gettid));
    OpenThreadQueue(tid_, [this] { engine_.Wake(); });
    plan_.addr = AddrFromIPv4(TestHostOrder());
    plan_.ports = TestPorts();
    const Sha256Digest d = Sha256(std::string_view("center-secret"));
    plan_.center_pwd_digest.assign(d.begin(), d.end());
    ctx_ = std::make_unique<SocketContext>(engine_, node_, file_);
    ASSERT_TRUE(ctx_->Init(tid_));
  }
  void TearDown() override {
    ctx_.reset();
    CloseThreadQueue(tid_);
  }

  // Runs the loop until `done` holds; false after 5 s.
  bool PumpUntil(const std::function<bool()>& done) { return PumpLoopUntil(ctx_->loop(), done, 500); }
  std::optional<Bytes> Expect(Peer& peer) { return ExpectFrame(ctx_->loop(), peer, 500); }
  // Nothing arrives for a quarter of a second.
  bool Quiet(Peer& peer) {
    const auto until = Clock::now() + std::chrono::milliseconds(250);
    while (Clock::now() < until) {
      uv_run(ctx_->loop(), UV_RUN_NOWAIT);
      if (peer.NextFrame()) return false;
      usleep(500);
    }
    return true;
  }

  Bytes CenterLogin(uint32_t version = 3802) {
    PnsPkg_Login login;
    login.h.r = kCenterReceiver;
    login.center_ver = version;
    login.node_id = kNodeId;
    login.node_guid = node_.settings.node_gid;
    login.password = plan_.center_pwd_digest;
    login.echo = "echo";
    return PackFrame(login, &node_.keys.packet_key);
  }
  std::unique_ptr<Peer> LoggedInCenter() {
    auto center = std::make_unique<Peer>(plan_.ports.node);
    center->Send(CenterLogin());
    auto reply = Expect(*center);
    PnsPkg_LoginR r;
    if (!reply || r.UnpackTcp(reply->data(), static_cast<int>(reply->size()), &node_.keys.packet_key) <= 0 ||
        r.result != kCenterLoginOk) {
      ADD_FAILURE() << "center login not accepted";
    }
    EXPECT_EQ(r.h.s, kNodeId) << "the answer comes from the id the login assigned";
    return center;
  }
  // A PC client bound to `uid` through an online login that `center`
  // receives and answers with a user change.
  std::unique_ptr<Peer> BoundClient(Peer& center, uint32_t uid) {
    auto pc = std::make_unique<Peer>(plan_.ports.online);
    pc->Send(Frame(kCmdLogin, route::kOnlineService, uid, "online-login"));
    auto fwd = Expect(center);
    auto pkg = fwd ? Decode(*fwd) : std::nullopt;
    if (!pkg || pkg->t.routes.empty()) {
      ADD_FAILURE() << "online login not forwarded";
      return pc;
    }
    PnsPkg_UserChg chg;
    chg.h.r = kNodeId;
    chg.action = kUserChgOnline;
    chg.uid = uid;
    chg.user.uid = uid;
    chg.user.pc_status = 1;
    chg.pc_conn = pkg->t.routes.back().conn_id;
    center.Send(PackFrame(chg));
    PumpUntil([&] { return ctx_->online().UserConnection(uid) != nullptr; });
    return pc;
  }

  FileService* file_ = nullptr;  // set before SetUp by fixtures that want one
  NodeContext node_;
  SocketEngine engine_;
  std::unique_ptr<SocketContext> ctx_;
  ListenPlan plan_;
  uint64_t tid_ = 0;
};

TEST_F(Routing, ListenerThatCannotOpenFailsTheStartAndEverythingCloses) {
  // Hold the relay port: the only listener without a failure line of its own.
  int blocker = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(plan_.ports.relay);
  sa.sin_addr.s_addr = htonl(TestHostOrder());
  ASSERT_EQ(bind(blocker, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(listen(blocker, 1), 0);

  EXPECT_FALSE(ctx_->StartListeners(plan_));
  ctx_->AbortStart();
  EXPECT_FALSE(ctx_->center().ListenHandleLive());
  EXPECT_FALSE(ctx_->online().ListenHandleLive());
  EXPECT_FALSE(Peer(plan_.ports.login).connected());
  close(blocker);
}

TEST_F(Routing, StopMessageClosesListenersAndConnectionsAndEndsTheLoop) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  Peer client(plan_.ports.login);
  ASSERT_TRUE(PumpUntil([&] { return ctx_->login().ConnectionCount() == 1; }));
  ASSERT_TRUE(PostThreadMessage(tid_, kMsgStopSocket, nullptr, nullptr));
  EXPECT_TRUE(PumpUntil([&] { return uv_loop_alive(ctx_->loop()) == 0; }));
  EXPECT_TRUE(client.closed());
  EXPECT_FALSE(Peer(plan_.ports.node).connected());
}

TEST_F(Routing, PacketsFromOtherThreadsGoToTheListenerTheirRouteKindNames) {
  // Route kind 7 (UDP), no process record, or a command no listener takes
  // from another thread: handed back, so the engine destroys them.
  struct Case {
    bool with_record;
    uint8_t kind;
  };
  for (const Case& c : {Case{true, route::kKindUdp}, Case{false, 0}, Case{true, kRouteOnline},
                        Case{true, kRouteCenter}, Case{true, 99}}) {
    auto pkg = std::make_unique<PPkg_Unknown>();
    pkg->h.cmd = kCmdMsg;
    if (c.with_record) pkg->attached = std::make_unique<PkgProcessInfo>(c.kind, 5, 0);
    EXPECT_NE(ctx_->Deliver(std::move(pkg)), nullptr) << int(c.kind);
  }
}

// A connection stops counting against its address's bound of newcomers as
// soon as it has logged in: the center link with its login, a PC client when
// the center binds it, even if neither sends another byte. Silent bound
// clients must not lock their address out.
TEST_F(Routing, ALoggedInConnectionStopsCountingAsANewcomerAtOnce) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  const OxAddr from = AddrFromIPv4(TestHostOrder());
  auto center = LoggedInCenter();
  EXPECT_EQ(ctx_->budget().Pending(from), 0u) << "the center link after its login";
  auto alice = BoundClient(*center, kAlice);
  EXPECT_EQ(ctx_->budget().Pending(from), 0u) << "a bound PC client that says nothing more";
  Peer newcomer(plan_.ports.online);
  ASSERT_TRUE(newcomer.connected());
  EXPECT_TRUE(PumpUntil([&] { return ctx_->budget().Pending(from) == 1; }));
}

// Each listener holds at most its share of the connection budget, and the
// center link has places outside it: with every client place taken, and the
// API port at its share, a center still logs in.
class SharedBudget : public Routing {
 protected:
  // Open files that make a budget of 96 connections.
  static constexpr rlim_t kOpenFiles = 192;
  static constexpr size_t kBudget = 96;

  void SetUp() override {
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GE(saved.rlim_max, kOpenFiles);
    rlimit lowered = saved;
    lowered.rlim_cur = kOpenFiles;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    Routing::SetUp();  // the budget is sized here, from the limit in force
    setrlimit(RLIMIT_NOFILE, &saved);
  }

  // Opens `n` connections to `port` and returns them once the loop has
  // taken or refused each.
  std::vector<std::unique_ptr<Peer>> Open(uint16_t port, size_t n) {
    std::vector<std::unique_ptr<Peer>> peers;
    for (size_t i = 0; i < n; ++i) peers.push_back(std::make_unique<Peer>(port));
    const auto until = Clock::now() + std::chrono::milliseconds(300);
    while (Clock::now() < until) {
      uv_run(ctx_->loop(), UV_RUN_NOWAIT);
      usleep(500);
    }
    return peers;
  }
  static size_t Held(std::vector<std::unique_ptr<Peer>>& peers) {
    size_t held = 0;
    for (auto& p : peers) held += p->closed() ? 0 : 1;
    return held;
  }
};

TEST_F(SharedBudget, NoListenerTakesTheWholeBudgetAndTheCenterKeepsItsPlaces) {
  ASSERT_EQ(ctx_->budget().MaxOpen(), kBudget);
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  struct Case {
    const char* listener;
    uint16_t port;
    size_t tries;
    size_t held;
  };
  constexpr size_t kApi = kBudget / 16;
  constexpr size_t kLogin = kBudget / 4;
  constexpr size_t kAdmin = kBudget / 8;
  constexpr size_t kLeft = kBudget - kApi - kLogin - kAdmin;
  const Case cases[] = {
      {"api", plan_.ports.api, kApi + 10, kApi},
      {"login", plan_.ports.login, kLogin + 10, kLogin},
      {"administrator", plan_.ports.admin, kAdmin + 10, kAdmin},
      // Its share is larger than what is left: the budget ends it.
      {"online", plan_.ports.online, kLeft + 10, kLeft},
  };
  std::vector<std::vector<std::unique_ptr<Peer>>> all;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.listener);
    all.push_back(Open(c.port, c.tries));
    EXPECT_EQ(Held(all.back()), c.held);
  }
  EXPECT_EQ(ctx_->budget().Open(), kBudget);
  auto center = LoggedInCenter();
  EXPECT_FALSE(center->closed()) << "the center found no place";
}

TEST_F(Routing, CenterLoginVersionGate) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  Peer old_center(plan_.ports.node);
  old_center.Send(CenterLogin(3801));
  auto reply = Expect(old_center);
  ASSERT_TRUE(reply);
  PnsPkg_LoginR r;
  ASSERT_GT(r.UnpackTcp(reply->data(), static_cast<int>(reply->size())), 0);
  EXPECT_EQ(r.result, kCenterLoginVersionLow);
  EXPECT_EQ(r.h.s, 0u) << "no id is assigned before a login is accepted";
  EXPECT_TRUE(PumpUntil([&] { return old_center.closed(); }));
  EXPECT_FALSE(ctx_->router().CenterUp());

  auto center = LoggedInCenter();
  EXPECT_TRUE(ctx_->router().CenterUp());
  EXPECT_EQ(node_.node_id(), kNodeId);
}

TEST_F(Routing, WrongPasswordDigestIsDroppedWithoutAnswer) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  Peer center(plan_.ports.node);
  plan_.center_pwd_digest[31] ^= 1;  // the login now carries a wrong digest
  center.Send(CenterLogin());
  EXPECT_TRUE(PumpUntil([&] { return center.closed(); }));
  EXPECT_FALSE(ctx_->router().CenterUp());
}

TEST_F(Routing, ReplacedCenterClosingDoesNotTakeTheCenterDown) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto first = LoggedInCenter();
  auto second = LoggedInCenter();
  ASSERT_TRUE(PumpUntil([&] { return first->closed(); }));
  // The old link's close must not stop the online listener or clear the link.
  EXPECT_TRUE(ctx_->router().CenterUp());
  EXPECT_TRUE(ctx_->online().IsListening());
  EXPECT_TRUE(Peer(plan_.ports.online).connected());

  second.reset();
  EXPECT_TRUE(PumpUntil([&] { return !ctx_->router().CenterUp(); }));
  EXPECT_TRUE(PumpUntil([&] { return !ctx_->online().ListenHandleLive(); }));
}

TEST_F(Routing, LoginFramesSplitAndCoalescedAreForwardedInOrder) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  Peer client(plan_.ports.login);
  Bytes stream;
  for (const char* body : {"first", "second", "third"}) {
    Bytes f = Frame(kCmdLogin, route::kLoginService, 0, body);
    stream.insert(stream.end(), f.begin(), f.end());
  }
  // Two and a half frames in one write, the rest (header split) later.
  const size_t cut = stream.size() - 12;
  client.Send(Bytes(stream.begin(), stream.begin() + cut));
  ASSERT_TRUE(PumpUntil([&] { return ctx_->login().ConnectionCount() == 1; }));
  client.Send(Bytes(stream.begin() + cut, stream.end()));

  for (const char* body : {"first", "second", "third"}) {
    auto fwd = Expect(*center);
    ASSERT_TRUE(fwd) << body;
    auto pkg = Decode(*fwd);
    ASSERT_TRUE(pkg);
    EXPECT_EQ(std::string(pkg->body.begin(), pkg->body.end()), body);
    ASSERT_EQ(pkg->t.routes.size(), 1u);
    EXPECT_EQ(pkg->t.routes[0].node_id, kNodeId);
    EXPECT_EQ(pkg->t.routes[0].kind, kRouteLogin);
    EXPECT_EQ(pkg->h.s, kNodeId);  // a zero sender takes the link's default
  }
}

TEST_F(Routing, AnswersAreRoutedBackByTheirLastRouteEntry) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  Peer client(plan_.ports.login);
  client.Send(Frame(kCmdLogin, route::kLoginService, 0, "login"));
  auto fwd = Expect(*center);
  ASSERT_TRUE(fwd);
  auto request = Decode(*fwd);
  ASSERT_TRUE(request && request->t.routes.size() == 1);
  const PkgRoute ours = request->t.routes[0];

  struct Case {
    const char* name;
    std::vector<PkgRoute> routes;  // as the answer carries them
    bool delivered;
    uint32_t r = kAlice;
  };
  const PkgRoute elsewhere{7777, ours.conn_id, kRouteLogin, ""};
  const PkgRoute mobile{kNodeId, ours.conn_id, kRouteMobile, ""};
  const std::vector<Case> cases = {
      {"ours last", {elsewhere, ours}, true},
      {"another node last", {ours, elsewhere}, false},
      {"kind that names no listener", {mobile}, false},
      {"no route entry", {}, false},
      // A client that logged in with sender 0 is answered to the node.
      {"addressed to the node", {elsewhere, ours}, true, kNodeId},
  };
  for (const Case& c : cases) {
    PPkg_Unknown answer;
    answer.h.cmd = kCmdLogin;
    answer.h.mark = kMarkDefault | kMarkReply;
    answer.h.r = c.r;
    answer.h.s = route::kServingSide;
    answer.body = {'o', 'k'};
    answer.t.routes = c.routes;
    center->Send(PackFrame(answer));
    if (!c.delivered) {
      EXPECT_TRUE(Quiet(client)) << c.name;
      continue;
    }
    auto got = Expect(client);
    ASSERT_TRUE(got) << c.name;
    auto pkg = Decode(*got);
    ASSERT_TRUE(pkg);
    // Delivered without the entry that brought it here; the others stay.
    EXPECT_EQ(pkg->t.routes, std::vector<PkgRoute>{elsewhere}) << c.name;
  }
}

TEST_F(Routing, ChatOnTheNodeIsCopiedByteForByteAndOtherUsersGoToTheCenter) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  auto alice = BoundClient(*center, kAlice);
  auto bob = BoundClient(*center, kBob);

  const Bytes chat = Frame(kCmdMsg, kBob, kAlice, "hi bob");
  alice->Send(chat);
  auto got = Expect(*bob);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, chat);

  const uint32_t carol = 10003;  // not on this node
  alice->Send(Frame(kCmdMsg, carol, kAlice, "hi carol"));
  auto fwd = Expect(*center);
  ASSERT_TRUE(fwd);
  auto pkg = Decode(*fwd);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(pkg->h.r, carol);
  ASSERT_EQ(pkg->t.routes.size(), 1u);
  EXPECT_EQ(pkg->t.routes[0].kind, kRouteOnline);
}

TEST_F(Routing, HeaderOnlyFrameIsDroppedWithoutStallingTheConnection) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  auto alice = BoundClient(*center, kAlice);

  Bytes header_only(kPkgHeaderSize, 0);
  PkgHeader h;
  h.len = kPkgHeaderSize;
  h.cmd = kCmdMsg;
  h.r = route::kOnlineService;
  h.s = kAlice;
  PkgCursor cur(header_only.data(), static_cast<int>(header_only.size()));
  h.Write(cur);
  Bytes both = header_only;
  const Bytes next = Frame(kCmdMsg, route::kOnlineService, kAlice, "after");
  both.insert(both.end(), next.begin(), next.end());
  alice->Send(both);

  auto fwd = Expect(*center);
  ASSERT_TRUE(fwd);
  auto pkg = Decode(*fwd);
  ASSERT_TRUE(pkg);
  EXPECT_EQ(std::string(pkg->body.begin(), pkg->body.end()), "after");
  EXPECT_FALSE(alice->closed());
}

TEST_F(Routing, OnlineLoginCarriesTheClientAddressAsText) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  Peer pc(plan_.ports.online);
  pc.Send(Frame(kCmdLogin, route::kOnlineService, kAlice, "online-login"));
  auto fwd = Expect(*center);
  ASSERT_TRUE(fwd);
  auto pkg = Decode(*fwd);
  ASSERT_TRUE(pkg && pkg->t.routes.size() == 1);
  const std::string& text = pkg->t.routes[0].text;
  EXPECT_EQ(text.rfind("{\"ip\":\"" + AddrToText(plan_.addr) + "\",\"port\":", 0), 0u) << text;
  EXPECT_EQ(text.back(), '}');
}

}  // namespace

namespace {

TEST_F(Routing, CenterFramesReachUsersByReceiver) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  auto alice = BoundClient(*center, kAlice);
  auto bob = BoundClient(*center, kBob);
  const uint64_t link = ctx_->router().CenterConnectionId();

  struct Case {
    const char* name;
    uint32_t r;
    uint16_t mark;
    bool alice_gets;
    bool bob_gets;
  };
  const std::vector<Case> cases = {
      {"notice for alice", kAlice, kMarkDefault, true, false},
      {"notice not for the desktop", kAlice, kMarkFromDesktop | kMarkToMobile, false, false},
      {"user not on this node", 10077, kMarkDefault, false, false},
      {"all users", route::kAllUsers, kMarkDefault, true, true},
      {"no one", 7, kMarkDefault, false, false},
  };
  for (const Case& c : cases) {
    const Bytes frame = Frame(kCmdMsg, c.r, route::kServingSide, c.name, c.mark);
    center->Send(frame);
    for (auto [peer, wanted] : {std::pair{alice.get(), c.alice_gets}, {bob.get(), c.bob_gets}}) {
      if (!wanted) {
        EXPECT_TRUE(Quiet(*peer)) << c.name;
        continue;
      }
      auto got = Expect(*peer);
      ASSERT_TRUE(got) << c.name;
      if (c.r == route::kAllUsers) {
        EXPECT_EQ(*got, frame) << c.name;  // broadcast copies the frame as it is
        continue;
      }
      auto pkg = Decode(*got);
      ASSERT_TRUE(pkg);
      // A notice names the center link as where it came from.
      ASSERT_EQ(pkg->t.routes.size(), 1u) << c.name;
      EXPECT_EQ(pkg->t.routes[0], (PkgRoute{kNodeId, link, kRouteCenter, ""})) << c.name;
    }
  }
  EXPECT_TRUE(ctx_->router().CenterUp());
}

}  // namespace

namespace {

// The shared first-frame gate of every framed listener: before the login only
// the listener's own login is taken, and a header that names anything else
// closes the connection as soon as it is in, without waiting for the body; an
// allowed header waits for the rest of its frame.
TEST_F(Routing, EveryListenerJudgesItsFirstFrameByItsHeader) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  const NodePorts& p = plan_.ports;
  struct Case {
    const char* name;
    uint16_t port;
    uint8_t cmd;
    uint32_t r;
    bool closes;
  };
  const Case cases[] = {
      {"login: another service", p.login, kCmdLogin, route::kOnlineService, true},
      {"login: its login", p.login, kCmdLogin, route::kLoginService, false},
      {"online: not a login", p.online, kCmdMsg, route::kOnlineService, true},
      {"online: its login", p.online, kCmdLogin, route::kOnlineService, false},
      {"mobile: another service", p.mobile, kCmdLogin, route::kOnlineService, true},
      {"mobile: its login", p.mobile, kCmdLogin, route::kMobileService, false},
      {"admin: not a login", p.admin, kCmdMsg, route::kAdminService, true},
      {"admin: its login", p.admin, kCmdAdminLogin, route::kAdminService, false},
      {"relay: not a login", p.relay, kCmdMsg, route::kRelayService, true},
      {"relay: its login", p.relay, kCmdLogin, route::kRelayService, false},
      {"center link: not a server id", p.node, kCmdLogin, route::kOnlineService, true},
      {"center link: a login", p.node, kCmdLogin, kCenterReceiver, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Peer peer(c.port);
    ASSERT_TRUE(peer.connected());
    const Bytes whole = Frame(c.cmd, c.r, kAlice, std::string(200, 'x'));
    peer.Send(Bytes(whole.begin(), whole.begin() + kPkgHeaderSize));
    if (c.closes) {
      EXPECT_TRUE(PumpUntil([&] { return peer.closed(); }));
    } else {
      EXPECT_TRUE(Quiet(peer));
      EXPECT_FALSE(peer.closed());
    }
  }
}

// A router given none of the node's parts (the seam tests build listeners
// on) drops what would go to a missing part and never reaches through a
// null: frames for the center are consumed as "no center", answers are not
// delivered, cross-thread packets come back to the caller.
TEST(RouterWithoutParts, DropsWhatHasNowhereToGo) {
  NodeContext node;
  Router router(node, nullptr, nullptr, nullptr, nullptr);
  const Bytes frame = Frame(kCmdMsg, route::kOnlineService, kAlice, "body");
  PkgHeader h;
  ASSERT_TRUE(PkgPeekHeader(frame.data(), static_cast<int>(frame.size()), h));
  const auto no_center = [] {
    return metrics::Node().dropped_frames[metrics::Drop::kNoCenter].Get();
  };
  const uint64_t before = no_center();
  EXPECT_TRUE(router.ForwardRaw(frame.data(), h, 1, kRouteOnline));
  EXPECT_EQ(router.ForwardFrame(frame.data(), h, 1, kRouteOnline), route::kFrameDone);
  PPkg_Unknown pkg;
  EXPECT_TRUE(router.ForwardPacket(pkg, 1, kRouteOnline));
  EXPECT_EQ(no_center(), before + 3);
  EXPECT_FALSE(router.CenterUp());
  EXPECT_FALSE(router.SendToCenter(pkg));
  EXPECT_EQ(router.SendToCenterOrDrop(pkg), route::kFrameDone);
  EXPECT_FALSE(router.RequestFile(std::make_unique<PcsPkg_TransFile>(), L"/tmp/x"));

  const auto not_delivered = [] {
    return metrics::Node().dropped_frames[metrics::Drop::kNotDelivered].Get();
  };
  const uint64_t lost = not_delivered();
  for (uint8_t kind : {kRouteLogin, kRouteOnline, kRouteMobile, kRouteAdmin, kRouteCenter}) {
    SCOPED_TRACE(static_cast<int>(kind));
    EXPECT_EQ(router.ListenerOf(kind), nullptr);
    PPkg_Unknown answer;
    answer.AddRoute(route::kServingSide, 7, kind);
    router.BackRoute(answer, false);
    auto posted = std::make_unique<PPkg_Unknown>();
    posted->attached = std::make_unique<PkgProcessInfo>(kind, 7, 0);
    EXPECT_NE(router.Deliver(std::move(posted)), nullptr);
  }
  EXPECT_EQ(not_delivered(), lost + 5);
  for (LinkSide side : {LinkSide::Pc, LinkSide::Mobile, LinkSide::Admin}) {
    EXPECT_FALSE(router.BindConnection(side, 7, kAlice));
    EXPECT_FALSE(router.SendToConnection(side, 7, pkg));
    router.CloseConnection(side, 7, nullptr);
  }
  EXPECT_FALSE(router.DeliverConnectMe(pkg, kAlice, kBob));
  EXPECT_FALSE(router.SendMobileFramed(7, pkg));
  router.SetPcListening(true);
}

// A file service that keeps what it is handed, with stores under a data root
// of its own.
class KeepingFileService : public FileService {
 public:
  explicit KeepingFileService(const std::wstring& root) : stores_(StorePathsUnder(root)) {}
  const StoreLayout& Stores() const override { return stores_; }
  bool Submit(std::unique_ptr<PPkg>& pkg) override {
    taken.push_back(std::move(pkg));
    return true;
  }
  bool SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) override {
    pkg->attached = std::make_unique<PkgProcessInfo>(record);
    return Submit(pkg);
  }
  void WakeForQueued() override {}
  void GiveBack(std::unique_ptr<PPkg>, bool) override {}
  std::unique_ptr<PcsPkg_TransData> TakePiece(uint8_t kind, uint64_t conn, uint32_t uid) override {
    auto piece = std::make_unique<PcsPkg_TransData>();
    piece->attached = std::make_unique<PkgProcessInfo>(kind, conn, uid);
    return piece;
  }
  void SetOutlet(FileOutlet) override {}
  void SetRoomNotice(FileRoomNotice) override {}

  std::vector<std::unique_ptr<PPkg>> taken;

 private:
  StoreLayout stores_;
};

class FileBridge : public Routing {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/imnode_bridge_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = ToWide(tmpl) + L"/";
    MakeDir(root_ + L"user");
    service_ = std::make_unique<KeepingFileService>(root_);
    file_ = service_.get();
    Routing::SetUp();
  }
  void TearDown() override {
    Routing::TearDown();
    EmptyDir(root_, true);
  }

  std::wstring root_;
  std::unique_ptr<KeepingFileService> service_;
};

// The socket side decides what a client may do and hands the file service
// its decision with the request: a store into the client's own user store
// goes over with the resolved path; one into another user's store is
// answered as failed here and never reaches the service.
TEST_F(FileBridge, StoreGoesOverWithThePathTheClientMayUse) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  auto alice = BoundClient(*center, kAlice);
  auto store = [&](const std::string& owner) {
    PcsPkg_TransFile t;
    t.h.r = kNodeId;
    t.h.s = kAlice;
    t.tMethod = kTransStore;
    t.tType = kTransTypeUser;
    t.tParam = owner;
    t.tKeeper = node_.settings.node_gid;
    t.tId = NewGuid();
    t.fName = L"head.png";
    t.tSize = t.fSize = 10;
    return PackFrame(t);
  };
  alice->Send(store(std::to_string(kAlice)));
  ASSERT_TRUE(PumpUntil([&] { return service_->taken.size() == 1; }));
  const PkgProcessInfo* record = ProcessInfoOf(*service_->taken[0]);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->kind, kRouteOnline);
  EXPECT_EQ(record->uid, kAlice);
  EXPECT_EQ(record->path, root_ + L"user/1/10001/head.png");

  alice->Send(store(std::to_string(kBob)));
  auto answer = Expect(*alice);
  ASSERT_TRUE(answer);
  PcsPkg_TransFile refused;
  ASSERT_GT(refused.UnpackTcp(answer->data(), static_cast<int>(answer->size())), 0);
  EXPECT_EQ(refused.tMethod, kTransStoreAnswer);
  EXPECT_EQ(service_->taken.size(), 1u);
}

// A piece for a connection whose earlier pieces wait parked (its queue was
// full) waits behind them: a download reaches the client in file order.
TEST_F(FileBridge, APieceWaitsBehindItsConnectionsParkedPieces) {
  ASSERT_TRUE(ctx_->StartListeners(plan_));
  auto center = LoggedInCenter();
  auto bob = BoundClient(*center, kBob);
  const uint64_t conn = ctx_->online().UserConnection(kBob)->id();
  auto piece = [&](uint64_t offset) {
    auto p = std::make_unique<PcsPkg_TransData>();
    p->attached = std::make_unique<PkgProcessInfo>(kRouteOnline, conn, kBob);
    p->h.s = kBob;
    p->h.r = kNodeId;
    p->tId = NewGuid();
    p->fOffset = offset;
    p->SetData("data", 4);
    return p;
  };
  // Nothing runs the loop between these steps, so the engine's
  // once-a-second retry cannot fall among them; whichever retry comes
  // next (the explicit one or the engine's) must send them in order.
  std::unique_ptr<PPkg> first = piece(0);
  ASSERT_TRUE(engine_.Park(first));
  EXPECT_EQ(ctx_->Deliver(piece(4)), nullptr);
  EXPECT_EQ(engine_.ParkedSize(), 2u) << "the later piece went out first";

  engine_.RetryParked();
  for (uint64_t offset : {0, 4}) {
    auto got = Expect(*bob);
    ASSERT_TRUE(got);
    PcsPkg_TransData sent;
    ASSERT_GT(sent.UnpackTcp(got->data(), static_cast<int>(got->size())), 0);
    EXPECT_EQ(sent.fOffset, offset);
  }
  EXPECT_EQ(engine_.ParkedSize(), 0u);
}

}  // namespace
