// TCP connection and server over real loopback sockets: write queues, read
// buffer sizing, the close paths, deadlines, connection ids, packet sending
// and the read-pause resume pass. Each test runs its own loop in bounded steps.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "protocol/pkg.h"
#include "protocol/pkg_trans.h"
#include "uv/clock.h"
#include "uv/tcp_server.h"
#include "uv_test_util.h"

namespace {

// A server whose hooks record what happened; the read hook is swappable.
class RecordingServer : public UVTcpSrv {
 public:
  using UVTcpSrv::UVTcpSrv;

  std::function<int(UVTcpSrvClient*)> on_read = [](UVTcpSrvClient* c) {
    return static_cast<int>(c->read_buf()->ReadLen());
  };
  std::vector<std::string> events;  // "write:<first byte>:ok|fail", "closed"
  std::vector<uint64_t> accepted;
  std::vector<PPkg*> write_owners;
  std::vector<std::string> write_heads;  // per completion: the first 4 bytes of its buffer
  std::vector<size_t> left_in_write;  // per completion: buffers of its write still to complete
  std::function<void(UVTcpSrvClient*)> on_write_done;
  int closed = 0;
  int rooms = 0;  // Room hooks: a queue that refused has room again
  UVTcpSrvClient* last = nullptr;

  // What the loop reports when an accept fails.
  void FailAccept(int status) { OnConnection(status); }

 protected:
  std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int) override {
    return std::make_unique<UVTcpSrvClient>(id, pool());
  }
  void Connected(UVTcpSrvClient* conn) override {
    accepted.push_back(conn->id());
    last = conn;
  }
  void Closed(UVTcpSrvClient* conn) override {
    events.push_back("closed");
    ++closed;
    if (last == conn) last = nullptr;
  }
  int Read(UVTcpSrvClient* conn) override { return on_read(conn); }
  void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) override {
    std::string first(1, static_cast<char>(buf.ReadLen() ? buf.ReadPtr()[0] : '?'));
    events.push_back("write:" + first + (ok ? ":ok" : ":fail"));
    write_owners.push_back(buf.owner.get());
    write_heads.emplace_back(reinterpret_cast<const char*>(buf.ReadPtr()),
                             std::min<uint32_t>(4, buf.ReadLen()));
    left_in_write.push_back(conn->InFlightCount());
    if (on_write_done) on_write_done(conn);
  }
  void Room(UVTcpSrvClient*) override { ++rooms; }
};

class TcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ids.Next();  // the UDP socket's id
    ASSERT_TRUE(server.Listen(Loopback(), 0)) << server.last_error_text();
    port = server.BoundPort();
    ASSERT_NE(port, 0);
  }
  void TearDown() override {
    SampleCurrentSecond();
    client.Close();
    server.CloseServer();
    server.CloseAllConnections();
    loop.RunUntil([&] { return server.ConnectionCount() == 0 && !server.ListenHandleLive(); });
  }

  // Connects `peer` (the fixture's client by default); the server's side of
  // the connection, or null when it did not come up.
  UVTcpSrvClient* Accept(TestClient* peer = nullptr) {
    TestClient& c = peer != nullptr ? *peer : client;
    c.Connect(port);
    const bool up = loop.RunUntil([&] { return server.last != nullptr && c.connected; });
    EXPECT_TRUE(up);
    return up ? server.last : nullptr;
  }
  UVBuffPtr Bytes(const std::string& s) {
    UVBuffPtr buf = pool.Get(static_cast<uint32_t>(s.size()));
    buf->Write(s.data(), static_cast<uint32_t>(s.size()));
    return buf;
  }

  TestLoop loop;
  BufferPool pool;
  ConnectionIdCounter ids;
  RecordingServer server{loop.get(), &pool, &ids};
  TestClient client{loop.get()};
  uint16_t port = 0;
};

TEST_F(TcpTest, QueueTakesAThousandAndOneBehindTheWriteInFlight) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(Bytes("x"), false));  // goes out at once
  EXPECT_TRUE(conn->Has(kTcpWriting));
  int accepted = 0;
  for (int i = 0; i < 1002; ++i) accepted += conn->Send(Bytes("x"), false) ? 1 : 0;
  EXPECT_EQ(accepted, 1001);
  EXPECT_EQ(conn->SendQueueLen(), 1001u);
  // The same limit applies to the bulk queue on its own.
  int bulk = 0;
  for (int i = 0; i < 1002; ++i) bulk += conn->Send(Bytes("b"), true) ? 1 : 0;
  EXPECT_EQ(bulk, 1001);
  EXPECT_TRUE(loop.RunUntil([&] { return client.received.size() == 1 + 1001 + 1001; }));
  EXPECT_EQ(conn->SendQueueLen() + conn->BulkQueueLen(), 0u);
  EXPECT_FALSE(conn->Has(kTcpWriting));
}

TEST_F(TcpTest, AQueueThatRefusedAFrameReportsRoomOnceWhenItsNextWriteFinishes) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  // Full but never refusing: no room to report.
  ASSERT_TRUE(conn->Send(Bytes("x"), false));
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(conn->Send(Bytes("x"), false));
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == 1002; }));
  ASSERT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  EXPECT_EQ(server.rooms, 0);

  // Refusing: room comes with the write that frees the queue, once.
  ASSERT_TRUE(conn->Send(Bytes("y"), false));
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(conn->Send(Bytes("y"), false));
  EXPECT_FALSE(conn->Send(Bytes("y"), false));
  EXPECT_FALSE(conn->Send(Bytes("y"), false));
  EXPECT_EQ(server.rooms, 0) << "the queue is still full";
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == 2 * 1002; }));
  ASSERT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  EXPECT_EQ(server.rooms, 1);
}

// An idle connection holds nothing for writing: a write that leaves both
// queues empty gives the write state back to the pool (not while more waits),
// and the next frame takes a spare one again.
TEST_F(TcpTest, OnlyAConnectionWithSomethingToWriteHoldsAWriteState) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->HoldsWriteState()) << "accepted, nothing sent";
  ASSERT_TRUE(conn->Send(Bytes("x"), false));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(conn->Send(Bytes("y"), false));
  ASSERT_TRUE(conn->HoldsWriteState());
  server.CloseExpired(CurrentSecond());
  EXPECT_TRUE(conn->HoldsWriteState()) << "the sweep left a connection that is writing alone";
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == 21 && !conn->Has(kTcpWriting); }));
  EXPECT_FALSE(conn->HoldsWriteState()) << "given back with the write that emptied the queues";
  EXPECT_EQ(pool.SpareWriteStates(), 1u);
  ASSERT_TRUE(conn->Send(Bytes("z"), false));
  EXPECT_EQ(pool.SpareWriteStates(), 0u) << "the spare one is taken again";
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == 22 && !conn->Has(kTcpWriting); }));
  EXPECT_EQ(client.received.back(), 'z');
  EXPECT_EQ(pool.SpareWriteStates(), 1u);
}

// Bytes bound a queue as well as frames. With the slow-consumer rules on, a
// frame beyond the byte bound closes the connection (its peer does not read
// what it is sent); with them off it is refused like a frame beyond the
// frame bound. A queue that refused and finished no write for the write
// deadline marks a slow consumer; bytes queued by the whole loop have a
// bound of their own.
TEST_F(TcpTest, QueuesAreBoundedInBytesAndSlowConsumersAreNamed) {
  constexpr uint32_t kFrame = 60000;
  const size_t fit = UVTcp::kQueueBytes / kFrame + 1;  // the last one passes the bound
  for (bool rules : {false, true}) {
    SCOPED_TRACE(rules ? "slow-consumer rules on" : "rules off");
    TestClient peer(loop.get());
    UVTcpSrvClient* conn = Accept(&peer);
    ASSERT_NE(conn, nullptr);
    peer.PauseReading();
    conn->SetSlowConsumerRules(rules);
    size_t queued = 0;
    const std::string big(kFrame, 'q');
    while (queued < fit + 10 && conn->Send(Bytes(big), false)) ++queued;
    EXPECT_EQ(queued, fit);
    EXPECT_GE(conn->QueuedBytes(), UVTcp::kQueueBytes);
    EXPECT_LE(conn->QueuedBytes(), UVTcp::kQueueBytes + kFrame);
    EXPECT_EQ(pool.QueuedBytes(), conn->QueuedBytes());
    EXPECT_EQ(conn->Has(kTcpClosing), rules);
    const int64_t now = CurrentSecond();
    EXPECT_FALSE(conn->SlowConsumer(now + UVTcp::kWriteDeadlineSeconds - 1));
    EXPECT_EQ(conn->SlowConsumer(now + UVTcp::kWriteDeadlineSeconds), rules);
    conn->Close();
    ASSERT_TRUE(loop.RunUntil([&] { return server.ConnectionCount() == 0; }));
    EXPECT_EQ(pool.QueuedBytes(), 0u) << "a closed connection's queue still counted";
    server.last = nullptr;
  }
  // The loop at its bound refuses every connection's frames, without closing.
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  pool.AddQueued(BufferPool::kMaxQueuedBytes);
  EXPECT_FALSE(conn->Send(Bytes("n"), false));
  EXPECT_FALSE(conn->Has(kTcpClosing));
  pool.SubQueued(BufferPool::kMaxQueuedBytes);
  EXPECT_TRUE(conn->Send(Bytes("n"), false));
}

TEST_F(TcpTest, NormalBuffersGoBeforeBulkBuffers) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->Send(Bytes("0"), false));
  const struct {
    const char* bytes;
    bool bulk;
  } sends[] = {{"X", true}, {"a", false}, {"Y", true}, {"b", false}, {"Z", true}, {"c", false}};
  for (const auto& s : sends) ASSERT_TRUE(conn->Send(Bytes(s.bytes), s.bulk));
  EXPECT_TRUE(loop.RunUntil([&] { return client.received.size() == 7; }));
  EXPECT_EQ(client.received, "0abcXYZ");
  std::vector<std::string> expected;
  for (char c : std::string("0abcXYZ")) expected.push_back(std::string("write:") + c + ":ok");
  EXPECT_EQ(server.events, expected);
}

TEST_F(TcpTest, ReadBufferGrowsToItsLimitThenStopsReadingWithoutClosing) {
  server.on_read = [](UVTcpSrvClient*) { return 0; };
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_FALSE(conn->HoldsReadBuffer());
  client.Write(std::string(200000, 'r'));
  EXPECT_TRUE(loop.RunUntil([&] { return conn->read_buf()->FreeLen() == 0 && conn->Has(kTcpPaused); }));
  EXPECT_EQ(conn->read_buf()->Capacity(), UVTcp::kReadMaxGrow);
  EXPECT_EQ(conn->read_buf()->ReadLen(), UVTcp::kReadMaxGrow);
  loop.RunFor(50);
  EXPECT_EQ(server.closed, 0);
  EXPECT_FALSE(conn->Has(kTcpClosing));
  EXPECT_EQ(conn->read_buf()->ReadLen(), UVTcp::kReadMaxGrow);
}

TEST_F(TcpTest, UnreadBytesAreKeptUntilTakenThenTheBufferGoesBack) {
  uint32_t largest = 0;
  size_t used = 0;
  server.on_read = [&](UVTcpSrvClient* c) {
    UVBuff* buf = c->read_buf();
    largest = std::max(largest, buf->Capacity());
    if (buf->ReadLen() < 20000 && used == 0) return 0;  // wait for a "large frame"
    used += buf->ReadLen();
    return static_cast<int>(buf->ReadLen());
  };
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  client.Write(std::string(20000, 'a'));
  ASSERT_TRUE(loop.RunUntil([&] { return used == 20000; }));
  client.Write("tail");
  ASSERT_TRUE(loop.RunUntil([&] { return used == 20004; }));
  EXPECT_EQ(largest, UVTcp::kReadMaxGrow);
  EXPECT_FALSE(conn->HoldsReadBuffer());
  EXPECT_EQ(conn->read_buf()->ReadLen(), 0u);
}

TEST_F(TcpTest, NegativeReadHookClosesOnce) {
  int calls = 0;
  server.on_read = [&](UVTcpSrvClient*) {
    ++calls;
    return -1;
  };
  ASSERT_NE(Accept(), nullptr);
  client.Write("first");
  client.Write("second");
  EXPECT_TRUE(loop.RunUntil([&] { return server.closed == 1 && client.eof; }));
  loop.RunFor(30);
  EXPECT_EQ(server.closed, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(server.ConnectionCount(), 0u);
}

TEST_F(TcpTest, WriteErrorClosesAfterWriteDoneSawIt) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  conn->PauseRead();  // learn of the reset by writing, not by reading
  client.Reset();
  loop.RunFor(30);
  // The first write after a reset may still be taken by the kernel; keep
  // writing until one fails. `server.last` is cleared when the connection goes.
  for (int i = 0; i < 20 && server.last != nullptr; ++i) {
    if (server.last->Has(kTcpClosing)) break;
    server.last->Send(Bytes("w"), false);
    loop.RunUntil([&] { return server.last == nullptr || !server.last->Has(kTcpWriting); }, 500);
  }
  ASSERT_TRUE(loop.RunUntil([&] { return server.closed == 1; }));
  ASSERT_GE(server.events.size(), 2u);
  EXPECT_EQ(server.events[server.events.size() - 2], "write:w:fail");
  EXPECT_EQ(server.events.back(), "closed");
}

TEST_F(TcpTest, CloseAfterSendWaitsForPendingWritesOrTheSweep) {
  for (int pending : {3, 0}) {
    SCOPED_TRACE(pending);
    server.events.clear();
    server.closed = 0;
    TestClient peer(loop.get());
    UVTcpSrvClient* conn = Accept(&peer);
    ASSERT_NE(conn, nullptr);
    for (int i = 0; i < pending; ++i) ASSERT_TRUE(conn->Send(Bytes("p"), false));
    conn->CloseAfterSend(1);
    EXPECT_EQ(conn->deadline(), 6);
    conn->SetDeadline(CurrentSecond() + 45);  // no longer moves
    EXPECT_EQ(conn->deadline(), 6);
    if (pending > 0) {
      EXPECT_TRUE(loop.RunUntil([&] { return server.closed == 1 && peer.eof; }));
      EXPECT_EQ(peer.received, std::string(pending, 'p'));
      EXPECT_EQ(server.events.size(), static_cast<size_t>(pending) + 1);
    } else {
      loop.RunFor(30);
      EXPECT_EQ(server.closed, 0);
      EXPECT_TRUE(conn->Has(kTcpPaused));
      server.CloseExpired(CurrentSecond());
      EXPECT_TRUE(loop.RunUntil([&] { return server.closed == 1; }));
    }
    peer.Close();
  }
}

TEST_F(TcpTest, IdleDeadlineFollowsReadsAndClosesAfterFortyFiveSeconds) {
  const int64_t t0 = 1700000000;
  SetCurrentSecond(t0);
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->deadline(), t0 + 45);
  SetCurrentSecond(t0 + 10);
  client.Write("ping");
  ASSERT_TRUE(loop.RunUntil([&] { return conn->deadline() == t0 + 55; }));
  server.CloseExpired(t0 + 55);
  loop.RunFor(20);
  EXPECT_EQ(server.closed, 0);
  server.CloseExpired(t0 + 56);
  EXPECT_TRUE(loop.RunUntil([&] { return server.closed == 1; }));
}

// A connection reset before the server took it has no address to show (the
// accept succeeds, the peer's address can no longer be read): it is closed
// without the Connected and Closed hooks, whose log lines would carry an
// empty address, and the next one is served as usual.
TEST_F(TcpTest, ConnectionResetBeforeItsAcceptNeverReachesTheHooks) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  const uint64_t ids_before = ids.Last();
  ::close(fd);  // the loop has not run: the reset is in before the accept
  ASSERT_TRUE(loop.RunUntil([&] { return ids.Last() > ids_before; }));
  loop.RunFor(50);
  EXPECT_TRUE(server.accepted.empty()) << "a connection without an address was served";
  EXPECT_EQ(server.closed, 0);
  EXPECT_EQ(server.ConnectionCount(), 0u);
  EXPECT_NE(Accept(), nullptr);
}

TEST_F(TcpTest, ConnectionIdsAreConsecutiveAcrossListeners) {
  RecordingServer other(loop.get(), &pool, &ids);
  ASSERT_TRUE(other.Listen(Loopback(), 0));
  const uint16_t other_port = other.BoundPort();
  std::vector<std::unique_ptr<TestClient>> clients;
  std::vector<uint64_t> seen;
  for (uint16_t p : {port, other_port, port}) {
    RecordingServer& target = p == port ? server : other;
    size_t before = target.accepted.size();
    clients.push_back(std::make_unique<TestClient>(loop.get()));
    clients.back()->Connect(p);
    ASSERT_TRUE(loop.RunUntil([&] { return target.accepted.size() == before + 1; }));
    seen.push_back(target.accepted.back());
  }
  EXPECT_EQ(seen, (std::vector<uint64_t>{2, 3, 4}));
  clients.clear();
  other.CloseServer();
  other.CloseAllConnections();
  loop.RunUntil([&] { return other.ConnectionCount() == 0 && !other.ListenHandleLive(); });
}

TEST_F(TcpTest, ListenRefusesABusyPortAndASecondCall) {
  RecordingServer other(loop.get(), &pool, &ids);
  EXPECT_FALSE(other.Listen(Loopback(), port));
  EXPECT_NE(other.last_error(), 0);
  EXPECT_NE(other.last_error_text().find("127.0.0.1:" + std::to_string(port)), std::string::npos)
      << other.last_error_text();
  other.CloseServer();  // releases the socket of the failed attempt

  EXPECT_FALSE(server.Listen(Loopback(), 0));
  EXPECT_TRUE(server.IsListening());
  EXPECT_EQ(server.BoundPort(), port);
  loop.RunUntil([&] { return !other.ListenHandleLive(); });
}

TEST_F(TcpTest, SendPacketSizesTheBufferInTwoPasses) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  conn->send_dst_id = 77;
  conn->send_src_id = 88;
  struct Case {
    size_t body;
    int result;  // > 0 frame length; < 0 refused
    uint32_t oversize_gets;
  };
  const Case cases[] = {
      {100, 120, 0},
      {19980, 20000, 1},   // first pass into 16384 bytes, second into exactly 20000
      {65261, -65281, 0},  // needs more than 65280: not sent
      {0, -1, 0},          // an empty body never frames
  };
  size_t expected_bytes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    PPkg_Unknown pkg;
    pkg.body.assign(c.body, 'q');
    uint32_t oversize_before = pool.Counters().oversize_gets;
    EXPECT_EQ(server.SendPacket(conn, pkg), c.result);
    EXPECT_EQ(pool.Counters().oversize_gets - oversize_before, c.oversize_gets);
    if (c.result > 0) expected_bytes += static_cast<size_t>(c.result);
  }
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == expected_bytes; }));
  PPkg_Unknown first;
  const auto* bytes = reinterpret_cast<const uint8_t*>(client.received.data());
  ASSERT_EQ(first.UnpackTcp(bytes, 120), 120);
  EXPECT_EQ(first.h.r, 77u);
  EXPECT_EQ(first.h.s, 88u);
  PPkg_Unknown second;
  ASSERT_EQ(second.UnpackTcp(bytes + 120, 20000), 20000);
  EXPECT_EQ(second.body, std::vector<uint8_t>(19980, 'q'));
}

TEST_F(TcpTest, KeptPacketRidesWithTheWriteOrComesBackWhenRefused) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  auto kept = std::make_unique<PPkg_Unknown>();
  kept->body.assign(10, 'k');
  PPkg* raw = kept.get();
  std::unique_ptr<PPkg> pkg = std::move(kept);
  EXPECT_EQ(server.SendPacketKept(conn, pkg), 30);
  EXPECT_EQ(pkg, nullptr);
  for (int i = 0; i < 1001; ++i) ASSERT_TRUE(conn->Send(Bytes("f"), false));

  auto refused = std::make_unique<PPkg_Unknown>();
  refused->body.assign(10, 'z');
  std::unique_ptr<PPkg> back = std::move(refused);
  EXPECT_EQ(server.SendPacketKept(conn, back), 0);
  ASSERT_NE(back, nullptr);
  PPkg_Unknown again;
  again.body.assign(10, 'z');
  EXPECT_EQ(server.SendPacket(conn, again), 0);

  ASSERT_TRUE(loop.RunUntil([&] { return server.events.size() == 1002; }));
  EXPECT_EQ(server.write_owners.front(), raw);
}

TEST_F(TcpTest, SendFrameCopiesBytesUnchangedAndRefusesBadLengths) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  const char raw[] = "\x00\x18\x00\x00\x00\x03\x05\x01rrrrsssslleeBODY";
  const std::string frame(raw, sizeof(raw) - 1);
  const auto* bytes = reinterpret_cast<const uint8_t*>(frame.data());
  EXPECT_EQ(server.SendFrame(conn, bytes, 0), -1);
  EXPECT_EQ(server.SendFrame(conn, bytes, BufferPool::kMaxBufferSize + 1), -1);
  EXPECT_EQ(server.SendFrame(conn, bytes, static_cast<uint32_t>(frame.size())),
            static_cast<int>(frame.size()));
  EXPECT_TRUE(loop.RunUntil([&] { return client.received == frame; }));
}

// Frames of these tests: a 16-bit big-endian length of the whole frame first.
std::string LengthFrame(size_t len, char fill) {
  std::string frame(len, fill);
  frame[0] = static_cast<char>(len >> 8);
  frame[1] = static_cast<char>(len & 0xFF);
  return frame;
}

// `count` frames of `len` bytes, filled with 'a' to 'z' in turn.
std::string RepeatedFrames(size_t count, size_t len) {
  std::string stream;
  for (size_t i = 0; i < count; ++i) stream += LengthFrame(len, static_cast<char>('a' + i % 26));
  return stream;
}

// A read hook that takes whole frames, as the node's listeners do: an
// incomplete first frame asks for room for all of it.
struct FrameTaker {
  std::vector<std::string> frames;
  size_t taken = 0;

  int Take(UVTcpSrvClient* conn) {
    UVBuff* buf = conn->read_buf();
    uint32_t used = 0;
    while (buf->ReadLen() - used >= 2) {
      const uint8_t* p = buf->ReadPtr() + used;
      const uint32_t len = (uint32_t{p[0]} << 8) | p[1];
      if (len > buf->ReadLen() - used) {
        if (used > 0) break;
        if (len > buf->Capacity()) return conn->ReplaceReadBuffer(len) ? 0 : -1;
        conn->KeepRoomFor(len);
        break;
      }
      frames.emplace_back(reinterpret_cast<const char*>(p), len);
      used += len;
    }
    taken += used;
    return static_cast<int>(used);
  }
};

TEST_F(TcpTest, FrameSplitAcrossManyReadsArrivesWholeAndItsBufferGoesBack) {
  struct Case {
    const char* what;
    std::vector<size_t> frames;
    size_t piece;        // bytes per client write, each read on its own
    uint32_t most_kept;  // the largest own buffer the connection holds meanwhile
  };
  const Case cases[] = {
      {"small frames byte by byte", {30, 2, 300, 7}, 1, 2048},
      {"a large frame in odd pieces: a buffer that fits it", {40000, 20}, 997, 40000},
      {"pieces that end inside the length", {3001, 3000}, 2999, 4096},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FrameTaker taker;
    server.on_read = [&](UVTcpSrvClient* conn) { return taker.Take(conn); };
    TestClient peer(loop.get());
    UVTcpSrvClient* conn = Accept(&peer);
    ASSERT_NE(conn, nullptr);
    std::string stream;
    for (size_t i = 0; i < c.frames.size(); ++i) stream += LengthFrame(c.frames[i], 'a' + i);
    uint32_t most_kept = 0;
    for (size_t sent = 0; sent < stream.size();) {
      const size_t n = std::min(c.piece, stream.size() - sent);
      peer.Write(stream.substr(sent, n));
      sent += n;
      ASSERT_TRUE(loop.RunUntil([&] { return taker.taken + conn->read_buf()->ReadLen() == sent; }));
      if (conn->HoldsReadBuffer()) most_kept = std::max(most_kept, conn->read_buf()->Capacity());
      EXPECT_EQ(conn->HoldsReadBuffer(), taker.taken < sent) << "at byte " << sent;
    }
    EXPECT_EQ(most_kept, c.most_kept);
    ASSERT_EQ(taker.frames.size(), c.frames.size());
    std::string joined;
    for (const std::string& f : taker.frames) joined += f;
    EXPECT_EQ(joined, stream);
    EXPECT_FALSE(conn->HoldsReadBuffer()) << "an idle connection holds no read buffer";
    peer.Close();
    ASSERT_TRUE(loop.RunUntil([&] { return server.last == nullptr; }));
  }
}

TEST_F(TcpTest, AStreamWhoseReadsEndInsideFramesIsNotReadOneFrameAtATime) {
  // A read that ends 134 bytes short of a 4163-byte frame keeps more than a
  // few bytes. Read into a buffer that fits only that frame, every later read
  // would bring one frame's worth and end at the same place in the next one.
  constexpr size_t kFrame = 4163;
  constexpr size_t kFrames = 64;
  FrameTaker taker;
  size_t reads = 0;
  server.on_read = [&](UVTcpSrvClient* conn) {
    ++reads;
    return taker.Take(conn);
  };
  TestClient peer(loop.get());
  UVTcpSrvClient* conn = Accept(&peer);
  ASSERT_NE(conn, nullptr);
  const std::string stream = RepeatedFrames(kFrames, kFrame);
  const size_t first = kFrame - 134;
  peer.Write(stream.substr(0, first));
  ASSERT_TRUE(loop.RunUntil([&] { return conn->read_buf()->ReadLen() == first; }));
  reads = 0;
  peer.Write(stream.substr(first));
  ASSERT_TRUE(loop.RunUntil([&] { return taker.frames.size() == kFrames; }));
  EXPECT_LT(reads, kFrames / 2);
  std::string joined;
  for (const std::string& f : taker.frames) joined += f;
  EXPECT_EQ(joined, stream);
  EXPECT_FALSE(conn->HoldsReadBuffer());
}

TEST_F(TcpTest, ABulkSenderIsReadInSlicesAndEveryPassLetsTheOthersIn) {
  // The loop reads a socket again at once while reads fill the buffer: a
  // sender with megabytes waiting would be read up to 32 buffers in one
  // pass while every other connection waits. Each pass reads at most
  // kFullReadsPerPass full buffers of it; the next pass goes on where it
  // stopped, without pausing the connection, and nothing is lost.
  uv_check_t check{};
  size_t pass = 0;
  uv_check_init(loop.get(), &check);
  check.data = &pass;
  uv_check_start(&check, [](uv_check_t* h) { ++*static_cast<size_t*>(h->data); });
  std::map<size_t, size_t> reads_in_pass;
  std::string got;
  server.on_read = [&](UVTcpSrvClient* c) {
    UVBuff* buf = c->read_buf();
    ++reads_in_pass[pass];
    got.append(reinterpret_cast<const char*>(buf->ReadPtr()), buf->ReadLen());
    return static_cast<int>(buf->ReadLen());
  };
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  std::string stream;
  // Rounds of megabytes, so that the receive window grows and a round lies
  // waiting in the socket in more than a few buffers' worth.
  constexpr size_t kRound = 2u << 20;
  for (int round = 0; round < 8; ++round) {
    std::string bytes(kRound, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + (i * 7 + round) % 26);
    stream += bytes;
    client.Write(bytes);
    ASSERT_TRUE(loop.RunUntil([&] { return got.size() == stream.size(); }, 20000))
        << "round " << round << ": " << got.size() << " of " << stream.size();
  }
  EXPECT_TRUE(got == stream) << "the bytes arrived out of order or changed";
  size_t most = 0, sliced = 0;
  for (const auto& [p, reads] : reads_in_pass) {
    most = std::max(most, reads);
    sliced += reads == UVTcp::kFullReadsPerPass ? 1 : 0;
  }
  EXPECT_LE(most, size_t{UVTcp::kFullReadsPerPass});
  EXPECT_GT(sliced, 0u) << "no pass had more to read than its slice";
  EXPECT_TRUE(conn->Has(kTcpReading));
  EXPECT_FALSE(conn->Has(kTcpPaused));
  EXPECT_EQ(server.closed, 0);
  bool check_closed = false;
  check.data = &check_closed;
  uv_close(reinterpret_cast<uv_handle_t*>(&check),
           [](uv_handle_t* h) { *static_cast<bool*>(h->data) = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return check_closed; }));
}

// An owner that counts how often it is destroyed.
class CountedPkg : public PPkg_Unknown {
 public:
  explicit CountedPkg(int* destroyed) : destroyed_(destroyed) {}
  ~CountedPkg() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Queues `count` buffers of `size` (>= 4) bytes, without owners, each
// starting with its number (4 bytes); returns the bytes queued.
std::string SendNumbered(UVTcpSrvClient* conn, BufferPool& pool, int count, uint32_t size) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    std::string bytes(size, static_cast<char>('A' + i % 26));
    std::memcpy(bytes.data(), &i, 4);
    UVBuffPtr buf = pool.Get(size);
    buf->Write(bytes.data(), size);
    EXPECT_TRUE(conn->Send(std::move(buf), false));
    all += bytes;
  }
  return all;
}

// Buffers the pool handed out and buffers that came back to it, for a check
// that every buffer came back once.
uint64_t PoolGets(const BufferPool& pool) {
  const BufferPoolCounters& c = pool.Counters();
  return uint64_t{c.gets[0]} + c.gets[1] + c.gets[2] + c.gets[3] + c.oversize_gets;
}
uint64_t PoolReturns(const BufferPool& pool) {
  const BufferPoolCounters& c = pool.Counters();
  return uint64_t{c.puts[0]} + c.puts[1] + c.puts[2] + c.puts[3] + c.discards;
}

// Queues `count` buffers of `size` bytes (the i-th filled with 'A' + i % 26),
// each with a counted owner; returns the bytes queued.
std::string SendCounted(UVTcpSrvClient* conn, BufferPool& pool, int count, uint32_t size,
                        int* destroyed) {
  std::string all;
  for (int i = 0; i < count; ++i) {
    const std::string bytes(size, static_cast<char>('A' + i % 26));
    UVBuffPtr buf = pool.Get(size);
    buf->Write(bytes.data(), size);
    buf->owner = std::make_unique<CountedPkg>(destroyed);
    EXPECT_TRUE(conn->Send(std::move(buf), false));
    all += bytes;
  }
  return all;
}

// Keeps the connection's writes from completing: the peer reads nothing and
// the kernel buffers on the way are small.
void BackUp(UVTcpSrvClient* conn, TestClient& peer) {
  peer.PauseReading();
  int small = 4096;
  uv_send_buffer_size(reinterpret_cast<uv_handle_t*>(conn->handle()), &small);
}

// The buffer count of each write, from what each completion saw left of its
// write: a write of k buffers shows k-1, ..., 0.
std::vector<size_t> WriteSizes(const std::vector<size_t>& left_in_write) {
  std::vector<size_t> sizes;
  bool starts = true;
  for (size_t left : left_in_write) {
    if (starts) sizes.push_back(left + 1);
    starts = left == 0;
  }
  return sizes;
}

// Queued buffers go out gathered, within the bounds of one write; a buffer
// with an owner (a kept packet) is the last of its write, so that its owner
// hears it was written before anything behind it is.
TEST_F(TcpTest, OneWriteGathersQueuedBuffersUpToItsBoundAndAKeptPacket) {
  struct Case {
    int count;
    uint32_t size;
    int kept;                    // the queued buffer with an owner; -1: none
    std::vector<size_t> writes;  // buffers per write, the first one's included
  };
  constexpr size_t kMost = UVTcp::kGatherBuffers;
  constexpr size_t kLargest = UVTcp::kGatherBytes / 60000;
  const Case cases[] = {
      {200, 1, -1, {1, kMost, kMost, kMost, 200 - 3 * kMost}},
      {10, 60000, -1, {1, kLargest, kLargest, 10 - 2 * kLargest}},
      {3, 100, -1, {1, 3}},
      {10, 100, 4, {1, 5, 5}},
      {10, 100, 9, {1, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size << ", kept " << c.kept);
    TestClient peer(loop.get());
    UVTcpSrvClient* conn = Accept(&peer);
    ASSERT_NE(conn, nullptr);
    server.left_in_write.clear();
    int destroyed = 0;
    std::string expected = SendCounted(conn, pool, 1, 1, &destroyed);
    EXPECT_EQ(conn->InFlightCount(), 1u);
    for (int i = 0; i < c.count; ++i) {
      if (i == c.kept) {
        expected += SendCounted(conn, pool, 1, c.size, &destroyed);
        continue;
      }
      const std::string bytes(c.size, static_cast<char>('a' + i % 26));
      UVBuffPtr buf = pool.Get(c.size);
      buf->Write(bytes.data(), c.size);
      ASSERT_TRUE(conn->Send(std::move(buf), false));
      expected += bytes;
    }
    ASSERT_TRUE(loop.RunUntil([&] { return peer.received.size() == expected.size(); }));
    EXPECT_EQ(peer.received, expected);
    EXPECT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
    EXPECT_EQ(destroyed, c.kept >= 0 ? 2 : 1);
    EXPECT_EQ(WriteSizes(server.left_in_write), c.writes);
    peer.Close();
    ASSERT_TRUE(loop.RunUntil([&] { return server.last == nullptr; }));
  }
}

// A kept packet that ends the normal queue ends its write for bulk buffers too.
TEST_F(TcpTest, BulkBuffersWaitBehindAKeptPacketThatEndsItsWrite) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  int destroyed = 0;
  std::string expected = SendNumbered(conn, pool, 1, 4);  // holds the first write
  expected += SendCounted(conn, pool, 1, 4, &destroyed);
  for (const char* bulk : {"bbbb", "cccc", "dddd"}) {
    ASSERT_TRUE(conn->Send(Bytes(bulk), true));
    expected += bulk;
  }
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == expected.size(); }));
  EXPECT_EQ(client.received, expected);
  EXPECT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  EXPECT_EQ(WriteSizes(server.left_in_write), (std::vector<size_t>{1, 1, 3}));
}

// A spliced buffer goes out with its owner's bytes inserted at their place,
// as three parts of the write; one that lets its write go on shares it with
// what follows, up to the parts one write carries.
TEST_F(TcpTest, SplicedBuffersSendTheOwnersBytesInPlaceAndShareWritesByParts) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  int destroyed = 0;
  std::string expected = SendCounted(conn, pool, 1, 1, &destroyed);  // holds the first write
  constexpr int kSpliced = 30;
  std::vector<std::string> outside(kSpliced);
  for (int i = 0; i < kSpliced; ++i) {
    outside[i] = std::string(3 + i, static_cast<char>('a' + i % 26));
    const std::string framed = "<" + std::to_string(i) + "||>";
    UVBuffPtr buf = pool.Get(static_cast<uint32_t>(framed.size()));
    buf->Write(framed.data(), static_cast<uint32_t>(framed.size()));
    buf->owner = std::make_unique<CountedPkg>(&destroyed);
    buf->splice_data = reinterpret_cast<const uint8_t*>(outside[i].data());
    buf->splice_at = static_cast<uint32_t>(framed.find('|') + 1);
    buf->splice_len = static_cast<uint32_t>(outside[i].size());
    buf->write_continues = i + 1 < kSpliced;  // the last one ends its write
    ASSERT_TRUE(conn->Send(std::move(buf), false));
    expected += "<" + std::to_string(i) + "|" + outside[i] + "|>";
  }
  expected += SendNumbered(conn, pool, 1, 8);
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == expected.size(); }));
  EXPECT_EQ(client.received, expected);
  EXPECT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  EXPECT_EQ(destroyed, 1 + kSpliced);
  constexpr size_t kPerWrite = UVTcp::kGatherBuffers / 3;
  const std::vector<size_t> writes = {1, kPerWrite, kSpliced - kPerWrite, 1};
  EXPECT_EQ(WriteSizes(server.left_in_write), writes);
}

// A data piece sent spliced is the same frame a plain send makes; a refused
// or impossible splice leaves the packet with the caller.
TEST_F(TcpTest, SplicedPieceFramesAsAPlainSendDoes) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  auto make = [](uint8_t seed) {
    auto piece = std::make_unique<PcsPkg_TransData>();
    piece->h.s = 5;
    piece->h.r = 6;
    piece->fIndex = 2;
    piece->fOffset = 4096;
    std::string data(4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(seed + i * 7);
    piece->SetData(data.data(), data.size());
    piece->t.routes.push_back(PkgRoute{9, 10, kRouteOnline, "r"});
    return piece;
  };
  auto plain = make(1);
  ASSERT_GT(server.SendPacket(conn, *plain), 0);
  std::unique_ptr<PPkg> spliced = make(1);
  auto* piece = static_cast<PcsPkg_TransData*>(spliced.get());
  piece->PackDataOutside(true);
  const UVTcpSrv::Splice splice{piece->DataAtInFrame(), piece->data(), piece->fLength};
  const uint32_t small_gets = pool.Counters().gets[0];
  const int n = server.SendPacketSpliced(conn, spliced, splice, true);
  ASSERT_GT(n, 0);
  EXPECT_EQ(spliced, nullptr);
  // What waits in the queue is the frame less its data, in a 2 KiB buffer.
  EXPECT_EQ(pool.Counters().gets[0] - small_gets, 1u);
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == 2u * static_cast<size_t>(n); }));
  EXPECT_EQ(client.received.substr(0, n), client.received.substr(n));

  std::unique_ptr<PPkg> wrong = make(2);
  const UVTcpSrv::Splice past{static_cast<uint32_t>(n - 10),
                              static_cast<PcsPkg_TransData*>(wrong.get())->data(), 4096};
  EXPECT_EQ(server.SendPacketSpliced(conn, wrong, past, true), -1);
  EXPECT_NE(wrong, nullptr);

  // A spliced piece is file data: it waits on the bulk queue, and a full
  // normal queue does not hold it back.
  for (int i = 0; i < 1002; ++i) ASSERT_TRUE(conn->Send(Bytes("n"), false));
  std::unique_ptr<PPkg> behind = make(4);
  auto* bulk = static_cast<PcsPkg_TransData*>(behind.get());
  bulk->PackDataOutside(true);
  const UVTcpSrv::Splice room{bulk->DataAtInFrame(), bulk->data(), bulk->fLength};
  EXPECT_GT(server.SendPacketSpliced(conn, behind, room, true), 0);
  EXPECT_EQ(conn->BulkQueueLen(), 1u);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(conn->Send(Bytes("f"), true));  // a full bulk queue
  std::unique_ptr<PPkg> refused = make(3);
  auto* held = static_cast<PcsPkg_TransData*>(refused.get());
  held->PackDataOutside(true);
  const UVTcpSrv::Splice full{held->DataAtInFrame(), held->data(), held->fLength};
  EXPECT_EQ(server.SendPacketSpliced(conn, refused, full, false), 0);
  EXPECT_EQ(refused.get(), held);
}

// Copied frames queued behind a write share buffers, but never one in flight
// or one that carries a kept packet; the queue limit still counts frames.
TEST_F(TcpTest, CopiedFramesShareQueuedBuffersInOrderAndCountAsFrames) {
  UVTcpSrvClient* conn = Accept();
  ASSERT_NE(conn, nullptr);
  std::string expected = "0";
  ASSERT_EQ(conn->SendCopy(reinterpret_cast<const uint8_t*>("0"), 1, false), 1);
  ASSERT_TRUE(conn->Has(kTcpWriting));
  int destroyed = 0;
  const uint32_t gets_before = pool.Counters().gets[3];
  int accepted = 0;
  for (int i = 0; i < 1002; ++i) {
    if (i == 500) {
      expected += SendCounted(conn, pool, 1, 7, &destroyed);  // a kept packet in the middle
      ++accepted;
    }
    const std::string frame(100, static_cast<char>('a' + i % 26));
    const int n = conn->SendCopy(reinterpret_cast<const uint8_t*>(frame.data()), 100, false);
    if (n > 0) {
      ++accepted;
      expected += frame;
    }
  }
  EXPECT_EQ(accepted, 1001);  // 1000 copies and the kept packet; the rest refused
  EXPECT_EQ(conn->SendQueueLen(), 1001u);
  // 100 kB of copies in 16 KiB buffers: a handful of buffers, not one per frame.
  EXPECT_LE(pool.Counters().gets[3] - gets_before, 8u);
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == expected.size(); }));
  EXPECT_EQ(client.received, expected);
  EXPECT_EQ(destroyed, 1);
  // The kept packet's hook saw its own buffer: its first byte, not a copy's.
  const auto owned = std::find_if(server.write_owners.begin(), server.write_owners.end(),
                                  [](PPkg* p) { return p != nullptr; });
  ASSERT_NE(owned, server.write_owners.end());
  EXPECT_EQ(server.events[static_cast<size_t>(owned - server.write_owners.begin())], "write:A:ok");
  EXPECT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  EXPECT_EQ(conn->SendQueueLen(), 0u);
}

TEST_F(TcpTest, CloseWithAGatheredWritePendingCompletesEachBufferOnce) {
  struct Case {
    const char* what;
    bool backed_up;  // else the first completion of the gathered write closes
    int count;
    uint32_t size;
  };
  const Case cases[] = {
      {"closed by the first completion of the gathered write", false, 99, 100},
      {"closed while stuck behind a peer that does not read", true, 299, 4000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server.events.clear();
    server.write_owners.clear();
    server.closed = 0;
    TestClient peer(loop.get());
    UVTcpSrvClient* conn = Accept(&peer);
    ASSERT_NE(conn, nullptr);
    if (c.backed_up) BackUp(conn, peer);
    size_t in_flight = 0;
    server.on_write_done = [&](UVTcpSrvClient* done) {
      if (c.backed_up || server.events.size() != 2) return;
      in_flight = done->InFlightCount() + 1;  // the second write's first buffer
      done->Close();
    };
    server.write_heads.clear();
    const uint64_t gets = PoolGets(pool);
    const uint64_t returns = PoolReturns(pool);
    SendNumbered(conn, pool, 1 + c.count, c.size);
    if (c.backed_up) {
      ASSERT_TRUE(loop.RunUntil([&] { return conn->InFlightCount() > 1; }));
      loop.RunFor(50);
      ASSERT_TRUE(conn->Has(kTcpWriting));
      in_flight = conn->InFlightCount();
      conn->Close();
    }
    ASSERT_TRUE(loop.RunUntil([&] { return server.closed == 1; }));
    server.on_write_done = nullptr;
    ASSERT_GT(in_flight, 1u);

    ASSERT_GE(server.events.size(), in_flight + 1);
    EXPECT_EQ(server.events.back(), "closed");
    const size_t hooks = server.events.size() - 1;
    const std::string last_status = c.backed_up ? ":fail" : ":ok";
    for (size_t i = 0; i < hooks; ++i) {
      const bool last_write = i >= hooks - in_flight;
      const std::string& e = server.events[i];
      EXPECT_EQ(e.substr(e.size() - (last_write ? last_status.size() : 3)),
                last_write ? last_status : ":ok")
          << e;
    }
    const std::set<std::string> heads(server.write_heads.begin(), server.write_heads.end());
    EXPECT_EQ(heads.size(), hooks) << "a buffer's completion ran twice";
    EXPECT_EQ(PoolReturns(pool) - returns, PoolGets(pool) - gets)
        << "every buffer, written or not, went back once";
    peer.Close();
  }
}

TEST(TcpAddressTest, PeerAndLocalAddressesOfAnIPv6Connection) {
  TestLoop loop;
  BufferPool pool;
  ConnectionIdCounter ids;
  RecordingServer server(loop.get(), &pool, &ids);
  OxAddr any6;
  ASSERT_TRUE(TextToAddr("::1", any6));
  if (!server.Listen(any6, 0)) {
    server.CloseServer();
    loop.RunUntil([&] { return !server.ListenHandleLive(); });
    GTEST_SKIP() << "no IPv6 loopback here: " << server.last_error_text();
  }
  TestClient client(loop.get());
  client.Connect(server.BoundPort(), /*ipv6=*/true);
  ASSERT_TRUE(loop.RunUntil([&] { return server.last != nullptr; }));
  UVTcpSrvClient* conn = server.last;
  EXPECT_EQ(conn->peer_addr().family, kAddrFamilyIPv6);
  EXPECT_EQ(AddrToText(conn->peer_addr()), "::1");
  EXPECT_NE(conn->peer_port(), 0);
  EXPECT_EQ(AddrToText(conn->local_addr()), "::1");
  EXPECT_EQ(conn->local_port(), server.BoundPort());
  client.Close();
  server.CloseServer();
  server.CloseAllConnections();
  loop.RunUntil([&] { return server.ConnectionCount() == 0 && !server.ListenHandleLive(); });
}

// A server that pauses reading while it "cannot take" its frames.
class PausingServer : public RecordingServer, public UVTcpReadPause<PausingServer> {
 public:
  using RecordingServer::RecordingServer;
  bool can_take = false;
  size_t taken = 0;
  std::function<int(UVTcpSrvClient*)> on_pass;  // when set, replaces the rule below

 protected:
  int Read(UVTcpSrvClient* conn) override {
    if (on_pass) return on_pass(conn);
    UVBuff* buf = conn->read_buf();
    if (!can_take) {
      if (buf->FreeLen() == 0) Pause(conn);
      return 0;
    }
    taken += buf->ReadLen();
    return static_cast<int>(buf->ReadLen());
  }
};

// A loop with a pausing server and one client connected to it; closes both
// and lets the loop finish the closes when it goes.
struct PausingRig {
  TestLoop loop;
  BufferPool pool;
  ConnectionIdCounter ids;
  PausingServer server{loop.get(), &pool, &ids};
  TestClient client{loop.get()};

  // The server side of the client's connection, null when it did not come.
  UVTcpSrvClient* Connect() {
    if (!server.Listen(Loopback(), 0)) return nullptr;
    client.Connect(server.BoundPort());
    if (!loop.RunUntil([&] { return server.last != nullptr && client.connected; })) return nullptr;
    return server.last;
  }
  ~PausingRig() {
    client.Close();
    server.CloseServer();
    server.CloseAllConnections();
    loop.RunUntil([&] { return server.ConnectionCount() == 0 && !server.ListenHandleLive(); });
  }
};

TEST(TcpReadPauseTest, ResumePassRestartsReadingOnceBytesAreTaken) {
  PausingRig rig;
  auto& [loop, pool, ids, server, client] = rig;
  UVTcpSrvClient* conn = rig.Connect();
  ASSERT_NE(conn, nullptr);
  client.Write(std::string(100000, 'd'));
  ASSERT_TRUE(loop.RunUntil([&] { return server.IsPauseListed(conn->id()); }));
  EXPECT_TRUE(conn->Has(kTcpPaused));

  server.ResumePass();  // still cannot take: stays listed
  EXPECT_TRUE(server.IsPauseListed(conn->id()));
  server.can_take = true;
  server.ResumePass();
  EXPECT_FALSE(server.IsPauseListed(conn->id()));
  EXPECT_FALSE(conn->Has(kTcpPaused));
  EXPECT_TRUE(loop.RunUntil([&] { return server.taken == 100000; }));

}

TEST(TcpReadPauseTest, PauseWhileAGatheredWriteIsInFlightHoldsBothUntilEachIsFreed) {
  PausingRig rig;
  auto& [loop, pool, ids, server, client] = rig;
  UVTcpSrvClient* conn = rig.Connect();
  ASSERT_NE(conn, nullptr);
  BackUp(conn, client);
  const uint64_t gets = PoolGets(pool);
  const uint64_t returns = PoolReturns(pool);
  const std::string expected = SendNumbered(conn, pool, 300, 4000);
  ASSERT_TRUE(loop.RunUntil([&] { return conn->InFlightCount() > 1; }));

  client.Write(std::string(100, 'd'));
  ASSERT_TRUE(loop.RunUntil([&] { return conn->read_buf()->ReadLen() == 100; }));
  server.Pause(conn);  // back-pressure, while the write is stuck
  EXPECT_TRUE(conn->Has(kTcpPaused));
  EXPECT_TRUE(conn->Has(kTcpWriting));
  client.Write(std::string(100, 'e'));
  loop.RunFor(30);
  EXPECT_EQ(conn->read_buf()->ReadLen(), 100u) << "read while paused";

  // The writes finish while reading stays paused.
  client.ResumeReading();
  ASSERT_TRUE(loop.RunUntil([&] { return client.received.size() == expected.size(); }, 10000));
  EXPECT_EQ(client.received, expected);
  ASSERT_TRUE(loop.RunUntil([&] { return !conn->Has(kTcpWriting); }));
  // The written buffers are back; the read buffer is still out.
  EXPECT_EQ(PoolReturns(pool) - returns, PoolGets(pool) - gets - (conn->HoldsReadBuffer() ? 1 : 0));
  EXPECT_TRUE(conn->Has(kTcpPaused));

  server.can_take = true;
  server.ResumePass();
  EXPECT_FALSE(conn->Has(kTcpPaused));
  EXPECT_TRUE(loop.RunUntil([&] { return server.taken == 200; }));
  EXPECT_FALSE(conn->HoldsReadBuffer());

}

TEST(TcpReadPauseTest, PauseLastsOnlyWhileTheReadHookAsksForIt) {
  struct Case {
    const char* what;
    int used;        // what the hook takes in the resume pass
    bool pauses;     // whether it pauses the connection again
    bool stays_paused;
  };
  const Case cases[] = {
      {"takes some, then stops at what it cannot take", 10, true, true},
      {"takes nothing and still cannot", 0, true, true},
      {"takes nothing but waits for more bytes", 0, false, false},
      {"takes some and waits for more", 10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PausingRig rig;
    auto& [loop, pool, ids, server, client] = rig;
    UVTcpSrvClient* conn = rig.Connect();
    ASSERT_NE(conn, nullptr);
    client.Write(std::string(100, 'd'));
    ASSERT_TRUE(loop.RunUntil([&] { return conn->read_buf()->ReadLen() == 100; }));
    server.Pause(conn);  // from outside, as back-pressure does

    server.on_pass = [&](UVTcpSrvClient* target) {
      if (c.pauses) server.Pause(target);
      return c.used;
    };
    server.ResumePass();
    EXPECT_EQ(server.IsPauseListed(conn->id()), c.stays_paused);
    EXPECT_EQ(conn->Has(kTcpPaused), c.stays_paused);
  }
}

TEST(TcpReadPauseTest, RoomPassTakesTurnsAndStopsAtTheFirstConnectionStillHeldBack) {
  PausingRig rig;
  auto& [loop, pool, ids, server, client] = rig;
  UVTcpSrvClient* first = rig.Connect();
  ASSERT_NE(first, nullptr);
  TestClient second_client(loop.get());
  TestClient third_client(loop.get());
  std::vector<UVTcpSrvClient*> conns{first};
  for (TestClient* c : {&second_client, &third_client}) {
    c->Connect(server.BoundPort());
    ASSERT_TRUE(loop.RunUntil([&] { return server.last != conns.back() && c->connected; }));
    conns.push_back(server.last);
  }
  for (TestClient* c : {&client, &second_client, &third_client}) c->Write(std::string(10, 'd'));
  ASSERT_TRUE(loop.RunUntil([&] {
    return std::all_of(conns.begin(), conns.end(),
                       [](UVTcpSrvClient* c) { return c->read_buf()->ReadLen() == 10; });
  }));
  for (UVTcpSrvClient* c : conns) server.Pause(c);

  // The second one is still held back; the others can go on.
  std::vector<size_t> tried;
  server.on_pass = [&](UVTcpSrvClient* target) {
    const size_t at = static_cast<size_t>(std::find(conns.begin(), conns.end(), target) - conns.begin());
    tried.push_back(at);
    if (at == 1) server.Pause(target);
    return 0;
  };
  auto listed = [&] {
    std::vector<bool> out;
    for (UVTcpSrvClient* c : conns) out.push_back(server.IsPauseListed(c->id()));
    return out;
  };
  server.RoomPass();
  EXPECT_EQ(tried, (std::vector<size_t>{0, 1}));
  EXPECT_EQ(listed(), (std::vector<bool>{false, true, true}));
  // The next one starts after where this one stopped.
  tried.clear();
  server.RoomPass();
  EXPECT_EQ(tried, (std::vector<size_t>{2, 1}));
  EXPECT_EQ(listed(), (std::vector<bool>{false, true, false}));
  // The full pass tries each listed one once.
  for (UVTcpSrvClient* c : {conns[0], conns[2]}) server.Pause(c);
  tried.clear();
  server.ResumePass();
  EXPECT_EQ(tried.size(), 3u);
  EXPECT_EQ(listed(), (std::vector<bool>{false, true, false}));
  for (TestClient* c : {&second_client, &third_client}) c->Close();
}

TEST(ConnectionBudgetTest, BoundsAllConnectionsAndThoseNotLoggedInPerAddress) {
  const OxAddr a = AddrFromIPv4(0x7F000001);
  const OxAddr b = AddrFromIPv4(0x7F000002);
  ConnectionBudget budget(/*max_open=*/3, /*max_pending_per_address=*/2);
  struct Step {
    const char* what;
    std::function<bool()> act;  // returns whether a connection was let in
    bool let_in;
    size_t open;
    size_t pending_a;
  };
  const Step steps[] = {
      {"first from a", [&] { return budget.TryOpen(a); }, true, 1, 1},
      {"second from a", [&] { return budget.TryOpen(a); }, true, 2, 2},
      {"third from a: its address is full", [&] { return budget.TryOpen(a); }, false, 2, 2},
      {"one from a logs in", [&] { budget.Admit(a); return false; }, false, 2, 1},
      {"a may open again", [&] { return budget.TryOpen(a); }, true, 3, 2},
      {"b: the node is full", [&] { return budget.TryOpen(b); }, false, 3, 2},
      {"the logged-in one closes", [&] { budget.Release(a, true); return false; }, false, 2, 2},
      {"b fits now", [&] { return budget.TryOpen(b); }, true, 3, 2},
      {"a pending one closes", [&] { budget.Release(a, false); return false; }, false, 2, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    EXPECT_EQ(step.act(), step.let_in);
    EXPECT_EQ(budget.Open(), step.open);
    EXPECT_EQ(budget.Pending(a), step.pending_a);
  }
  EXPECT_EQ(budget.Pending(b), 1u);
  EXPECT_EQ(budget.TakeRefused(), 2u);
  EXPECT_EQ(budget.TakeRefused(), 0u);
}

TEST(ConnectionBudgetTest, FollowsTheOpenFileLimitWithAReserve) {
  const size_t budget = ConnectionsForOpenFileLimit();
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LT(budget, limit.rlim_cur);
  }
  EXPECT_GE(budget, 16u);
}

TEST_F(TcpTest, ConnectionsOverTheBudgetAreClosedAtOnceAndLoggingInFreesTheAddress) {
  ConnectionBudget budget(/*max_open=*/2, /*max_pending_per_address=*/1);
  server.SetBudget(&budget);
  UVTcpSrvClient* first = Accept();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(budget.Pending(Loopback()), 1u);

  TestClient refused(loop.get());
  refused.Connect(port);
  ASSERT_TRUE(loop.RunUntil([&] { return refused.eof; }));
  EXPECT_EQ(server.accepted.size(), 1u);  // never handed to the server

  server.Admit(first);
  EXPECT_EQ(budget.Pending(Loopback()), 0u);
  TestClient second(loop.get());
  second.Connect(port);
  ASSERT_TRUE(loop.RunUntil([&] { return server.accepted.size() == 2; }));
  TestClient over(loop.get());
  over.Connect(port);  // two open: the node-wide bound
  ASSERT_TRUE(loop.RunUntil([&] { return over.eof; }));
  EXPECT_EQ(budget.Open(), 2u);

  second.Close();
  ASSERT_TRUE(loop.RunUntil([&] { return budget.Open() == 1; }));
  EXPECT_EQ(budget.Pending(Loopback()), 0u);
  server.CloseAllConnections();  // before the budget goes
  ASSERT_TRUE(loop.RunUntil([&] { return budget.Open() == 0; }));
}

TEST_F(TcpTest, FailedAcceptSuspendsListeningUntilTheRetry) {
  server.FailAccept(UV_EMFILE);
  EXPECT_TRUE(server.AcceptSuspended());
  EXPECT_FALSE(server.IsListening());
  ASSERT_TRUE(loop.RunUntil([&] { return !server.ListenHandleLive(); }));
  TestClient early(loop.get());
  early.Connect(port);
  ASSERT_TRUE(loop.RunUntil([&] { return early.failed; }));  // nobody listens meanwhile

  ASSERT_TRUE(server.RetryAccepting());
  EXPECT_FALSE(server.AcceptSuspended());
  EXPECT_EQ(server.BoundPort(), port);
  EXPECT_NE(Accept(), nullptr);
}

TEST_F(TcpTest, ClosingASuspendedListenerCancelsTheRetry) {
  server.FailAccept(UV_ENFILE);
  server.CloseServer();
  ASSERT_TRUE(loop.RunUntil([&] { return !server.ListenHandleLive(); }));
  EXPECT_FALSE(server.AcceptSuspended());
  EXPECT_FALSE(server.RetryAccepting());
  EXPECT_FALSE(server.IsListening());
}

TEST(TcpLifetimeTest, ServerDestroyedBeforeItsConnectionsCloseLeavesNothingBehind) {
  TestLoop loop;
  BufferPool pool;
  ConnectionIdCounter ids;
  TestClient client(loop.get());
  {
    RecordingServer server(loop.get(), &pool, &ids);
    ASSERT_TRUE(server.Listen(Loopback(), 0));
    client.Connect(server.BoundPort());
    ASSERT_TRUE(loop.RunUntil([&] { return server.last != nullptr; }));
    UVBuffPtr buf = pool.Get(1);
    buf->Write("x", 1);
    server.last->Send(std::move(buf), false);  // a write still in flight
  }
  // The loop still closes the orphaned handles; ~TestLoop checks none is left.
  EXPECT_TRUE(loop.RunUntil([&] { return client.eof; }));
  client.Close();
}

}  // namespace
