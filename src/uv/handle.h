// Making a libuv handle: allocated, initialised on a loop and pointed at its
// owner in one step, so that a failed init never leaks. The caller's thread
// (the loop's).
#pragma once

#include <uv.h>

// A new handle of type H initialised by `init` (uv_tcp_init, uv_udp_init,
// uv_timer_init) on `loop`, its data pointing at `owner`; null when the
// init fails (the handle is freed). The caller closes it with uv_close.
template <class H, class Init>
H* NewUvHandle(uv_loop_t* loop, Init init, void* owner) {
  auto* handle = new H{};
  if (init(loop, handle) != 0) {
    delete handle;
    return nullptr;
  }
  handle->data = owner;
  return handle;
}
