// The UDP service of a running node as clients see it: server queries
// answered with the listener ports and the node id, pings never answered,
// connect-me passed to the named user's PC connection with the address the
// node saw, and malformed datagrams ignored.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/listener_fixture.h"
#include "oxlib/address.h"
#include "protocol/pkg_session.h"

namespace testsupport {
namespace {

// Checks the UDP service of a running node from the client side, using a loopback socket owned by
// UdpPeer. PackDatagram turns a packet into one datagram, and UdpServerTest::Ask sends it to the
// login port number and reads back at most one answer. Ask reports silence as an empty result
// rather than a failure, so the same helper serves tests that expect an answer and tests that
// expect none. Connect-me is checked from the far side: the bound user's PC connection must
// receive the packet, with the client's claimed address replaced.
constexpr uint32_t kUserNotHere = 10009;
constexpr uint8_t kQueryOnline = 2;
constexpr uint8_t kQueryRelay = 3;
constexpr uint8_t kQueryOther = 5;

// A client's UDP socket on 127.0.0.1 with an ephemeral port.
class UdpPeer {
 public:
  // Binding to port 0 lets the kernel choose the port, and getsockname reads it back. If the
  // socket, bind or lookup fails, the constructor returns early and port_ stays 0.
  UdpPeer() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      return;
    }
    port_ = ntohs(sa.sin_port);
  }
  ~UdpPeer() {
    if (fd_ >= 0) close(fd_);
  }
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  // A nonzero port is the only sign that construction succeeded.
  bool ok() const { return port_ != 0; }
  uint16_t port() const { return port_; }

  // Returns true only if the whole datagram went out in one sendto. The host must be dotted IPv4
  // text, or nothing is sent.
  bool SendTo(const std::string& host, uint16_t port, const Bytes& datagram) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return false;
    return sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == static_cast<ssize_t>(datagram.size());
  }

  // The next datagram received within `timeout`.
  std::optional<Bytes> Receive(Millis timeout) {
    Deadline deadline(timeout);
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, deadline.RemainingMs()) <= 0) return std::nullopt;
    // 65536 bytes hold any UDP payload, so no datagram is cut short. The buffer is then shrunk to
    // the received length.
    Bytes in(65536);
    const ssize_t n = recv(fd_, in.data(), in.size(), 0);
    if (n <= 0) return std::nullopt;
    in.resize(static_cast<size_t>(n));
    return in;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Packs with an empty address and port 0 into a kUdpPackBuffer-sized buffer. If packing fails, the
// result is an empty datagram, not a failure.
Bytes PackDatagram(PPkg& pkg) {
  Bytes out(kUdpPackBuffer);
  OxAddr none{};
  const int n = pkg.PackUdp(true, none, 0, out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class UdpServerTest : public ListenerFixture {
 protected:
  // The UDP service shares its port number with the login listener.
  uint16_t udp_port() const { return options_.port_login; }

  Bytes QueryDatagram(uint8_t type) const {
    PcsPkg_Server_Query query;
    query.type = type;
    EXPECT_TRUE(TextToAddr("192.0.2.17", query.addr));
    return PackDatagram(query);
  }

  // The node's answer to `datagram`, if any comes within `wait`.
  std::optional<PcsPkg_Server_QueryR> Ask(UdpPeer& peer, const Bytes& datagram, Millis wait) {
    // A failed send is a test failure. No answer within `wait` just yields nullopt. An answer that
    // cannot be unpacked, or is flagged rejected, is also a failure.
    if (!peer.SendTo(host(), udp_port(), datagram)) {
      ADD_FAILURE() << "cannot send to the UDP port";
      return std::nullopt;
    }
    auto in = peer.Receive(wait);
    if (!in) return std::nullopt;
    PcsPkg_Server_QueryR answer;
    if (answer.UnpackUdp(in->data(), static_cast<int>(in->size())) <= 0 || answer.IsRejected()) {
      ADD_FAILURE() << "unreadable answer";
      return std::nullopt;
    }
    return answer;
  }
};

TEST_F(UdpServerTest, ServerQueryIsAnsweredWithThePortOfItsType) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());
  struct Case {
    uint8_t type;
    uint16_t port;
    uint16_t port2;
  };
  // Online and relay queries expect their own listener port, with the UDP port as port2. Any other
  // type still gets exactly one entry, with both ports 0.
  const Case cases[] = {
      {kQueryOnline, kOnlinePort, udp_port()},
      {kQueryRelay, kRelayPort, udp_port()},
      {kQueryOther, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("type " + std::to_string(c.type));
    auto answer = Ask(peer, QueryDatagram(c.type), kExpectWait);
    ASSERT_TRUE(answer) << "query not answered";
    // Both the header sender and the entry id must equal the node id.
    EXPECT_EQ(answer->h.s, center->node_id()) << "the node is the answer's sender";
    ASSERT_EQ(answer->servers.size(), 1u);
    const PkgServerEntry& e = answer->servers.front();
    EXPECT_EQ(e.type, c.type);
    EXPECT_EQ(e.id, center->node_id());
    EXPECT_EQ(AddrToText(e.addr), "192.0.2.17");
    EXPECT_EQ(e.port, c.port);
    EXPECT_EQ(e.port2, c.port2);
  }
}

// No center is brought up here, so only the UDP front end's own checks are under test.
TEST_F(UdpServerTest, PingsAndMalformedDatagramsAreNotAnswered) {
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());
  PccPkg_Ping ping;
  ping.h.s = kUserA;
  ping.key = "k";
  const Bytes query = QueryDatagram(kQueryOnline);
  // The first 32 bytes of a valid query make a datagram that is shorter than the packet it claims
  // to be.
  Bytes too_short(query.begin(), query.begin() + 32);
  Bytes bad_check_word = query;
  // Flipping the lowest bit of the last byte damages the trailing check word and leaves the body
  // alone.
  bad_check_word[bad_check_word.size() - 1] ^= 0x01;
  Bytes bad_checksum = query;
  bad_checksum[bad_checksum.size() - 4] ^= 0x01;  // a body byte, check words intact
  PPkg_Unknown unknown = MakeRaw({.cmd = 99, .body = TextBytes("what is this")});
  PPkg_Unknown short_query = MakeRaw({.cmd = 26, .body = TextBytes("?")});
  struct Case {
    const char* name;
    Bytes datagram;
  };
  const Case cases[] = {
      {"signed ping", PackDatagram(ping)},
      {"query cut to 32 bytes", too_short},
      {"five bytes", Bytes(query.begin(), query.begin() + 5)},
      {"query with a wrong check word", bad_check_word},
      {"query with a wrong checksum", bad_checksum},
      {"unknown command", PackDatagram(unknown)},
      {"query with an unreadable body", PackDatagram(short_query)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each bad datagram gets only kQuietWait before the next is sent on the same socket.
    EXPECT_FALSE(Ask(peer, c.datagram, kQuietWait)) << "answered";
  }
  // The service is still there.
  EXPECT_TRUE(Ask(peer, query, kExpectWait)) << "good query after the bad ones not answered";
}

TEST_F(UdpServerTest, ConnectMeReachesTheBoundUserWithTheAddressTheNodeSaw) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto a = Online(*center, kUserA);
  ASSERT_TRUE(a);
  UdpPeer peer;
  ASSERT_TRUE(peer.ok());

  // For a user who is not here nothing is delivered.
  struct Case {
    uint32_t to;
    bool delivered;
  };
  // The absent user is tried first. A's connection must stay quiet for that case before the
  // delivered case is checked.
  const Case cases[] = {{kUserNotHere, false}, {kUserA, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("to " + std::to_string(c.to));
    PcsPkg_Online_ConnectMe me;
    me.h.s = kUserB;
    me.h.r = c.to;
    me.f5 = 77;
    ASSERT_TRUE(TextToAddr("198.51.100.9", me.addr));  // what the client believes
    me.port = 1;
    ASSERT_TRUE(peer.SendTo(host(), udp_port(), PackDatagram(me)));
    auto frame = a->ExpectCmd(kCmdConnectMe, c.delivered ? kExpectWait : kQuietWait);
    ASSERT_EQ(frame.has_value(), c.delivered);
    if (!frame) continue;
    PcsPkg_Online_ConnectMe got;
    ASSERT_TRUE(DecodeFrame(*frame, got));
    EXPECT_EQ(got.h.s, kUserB);
    EXPECT_EQ(got.h.r, kUserA);
    EXPECT_EQ(got.f5, 77u);
    // The node replaces the client's claimed address and port with the loopback source address and
    // the ephemeral port of the sending socket.
    EXPECT_EQ(AddrToText(got.addr), "127.0.0.1");
    EXPECT_EQ(got.port, peer.port());
  }
}

}  // namespace
}  // namespace testsupport
