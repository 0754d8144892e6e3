// Byte FIFO edge cases and the buffer pool's classes, limits and counters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/pkg.h"
#include "uv/buffer.h"
#include "uv/ring_queue.h"

namespace {

std::string Readable(const OxBufferFifo& f) {
  return std::string(reinterpret_cast<const char*>(f.ReadPtr()), f.ReadLen());
}

TEST(BufferPoolTest, GetPicksTheClassThatFits) {
  struct Case {
    uint32_t request;
    uint32_t capacity;  // 0: no buffer
  };
  const Case cases[] = {
      {0, 2048},     {2048, 2048},   {2049, 4096},   {4096, 4096},     {4097, 8192},
      {8192, 8192},  {8193, 16384},  {16384, 16384}, {16385, 16385},   {61440, 61440},
      {65280, 65280}, {65281, 0},
  };
  BufferPool pool;
  for (const Case& c : cases) {
    UVBuffPtr buf = pool.Get(c.request);
    if (c.capacity == 0) {
      EXPECT_FALSE(buf) << c.request;
      continue;
    }
    ASSERT_TRUE(buf) << c.request;
    EXPECT_EQ(buf->Capacity(), c.capacity) << c.request;
    EXPECT_EQ(buf->ReadLen(), 0u);
    EXPECT_EQ(buf->FreeLen(), c.capacity);
  }
  // Each buffer went back before the next Get, so one block per class was
  // made; oversize buffers do not count.
  EXPECT_EQ(pool.BytesAllocated(), 2048u + 4096 + 8192 + 16384);
  EXPECT_EQ(pool.Counters().oversize_gets, 3u);
}

TEST(BufferPoolTest, IdleListsAreBoundedPerClass) {
  for (uint32_t size : {4096u, 8192u}) {
    BufferPool pool(/*max_idle_8k=*/10, /*max_idle=*/10);
    std::vector<UVBuffPtr> out;
    for (int i = 0; i < 11; ++i) out.push_back(pool.Get(size));
    out.clear();  // all eleven go back
    EXPECT_EQ(pool.IdleCount(size), 10u) << size;
    EXPECT_EQ(pool.Counters().discards, 1u) << size;
    int cls = size == 4096 ? 1 : 2;
    EXPECT_EQ(pool.Counters().puts[cls], 10u);
    EXPECT_EQ(pool.Counters().gets[cls], 11u);
  }
  // The 8192 class has a limit of its own.
  BufferPool pool(/*max_idle_8k=*/2, /*max_idle=*/10);
  std::vector<UVBuffPtr> out;
  for (int i = 0; i < 3; ++i) out.push_back(pool.Get(8192));
  out.clear();
  EXPECT_EQ(pool.IdleCount(8192), 2u);
}

TEST(BufferPoolTest, IdleBufferIsReusedFirstInFirstOutAndReset) {
  BufferPool pool;
  UVBuffPtr a = pool.Get(100);
  UVBuffPtr b = pool.Get(100);
  UVBuff* first = a.get();
  a->Write("abc", 3);
  a->tag = 7;
  a->peer_port = 99;
  a->stamp = 5;
  pool.Put(std::move(a));
  pool.Put(std::move(b));
  UVBuffPtr again = pool.Get(10);
  EXPECT_EQ(again.get(), first);
  EXPECT_EQ(again->ReadLen(), 0u);
  EXPECT_EQ(again->tag, 0u);
  EXPECT_EQ(again->peer_port, 0u);
  EXPECT_EQ(again->stamp, 0);
  EXPECT_EQ(pool.BytesAllocated(), 2u * 2048);
}

TEST(BufferPoolTest, SteadyTrafficReusesItsBuffersWithoutAllocating) {
  BufferPool pool;
  // A loop that has a couple of hundred frames queued at a time, over and over.
  for (int round = 0; round < 10; ++round) {
    std::vector<UVBuffPtr> queued;
    for (int i = 0; i < 200; ++i) queued.push_back(pool.Get(200));
  }
  EXPECT_EQ(pool.BytesAllocated(), 200u * 2048);
  EXPECT_EQ(pool.Counters().discards, 0u);
}

TEST(BufferPoolTest, TrimGivesBackWhatAPeriodDidNotNeed) {
  BufferPool pool;
  const auto cycle = [&](int n) {
    std::vector<UVBuffPtr> out;
    for (int i = 0; i < n; ++i) out.push_back(pool.Get(100));
  };
  struct Step {
    const char* what;
    int used;  // buffers taken and returned during the period
    size_t idle_after_trim;
  };
  const Step steps[] = {
      {"a burst leaves six idle; none was idle all period", 6, 6},
      {"the next period needs two of them", 2, 2},
      {"busy again: the two stay in use", 2, 2},
      {"a quiet period gives the rest back", 0, 0},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    cycle(step.used);
    pool.Trim();
    EXPECT_EQ(pool.IdleCount(2048), step.idle_after_trim);
  }
  EXPECT_EQ(pool.Counters().trimmed, 6u);
}

TEST(BufferPoolTest, SpareWriteStatesAreReusedClearedAndBounded) {
  BufferPool pool;
  std::unique_ptr<WriteState> first = pool.TakeWriteState();
  WriteState* raw = first.get();
  first->in_flight_bytes = 5;
  first->waiting_normal = 2;
  first->queued_bulk_bytes = 7;
  pool.PutWriteState(std::move(first));
  std::unique_ptr<WriteState> again = pool.TakeWriteState();
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(again->in_flight_bytes + again->waiting_normal + again->queued_bulk_bytes, 0u)
      << "a spare state comes back with its counts at zero";

  std::vector<std::unique_ptr<WriteState>> many;
  for (size_t i = 0; i < BufferPool::kSpareWriteStates + 10; ++i) many.push_back(pool.TakeWriteState());
  for (auto& state : many) pool.PutWriteState(std::move(state));
  EXPECT_EQ(pool.SpareWriteStates(), BufferPool::kSpareWriteStates);
}

TEST(BufferPoolTest, OversizeBuffersAreNeverKept) {
  BufferPool pool;
  pool.Put(pool.Get(20000));
  EXPECT_EQ(pool.Counters().discards, 1u);
  EXPECT_EQ(pool.BytesAllocated(), 0u);
}

class CountedPkg : public PPkg_Unknown {
 public:
  explicit CountedPkg(int* destroyed) : destroyed_(destroyed) {}
  ~CountedPkg() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

TEST(BufferPoolTest, ReturningOrResettingDestroysTheOwner) {
  BufferPool pool;
  int destroyed = 0;
  UVBuffPtr buf = pool.Get(10);
  buf->owner = std::make_unique<CountedPkg>(&destroyed);
  pool.Put(std::move(buf));
  EXPECT_EQ(destroyed, 1);

  UVBuffPtr other = pool.Get(10);
  other->owner = std::make_unique<CountedPkg>(&destroyed);
  other->Write("xy", 2);
  other->Clear();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(other->ReadLen(), 0u);
  EXPECT_EQ(other->Capacity(), 2048u);  // Clear keeps the block
}

TEST(BufferPoolTest, CopyOfKeepsTheBytesInALargeEnoughBuffer) {
  BufferPool pool;
  UVBuffPtr src = pool.Get(2048);
  src->Write("hello", 5);
  src->Consume(1);
  UVBuffPtr copy = pool.CopyOf(*src, 5000);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->Capacity(), 8192u);
  EXPECT_EQ(Readable(*copy), "ello");
}

TEST(BufferPoolTest, ClearDropsIdleBuffersAndCounters) {
  BufferPool pool;
  pool.Put(pool.Get(1));
  pool.Put(pool.Get(5000));
  pool.Clear();
  EXPECT_EQ(pool.IdleCount(2048), 0u);
  EXPECT_EQ(pool.IdleCount(8192), 0u);
  EXPECT_EQ(pool.BytesAllocated(), 0u);
  EXPECT_EQ(pool.Counters().gets[0], 0u);
}

// A write's parts are the buffer's bytes around the splice, in order, and
// never an empty one: a write whose last part is empty is not done when its
// bytes are, and costs the connection one more system call and poll.
TEST(UVBuffTest, WritePartsAreInOrderAndNeverEmpty) {
  struct Case {
    const char* what;
    const char* bytes;
    uint32_t splice_at;
    const char* splice;  // null: no splice
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"no splice", "frame", 0, nullptr, {"frame"}},
      {"inside", "<|>", 2, "data", {"<|", "data", ">"}},
      {"at the end (no route tail)", "<|", 2, "data", {"<|", "data"}},
      {"at the start", "|>", 0, "data", {"data", "|>"}},
      {"empty splice", "<|>", 2, "", {"<|", ">"}},
      {"past the bytes: not spliced", "<|>", 4, "data", {"<|>"}},
      {"nothing at all", "", 0, "", {""}},
  };
  BufferPool pool;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UVBuffPtr buf = pool.Get(16);
    buf->Write(c.bytes, static_cast<uint32_t>(std::strlen(c.bytes)));
    if (c.splice != nullptr) {
      buf->splice_data = reinterpret_cast<const uint8_t*>(c.splice);
      buf->splice_at = c.splice_at;
      buf->splice_len = static_cast<uint32_t>(std::strlen(c.splice));
    }
    uv_buf_t out[3];
    const unsigned n = buf->WriteParts(out);
    std::vector<std::string> parts;
    size_t total = 0;
    for (unsigned i = 0; i < n; ++i) {
      parts.emplace_back(out[i].base, out[i].len);
      total += out[i].len;
    }
    EXPECT_EQ(parts, c.parts);
    EXPECT_EQ(total, buf->WireLen());
  }
}

TEST(OxBufferFifoTest, ConsumeAndWriteEdges) {
  OxBufferFifo f;
  ASSERT_TRUE(f.Reserve(8));

  // Consuming everything readable rewinds both positions.
  f.Write("abcd", 4);
  EXPECT_EQ(f.Consume(4), 0u);
  EXPECT_EQ(f.FreeLen(), 8u);

  // Consuming more than is readable behaves the same.
  f.Write("ab", 2);
  EXPECT_EQ(f.Consume(100), 0u);
  EXPECT_EQ(f.FreeLen(), 8u);

  // A partial consume moves the rest to the front.
  f.Write("abcdef", 6);
  EXPECT_EQ(f.Consume(2), 4u);
  EXPECT_EQ(Readable(f), "cdef");
  EXPECT_EQ(f.FreeLen(), 4u);

  // Write copies only what fits, after compacting.
  EXPECT_EQ(f.Write("123456", 6), 4u);
  EXPECT_EQ(Readable(f), "cdef1234");
  EXPECT_EQ(f.Write("z", 1), 0u);
}

TEST(OxBufferFifoTest, CommitClampsAndRestartsTheWrittenTotal) {
  OxBufferFifo f;
  ASSERT_TRUE(f.Reserve(10));
  std::memcpy(f.WritePtr(), "0123456", 7);
  f.Commit(7);
  EXPECT_EQ(f.ReadLen(), 7u);
  EXPECT_EQ(f.WrittenTotal(), 7u);
  f.Consume(7);
  f.Commit(5);  // total 12 passes the capacity: restarts at 5
  EXPECT_EQ(f.WrittenTotal(), 5u);
  f.Commit(20);  // clamped to the capacity
  EXPECT_EQ(f.ReadLen(), 10u);
  EXPECT_EQ(f.FreeLen(), 0u);
}

TEST(OxBufferFifoTest, ReserveKeepsOrReplacesTheBlock) {
  OxBufferFifo f;
  ASSERT_TRUE(f.Reserve(16));
  f.Write("abc", 3);
  const uint8_t* block = f.ReadPtr();
  ASSERT_TRUE(f.Reserve(16));
  EXPECT_EQ(f.ReadPtr(), block);
  EXPECT_EQ(f.ReadLen(), 0u);
  ASSERT_TRUE(f.Reserve(32));
  EXPECT_EQ(f.Capacity(), 32u);
}

TEST(RingQueueTest, KeepsOrderAcrossWrapAndGrowth) {
  RingQueue<std::unique_ptr<int>> q;
  int next_in = 0;
  int next_out = 0;
  // Interleave pushes and pops so the head wraps before and after growing.
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 5 + round * 3; ++i) q.push_back(std::make_unique<int>(next_in++));
    for (int i = 0; i < 4 + round; ++i) {
      std::unique_ptr<int> v = q.pop_front();
      ASSERT_EQ(*v, next_out++);
    }
  }
  EXPECT_EQ(q.size(), static_cast<size_t>(next_in - next_out));
  q.release_if_empty();  // not empty: keeps everything
  while (!q.empty()) EXPECT_EQ(*q.pop_front(), next_out++);
  EXPECT_EQ(next_out, next_in);
  q.release_if_empty();
  q.push_back(std::make_unique<int>(7));  // grows again from nothing
  EXPECT_EQ(*q.pop_front(), 7);
}

}  // namespace
