// A repeating event-loop timer bound to an object: UVTimer<T> calls
// T::OnTimer() on every expiry. The socket engine derives from it for its
// 1-millisecond tick. Stopping also closes the handle, so a loop that runs
// "until no handle is left" can end.
#pragma once

#include <uv.h>

#include <cstdint>

template <class T>
class UVTimer {
 public:
  UVTimer() = default;
  UVTimer(const UVTimer&) = delete;
  UVTimer& operator=(const UVTimer&) = delete;
  virtual ~UVTimer() = default;

  // Starts the timer on `loop` (first expiry after timeout_ms, then every
  // repeat_ms). Returns false if it is already started, still closing, or the
  // loop refuses.
  bool StartTimer(uv_loop_t* loop, uint64_t timeout_ms, uint64_t repeat_ms) {
    if (started_ != nullptr || closing_) return false;
    if (uv_timer_init(loop, &handle_) != 0) return false;
    T* self = static_cast<T*>(this);
    handle_.data = self;
    if (uv_timer_start(&handle_, &UVTimer::OnTick, timeout_ms, repeat_ms) != 0) {
      closing_ = true;
      uv_close(reinterpret_cast<uv_handle_t*>(&handle_), &UVTimer::OnClosed);
      return false;
    }
    started_ = self;
    return true;
  }

  // Stops the timer and closes its handle; the object may be started again
  // once the loop has run the close. Does nothing when not started.
  void StopTimer() {
    if (started_ == nullptr) return;
    started_ = nullptr;
    uv_timer_stop(&handle_);
    closing_ = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&handle_), &UVTimer::OnClosed);
  }

  // True from a successful StartTimer until StopTimer.
  bool TimerStarted() const { return started_ != nullptr; }

 private:
  static void OnTick(uv_timer_t* handle) { static_cast<T*>(handle->data)->OnTimer(); }
  static void OnClosed(uv_handle_t* handle) {
    UVTimer* self = static_cast<T*>(handle->data);
    handle->data = nullptr;
    self->closing_ = false;
  }

  uv_timer_t handle_{};
  T* started_ = nullptr;
  bool closing_ = false;
};
