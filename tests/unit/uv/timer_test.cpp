// UVTimer: repeated expiries reach the object; stopping closes the handle so
// that the loop can end, after which the timer may start again.
#include <gtest/gtest.h>

#include "uv/timer.h"
#include "uv_test_util.h"

namespace {

class Ticker : public UVTimer<Ticker> {
 public:
  int ticks = 0;
  void OnTimer() { ++ticks; }
};

TEST(UVTimerTest, TicksUntilStoppedAndCanStartAgain) {
  TestLoop loop;
  Ticker ticker;
  ASSERT_TRUE(ticker.StartTimer(loop.get(), 1, 1));
  EXPECT_FALSE(ticker.StartTimer(loop.get(), 1, 1));
  EXPECT_TRUE(loop.RunUntil([&] { return ticker.ticks >= 3; }));

  ticker.StopTimer();
  EXPECT_FALSE(ticker.TimerStarted());
  ticker.StopTimer();  // idempotent
  EXPECT_FALSE(ticker.StartTimer(loop.get(), 1, 1));  // close not yet completed
  loop.Drain();
  int seen = ticker.ticks;
  loop.RunFor(10);
  EXPECT_EQ(ticker.ticks, seen);

  ASSERT_TRUE(ticker.StartTimer(loop.get(), 1, 1));
  EXPECT_TRUE(loop.RunUntil([&] { return ticker.ticks > seen; }));
  ticker.StopTimer();
}

}  // namespace
