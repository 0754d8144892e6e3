// The relay listener in process, on a loop of the test's own with loopback
// peers: the relay maps after logins, closes and stop, frames split across
// reads and frames larger than the normal read buffer, and the idle sweep.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "node/socket/relay_server.h"
#include "node/settings/node_context.h"
#include "node/socket/router.h"
#include "oxlib/keys.h"
#include "protocol/pkg_session.h"
#include "uv/clock.h"
#include "loop_peer.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAlice = 10001;
constexpr uint32_t kBob = 10002;
constexpr uint8_t kCmdData = 77;

// A loopback address of this test process's own, so parallel test binaries
// never share it.
uint32_t TestHostOrder() {
  const uint32_t n = static_cast<uint32_t>(getpid());
  return (127u << 24) | (30u << 16) | (((n / 250u) % 250u + 1u) << 8) | (n % 250u + 1u);
}

// The node under test uses a packet key of its own, not the shared default.
constexpr AesKey kNodePacketKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

Bytes Login(uint32_t uid, uint8_t kind) {
  PcsRelay_Login login;
  login.h.r = route::kRelayService;
  login.h.s = uid;
  login.kind = kind;
  login.relay_no = 3;
  login.SetCredential();
  return PackFrame(login, &kNodePacketKey);
}

Bytes Data(uint32_t from, uint32_t to, size_t body_size, uint8_t fill) {
  PPkg_Unknown pkg;
  pkg.h.cmd = kCmdData;
  pkg.h.r = to;
  pkg.h.s = from;
  pkg.body.assign(body_size, fill);
  return PackFrame(pkg);
}

// A loopback client of the relay listener.
class Peer : public LoopPeer {
 public:
  explicit Peer(uint16_t port) : LoopPeer(TestHostOrder(), port) {}
};

class RelayUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Frozen time: idle deadlines move only when a test moves it.
    SetCurrentSecond(SampleCurrentSecond());
    node_.keys.packet_key = kNodePacketKey;
    ASSERT_EQ(uv_loop_init(&loop_), 0);
    relay_ = std::make_unique<TcpSrvRelay>(router_, &pool_, &ids_);
    relay_->SetLoop(&loop_);
    ASSERT_TRUE(relay_->Listen(AddrFromIPv4(TestHostOrder()), 0)) << relay_->last_error_text();
    port_ = relay_->BoundPort();
  }
  void TearDown() override {
    relay_->Stop();
    PumpUntil([&] { return relay_->ConnectionCount() == 0 && !relay_->ListenHandleLive(); });
    relay_.reset();
    uv_run(&loop_, UV_RUN_NOWAIT);
    EXPECT_EQ(uv_loop_close(&loop_), 0);
    SampleCurrentSecond();
  }

  bool PumpUntil(const std::function<bool()>& done) { return PumpLoopUntil(&loop_, done, 200); }
  std::optional<Bytes> Expect(Peer& peer) { return ExpectFrame(&loop_, peer, 200); }
  // A peer whose login as `uid` the relay has taken.
  std::unique_ptr<Peer> LoggedIn(uint32_t uid, uint8_t kind = kRelayKindA) {
    auto peer = std::make_unique<Peer>(port_);
    const size_t before = relay_->ConnectionCount();
    peer->Send(Login(uid, kind));
    const bool in = PumpUntil([&] {
      for (const auto& [id, conn] : relay_->Connections()) {
        const auto* r = static_cast<const TcpRelay*>(conn.get());
        if (r->uid == uid && r->kind == kind && relay_->ConnectionCount() > before) return true;
      }
      return false;
    });
    if (!in) ADD_FAILURE() << "login of " << uid << " not taken";
    return peer;
  }
  // The connection id the relay map of kind 1 has for `uid`, 0 when none.
  uint64_t Receiver(uint32_t uid) {
    TcpRelay* conn = relay_->RelayOf(kRelayKindA, uid);
    return conn != nullptr ? conn->id() : 0;
  }

  uv_loop_t loop_{};
  NodeContext node_;
  // The relay reaches nothing else of the node: a router with no parts.
  Router router_{node_, nullptr, nullptr, nullptr, nullptr};
  BufferPool pool_;
  ConnectionIdCounter ids_;
  std::unique_ptr<TcpSrvRelay> relay_;
  uint16_t port_ = 0;
};

TEST_F(RelayUnit, RelayMapFollowsLoginsAndCloses) {
  auto first = LoggedIn(kBob);
  const uint64_t first_id = Receiver(kBob);
  ASSERT_NE(first_id, 0u);
  auto second = LoggedIn(kBob);
  EXPECT_EQ(Receiver(kBob), first_id) << "a second login took the entry over";
  EXPECT_EQ(relay_->RelayOf(kRelayKindB, kBob), nullptr) << "kinds share a map";

  // The second one's close leaves the entry; the first one's removes it.
  second->Close();
  ASSERT_TRUE(PumpUntil([&] { return relay_->ConnectionCount() == 1; }));
  EXPECT_EQ(Receiver(kBob), first_id);
  first->Close();
  ASSERT_TRUE(PumpUntil([&] { return relay_->ConnectionCount() == 0; }));
  EXPECT_EQ(Receiver(kBob), 0u);

  // Once it is gone, a new login is the receiver.
  auto third = LoggedIn(kBob);
  EXPECT_NE(Receiver(kBob), 0u);
  EXPECT_NE(Receiver(kBob), first_id);
}

TEST_F(RelayUnit, FramesArriveWholeWhateverTheirSizeAndHowTheyAreCut) {
  auto bob = LoggedIn(kBob);
  auto alice = std::make_unique<Peer>(port_);
  // Larger than the normal read buffer, and one after it that fits again.
  const Bytes big = Data(kAlice, kBob, 40000, 0xB1);
  const Bytes small = Data(kAlice, kBob, 100, 0x5A);
  Bytes stream = Login(kAlice, kRelayKindA);
  for (const Bytes* f : {&big, &small, &big}) stream.insert(stream.end(), f->begin(), f->end());
  // Cut at awkward places: inside the header, inside the login, across frames.
  const size_t cuts[] = {7, 19, 21, 60, 16384, 40100, stream.size()};
  size_t from = 0;
  for (size_t cut : cuts) {
    alice->Send(Bytes(stream.begin() + from, stream.begin() + cut));
    from = cut;
    for (int i = 0; i < 20; ++i) uv_run(&loop_, UV_RUN_NOWAIT);
  }
  for (const Bytes* expected : {&big, &small, &big}) {
    auto got = Expect(*bob);
    ASSERT_TRUE(got) << "frame of " << expected->size() << " bytes lost";
    EXPECT_EQ(*got, *expected);
  }
  EXPECT_FALSE(alice->closed());
}

TEST_F(RelayUnit, IdleSweepAndStopEmptyTheMaps) {
  auto bob = LoggedIn(kBob);
  auto alice = LoggedIn(kAlice);
  ASSERT_NE(Receiver(kBob), 0u);
  // Alice's traffic moves her deadline; Bob stays silent.
  const int64_t start = CurrentSecond();
  SetCurrentSecond(start + 30);
  alice->Send(Data(kAlice, 3, 4, 0));
  ASSERT_TRUE(PumpUntil([&] {
    auto* a = relay_->RelayOf(kRelayKindA, kAlice);
    return a != nullptr && a->deadline() >= start + 30 + UVTcp::kIdleSeconds;
  }));
  relay_->Tick(start + UVTcp::kIdleSeconds + 2);
  ASSERT_TRUE(PumpUntil([&] { return bob->closed(); })) << "silent peer kept";
  EXPECT_EQ(Receiver(kBob), 0u);
  EXPECT_NE(Receiver(kAlice), 0u);
  EXPECT_FALSE(alice->closed());

  relay_->Stop();
  EXPECT_EQ(Receiver(kAlice), 0u);
  EXPECT_TRUE(PumpUntil([&] { return alice->closed(); }));
}

}  // namespace
