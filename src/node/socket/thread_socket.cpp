// Socket thread: builds its objects, opens the listeners, reports the start
// result to the main thread and runs the loop until the stop message.
#include "node/socket/thread_socket.h"

#include <chrono>
#include <thread>

#include "node/global_data.h"
#include "node/socket/socket_context.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "oxlib/thread.h"

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(1);

void ReportStart(bool ok) {
  PostMainMessage(OxMainTid(), kMsgSocketStarted, reinterpret_cast<void*>(1),
                  ok ? reinterpret_cast<void*>(1) : nullptr);
}

}  // namespace

SocketEngine& SocketThreadEngine() {
  static SocketEngine engine;
  return engine;
}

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
  if (Global().debug) SockLog().Log("ThreadSocketStart");
  {
    auto ctx = std::make_unique<SocketContext>(SocketThreadEngine());
    if (!ctx->Init(tid) || !ctx->StartListeners(ListenPlanFromConfig())) {
      ctx->AbortStart();
      ctx->Finish();
      ctx.reset();
      SockLog().Close();
      ReportStart(false);
      finished_.store(true);
      return;
    }
    OpenThreadQueue(tid);
    ReportStart(true);
    ctx->Run();
    ctx->Finish();
    CloseThreadQueue(tid);
  }
  SockLog().Close();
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
