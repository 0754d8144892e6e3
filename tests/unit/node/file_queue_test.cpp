// The file thread's queues as the socket thread meets them: the bounds on
// waiting pieces (per connection, node-wide in pieces and in bytes), the
// "room again" notice that lets paused readers go on, the bound on transfers
// in progress per connection, and a running thread that sleeps until a
// packet arrives (data pieces: until it is woken for them) and stops when
// asked.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_test_util.h"
#include "node/file/file_thread.h"
#include "protocol/process_info.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"

namespace {

constexpr uint32_t kNode = 1500;
constexpr uint32_t kUser = 10001;
constexpr uint64_t kConnA = 501;
constexpr uint64_t kConnB = 502;

class FileQueueTest : public StoreRootTest {
 protected:
  std::unique_ptr<PPkg> PieceFor(uint64_t conn, size_t capacity = PiecePool::kPiece) {
    auto p = tf_->TakePiece(kRouteOnline, conn, kUser);
    p->Reserve(capacity);
    p->h.s = kUser;
    p->h.r = kNode;
    p->tId = NewGuid();  // for no registered transfer: dropped when handled
    return p;
  }

  void Make(const FileQueueLimits& limits) {
    tf_ = std::make_unique<FileThread>(node_, limits);
    FileThreadSteps::SetStores(*tf_, stores_);
    tf_->MarkRunning();
    node_.set_node_id(kNode);
    tf_->SetOutlet([this](std::vector<std::unique_ptr<PPkg>>& v) {
      std::lock_guard<std::mutex> guard(out_mutex_);
      for (auto& p : v) out_.push_back(std::move(p));
      v.clear();
    });
    tf_->SetRoomNotice([this] { ++room_notices_; });
  }
  void TearDown() override {
    Reset();
    StoreRootTest::TearDown();
  }
  void Reset() {
    if (tf_) {
      tf_->SetOutlet({});
      tf_->SetRoomNotice({});
      tf_->StopAndJoin();
    }
    TakeOut().clear();
    tf_.reset();
    room_notices_ = 0;
  }
  std::vector<std::unique_ptr<PPkg>> TakeOut() {
    std::vector<std::unique_ptr<PPkg>> taken;
    std::lock_guard<std::mutex> guard(out_mutex_);
    taken.swap(out_);
    for (auto& p : taken) {
      // Pieces go back to the pool the way the socket thread returns them.
      if (dynamic_cast<PcsPkg_TransData*>(p.get()) != nullptr) tf_->GiveBack(std::move(p), false);
    }
    return taken;
  }

  // Submits and reports acceptance; a refused piece goes back to the pool.
  bool Offer(std::unique_ptr<PPkg> p) {
    if (tf_->Submit(p)) return true;
    tf_->GiveBack(std::move(p), false);
    return false;
  }

  std::unique_ptr<PPkg> Control(uint8_t method, const std::wstring& name, uint64_t conn,
                                uint8_t kind = kRouteOnline) {
    auto t = std::make_unique<PcsPkg_TransFile>();
    t->tMethod = method;
    t->tType = 1;
    t->fName = name;
    t->tId = NewGuid();
    t->tSize = t->fSize = 100;
    t->h.s = kUser;
    t->h.r = kNode;
    std::wstring path;
    stores_.Resolve(*t, path);
    t->attached = std::make_unique<PkgProcessInfo>(kind, conn, kUser, std::move(path));
    return t;
  }

  // The answers the thread sent, as (method, state).
  std::vector<std::pair<int, int>> Answers() {
    std::vector<std::pair<int, int>> got;
    std::lock_guard<std::mutex> guard(out_mutex_);
    for (auto& p : out_) {
      if (auto* t = dynamic_cast<PcsPkg_TransFile*>(p.get())) {
        got.emplace_back(t->tMethod, ProcessInfoOf(*t)->state);
      }
    }
    return got;
  }

  NodeContext node_;
  std::unique_ptr<FileThread> tf_;
  std::mutex out_mutex_;
  std::vector<std::unique_ptr<PPkg>> out_;
  std::atomic<int> room_notices_{0};
};

TEST_F(FileQueueTest, EachBoundRefusesAndTheNoticeFollowsTheDrain) {
  struct Case {
    const char* name;
    FileQueueLimits limits;
    std::vector<uint64_t> taken;  // connections of the pieces that fit
    uint64_t refused_conn;        // the next piece, refused
    uint64_t other_conn;          // still taken after the refusal, or 0
  };
  FileQueueLimits per_conn;
  per_conn.conn_pieces_max = 3;
  FileQueueLimits pieces;
  pieces.queued_max = 2;  // takes queued_max + 1
  FileQueueLimits bytes;
  bytes.queued_bytes_max = 2 * PiecePool::kPiece;
  const Case cases[] = {
      {"per connection", per_conn, {kConnA, kConnA, kConnA}, kConnA, kConnB},
      {"node-wide pieces", pieces, {kConnA, kConnB, kConnA}, kConnB, 0},
      {"node-wide bytes", bytes, {kConnA, kConnB}, kConnB, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.limits);
    for (uint64_t conn : c.taken) ASSERT_TRUE(Offer(PieceFor(conn)));
    EXPECT_EQ(tf_->QueuedPieces(), c.taken.size());
    EXPECT_EQ(tf_->QueuedBytes(), c.taken.size() * PiecePool::kPiece);
    EXPECT_FALSE(Offer(PieceFor(c.refused_conn)));
    if (c.other_conn != 0) {
      EXPECT_TRUE(Offer(PieceFor(c.other_conn)));
    }

    // Control packets are never refused for the data bounds.
    EXPECT_TRUE(Offer(Control(kTransFetchAnswer, L"cancel", c.refused_conn)));
    EXPECT_EQ(room_notices_, 0) << "no notice before the queue was worked down";
    EXPECT_TRUE(FileThreadSteps::Drain(*tf_));
    EXPECT_EQ(room_notices_, 1);
    EXPECT_EQ(tf_->QueuedPieces(), 0u);
    EXPECT_EQ(tf_->QueuedPieces(kConnA), 0u);
    EXPECT_EQ(tf_->QueuedBytes(), 0u);
    EXPECT_TRUE(Offer(PieceFor(c.refused_conn))) << "room again after the drain";
    FileThreadSteps::Drain(*tf_);
    EXPECT_EQ(room_notices_, 1) << "one notice per refusal";
    Reset();
  }
}

// Control packets (requests, answers, cancels, removals) are bounded the
// same way: per connection, node-wide in number and in frame bytes. A
// refused one waits in its connection's read buffer; the notice follows the
// drain. Before, a client could queue millions of cancels.
TEST_F(FileQueueTest, ControlPacketsAreBoundedAndTheNoticeFollowsTheDrain) {
  constexpr uint16_t kFrame = 1000;
  struct Case {
    const char* name;
    FileQueueLimits limits;
    std::vector<uint64_t> taken;
    uint64_t refused_conn;
    uint64_t other_conn;  // still taken after the refusal, or 0
  };
  FileQueueLimits per_conn;
  per_conn.conn_control_max = 3;
  FileQueueLimits count;
  count.control_max = 2;
  FileQueueLimits bytes;
  bytes.control_bytes_max = 2 * kFrame;
  const Case cases[] = {
      {"per connection", per_conn, {kConnA, kConnA, kConnA}, kConnA, kConnB},
      {"node-wide packets", count, {kConnA, kConnB}, kConnB, 0},
      {"node-wide bytes", bytes, {kConnA, kConnB}, kConnA, 0},
  };
  auto cancel = [&](uint64_t conn) {
    auto t = Control(kTransFetchAnswer, L"cancel", conn);
    t->h.len = kFrame;
    return t;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Make(c.limits);
    for (uint64_t conn : c.taken) ASSERT_TRUE(Offer(cancel(conn)));
    EXPECT_EQ(tf_->QueuedControl(), c.taken.size());
    EXPECT_FALSE(Offer(cancel(c.refused_conn)));
    if (c.other_conn != 0) {
      EXPECT_TRUE(Offer(cancel(c.other_conn)));
    }
    EXPECT_TRUE(Offer(PieceFor(c.refused_conn))) << "pieces have bounds of their own";
    EXPECT_EQ(room_notices_, 0);
    EXPECT_TRUE(FileThreadSteps::Drain(*tf_));
    EXPECT_EQ(room_notices_, 1);
    EXPECT_EQ(tf_->QueuedControl(), 0u);
    EXPECT_TRUE(Offer(cancel(c.refused_conn))) << "room again after the drain";
    Reset();
  }
}

TEST_F(FileQueueTest, ALonePieceLargerThanTheByteBoundStillPasses) {
  FileQueueLimits bytes;
  bytes.queued_bytes_max = 1000;
  Make(bytes);
  EXPECT_TRUE(Offer(PieceFor(kConnA, PcsPkg_TransData::kMaxPiece)));
  EXPECT_FALSE(Offer(PieceFor(kConnB, 16)));
}

TEST_F(FileQueueTest, TransfersInProgressAreBoundedPerConnection) {
  FileQueueLimits two;
  two.conn_transfers_max = 2;
  Make(two);
  // More than a fetch hands over at its start.
  WriteBytes(At(L"sys/big.bin"),
             Pattern((FetchSender::kBatchesOut + 1) * FetchSender::kBatchPieces * PiecePool::kPiece));
  // Two transfers in progress on connection A: a store and a fetch that is
  // still sending (its batches are out).
  ASSERT_TRUE(Offer(Control(kTransStore, L"up1.bin", kConnA)));
  ASSERT_TRUE(Offer(Control(kTransFetch, L"big.bin", kConnA)));
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(tf_->TransfersOf(kConnA), 2u);
  std::vector<std::unique_ptr<PPkg>> first_batch;
  {
    std::lock_guard<std::mutex> guard(out_mutex_);
    first_batch.swap(out_);
  }

  // A third of either kind gets the failed answer; connection B and the
  // center link are not held back by A.
  ASSERT_TRUE(Offer(Control(kTransStore, L"up2.bin", kConnA)));
  ASSERT_TRUE(Offer(Control(kTransFetch, L"big.bin", kConnA)));
  ASSERT_TRUE(Offer(Control(kTransStore, L"up3.bin", kConnB)));
  ASSERT_TRUE(Offer(Control(kTransStore, L"c1.bin", kConnA, kRouteCenter)));
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(Answers(), (std::vector<std::pair<int, int>>{{kTransStoreAnswer, kTransStateFailed},
                                                          {kTransFetchAnswer, kTransStateFailed}}));
  EXPECT_EQ(tf_->TransfersOf(kConnA), 2u);
  EXPECT_EQ(tf_->TransfersOf(kConnB), 1u);
  EXPECT_EQ(tf_->TransferCount(), 3u) << "A's store, B's store and the center's store";

  // The socket thread could not deliver the fetch's batches: once the pieces
  // are given back the fetch ends, its count drops and A may start another
  // transfer.
  TakeOut();
  for (auto& p : first_batch) tf_->GiveBack(std::move(p), false);
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(tf_->TransfersOf(kConnA), 1u);
  ASSERT_TRUE(Offer(Control(kTransStore, L"up4.bin", kConnA)));
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(Answers().empty()) << "admitted without an answer";
  EXPECT_EQ(tf_->TransfersOf(kConnA), 2u);
}

TEST_F(FileQueueTest, RunningThreadWakesForAPacketAndStopsWhenAsked) {
  Make(FileQueueLimits{});
  ASSERT_TRUE(static_cast<OxThread&>(*tf_).Start(0));
  // A fetch of a file that is not here is answered at once with state 2.
  ASSERT_TRUE(Offer(Control(kTransFetch, L"missing.bin", kConnA)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Answers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Answers(), (std::vector<std::pair<int, int>>{{kTransFetch, kTransStateNotHere}}));
  // Waiting with no transfer: only the stop's notification can end it.
  tf_->StopAndJoin();
  EXPECT_FALSE(tf_->IsRunning());
}

// Data pieces do not wake the thread one by one: those of a pass of the
// socket thread wait until it asks, and are then taken together.
TEST_F(FileQueueTest, RunningThreadTakesDataPiecesWhenWokenForThem) {
  Make(FileQueueLimits{});
  ASSERT_TRUE(static_cast<OxThread&>(*tf_).Start(0));
  // Once it has answered a packet and settled, the thread waits; with
  // nothing to expire, only a wake-up ends the wait.
  ASSERT_TRUE(Offer(Control(kTransFetch, L"missing.bin", kConnA)));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Answers().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(Answers().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(Offer(PieceFor(kConnA)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(tf_->QueuedPieces(), 16u) << "a piece woke the thread";
  tf_->WakeForQueued();
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (tf_->QueuedPieces() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(tf_->QueuedPieces(), 0u);
  tf_->StopAndJoin();
}

}  // namespace
