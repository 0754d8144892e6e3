// Thread base: start, stop hand-shake and joining of ended bodies.
#include "oxlib/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(10);

// Loops while the run flag is up (bounded, so a lost stop fails instead of
// hanging) and records what it saw.
class LoopThread : public OxThread {
 public:
  void Run() override {
    seen_tid = Tid();
    const auto deadline = Clock::now() + kBound;
    while (IsRunning() && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stopped_by_flag = !IsRunning();
    ++runs;
  }
  std::atomic<uint64_t> seen_tid{0};
  std::atomic<bool> stopped_by_flag{false};
  std::atomic<int> runs{0};
};

class OneShotThread : public OxThread {
 public:
  void Run() override { done = true; }
  std::atomic<bool> done{false};
};

TEST(OxThreadTest, StopRightAfterStartIsNotLost) {
  LoopThread thread;
  ASSERT_TRUE(thread.Start());
  thread.StopAndJoin();
  EXPECT_TRUE(thread.stopped_by_flag);
  EXPECT_EQ(thread.Tid(), 0u);
  EXPECT_FALSE(thread.IsRunning());
}

TEST(OxThreadTest, BodySeesItsKernelIdWhileRunning) {
  LoopThread thread;
  ASSERT_TRUE(thread.Start());
  const auto deadline = Clock::now() + kBound;
  while (thread.seen_tid == 0 && Clock::now() < deadline) std::this_thread::yield();
  EXPECT_NE(thread.seen_tid.load(), 0u);
  EXPECT_NE(thread.seen_tid.load(), OxGetTid());
  EXPECT_FALSE(thread.Start()) << "a second Start while the thread lives";
  thread.StopAndJoin();
}

TEST(OxThreadTest, StopAndJoinOnEndedBodyReturnsAndAllowsRestart) {
  OneShotThread thread;
  ASSERT_TRUE(thread.Start());
  const auto deadline = Clock::now() + kBound;
  while (thread.IsRunning() && Clock::now() < deadline) std::this_thread::yield();
  ASSERT_FALSE(thread.IsRunning());
  thread.StopAndJoin();
  thread.StopAndJoin();  // nothing left to join
  EXPECT_TRUE(thread.done);
  thread.done = false;
  ASSERT_TRUE(thread.Start()) << "the ended thread was joined, so it can start again";
  thread.StopAndJoin();
  EXPECT_TRUE(thread.done);
}

TEST(OxThreadTest, StopAndJoinWithoutStartDoesNothing) {
  LoopThread thread;
  thread.StopAndJoin();
  EXPECT_EQ(thread.runs, 0);
}

TEST(OxThreadTest, MarkedRunFlagCanBeLoweredBeforeBodyRuns) {
  LoopThread thread;
  thread.MarkRunning();
  thread.RequestStop();
  thread.Run();  // in this thread, as the main thread's body runs
  EXPECT_TRUE(thread.stopped_by_flag);
}

}  // namespace

namespace {

// The name a thread gives itself is what the system's tools read; a name
// longer than the kernel keeps is cut, not refused (which would leave the
// previous name).
TEST(OxNameThreadTest, ToolsReadTheNameCutToFifteenBytes) {
  struct Case {
    const char* given;
    const char* read;
  } cases[] = {
      {"imnode-file", "imnode-file"},
      {"exactly-15-byte", "exactly-15-byte"},
      {"a-name-far-longer-than-fifteen", "a-name-far-long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    std::string read;
    std::thread named([&] {
      OxNameThread(c.given);
      std::ifstream comm("/proc/self/task/" + std::to_string(OxGetTid()) + "/comm");
      std::getline(comm, read);
    });
    named.join();
    EXPECT_EQ(read, c.read);
  }
}

TEST(OxEventTest, ASignalBeforeTheWaitIsNotLostAndIsConsumedOnce) {
  OxEvent event;
  ASSERT_TRUE(event.Usable());
  EXPECT_FALSE(event.Wait(0)) << "nothing signalled yet";
  event.Signal();
  event.Signal();
  EXPECT_TRUE(event.Wait(0));
  EXPECT_FALSE(event.Wait(0)) << "two signals before one wait wake it once";
}

TEST(OxEventTest, SignalFromAnotherThreadEndsABlockedWait) {
  OxEvent event;
  std::atomic<bool> woke{false};
  std::thread waiter([&] { woke = event.Wait(static_cast<int>(
                               std::chrono::duration_cast<std::chrono::milliseconds>(kBound).count())); });
  event.Signal();
  waiter.join();
  EXPECT_TRUE(woke);
}

}  // namespace
