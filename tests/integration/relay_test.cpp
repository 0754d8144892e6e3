// The relay port of a running node as relay peers see it: the encrypted
// relay login and its checks, byte-for-byte relaying within one relay kind,
// frames behind the login, a second login of the same user, and what happens
// to frames once a peer is gone.
#include "integration/listener_fixture.h"
#include "protocol/pkg_session.h"

namespace testsupport {
namespace {

constexpr uint8_t kCmdData = 77;

struct LoginSpec {
  uint32_t uid = kUserA;
  uint8_t kind = kRelayKindA;
  uint32_t relay_no = 7;
  bool spoil_digest = false;
  uint32_t r = kRelayService;
};

Bytes RelayLoginFrame(const LoginSpec& want) {
  PcsRelay_Login login;
  login.h.r = want.r;
  login.h.s = want.uid;
  login.kind = want.kind;
  login.relay_no = want.relay_no;
  login.SetCredential();
  if (want.spoil_digest) login.digest[15] ^= 0x01;
  return PackFrame(login, &PacketKey());
}

Bytes DataFrame(uint32_t from, uint32_t to, const std::string& text) {
  return RawFrame({.cmd = kCmdData, .r = to, .s = from, .body = TextBytes(text)});
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class RelayServerTest : public ListenerFixture {
 protected:
  // A relay connection logged in as `uid` with relay kind `kind`. Nothing
  // answers a relay login, so unless `confirm` is false the connection sends
  // a frame to itself, which comes back once the login has been taken (when
  // this connection is the user's receiver).
  std::unique_ptr<FrameConn> LoggedIn(uint32_t uid, uint8_t kind, bool confirm = true) {
    auto conn = Connect(kRelayPort);
    if (!conn || !conn->SendBytes(RelayLoginFrame({.uid = uid, .kind = kind}))) return nullptr;
    if (confirm) {
      ExpectRelayed(*conn, uid, *conn, uid, "hello me");
      if (HasFailure()) return nullptr;
    }
    return conn;
  }

  // Sends a frame from `from` (user `from_uid`) to `to_uid` and expects it,
  // unchanged, at `to`.
  void ExpectRelayed(FrameConn& from, uint32_t from_uid, FrameConn& to, uint32_t to_uid,
                     const std::string& text) {
    Bytes frame = DataFrame(from_uid, to_uid, text);
    ASSERT_TRUE(from.SendBytes(frame));
    auto got = to.ReceiveFrame(kExpectWait);
    ASSERT_TRUE(got) << text << " not relayed";
    EXPECT_EQ(*got, frame);
  }

  // A probe through a connection that is known to work proves the frames
  // sent before it were handled.
  void Probe(FrameConn& from, uint32_t from_uid, FrameConn& to, uint32_t to_uid) {
    ExpectRelayed(from, from_uid, to, to_uid, "probe");
  }
};

TEST_F(RelayServerTest, PeersOfOneKindExchangeFramesBothWays) {
  auto a = LoggedIn(kUserA, kRelayKindA);
  auto b = LoggedIn(kUserB, kRelayKindA);
  auto b_other_kind = LoggedIn(kUserB, kRelayKindB);
  ASSERT_TRUE(a && b && b_other_kind);

  ExpectRelayed(*a, kUserA, *b, kUserB, "a to b");
  ExpectRelayed(*b, kUserB, *a, kUserA, "b to a");
  // The kind-2 connection of B neither receives kind-1 traffic nor reaches
  // A, who has no kind-2 connection.
  ASSERT_TRUE(b_other_kind->SendBytes(DataFrame(kUserB, kUserA, "kind 2 to a")));
  Probe(*b, kUserB, *a, kUserA);
  EXPECT_TRUE(a->StaysQuiet(kQuietWait)) << "kind-2 frame reached a kind-1 connection";
  EXPECT_TRUE(b_other_kind->StaysQuiet(kQuietWait)) << "kind-2 connection got kind-1 traffic";
  EXPECT_FALSE(b_other_kind->closed());
}

TEST_F(RelayServerTest, FramesBehindTheLoginInTheSameWriteAreRelayedInOrder) {
  auto b = LoggedIn(kUserB, kRelayKindA);
  ASSERT_TRUE(b);
  auto a = Connect(kRelayPort);
  ASSERT_TRUE(a);

  Bytes first = DataFrame(kUserA, kUserB, "first");
  Bytes second = DataFrame(kUserA, kUserB, "second, a little longer");
  ASSERT_TRUE(a->SendBytes(Concat({RelayLoginFrame({.uid = kUserA}), first, second})));
  for (const Bytes* expected : {&first, &second}) {
    auto got = b->ReceiveFrame(kExpectWait);
    ASSERT_TRUE(got) << "frame behind the login lost";
    EXPECT_EQ(*got, *expected);
  }
  // And A is logged in: B reaches it.
  ExpectRelayed(*b, kUserB, *a, kUserA, "back to a");
}

TEST_F(RelayServerTest, RefusedLoginsCloseTheConnection) {
  // A cipher text one byte short of whole blocks.
  Bytes not_decryptable = RelayLoginFrame({});
  not_decryptable.pop_back();
  WriteBe16(not_decryptable.data(), static_cast<uint16_t>(not_decryptable.size()));
  Bytes header_only = RelayLoginFrame({});
  header_only.resize(20);
  WriteBe16(header_only.data(), 20);
  struct Case {
    const char* name;
    Bytes frame;
  };
  const Case cases[] = {
      {"wrong digest", RelayLoginFrame({.spoil_digest = true})},
      {"digest of another user", [] {
         Bytes f = RelayLoginFrame({.uid = kUserB});
         WriteBe32(f.data() + 12, kUserA);  // header s changed after signing
         return f;
       }()},
      {"relay kind 3", RelayLoginFrame({.kind = 3})},
      {"relay kind 0", RelayLoginFrame({.kind = 0})},
      {"login for the login service", RelayLoginFrame({.r = 1})},
      {"user id 0", RelayLoginFrame({.uid = 0})},
      {"first frame is not a login", DataFrame(kUserA, kRelayService, "keep-alive")},
      {"body does not decrypt", not_decryptable},
      {"login without a body", header_only},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connect(kRelayPort);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->SendBytes(c.frame));
    EXPECT_TRUE(conn->WaitClosed(kExpectWait)) << "refused login left connected";
    EXPECT_EQ(conn->BufferedFrames(), 0u) << "refused login was answered";
  }
}

TEST_F(RelayServerTest, UnreadableLoginIsSkippedAndTheNextFrameIsTheLogin) {
  auto b = LoggedIn(kUserB, kRelayKindA);
  ASSERT_TRUE(b);

  Bytes unknown_version = RelayLoginFrame({});
  unknown_version[7] = 9;  // header `ver`: a login layout this node cannot read
  Bytes data = DataFrame(kUserA, kUserB, "after two logins");
  auto a = Connect(kRelayPort);
  ASSERT_TRUE(a);
  ASSERT_TRUE(a->SendBytes(Concat({unknown_version, RelayLoginFrame({}), data})));
  auto got = b->ReceiveFrame(kExpectWait);
  ASSERT_TRUE(got) << "frame behind the skipped and the good login not relayed";
  EXPECT_EQ(*got, data);
}

TEST_F(RelayServerTest, FramesThatAreNotRelayed) {
  auto a = LoggedIn(kUserA, kRelayKindA);
  auto b = LoggedIn(kUserB, kRelayKindA);
  ASSERT_TRUE(a && b);
  Probe(*a, kUserA, *b, kUserB);

  // Frames for non-user ids (a keep-alive to the relay service) and for
  // users without a relay connection are consumed; the sender stays.
  for (uint32_t to : {kRelayService, 256u, 9999u, 10500u}) {
    ASSERT_TRUE(a->SendBytes(DataFrame(kUserA, to, "to " + std::to_string(to))));
  }
  Probe(*a, kUserA, *b, kUserB);
  EXPECT_FALSE(a->closed());
  EXPECT_TRUE(b->StaysQuiet(Millis(0)));

  // A frame that claims another sender is not passed on; its connection ends.
  ASSERT_TRUE(a->SendBytes(DataFrame(kUserB + 1, kUserB, "not from a")));
  EXPECT_TRUE(a->WaitClosed(kExpectWait)) << "spoofing relay connection left open";
  EXPECT_TRUE(b->StaysQuiet(kQuietWait)) << "spoofed frame was relayed";
}

TEST_F(RelayServerTest, SecondLoginOfAUserDoesNotTakeOver) {
  auto sender = LoggedIn(kUserA, kRelayKindA);
  auto first = LoggedIn(kUserB, kRelayKindA);
  ASSERT_TRUE(sender && first);
  Probe(*sender, kUserA, *first, kUserB);
  auto second = LoggedIn(kUserB, kRelayKindA, /*confirm=*/false);
  ASSERT_TRUE(second);
  // The second connection is logged in (it can send) but does not receive.
  Probe(*second, kUserB, *sender, kUserA);
  ExpectRelayed(*sender, kUserA, *first, kUserB, "still to the first");
  EXPECT_TRUE(second->StaysQuiet(kQuietWait)) << "second login took the relay entry over";

  // The second one leaving does not cost the first its entry. One round trip
  // after the close lets the node handle it before the frame that counts.
  second->Close();
  Probe(*sender, kUserA, *first, kUserB);
  ExpectRelayed(*sender, kUserA, *first, kUserB, "after the second left");
}

TEST_F(RelayServerTest, FramesForAPeerThatClosedAreDropped) {
  auto sender = LoggedIn(kUserA, kRelayKindA);
  auto leaving = LoggedIn(kUserB, kRelayKindA);
  auto witness = LoggedIn(kUserC, kRelayKindA);
  ASSERT_TRUE(sender && leaving && witness);
  Probe(*sender, kUserA, *leaving, kUserB);
  Probe(*sender, kUserA, *witness, kUserC);
  leaving->Close();

  // Nothing is relayed to the closed peer; the sender is unharmed and, once
  // the node has seen the close, a new login of the same user receives again.
  ASSERT_TRUE(sender->SendBytes(DataFrame(kUserA, kUserB, "into the void")));
  Probe(*sender, kUserA, *witness, kUserC);
  auto back = LoggedIn(kUserB, kRelayKindA);
  ASSERT_TRUE(back);
  Probe(*back, kUserB, *sender, kUserA);
  ExpectRelayed(*sender, kUserA, *back, kUserB, "welcome back");
  EXPECT_FALSE(sender->closed());
}

}  // namespace
}  // namespace testsupport
