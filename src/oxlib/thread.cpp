// Thread base: creation, the body's entry and the stop-and-join hand-shake.
#include "oxlib/thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

uint64_t OxGetTid() { return static_cast<uint64_t>(::syscall(SYS_gettid)); }

void OxNameThread(const char* name) {
  // pthread_setname_np refuses a longer name outright; cut it instead.
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  ::pthread_setname_np(::pthread_self(), cut);
}

OxEvent::OxEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

OxEvent::~OxEvent() {
  if (fd_ >= 0) ::close(fd_);
}

void OxEvent::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // Only write(2): async-signal-safe. A full counter is still "signalled".
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

bool OxEvent::Wait(int timeout_ms) {
  if (fd_ < 0) {
    ::poll(nullptr, 0, timeout_ms < 0 || timeout_ms > kFallbackMs ? kFallbackMs : timeout_ms);
    return false;
  }
  struct pollfd p {fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR && timeout_ms < 0);
  if (ready <= 0) return false;
  uint64_t count = 0;
  return ::read(fd_, &count, sizeof count) == static_cast<ssize_t>(sizeof count);
}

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
