// Thread base: creation, the body's entry and the stop-and-join hand-shake.
#include "oxlib/thread.h"

#include <sys/syscall.h>
#include <unistd.h>

uint64_t OxGetTid() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

OxThread::~OxThread() = default;

bool OxThread::Start(int /*unused*/) {
  if (joinable) return false;
  running.store(true);
  if (pthread_create(&handle, nullptr, &OxThread::Entry, this) != 0) {
    running.store(false);
    return false;
  }
  joinable = true;
  return true;
}

void* OxThread::Entry(void* self) {
  auto* thread = static_cast<OxThread*>(self);
  thread->tid.store(OxGetTid());
  thread->Run();
  thread->running.store(false);
  thread->tid.store(0);
  return nullptr;
}

void OxThread::StopAndJoin() {
  running.store(false);
  // A body that already returned is still joined, so its thread resources are
  // released; joining a finished thread does not block.
  if (!joinable) return;
  pthread_join(handle, nullptr);
  joinable = false;
  handle = pthread_t{};
}
