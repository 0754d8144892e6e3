// The process-wide current second; written by the socket thread, readable from
// any thread (relaxed atomics: only the value matters, not ordering).
#include "uv/clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<int64_t> g_current_second{0};
}

int64_t CurrentSecond() {
  int64_t now = g_current_second.load(std::memory_order_relaxed);
  return now != 0 ? now : SampleCurrentSecond();
}

void SetCurrentSecond(int64_t seconds) {
  g_current_second.store(seconds, std::memory_order_relaxed);
}

int64_t SampleCurrentSecond() {
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  SetCurrentSecond(now);
  return now;
}
