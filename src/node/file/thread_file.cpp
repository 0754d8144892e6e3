// File thread, first form: an idle loop that honours the run flag. Transfers
// arrive with the file service.
#include "node/file/thread_file.h"

#include <chrono>
#include <thread>

namespace {
constexpr auto kIdleSleep = std::chrono::microseconds(100);
}  // namespace

bool ThreadFile::Start() { return OxThread::Start(0); }

void ThreadFile::StopAndJoin() { OxThread::StopAndJoin(); }

void ThreadFile::Run() {
  while (IsRunning()) std::this_thread::sleep_for(kIdleSleep);
}
