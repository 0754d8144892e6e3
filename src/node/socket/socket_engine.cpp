// The socket engine: wake-ups, mailbox, cross-thread delivery, the second
// and resume timers, and parking.
#include "node/socket/socket_engine.h"

#include <algorithm>
#include <set>
#include <utility>

#include "oxlib/message.h"
#include "oxlib/time_format.h"
#include "uv/clock.h"

namespace {

template <class H>
uv_handle_t* AsHandle(H* h) {
  return reinterpret_cast<uv_handle_t*>(h);
}

}  // namespace

// The wake callback is dropped first, so a post that races with destruction no longer reaches the
// async handle. Whatever is still queued is then destroyed with the engine.
SocketEngine::~SocketEngine() {
  inbox_.SetWake({});
  inbox_.Clear();
}

// A second Start is refused, and so is a restart while the handles of an earlier run are still
// closing (open_handles_ only falls back to zero in OnClosed). The async handle is counted as soon
// as its init succeeds, and the two timers and the prepare handle are counted together.
bool SocketEngine::Start(uv_loop_t* loop, SocketEngineHost* host, uint64_t thread_id) {
  if (host_ != nullptr || host == nullptr || open_handles_ != 0) return false;
  if (uv_async_init(loop, &wake_, &SocketEngine::OnWake) != 0) return false;
  wake_.data = this;
  ++open_handles_;
  uv_timer_init(loop, &second_);
  uv_timer_init(loop, &resume_);
  uv_prepare_init(loop, &prepare_);
  second_.data = resume_.data = prepare_.data = this;
  open_handles_ += 3;
  host_ = host;
  thread_id_ = thread_id;
  // Seeded with the current second, so the first SecondTick does nothing until the second actually
  // changes.
  last_second_ = SampleCurrentSecond();
  resume_running_ = false;
  // Runs before each wait of the loop; OnPrepare drives the room pass, the resume timer and
  // PassDone from there.
  uv_prepare_start(&prepare_, &SocketEngine::OnPrepare);
  ArmSecondTimer();
  // Installed last: from here a post to an empty queue wakes the loop.
  inbox_.SetWake([this] { uv_async_send(&wake_); });
  // Packets or messages that came before the wake-up existed.
  uv_async_send(&wake_);
  return true;
}

// Closing is asynchronous: open_handles_ reaches zero only after the loop has run OnClosed for all
// four handles. host_ is cleared last because AbandonParked still hands every parked packet to the
// host.
void SocketEngine::Stop() {
  if (host_ == nullptr) return;
  // Under the queue's mutex: no producer can touch the handle once it closes.
  inbox_.SetWake({});
  CloseHandle(AsHandle(&wake_));
  CloseHandle(AsHandle(&second_));
  CloseHandle(AsHandle(&resume_));
  CloseHandle(AsHandle(&prepare_));
  resume_running_ = false;
  AbandonParked();
  host_ = nullptr;
}

// Skips a handle that is already closing, so each handle is closed and counted down exactly once.
void SocketEngine::CloseHandle(uv_handle_t* handle) {
  if (!uv_is_closing(handle)) uv_close(handle, &SocketEngine::OnClosed);
}

void SocketEngine::OnClosed(uv_handle_t* handle) { --static_cast<SocketEngine*>(handle->data)->open_handles_; }

size_t SocketEngine::PostPackets(std::vector<std::unique_ptr<PPkg>>& packets) {
  return inbox_.PostAll(packets);
}

size_t SocketEngine::PostPackets(std::deque<std::unique_ptr<PPkg>>& packets) {
  return inbox_.PostAll(packets);
}

std::unique_ptr<PPkg> SocketEngine::PostPacket(std::unique_ptr<PPkg> packet) {
  return inbox_.Post(std::move(packet));
}

// The bounds are 256 packets per key and 32 MiB in total. Example: a packet with deadline -1
// parked at second 1000 gets deadline 1030. Parked again at 1010, it keeps 1030, and from 1030 on
// Park refuses it. operator[] creates a zero count for a new key, so that entry is erased on
// refusal and HasParked stays false.
bool SocketEngine::Park(std::unique_ptr<PPkg>& packet) {
  if (!packet || host_ == nullptr) return false;
  const int64_t now = CurrentSecond();
  if (packet->deadline != -1 && now >= packet->deadline) return false;
  const uint64_t key = host_->ParkKey(*packet);
  const size_t bytes = host_->ParkBytes(*packet);
  size_t& per_key = parked_per_key_[key];
  if (per_key >= kParkedPerKeyMax || parked_bytes_ + bytes > kParkedBytesMax) {
    if (per_key == 0) parked_per_key_.erase(key);
    return false;
  }
  ++per_key;
  parked_bytes_ += bytes;
  if (packet->deadline == -1) packet->deadline = now + kParkSeconds;
  parked_.push_back(std::move(packet));
  return true;
}

// Reverses Park's accounting for one packet. The byte total is clamped at zero, so a larger
// ParkBytes result never wraps the unsigned sum.
void SocketEngine::Unpark(const PPkg& packet) {
  auto it = parked_per_key_.find(host_->ParkKey(packet));
  if (it != parked_per_key_.end() && --it->second == 0) parked_per_key_.erase(it);
  parked_bytes_ -= std::min(parked_bytes_, host_->ParkBytes(packet));
}

// Takes at most one batch; OnWake sends another wake-up while packets remain queued.
size_t SocketEngine::DeliveryPass() {
  if (host_ == nullptr) return 0;
  batch_.clear();
  const size_t n = inbox_.TakeBatch(batch_, kBatch);
  ForEachPrefetched(batch_, [this](std::unique_ptr<PPkg>& packet) {
    // A returned packet was not kept by any server: it dies here.
    std::unique_ptr<PPkg> back = host_->Deliver(std::move(packet));
  });
  batch_.clear();
  return n;
}

// Every packet is taken out and uncounted first, so that Deliver can park it again through Park
// within fresh bounds. A key becomes blocked once its delivery grew parked_. Example: with A1 A2
// A3 parked, if A1 is parked again, A2 and A3 are re-parked behind it rather than overtaking it,
// or abandoned when their deadline passed or the bounds are full.
void SocketEngine::RetryParked() {
  if (host_ == nullptr || parked_.empty()) return;
  std::deque<std::unique_ptr<PPkg>> pending;
  pending.swap(parked_);
  for (const auto& packet : pending) Unpark(*packet);
  std::set<uint64_t> blocked;
  const int64_t now = CurrentSecond();
  for (auto& packet : pending) {
    const uint64_t key = host_->ParkKey(*packet);
    if (blocked.count(key) != 0) {
      // Waits behind its connection's re-parked packet, within the bounds.
      if ((packet->deadline != -1 && now >= packet->deadline) || !Park(packet)) {
        host_->Abandon(std::move(packet));
      }
      continue;
    }
    const size_t before = parked_.size();
    std::unique_ptr<PPkg> back = host_->Deliver(std::move(packet));
    if (parked_.size() > before) blocked.insert(key);
  }
}

// The counters are reset together with the queue. Each packet goes to the host's Abandon, or is
// simply destroyed with `doomed` when no host is set.
void SocketEngine::AbandonParked() {
  std::deque<std::unique_ptr<PPkg>> doomed;
  doomed.swap(parked_);
  parked_per_key_.clear();
  parked_bytes_ = 0;
  for (auto& packet : doomed) {
    if (host_ != nullptr) host_->Abandon(std::move(packet));
  }
}

// The loop condition checks host_, so nothing more is taken once a stop ran. Returning true tells
// OnWake to skip its delivery pass. A file-room message runs the resume pass at once; every other
// code goes to the host.
bool SocketEngine::Mailbox() {
  OxMessage msg;
  while (host_ != nullptr && GetThreadMessage(msg, thread_id_, true)) {
    if (msg.code == kMsgStopSocket) {
      host_->StopPass();
      Stop();
      return true;
    }
    // The file thread took data again: paused readers may go on now.
    if (msg.code == kMsgFileRoom) {
      host_->ResumePass();
    } else {
      host_->Message(msg);
    }
  }
  return false;
}

// A timer that fires twice within the same second is ignored by comparing with last_second_.
// Parked packets are retried after the idle sweep.
void SocketEngine::SecondTick() {
  const int64_t now = SampleCurrentSecond();
  if (host_ == nullptr || now == last_second_) return;
  last_second_ = now;
  host_->SecondPass(now);
  RetryParked();
}

// A one-shot timer aimed at the next second boundary; OnSecond re-arms it after each tick.
void SocketEngine::ArmSecondTimer() {
  uv_timer_start(&second_, &SocketEngine::OnSecond, static_cast<uint64_t>(MsToNextSecond()), 0);
}

// The timer is only touched when the wanted state changes; resume_running_ mirrors whether it
// runs, repeating every 2 ms.
void SocketEngine::UpdateResumeTimer() {
  const bool want = host_ != nullptr && host_->AnyPaused();
  if (want == resume_running_) return;
  resume_running_ = want;
  if (want) {
    uv_timer_start(&resume_, &SocketEngine::OnResume, kResumeEveryMs, kResumeEveryMs);
  } else {
    uv_timer_stop(&resume_);
  }
}

// The mailbox runs before delivery, so a stop is seen before any packets are handed over.
// Re-sending the wake-up instead of looping lets the loop's I/O run between batches of 500.
void SocketEngine::OnWake(uv_async_t* handle) {
  auto* self = static_cast<SocketEngine*>(handle->data);
  SampleCurrentSecond();
  if (self->Mailbox()) return;
  self->DeliveryPass();
  // More than one batch waiting: the rest goes after the loop's I/O.
  if (self->host_ != nullptr && self->inbox_.Size() > 0) uv_async_send(&self->wake_);
}

void SocketEngine::OnSecond(uv_timer_t* handle) {
  auto* self = static_cast<SocketEngine*>(handle->data);
  self->SecondTick();
  // Not re-armed once the engine is stopped, because the timer handle is then closing.
  if (self->host_ != nullptr) self->ArmSecondTimer();
}

void SocketEngine::OnResume(uv_timer_t* handle) {
  auto* self = static_cast<SocketEngine*>(handle->data);
  if (self->host_ != nullptr) self->host_->ResumePass();
}

// room_freed_ is cleared on every pass, even when nothing is paused, so a stale flag cannot
// trigger a room pass later.
void SocketEngine::OnPrepare(uv_prepare_t* handle) {
  auto* self = static_cast<SocketEngine*>(handle->data);
  // The second the coming pass works with (idle deadlines taken when bytes
  // move sample their own, see FreshCurrentSecond).
  SampleCurrentSecond();
  if (std::exchange(self->room_freed_, false) && self->host_ != nullptr &&
      self->host_->AnyPaused()) {
    self->host_->RoomPass();
  }
  self->UpdateResumeTimer();
  if (self->host_ != nullptr) self->host_->PassDone();
}
