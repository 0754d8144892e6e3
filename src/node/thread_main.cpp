// Main thread loop: staged start of the workers, the main queue, the center
// status file and the ordered stop.
#include "node/thread_main.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "metrics/counters.h"
#include "node/service_notify.h"
#include "oxlib/fs.h"
#include "oxlib/log.h"
#include "oxlib/text.h"
#include "oxlib/time_format.h"

namespace {

// Release callback of the center-status message: frees the address copy made by PostCenterStatus;
// param1 holds only the up flag.
void ReleaseAddr(void* /*param1*/, void* param2) { delete static_cast<OxAddr*>(param2); }

// The stamp starts with a space and uses local time, giving "<address> YYYY-MM-DD HH:MM:SS" plus a
// newline. Without an address the line starts with the space.
std::string CenterStatusLine(const OxAddr* center) {
  const time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char stamp[64];
  snprintf(stamp, sizeof stamp, " %d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
           local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return (center != nullptr ? AddrToText(*center) : std::string()) + stamp + "\n";
}

}  // namespace

ThreadMain::ThreadMain(NodeContext& ctx) : ctx_(ctx), file_thread_(ctx), socket_thread_(ctx, &file_thread_) {}

// The main wake makes posts to the main queue cut the round's wait short. After the loop ends the
// workers are stopped before the wake is removed, and one last round handles the reports they
// posted meanwhile.
void ThreadMain::Run() {
  tid.store(OxGetTid());
  SetMainWake([this] { wake_.Signal(); });
  if (IsRunning()) StartService(0);
  while (IsRunning()) {
    if (reopen_requested_.exchange(false, std::memory_order_relaxed)) {
      ctx_.ui_log.Log("Logs reopened (SIGHUP)");
    }
    RemoveOldLogsOnNewDay();
    HandleRound();
    TheServiceNotifier().Round();
    if (IsRunning()) wake_.Wait(round_period_ms_);
  }
  TheServiceNotifier().Stopping();
  StopServices();
  SetMainWake({});
  // Reports posted while the workers stopped (the center link going down)
  // still reach the status file.
  HandleRound();
  tid.store(0);
}

// Stage 0 starts the file thread and goes straight on to stage 1. Stage 1 returns true without
// reaching stage 2; stage 2 comes only from the socket thread's successful kMsgSocketStarted
// report. Any failure goes through Fail, which requests the stop.
bool ThreadMain::StartService(int stage) {
  if (ctx_.settings.debug) ctx_.ui_log.Log("StartService:%u", static_cast<unsigned>(stage));
  if (stage == 0) {
    if (!file_thread_.Start()) {
      Fail("Start thread file failed", "start failed: could not create the file thread");
      return false;
    }
    return StartService(1);
  }
  if (stage == 1) {
    if (!socket_thread_.Start()) {
      Fail("Start thread socket failed", "start failed: could not create the socket thread");
      return false;
    }
  }
  if (stage == 2) {
    services_up_ = true;
    metrics::Node().listeners_open.Set(1);
  }
  return true;
}

// Only the first failure's reason is kept; later ones are only logged. A reason of several lines
// is logged line by line.
void ThreadMain::Fail(const char* stdout_line, const std::string& reason) {
  std::puts(stdout_line);
  std::fflush(stdout);
  std::istringstream lines(reason);
  for (std::string line; std::getline(lines, line);) ctx_.ui_log.Log("%s", line.c_str());
  if (failure_.empty()) failure_ = reason;
  RequestStop();
}

void ThreadMain::HandleRound() {
  OxMessageList messages;
  TakeMainMessages(messages);
  for (auto& msg : messages) HandleMessage(*msg);
  StartRequestedDrain();
}

// Posts the drain at most once, guarded by drain_passed_, and only after stage 2. When the post
// fails, drain_passed_ stays false, so the next round tries again.
void ThreadMain::StartRequestedDrain() {
  if (!drain_requested_.load() || drain_passed_ || !services_up_) return;
  const uint32_t seconds = ctx_.settings.api.drain_seconds;
  if (!PostThreadMessage(socket_thread_.Tid(), kMsgDrain,
                         reinterpret_cast<void*>(static_cast<uintptr_t>(seconds)), nullptr)) {
    return;
  }
  drain_passed_ = true;
  metrics::Node().listeners_open.Set(0);
  ctx_.ui_log.Log("Drain requested by signal: clients close over %u seconds", seconds);
}

// A start report needs param1 == 1; a non-null param2 means success. An empty failure text means
// the socket thread's loop itself could not be made.
void ThreadMain::HandleMessage(OxMessage& msg) {
  if (msg.code == kMsgSocketStarted) {
    if (msg.param1 != reinterpret_cast<void*>(1)) return;
    if (msg.param2 != nullptr) {
      StartService(2);
    } else {
      const std::string failure = socket_thread_.StartFailure();
      Fail("Start server failed: ThreadSocket",
           failure.empty() ? "start failed: the socket thread's event loop could not be made" : failure);
    }
  } else if (msg.code == kMsgCenterStatus) {
    const bool up = msg.param1 == reinterpret_cast<void*>(1);
    WriteCenterStatus(ctx_.settings.center_file, up, static_cast<const OxAddr*>(msg.param2));
  } else if (msg.code == kMsgDrained) {
    ctx_.ui_log.Log("Drain finished: every client closed, stopping");
    RequestStop();
  } else if (msg.code == kMsgUiLine && msg.param1 != nullptr) {
    ctx_.ui_log.Log("%s", static_cast<const std::string*>(msg.param1)->c_str());
  }
}

// Runs once per change of the local day; a keep of 0 or an empty data root disables the removal.
void ThreadMain::RemoveOldLogsOnNewDay() {
  const int64_t today = LocalToday();
  if (today == log_day_) return;
  log_day_ = today;
  const uint32_t keep = ctx_.settings.log_keep_days;
  if (keep == 0 || ctx_.settings.data_root.empty()) return;
  const size_t removed =
      RemoveOldDailyLogs(ToNarrow(ctx_.settings.data_root) + "log/", {"UI_", "Sock_", "File_"}, today, keep);
  if (removed != 0) {
    ctx_.ui_log.Log("Removed %zu daily log files older than %u days", removed, keep);
  }
}

// The node id is reset only after the socket thread has been joined.
void ThreadMain::StopServices() {
  // The socket thread goes first: it may still hand transfers to the file
  // thread until its listeners are closed.
  if (socket_thread_.Started()) {
    socket_thread_.Stop();
    ctx_.set_node_id(0);
    ctx_.ui_log.Log("Socket thread stopped");
  }
  file_thread_.StopAndJoin();
  ctx_.ui_log.Log("File thread stopped");
}

// The file is truncated on every call; when the center is down it is left empty. Returns false
// when the file cannot be opened or the line is not fully written.
bool WriteCenterStatus(const std::wstring& path, bool up, const OxAddr* center) {
  const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  if (up) {
    const std::string line = CenterStatusLine(center);
    ok = WriteFdFull(fd, line.data(), line.size());
  }
  ::close(fd);
  return ok;
}

// The address is copied for the message. The copy passes to the message, and is freed by
// ReleaseAddr, only when the post succeeds; otherwise it is deleted here.
bool PostCenterStatus(bool up, const OxAddr* center) {
  OxAddr* copy = up && center != nullptr ? new OxAddr(*center) : nullptr;
  if (PostMainMessage(OxMainTid(), kMsgCenterStatus, reinterpret_cast<void*>(up ? 1 : 0), copy,
                      &ReleaseAddr)) {
    return true;
  }
  delete copy;
  return false;
}
