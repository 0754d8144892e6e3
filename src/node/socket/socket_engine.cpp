// The socket engine: tick, mailbox, cross-thread delivery and parking.
#include "node/socket/socket_engine.h"

#include <chrono>
#include <utility>

#include "oxlib/message.h"
#include "uv/clock.h"

SocketEngine::~SocketEngine() {
  inbox_.SetWake({});
  inbox_.Clear();
}

bool SocketEngine::Start(uv_loop_t* loop, SocketEngineHost* host, uint64_t thread_id,
                         uint64_t tick_ms) {
  if (host_ != nullptr || host == nullptr) return false;
  if (uv_async_init(loop, &wake_, &SocketEngine::OnWake) != 0) return false;
  wake_.data = this;
  wake_open_ = true;
  if (!StartTimer(loop, tick_ms, tick_ms)) {
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    wake_open_ = false;
    return false;
  }
  host_ = host;
  thread_id_ = thread_id;
  last_second_ = SampleCurrentSecond();
  last_ms_ = NowMs();
  // Installed last: from here a post to an empty queue wakes the loop.
  inbox_.SetWake([this] { uv_async_send(&wake_); });
  return true;
}

void SocketEngine::Stop() {
  if (host_ == nullptr) return;
  // Under the queue's mutex: no producer can touch the handle once it closes.
  inbox_.SetWake({});
  if (wake_open_) {
    uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr);
    wake_open_ = false;
  }
  StopTimer();
  AbandonParked();
  host_ = nullptr;
}

void SocketEngine::PostPacket(std::unique_ptr<PPkg> packet) { inbox_.Post(std::move(packet)); }

void SocketEngine::PostPackets(std::vector<std::unique_ptr<PPkg>>& packets) {
  inbox_.PostAll(packets);
}

void SocketEngine::PostPackets(std::deque<std::unique_ptr<PPkg>>& packets) {
  inbox_.PostAll(packets);
}

bool SocketEngine::Park(std::unique_ptr<PPkg>& packet) {
  if (!packet) return false;
  const int64_t now = CurrentSecond();
  if (packet->deadline != -1 && now >= packet->deadline) return false;
  if (packet->deadline == -1) packet->deadline = now + kParkSeconds;
  parked_.push_back(std::move(packet));
  return true;
}

size_t SocketEngine::DeliveryPass() {
  if (host_ == nullptr) return 0;
  batch_.clear();
  const size_t n = inbox_.TakeBatch(batch_, kBatch);
  for (auto& packet : batch_) {
    // A returned packet was not kept by any server: it dies here.
    std::unique_ptr<PPkg> back = host_->Deliver(std::move(packet));
  }
  batch_.clear();
  return n;
}

void SocketEngine::RetryParked() {
  if (host_ == nullptr || parked_.empty()) return;
  std::deque<std::unique_ptr<PPkg>> pending;
  pending.swap(parked_);
  std::set<uint64_t> blocked;
  const int64_t now = CurrentSecond();
  for (auto& packet : pending) {
    const uint64_t key = host_->ParkKey(*packet);
    if (blocked.count(key) != 0) {
      if (packet->deadline != -1 && now >= packet->deadline) {
        host_->Abandon(std::move(packet));
      } else {
        parked_.push_back(std::move(packet));
      }
      continue;
    }
    const size_t before = parked_.size();
    std::unique_ptr<PPkg> back = host_->Deliver(std::move(packet));
    if (parked_.size() > before) blocked.insert(key);
  }
}

void SocketEngine::AbandonParked() {
  std::deque<std::unique_ptr<PPkg>> doomed;
  doomed.swap(parked_);
  for (auto& packet : doomed) {
    if (host_ != nullptr) host_->Abandon(std::move(packet));
  }
}

bool SocketEngine::Mailbox() {
  OxMessage msg;
  if (!GetThreadMessage(msg, thread_id_, true)) return false;
  if (msg.code != kMsgStopSocket) return false;
  host_->StopPass();
  Stop();
  return true;
}

void SocketEngine::OnTimer() {
  const int64_t now = SampleCurrentSecond();
  if (host_ == nullptr) return;
  if (Mailbox()) return;
  DeliveryPass();
  if (now != last_second_) {
    last_second_ = now;
    host_->SecondPass(now);
    RetryParked();
  }
  const uint64_t ms = NowMs();
  if (ms - last_ms_ < kResumeEveryMs) return;
  last_ms_ = ms;
  host_->ResumePass();
}

void SocketEngine::OnWake(uv_async_t* handle) {
  auto* self = static_cast<SocketEngine*>(handle->data);
  self->DeliveryPass();
}

uint64_t SocketEngine::NowMs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}
