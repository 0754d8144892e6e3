// The socket thread: owns the event loop and every network object. The main
// thread only starts it, learns its start result from the main queue
// (kMsgSocketStarted) and stops it with kMsgStopSocket on its thread queue,
// whose posts wake the loop. Start and Stop run on the main thread. The
// node's context and the file service it hands transfers to are given by
// whoever makes it and go on to the socket thread's objects.
#pragma once

#include <uv.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

class FileService;
class NodeContext;
class SocketEngine;

class ThreadSocket {
 public:
  // `ctx` and `file` (null: no file service) must outlive the object.
  explicit ThreadSocket(NodeContext& ctx, FileService* file = nullptr);
  ThreadSocket(const ThreadSocket&) = delete;
  ThreadSocket& operator=(const ThreadSocket&) = delete;
  // The thread must have been stopped (Stop) before the object dies.
  ~ThreadSocket();

  // Creates the thread with the event loop's thread primitive. The thread
  // opens its listeners, opens its message queue and posts kMsgSocketStarted
  // (param1 = 1, param2 = non-null on success, null when a listener failed)
  // to the main thread (OxMainTid()). Returns false when no thread was made.
  bool Start();

  // True from a successful Start until Stop.
  bool Started() const { return started_; }
  // After a failed start: what did not open, one line per socket (see
  // SocketContext::start_failures); empty when the loop itself failed.
  std::string StartFailure() {
    std::lock_guard<std::mutex> lock(phase_mutex_);
    return start_failure_;
  }

  // Kernel id of the running thread; 0 before it has recorded itself or
  // after it ended.
  uint64_t Tid() const { return tid_.load(); }

  // Posts kMsgStopSocket to the thread's queue (blocking until the queue
  // exists or the thread has ended on its own), joins the thread and clears
  // the recorded ids. Does nothing when the thread was not started.
  void Stop();

 private:
  static void Entry(void* self);
  void Body();
  // Records how far the thread got and wakes a waiting Stop.
  void SetPhase(bool queue_open, bool finished);

  NodeContext& ctx_;
  FileService* const file_;
  // The socket thread's clock and mailbox; other threads post packets for
  // the socket thread through it. It outlives each run of the thread, so
  // packets posted while none runs wait in its queue.
  std::unique_ptr<SocketEngine> engine_;
  uv_thread_t thread_{};
  bool started_ = false;
  std::atomic<uint64_t> tid_{0};
  std::mutex phase_mutex_;
  std::condition_variable phase_changed_;
  bool queue_open_ = false;
  bool finished_ = false;
  std::string start_failure_;
};
