// UDP socket over loopback: packet datagrams and replies to the sender, the
// fixed receive buffer, the loop-pending/backlog send rule and closing.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "protocol/pkg.h"
#include "uv/udp.h"
#include "uv_test_util.h"

namespace {

// Test double for UVUdp that stores every callback in public fields, so that RunUntil predicates
// can poll them. With reply set, each datagram is answered through ReplyPacket, which must reach
// the sender's port.
class RecordingUdp : public UVUdp {
 public:
  using UVUdp::UVUdp;

  bool reply = false;  // answer every datagram with a packet of receiver 4242
  std::vector<std::string> datagrams;
  std::vector<uint16_t> sender_ports;
  // Tags of the send buffers reported to SendDone, in order. The packet test expects 777, the
  // receiver of the packet it sent.
  std::vector<uint32_t> done_tags;
  int sent_ok = 0;
  int sent_failed = 0;
  int closed = 0;

 protected:
  // Copies the len bytes at rx().ReadPtr() into a string and records rx().peer_port as the sender,
  // before any reply is sent.
  void Datagram(uint32_t len) override {
    datagrams.emplace_back(reinterpret_cast<const char*>(rx().ReadPtr()), len);
    sender_ports.push_back(rx().peer_port);
    if (reply) {
      PPkg_Unknown answer;
      answer.h.r = 4242;
      answer.body.assign(5, 'a');
      ReplyPacket(answer);
    }
  }
  // Counts both outcomes. Sends refused at once, because the backlog is full or the socket is
  // closed, also arrive here, with ok false.
  void SendDone(UVUdpWriteReq& req, bool ok) override {
    ok ? ++sent_ok : ++sent_failed;
    done_tags.push_back(req.buf->tag);
  }
  // TearDown waits for this count to be exactly 1, so tests that make a socket close more than
  // once set it back before returning.
  void Closed(int) override { ++closed; }

 public:
  // What the loop reports when a receive fails.
  void FailReceive() { OnReceive(UV_ECONNREFUSED, nullptr); }
};

// Two sockets, a and b, share one loop, buffer pool and id counter; a sends to b through RawToB.
class UdpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the kernel pick a free port; BoundPort reads back the port it chose.
    ASSERT_TRUE(a.Bind(Loopback(), 0)) << a.last_error_text();
    ASSERT_TRUE(b.Bind(Loopback(), 0)) << b.last_error_text();
  }
  // Both sockets must report Closed before the fixture ends, or TestLoop's destructor finds a live
  // handle.
  void TearDown() override {
    a.Close();
    b.Close();
    loop.RunUntil([&] { return a.closed == 1 && b.closed == 1; });
  }
  // A raw datagram of `size` bytes for b.
  UVUdpWriteReqPtr RawToB(size_t size) {
    // The buffer carries its own destination (peer and peer_port), and NewRequest wraps it in a
    // send request of a.
    UVBuffPtr buf = pool.Get(static_cast<uint32_t>(size));
    std::string bytes(size, 'u');
    buf->Write(bytes.data(), static_cast<uint32_t>(size));
    buf->peer = Loopback();
    buf->peer_port = b.BoundPort();
    return a.NewRequest(std::move(buf));
  }

  // Declared before the sockets, so the loop is built first and destroyed last, after both socket
  // handles are gone.
  TestLoop loop;
  BufferPool pool;
  // Each socket takes the next id from this counter when it is constructed.
  ConnectionIdCounter ids;
  RecordingUdp a{loop.get(), &pool, &ids};
  RecordingUdp b{loop.get(), &pool, &ids};
};

// a is constructed before b, so it takes id 1 and b takes id 2.
TEST_F(UdpTest, SocketsTakeTheFirstConnectionIds) {
  EXPECT_EQ(a.id(), 1u);
  EXPECT_EQ(b.id(), 2u);
}

TEST_F(UdpTest, PacketArrivesAndTheReplyGoesBackToItsSender) {
  b.reply = true;
  PPkg_Unknown pkg;
  pkg.h.r = 777;
  pkg.body.assign(40, 'p');
  int len = a.SendPacket(pkg, Loopback(), b.BoundPort());
  ASSERT_GT(len, 0);
  // Waiting for a's reply also covers b's receive, because b only replies from inside Datagram.
  ASSERT_TRUE(loop.RunUntil([&] { return a.datagrams.size() == 1; }));

  ASSERT_EQ(b.datagrams.size(), 1u);
  EXPECT_EQ(b.sender_ports[0], a.BoundPort());
  PPkg_Unknown got;
  const auto* bytes = reinterpret_cast<const uint8_t*>(b.datagrams[0].data());
  // Unpacking consumes exactly the length that SendPacket reported as sent.
  ASSERT_EQ(got.UnpackUdp(bytes, static_cast<int>(b.datagrams[0].size())), len);
  EXPECT_EQ(got.h.r, 777u);
  EXPECT_EQ(got.body, pkg.body);

  EXPECT_EQ(a.sender_ports[0], b.BoundPort());
  PPkg_Unknown answer;
  const auto* reply = reinterpret_cast<const uint8_t*>(a.datagrams[0].data());
  ASSERT_GT(answer.UnpackUdp(reply, static_cast<int>(a.datagrams[0].size())), 0);
  EXPECT_EQ(answer.h.r, 4242u);
  EXPECT_EQ(a.done_tags, std::vector<uint32_t>{777});
}

TEST_F(UdpTest, SendPacketReportsWhatCannotBeSent) {
  PPkg_Unknown empty;  // an empty body never packs
  // The two failures differ: -2 for a packet that cannot be packed, 0 for one too large for the
  // buffer. Neither reaches SendDone (checked below).
  EXPECT_EQ(a.SendPacket(empty, Loopback(), b.BoundPort()), -2);
  PPkg_Unknown big;
  big.body.assign(3000, 'x');  // does not fit the 2048-byte datagram buffer
  EXPECT_EQ(a.SendPacket(big, Loopback(), b.BoundPort()), 0);
  auto kept = std::make_unique<PPkg_Unknown>();
  kept->body.assign(3000, 'x');
  std::unique_ptr<PPkg> pkg = std::move(kept);
  // When the packet is not sent, SendPacketKept leaves the packet with the caller instead of
  // taking it.
  EXPECT_EQ(a.SendPacketKept(pkg, Loopback(), b.BoundPort()), 0);
  EXPECT_NE(pkg, nullptr);  // still the caller's
  EXPECT_EQ(a.sent_ok + a.sent_failed, 0);
}

TEST_F(UdpTest, LongDatagramIsCutToTheReceiveBuffer) {
  a.Send(RawToB(5000));
  ASSERT_TRUE(loop.RunUntil([&] { return b.datagrams.size() == 1; }));
  // A 5000-byte datagram arrives cut to kRecvSize bytes.
  EXPECT_EQ(b.datagrams[0].size(), UVUdp::kRecvSize);
}

TEST_F(UdpTest, SendsWaitInTheBacklogBehindAThousandPendingAndFailBeyondIt) {
  // kLoopPendingLimit + 1 sends all go to the loop, so the backlog starts only once the pending
  // count is past the limit.
  for (size_t i = 0; i < UVUdp::kLoopPendingLimit + 1; ++i) a.Send(RawToB(8));
  EXPECT_EQ(a.LoopPending(), UVUdp::kLoopPendingLimit + 1);
  for (size_t i = 0; i < UVUdp::kBacklogLimit; ++i) a.Send(RawToB(8));
  EXPECT_EQ(a.BacklogLen(), UVUdp::kBacklogLimit);
  EXPECT_EQ(a.sent_failed, 0);
  // Once the backlog holds kBacklogLimit sends, the next one fails through SendDone right away and
  // is not queued.
  a.Send(RawToB(8));
  EXPECT_EQ(a.sent_failed, 1);  // refused at once, not kept
  EXPECT_EQ(a.BacklogLen(), UVUdp::kBacklogLimit);

  const int total = static_cast<int>(UVUdp::kLoopPendingLimit + 1 + UVUdp::kBacklogLimit);
  // The longer timeout leaves time to drain thousands of sends; every backlogged send must move to
  // the loop and succeed.
  EXPECT_TRUE(loop.RunUntil([&] { return a.sent_ok == total; }, 20000));
  EXPECT_EQ(a.BacklogLen(), 0u);
}

TEST_F(UdpTest, ClosingFailsTheBacklogAndCallsClosedOnce) {
  // Of kLoopPendingLimit + 5 sends, kLoopPendingLimit + 1 go to the loop and 4 wait in the
  // backlog.
  for (size_t i = 0; i < UVUdp::kLoopPendingLimit + 5; ++i) a.Send(RawToB(8));
  ASSERT_EQ(a.BacklogLen(), 4u);
  // Close fails the 4 backlogged sends at once. A second Close adds nothing.
  a.Close();
  EXPECT_EQ(a.sent_failed, 4);
  a.Close();
  a.Send(RawToB(8));  // after closing: fails at once
  EXPECT_EQ(a.sent_failed, 5);
  ASSERT_TRUE(loop.RunUntil([&] { return a.closed == 1; }));
  // The kLoopPendingLimit + 1 sends in the loop all complete, one way or the other, plus 5
  // failures: kLoopPendingLimit + 6 in total.
  EXPECT_EQ(a.sent_ok + a.sent_failed, static_cast<int>(UVUdp::kLoopPendingLimit) + 6);
  EXPECT_FALSE(a.IsBound());
}

TEST_F(UdpTest, BindOnABusyPortNamesAddressAndPort) {
  RecordingUdp c(loop.get(), &pool, &ids);
  EXPECT_FALSE(c.Bind(Loopback(), b.BoundPort()));
  EXPECT_EQ(c.last_error_text(), "Udp Bind ip/port failed: 127.0.0.1:" + std::to_string(b.BoundPort()));
  // A socket whose bind failed still needs Close, and Closed still fires once.
  c.Close();
  EXPECT_TRUE(loop.RunUntil([&] { return c.closed == 1; }));
}

TEST_F(UdpTest, ReceiveErrorReopensTheSocketOnItsPort) {
  const uint16_t port = b.BoundPort();
  // After a receive error, b closes and binds again to the same port. The close also calls Closed.
  b.FailReceive();
  ASSERT_TRUE(loop.RunUntil([&] { return b.closed == 1 && b.IsBound(); }));
  EXPECT_EQ(b.BoundPort(), port);
  EXPECT_FALSE(b.ReopenPending());
  a.Send(RawToB(8));
  EXPECT_TRUE(loop.RunUntil([&] { return b.datagrams.size() == 1; }));
  // Set back to 0 because the reopen already counted one close.
  b.closed = 0;  // the teardown counts the final close only
}

TEST_F(UdpTest, ReopenThatFailsIsRetriedUntilThePortIsFree) {
  const uint16_t port = b.BoundPort();
  b.FailReceive();
  // Someone else takes the port while b is closing: the reopen fails.
  RecordingUdp squatter(loop.get(), &pool, &ids);
  ASSERT_TRUE(squatter.Bind(Loopback(), port));
  // When the reopen's bind fails, ReopenPending stays true and b is left unbound.
  ASSERT_TRUE(loop.RunUntil([&] { return b.closed >= 1 && b.ReopenPending(); }));
  loop.RunFor(50);
  EXPECT_FALSE(b.IsBound());
  EXPECT_FALSE(b.RetryReopen());  // still taken

  squatter.Close();
  ASSERT_TRUE(loop.RunUntil([&] { return squatter.closed == 1; }));
  // RetryReopen is polled on each loop turn until the port is free and the bind succeeds.
  loop.RunUntil([&] { return b.RetryReopen(); });
  ASSERT_TRUE(b.IsBound());
  EXPECT_EQ(b.BoundPort(), port);
  a.Send(RawToB(8));
  EXPECT_TRUE(loop.RunUntil([&] { return b.datagrams.size() == 1; }));
  b.closed = 0;
}

TEST_F(UdpTest, ClosingOnPurposeDoesNotReopen) {
  b.FailReceive();
  // A Close made while a reopen is pending stops the reopen.
  b.Close();  // the owner's close wins over the pending reopen
  ASSERT_TRUE(loop.RunUntil([&] { return b.closed == 1; }));
  loop.RunFor(20);
  EXPECT_FALSE(b.IsBound());
  EXPECT_FALSE(b.RetryReopen());
  // Keeps the count TearDown waits for, since b is already closed.
  b.closed = 1;
}

}  // namespace
