// Bounded waiting for the development peers: every wait in the development kit
// and the integration tests is a poll against a deadline, so a node that never
// answers fails a tool or a test instead of hanging it.
#pragma once

#include <chrono>
#include <thread>

namespace devkit {

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// A point in time after which a wait gives up.
class Deadline {
 public:
  explicit Deadline(Millis timeout) : end_(Clock::now() + timeout) {}

  // True once the deadline has passed.
  bool Expired() const { return Clock::now() >= end_; }

  // Milliseconds left, 0 when expired; suitable as a poll() timeout.
  int RemainingMs() const {
    auto left = std::chrono::duration_cast<Millis>(end_ - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
  }

 private:
  Clock::time_point end_;
};

// Polls `condition` every `step` until it holds (true) or `timeout` passes
// (false). The condition is evaluated once more after the deadline so a
// condition that became true during the last step is not missed.
template <typename Condition>
bool WaitUntil(Condition condition, Millis timeout, Millis step = Millis(10)) {
  Deadline deadline(timeout);
  while (!deadline.Expired()) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace devkit
