// Thread base of the node: one object per long-lived thread, a run flag that
// the body checks whenever it wakes, and the kernel thread id the message
// system keys queues by. OxEvent lets a thread block until another thread, or
// a signal handler, has something for it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Kernel thread id (gettid) of the calling thread.
uint64_t OxGetTid();

// Names the calling thread for the system's tools (ps -L, top -H, perf);
// the kernel keeps the first 15 bytes.
void OxNameThread(const char* name);

// A wake-up flag a thread can block on (an eventfd). Signal may be called
// from any thread and from a signal handler; Wait returns once Signal was
// called since the last Wait, so a signal sent before the wait is not lost.
class OxEvent {
 public:
  OxEvent();
  OxEvent(const OxEvent&) = delete;
  OxEvent& operator=(const OxEvent&) = delete;
  ~OxEvent();

  void Signal();
  // Blocks until signalled (at most `timeout_ms` when it is not negative)
  // and clears the flag. True when it was signalled.
  bool Wait(int timeout_ms = -1);
  // False when the kernel gave no eventfd; Wait then returns after at most
  // kFallbackMs, so a caller degrades to a slow poll instead of hanging.
  bool Usable() const { return fd_ >= 0; }

  static constexpr int kFallbackMs = 100;

 private:
  int fd_ = -1;
};

class OxThread {
 public:
  OxThread() = default;
  OxThread(const OxThread&) = delete;
  OxThread& operator=(const OxThread&) = delete;
  // The thread must have been joined (StopAndJoin) before the object dies.
  virtual ~OxThread();

  // Creates a POSIX thread that runs Run() with this object. The run flag is
  // raised before the thread exists, so a StopAndJoin that follows at once is
  // never lost. Returns false (flag lowered again) when no thread was created
  // or a thread of this object is still joinable.
  bool Start(int unused = 0);

  // Lowers the run flag and joins the thread if one was started and not yet
  // joined. Returns at once when the body has already ended or never started.
  void StopAndJoin();

  // Raises the run flag without creating a thread, for a body that runs in
  // the calling thread (the main thread) and must not miss an early stop.
  void MarkRunning() { running.store(true); }

  // Asks the body to end; safe to call from a signal handler.
  void RequestStop() { running.store(false); }

  bool IsRunning() const { return running.load(); }
  // Kernel id of the running body, 0 when it is not running.
  uint64_t Tid() const { return tid.load(); }

  // The thread body; loops while IsRunning().
  virtual void Run() = 0;

 protected:
  std::atomic<bool> running{false};
  std::atomic<uint64_t> tid{0};

 private:
  static void* Entry(void* self);

  pthread_t handle{};
  bool joinable = false;
};

static_assert(std::atomic<bool>::is_always_lock_free,
              "the run flag is written from a signal handler");
