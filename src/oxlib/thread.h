// Thread base of the node: one object per long-lived thread, a run flag that
// the body polls, and the kernel thread id the message system keys queues by.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

// Kernel thread id (gettid) of the calling thread.
uint64_t OxGetTid();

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
