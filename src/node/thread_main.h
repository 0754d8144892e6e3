// The main thread's loop: starts the file thread, then the socket thread
// (which it hands the file thread as its file service), sleeps until a message arrives on the main queue or a stop signal comes,
// handles it, and after a stop signal or a failed start stops the workers
// again (socket thread first). Runs on the process's initial thread; the
// node's context is handed to it and, through it, to both workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "node/file/file_thread.h"
#include "node/settings/node_context.h"
#include "node/socket/thread_socket.h"
#include "oxlib/address.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "oxlib/thread.h"

class ThreadMain : public OxThread {
 public:
  // `ctx` must outlive the object.
  explicit ThreadMain(NodeContext& ctx);

  // Runs in the calling thread: starts the services, handles messages while
  // the run flag is up (raise it with MarkRunning before installing signal
  // handlers), then stops the services. A flag lowered before Run starts
  // nothing. Between rounds it blocks; a post to the main queue or
  // RequestStop wakes it.
  void Run() override;

  // Lowers the run flag and wakes Run. Async-signal-safe: the stop signal's
  // handler calls it.
  void RequestStop() {
    OxThread::RequestStop();
    wake_.Signal();
  }

  // Asks for a drain over the configured "drain_seconds"; the next round
  // passes it to the socket thread. Async-signal-safe: the drain signal's
  // handler calls it.
  void RequestDrain() {
    drain_requested_.store(true);
    wake_.Signal();
  }

  // The socket thread's kernel id while it runs (the API posts to it), else 0.
  uint64_t SocketTid() const { return socket_thread_.Tid(); }
  // The transfers in progress (any thread).
  std::vector<TransferView> Transfers() const { return file_thread_.Transfers(); }

  // SIGHUP: every log closes its file before its next line, and the next
  // round notes it in the UI log. Async-signal-safe.
  void RequestLogReopen() {
    OxLogFile::RequestReopen();
    reopen_requested_.store(true, std::memory_order_relaxed);
    wake_.Signal();
  }

  // Removes the daily logs older than "log_keep_days" when the local day
  // is not the one of the last call (the first call always removes); writes
  // the count to the UI log when there were any.
  void RemoveOldLogsOnNewDay();

  // Stage 0 starts the file thread and goes on to stage 1, which starts the
  // socket thread; stage 2 (the socket thread reported success) only logs.
  // A failed thread creation prints its line, records the failure and lowers
  // the run flag. Returns false on such a failure.
  bool StartService(int stage);

  // Handles one message of the main queue (2035, 2038, the drain's end and
  // UI lines of other threads; others are only freed by the caller).
  void HandleMessage(OxMessage& msg);

  // Posts to the socket thread's queue, joins it, then stops the file thread.
  void StopServices();

  // Why the run ended unsuccessfully, one line per cause (also written to
  // the UI log); empty after a clean stop.
  const std::string& failure() const { return failure_; }
  // True once the socket thread reported that all listeners started.
  bool services_up() const { return services_up_; }

  // Work that must run every so often on this thread (a service manager's
  // keep-alive) needs a round at least every `ms`; -1, the default, runs a
  // round only when a message or the stop arrives.
  void set_round_period_ms(int ms) { round_period_ms_ = ms; }

 private:
  void HandleRound();
  // Passes a requested drain to the socket thread (once).
  void StartRequestedDrain();
  void Fail(const char* stdout_line, const std::string& reason);

  NodeContext& ctx_;
  FileThread file_thread_;
  ThreadSocket socket_thread_;
  OxEvent wake_;
  int round_period_ms_ = -1;
  std::string failure_;
  bool services_up_ = false;
  std::atomic<bool> drain_requested_{false};
  bool drain_passed_ = false;
  std::atomic<bool> reopen_requested_{false};
  int64_t log_day_ = -1;  // local day of the last removal of old logs
};

// Rewrites the center status file: with `up` one line "<address> YYYY-MM-DD
// HH:MM:SS" (local time) and a newline, otherwise empty. False when the file
// cannot be written.
bool WriteCenterStatus(const std::wstring& path, bool up, const OxAddr* center);

// For the center link: posts kMsgCenterStatus to the main thread with a heap
// copy of the center's address (when up). False when the main thread does
// not take messages; nothing is then left allocated.
bool PostCenterStatus(bool up, const OxAddr* center);
