// Socket thread, first form: reports a successful start and waits for the
// stop message. The event loop and the listeners come with the socket engine.
#include "node/socket/thread_socket.h"

#include <chrono>
#include <thread>

#include "oxlib/message.h"
#include "oxlib/thread.h"

namespace {
constexpr auto kPollInterval = std::chrono::milliseconds(1);
}  // namespace

ThreadSocket::~ThreadSocket() = default;

bool ThreadSocket::Start() {
  if (started_) return false;
  finished_.store(false);
  if (uv_thread_create(&thread_, &ThreadSocket::Entry, this) != 0) return false;
  started_ = true;
  return true;
}

void ThreadSocket::Entry(void* self) { static_cast<ThreadSocket*>(self)->Body(); }

void ThreadSocket::Body() {
  const uint64_t tid = OxGetTid();
  tid_.store(tid);
  OpenThreadQueue(tid);
  PostMainMessage(OxMainTid(), kMsgSocketStarted, reinterpret_cast<void*>(1),
                  reinterpret_cast<void*>(1));
  for (;;) {
    OxMessage msg;
    if (GetThreadMessage(msg, tid, true)) {
      if (msg.code == kMsgStopSocket) break;
      continue;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  CloseThreadQueue(tid);
  finished_.store(true);
}

void ThreadSocket::Stop() {
  if (!started_) return;
  // The thread may not have opened its queue yet, or may have ended after a
  // failed start; wait for one or the other rather than joining forever.
  while (!finished_.load()) {
    const uint64_t tid = tid_.load();
    if (tid != 0 && PostThreadMessage(tid, kMsgStopSocket, nullptr, nullptr)) break;
    std::this_thread::sleep_for(kPollInterval);
  }
  uv_thread_join(&thread_);
  started_ = false;
  tid_.store(0);
}
