// A repeating event-loop timer bound to an object: UVTimer<T> calls
// T::OnTimer() on every expiry. The socket engine derives from it for its
// 1-millisecond tick. Stopping also closes the handle, so a loop that runs
// "until no handle is left" can end.
#pragma once

#include <uv.h>

#include <cstdint>

#include "uv/handle.h"

template <class T>
class UVTimer {
 public:
  UVTimer() = default;
  UVTimer(const UVTimer&) = delete;
  UVTimer& operator=(const UVTimer&) = delete;
  // A timer still known to the loop is closed and freed by the loop later.
  virtual ~UVTimer() {
    if (handle_ == nullptr) return;
    handle_->data = nullptr;
    if (!uv_is_closing(AsHandle())) uv_close(AsHandle(), &UVTimer::OnClosed);
  }

  // Starts the timer on `loop` (first expiry after timeout_ms, then every
  // repeat_ms). Returns false if it is already started, still closing, or the
  // loop refuses.
  bool StartTimer(uv_loop_t* loop, uint64_t timeout_ms, uint64_t repeat_ms) {
    if (handle_ != nullptr) return false;
    auto* handle = NewUvHandle<uv_timer_t>(loop, uv_timer_init, this);
    if (handle == nullptr) return false;
    handle_ = handle;
    if (uv_timer_start(handle, &UVTimer::OnTick, timeout_ms, repeat_ms) != 0) {
      uv_close(AsHandle(), &UVTimer::OnClosed);
      return false;
    }
    started_ = static_cast<T*>(this);
    return true;
  }

  // Stops the timer and closes its handle; the object may be started again
  // once the loop has run the close. Does nothing when not started.
  void StopTimer() {
    if (started_ == nullptr) return;
    started_ = nullptr;
    uv_timer_stop(handle_);
    uv_close(AsHandle(), &UVTimer::OnClosed);
  }

  // True from a successful StartTimer until StopTimer.
  bool TimerStarted() const { return started_ != nullptr; }

 private:
  uv_handle_t* AsHandle() { return reinterpret_cast<uv_handle_t*>(handle_); }
  static void OnTick(uv_timer_t* handle) {
    auto* self = static_cast<UVTimer*>(handle->data);
    if (self != nullptr && self->started_ != nullptr) self->started_->OnTimer();
  }
  static void OnClosed(uv_handle_t* handle) {
    auto* self = static_cast<UVTimer*>(handle->data);
    delete reinterpret_cast<uv_timer_t*>(handle);
    if (self != nullptr) self->handle_ = nullptr;
  }

  uv_timer_t* handle_ = nullptr;  // heap: the loop may close it after the object is gone
  T* started_ = nullptr;
};
