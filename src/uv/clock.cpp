// The process-wide current second; written by the socket thread, readable from
// any thread (relaxed atomics: only the value matters, not ordering).
#include "uv/clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<int64_t> g_current_second{0};
// Set once a test has put the clock where it wants it; fresh samples at I/O
// then leave it alone.
std::atomic<bool> g_set_by_hand{false};

void Store(int64_t seconds) { g_current_second.store(seconds, std::memory_order_relaxed); }
}

int64_t CurrentSecond() {
  int64_t now = g_current_second.load(std::memory_order_relaxed);
  return now != 0 ? now : SampleCurrentSecond();
}

void SetCurrentSecond(int64_t seconds) {
  g_set_by_hand.store(true, std::memory_order_relaxed);
  Store(seconds);
}

int64_t SampleCurrentSecond() {
  const auto now = static_cast<int64_t>(std::time(nullptr));
  Store(now);
  return now;
}

int64_t FreshCurrentSecond() {
  if (g_set_by_hand.load(std::memory_order_relaxed)) return CurrentSecond();
  return SampleCurrentSecond();
}
