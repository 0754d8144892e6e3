// Socket thread: builds its objects, opens the listeners, reports the start
// result to the main thread and runs the loop until the stop message.
#include "node/socket/thread_socket.h"

#include "node/settings/global_data.h"
#include "node/socket/socket_context.h"
#include "node/socket/socket_engine.h"
#include "oxlib/log.h"
#include "oxlib/message.h"
#include "oxlib/thread.h"

namespace {

void ReportStart(bool ok) {
  PostMainMessage(OxMainTid(), kMsgSocketStarted, reinterpret_cast<void*>(1),
                  ok ? reinterpret_cast<void*>(1) : nullptr);
}

}  // namespace

ThreadSocket::ThreadSocket(NodeContext& ctx, FileService* file)
    : ctx_(ctx), file_(file), engine_(std::make_unique<SocketEngine>()) {}

ThreadSocket::~ThreadSocket() = default;

bool ThreadSocket::Start() {
  if (started_) return false;
  SetPhase(false, false);
  if (uv_thread_create(&thread_, &ThreadSocket::Entry, this) != 0) return false;
  started_ = true;
  return true;
}

void ThreadSocket::Entry(void* self) { static_cast<ThreadSocket*>(self)->Body(); }

void ThreadSocket::Body() {
  OxNameThread("imnode-socket");
  const uint64_t tid = OxGetTid();
  tid_.store(tid);
  if (ctx_.settings.debug) ctx_.sock_log.Log("ThreadSocketStart");
  {
    auto ctx = std::make_unique<SocketContext>(*engine_, ctx_, file_);
    if (!ctx->Init(tid) || !ctx->StartListeners(ListenPlanFrom(ctx_))) {
      {
        std::lock_guard<std::mutex> lock(phase_mutex_);
        for (const std::string& line : ctx->start_failures()) {
          start_failure_ += (start_failure_.empty() ? "" : "\n") + line;
        }
      }
      ctx->AbortStart();
      ctx->Finish();
      ctx.reset();
      ctx_.sock_log.Close();
      ReportStart(false);
      SetPhase(false, true);
      return;
    }
    SocketEngine& engine = *engine_;
    OpenThreadQueue(tid, [&engine] { engine.Wake(); });
    SetPhase(true, false);
    ReportStart(true);
    ctx->Run();
    ctx->Finish();
    CloseThreadQueue(tid);
  }
  ctx_.sock_log.Close();
  SetPhase(false, true);
}

void ThreadSocket::SetPhase(bool queue_open, bool finished) {
  {
    std::lock_guard<std::mutex> lock(phase_mutex_);
    queue_open_ = queue_open;
    finished_ = finished;
  }
  phase_changed_.notify_all();
}

void ThreadSocket::Stop() {
  if (!started_) return;
  // The thread may not have opened its queue yet, or may have ended after a
  // failed start; wait for one or the other rather than joining forever.
  {
    std::unique_lock<std::mutex> lock(phase_mutex_);
    phase_changed_.wait(lock, [this] { return queue_open_ || finished_; });
    if (queue_open_) PostThreadMessage(tid_.load(), kMsgStopSocket, nullptr, nullptr);
  }
  uv_thread_join(&thread_);
  started_ = false;
  tid_.store(0);
}
