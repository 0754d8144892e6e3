// Socket engine: batched delivery, wake-ups on post and on message, the stop
// and room messages, the second and resume timers, and parking with ordered
// retry, expiry and bounds.
#include "node/socket/socket_engine.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "oxlib/message.h"
#include "uv/clock.h"

namespace {

// A packet tagged by its receiver id; the park key is its sender id.
std::unique_ptr<PPkg> Tagged(uint32_t tag, uint32_t key = 0) {
  auto p = std::make_unique<PPkg_Unknown>();
  p->h.r = tag;
  p->h.s = key;
  return p;
}

// Records everything the engine hands over. `refuse_keys` makes Deliver try
// to park the packet again (a send that could not be queued).
class RecordingHost : public SocketEngineHost {
 public:
  SocketEngine* engine = nullptr;
  std::vector<uint32_t> delivered;
  std::vector<uint32_t> abandoned;
  std::vector<uint32_t> failed;  // Park refused: disposed of as a failed send
  std::set<uint32_t> refuse_keys;
  int stop_passes = 0;
  int second_passes = 0;
  int resume_passes = 0;
  int room_passes = 0;
  int passes_done = 0;
  bool paused = false;
  bool stop_loop_on_delivery = false;
  bool stop_loop_on_second = false;
  int stop_loop_after_resumes = 0;  // 0: never

  void StopPass() override { ++stop_passes; }
  std::unique_ptr<PPkg> Deliver(std::unique_ptr<PPkg> p) override {
    if (refuse_keys.count(p->h.s) != 0) {
      const uint32_t tag = p->h.r;
      if (!engine->Park(p)) failed.push_back(tag);
      return p;
    }
    delivered.push_back(p->h.r);
    if (stop_loop_on_delivery) engine->Stop();
    return nullptr;
  }
  void SecondPass(int64_t) override {
    ++second_passes;
    if (stop_loop_on_second) engine->Stop();
  }
  void ResumePass() override {
    ++resume_passes;
    if (resume_passes == stop_loop_after_resumes) engine->Stop();
  }
  void RoomPass() override { ++room_passes; }
  bool AnyPaused() override { return paused; }
  void PassDone() override { ++passes_done; }
  void Abandon(std::unique_ptr<PPkg> p) override { abandoned.push_back(p->h.r); }
  uint64_t ParkKey(const PPkg& p) override { return p.h.s; }
  // The tests give a parked packet its weight in `ext_len`.
  size_t ParkBytes(const PPkg& p) override { return p.h.ext_len; }
};

uint64_t KernelTid() { return static_cast<uint64_t>(syscall(SYS_gettid)); }

// A loop with an engine on it.
struct EngineFixture : ::testing::Test {
  uv_loop_t loop{};
  SocketEngine engine;
  RecordingHost host;
  uv_timer_t watchdog{};

  void SetUp() override {
    ASSERT_EQ(uv_loop_init(&loop), 0);
    host.engine = &engine;
  }
  void TearDown() override {
    engine.Stop();
    uv_run(&loop, UV_RUN_DEFAULT);
    EXPECT_EQ(uv_loop_close(&loop), 0);
  }
  // Runs the loop until the engine stops itself, or fails after 5 s.
  void RunBounded() {
    uv_timer_init(&loop, &watchdog);
    watchdog.data = this;
    uv_timer_start(
        &watchdog,
        [](uv_timer_t* t) {
          static_cast<EngineFixture*>(t->data)->engine.Stop();
          ADD_FAILURE() << "engine did not stop within 5 s";
        },
        5000, 0);
    uv_unref(reinterpret_cast<uv_handle_t*>(&watchdog));
    uv_run(&loop, UV_RUN_DEFAULT);
    uv_close(reinterpret_cast<uv_handle_t*>(&watchdog), nullptr);
    uv_run(&loop, UV_RUN_DEFAULT);
  }
};

TEST_F(EngineFixture, DeliversAtMost500PerPassInPostedOrder) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  std::vector<std::unique_ptr<PPkg>> posted;
  for (uint32_t i = 0; i < 1200; ++i) posted.push_back(Tagged(i));
  engine.PostPackets(posted);
  EXPECT_TRUE(posted.empty());

  std::vector<size_t> passes;
  for (int i = 0; i < 4; ++i) passes.push_back(engine.DeliveryPass());
  EXPECT_EQ(passes, (std::vector<size_t>{500, 500, 200, 0}));
  ASSERT_EQ(host.delivered.size(), 1200u);
  for (uint32_t i = 0; i < 1200; ++i) ASSERT_EQ(host.delivered[i], i);
}

TEST_F(EngineFixture, PostFromAnotherThreadWakesTheLoop) {
  // No timer reads the queue: only the wake-up can deliver.
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  host.stop_loop_on_delivery = true;
  std::thread producer([this] { engine.PostPacket(Tagged(7)); });
  RunBounded();
  producer.join();
  EXPECT_EQ(host.delivered, std::vector<uint32_t>{7});
}

// The host hears the end of every pass before the loop waits again (the
// file service is woken there for the pieces the pass queued).
TEST_F(EngineFixture, EveryPassEndsWithPassDone) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  for (int pass = 1; pass <= 3; ++pass) {
    uv_run(&loop, UV_RUN_NOWAIT);
    EXPECT_EQ(host.passes_done, pass);
  }
}

TEST_F(EngineFixture, StopMessageFromAnotherThreadWakesTheLoopAndEndsIt) {
  const uint64_t tid = KernelTid();
  OpenThreadQueue(tid, [this] { engine.Wake(); });
  ASSERT_TRUE(engine.Start(&loop, &host, tid));
  // Posted once the loop is blocked: nothing but the wake-up reads the queue.
  std::thread poster([tid] {
    std::this_thread::yield();
    PostThreadMessage(tid, kMsgStopSocket, nullptr, nullptr);
  });
  RunBounded();
  poster.join();
  CloseThreadQueue(tid);
  EXPECT_EQ(host.stop_passes, 1);
  EXPECT_FALSE(engine.Started());
}

TEST_F(EngineFixture, MailboxTakesEveryMessageAndRunsTheResumePassOnRoom) {
  const uint64_t tid = KernelTid();
  OpenThreadQueue(tid);
  ASSERT_TRUE(engine.Start(&loop, &host, tid));
  ASSERT_TRUE(PostThreadMessage(tid, 4711, nullptr, nullptr));
  ASSERT_TRUE(PostThreadMessage(tid, kMsgFileRoom, nullptr, nullptr));
  ASSERT_TRUE(PostThreadMessage(tid, kMsgFileRoom, nullptr, nullptr));
  EXPECT_FALSE(engine.Mailbox());
  OxMessage left;
  EXPECT_FALSE(GetThreadMessage(left, tid, false)) << "unknown codes are dropped";
  EXPECT_EQ(host.resume_passes, 2);
  EXPECT_EQ(host.stop_passes, 0);
  EXPECT_TRUE(engine.Started());
  CloseThreadQueue(tid);
}

TEST_F(EngineFixture, SecondTimerRunsTheSecondPass) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  host.stop_loop_on_second = true;
  RunBounded();
  EXPECT_EQ(host.second_passes, 1);
  // Within one second the pass does not run twice.
  engine.SecondTick();
  EXPECT_EQ(host.second_passes, 1);
}

TEST_F(EngineFixture, ResumeTimerRunsOnlyWhileSomethingIsPaused) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_FALSE(engine.ResumeTimerRunning()) << "an idle node has no resume timer";

  host.paused = true;
  host.stop_loop_after_resumes = 3;
  RunBounded();
  EXPECT_EQ(host.resume_passes, 3);

  // Started again with nothing paused: the timer stays off.
  host.paused = false;
  host.stop_loop_after_resumes = 0;
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_FALSE(engine.ResumeTimerRunning());
  host.paused = true;
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_TRUE(engine.ResumeTimerRunning());
  host.paused = false;
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_FALSE(engine.ResumeTimerRunning());
}

TEST_F(EngineFixture, FreedRoomRunsTheRoomPassAtThePassEndWhileSomethingIsPaused) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  engine.RoomFreed();
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(host.room_passes, 0) << "nothing was paused";
  host.paused = true;
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(host.room_passes, 0) << "that room was already spent";
  engine.RoomFreed();
  engine.RoomFreed();
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(host.room_passes, 1) << "one pass per pass of the loop";
  EXPECT_GE(host.passes_done, 3);
  uv_run(&loop, UV_RUN_NOWAIT);
  EXPECT_EQ(host.room_passes, 1);
}

TEST_F(EngineFixture, ParkSetsADeadlineAndRefusesOnceItIsReached) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  SetCurrentSecond(1000);
  auto p = Tagged(1);
  ASSERT_TRUE(engine.Park(p));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(engine.ParkedSize(), 1u);

  auto late = Tagged(2);
  late->deadline = 1000;
  EXPECT_FALSE(engine.Park(late));
  ASSERT_NE(late, nullptr);  // still the caller's
  late->deadline = 1001;
  EXPECT_TRUE(engine.Park(late));
}

TEST_F(EngineFixture, ParkingIsBoundedPerConnectionAndInBytes) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  SetCurrentSecond(1000);
  for (size_t i = 0; i < SocketEngine::kParkedPerKeyMax; ++i) {
    auto p = Tagged(1, 5);
    ASSERT_TRUE(engine.Park(p)) << i;
  }
  auto over = Tagged(2, 5);
  EXPECT_FALSE(engine.Park(over)) << "connection 5 has its share";
  ASSERT_NE(over, nullptr);
  auto other = Tagged(3, 6);
  EXPECT_TRUE(engine.Park(other)) << "another connection still parks";

  // Bytes: a heavy packet that would pass the node-wide bound is refused.
  auto heavy = Tagged(4, 7);
  heavy->h.ext_len = 40000;
  auto light = Tagged(5, 8);
  light->h.ext_len = 100;
  size_t parked_heavy = 0;
  while (engine.ParkedBytes() + 40000 <= SocketEngine::kParkedBytesMax) {
    auto h = Tagged(4, 100 + static_cast<uint32_t>(parked_heavy++));
    h->h.ext_len = 40000;
    ASSERT_TRUE(engine.Park(h));
  }
  EXPECT_FALSE(engine.Park(heavy));
  EXPECT_LE(engine.ParkedBytes(), SocketEngine::kParkedBytesMax);
  EXPECT_TRUE(engine.Park(light)) << "what still fits is taken";

  // Retrying releases the counts of what was delivered.
  engine.RetryParked();
  EXPECT_EQ(engine.ParkedSize(), 0u);
  EXPECT_EQ(engine.ParkedBytes(), 0u);
  EXPECT_TRUE(engine.Park(over));
}

TEST_F(EngineFixture, RetryKeepsOrderPerConnectionAndGivesUpAfterTheDeadline) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  SetCurrentSecond(1000);
  // Connection 5 is stuck, connection 6 is not.
  host.refuse_keys = {5};
  for (uint32_t tag : {1u, 2u}) {
    auto p = Tagged(tag, 5);
    ASSERT_TRUE(engine.Park(p));
  }
  auto free_one = Tagged(3, 6);
  ASSERT_TRUE(engine.Park(free_one));

  SetCurrentSecond(1010);
  engine.RetryParked();
  EXPECT_EQ(host.delivered, std::vector<uint32_t>{3});
  EXPECT_EQ(engine.ParkedSize(), 2u);

  // Connection 5 drains: both go, first one first.
  host.refuse_keys.clear();
  engine.RetryParked();
  EXPECT_EQ(host.delivered, (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(engine.ParkedSize(), 0u);

  // Still stuck: a packet behind a re-parked one is not tried out of order;
  // once its own deadline passed it is given up, and so is the head later.
  host.refuse_keys = {5};
  SetCurrentSecond(2000);
  auto head = Tagged(8, 5);
  ASSERT_TRUE(engine.Park(head));
  auto tail = Tagged(9, 5);
  tail->deadline = 2001;
  ASSERT_TRUE(engine.Park(tail));
  SetCurrentSecond(2001);
  engine.RetryParked();
  EXPECT_EQ(host.abandoned, std::vector<uint32_t>{9});
  EXPECT_EQ(engine.ParkedSize(), 1u);
  SetCurrentSecond(2000 + SocketEngine::kParkSeconds);
  engine.RetryParked();
  EXPECT_EQ(host.failed, std::vector<uint32_t>{8});
  EXPECT_EQ(engine.ParkedSize(), 0u);
}

TEST_F(EngineFixture, StopAbandonsWhatIsStillParked) {
  ASSERT_TRUE(engine.Start(&loop, &host, KernelTid()));
  auto p = Tagged(4);
  ASSERT_TRUE(engine.Park(p));
  engine.Stop();
  EXPECT_EQ(host.abandoned, std::vector<uint32_t>{4});
}

TEST(PacketInbox, WakesOnlyWhenTheQueueWasEmpty) {
  PacketInbox<int> inbox;
  int wakes = 0;
  inbox.SetWake([&] { ++wakes; });
  inbox.Post(std::make_unique<int>(1));
  inbox.Post(std::make_unique<int>(2));
  EXPECT_EQ(wakes, 1);
  std::vector<std::unique_ptr<int>> out;
  EXPECT_EQ(inbox.TakeBatch(out, 10), 2u);
  inbox.Post(std::make_unique<int>(3));
  EXPECT_EQ(wakes, 2);
  inbox.Nudge();
  EXPECT_EQ(wakes, 3);
}

TEST(PacketInbox, RefusesPastItsBoundAndLeavesTheRestWithTheCaller) {
  PacketInbox<int> inbox(3);
  std::vector<std::unique_ptr<int>> posted;
  for (int i = 0; i < 5; ++i) posted.push_back(std::make_unique<int>(i));
  EXPECT_EQ(inbox.PostAll(posted), 2u);
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(*posted[0], 3);
  EXPECT_EQ(*posted[1], 4);
  EXPECT_EQ(inbox.Size(), 3u);
  auto back = inbox.Post(std::make_unique<int>(9));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(*back, 9);
  std::vector<std::unique_ptr<int>> out;
  inbox.TakeBatch(out, 1);
  EXPECT_EQ(inbox.Post(std::make_unique<int>(9)), nullptr) << "room again after a take";
}

}  // namespace
