// The socket thread's inbound packet queue: other threads (chiefly the file
// thread) hand packets to the socket thread here, the socket engine takes them
// out in bounded batches. Producers are slowed, never refused, when the queue
// grows past its soft limit; a wake callback tells the engine that work has
// arrived so that a packet does not wait for the next timer tick.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

template <class T>
class PacketInbox {
 public:
  using Ptr = std::unique_ptr<T>;
  static constexpr size_t kSoftLimit = 1000000;

  PacketInbox() = default;
  PacketInbox(const PacketInbox&) = delete;
  PacketInbox& operator=(const PacketInbox&) = delete;

  // Installs (or, with an empty function, removes) the callback that runs,
  // under the queue's mutex, whenever the queue goes from empty to non-empty.
  // It must be cheap and thread-safe (an event-loop async send).
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
  }

  // Appends one packet; ownership passes to the queue. A null packet is
  // ignored. Sleeps 1 ms after releasing the mutex when the queue is above
  // the soft limit.
  void Post(Ptr packet) {
    if (!packet) return;
    std::vector<Ptr> one;
    one.push_back(std::move(packet));
    PostAll(one);
  }

  // Moves every packet of `packets`, in order, to the queue (null entries are
  // skipped) and leaves `packets` empty; same slow-down rule as Post.
  template <class Container>
  void PostAll(Container& packets) {
    bool slow = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool was_empty = queue_.empty();
      for (auto& p : packets) {
        if (p) queue_.push_back(std::move(p));
      }
      if (was_empty && !queue_.empty() && wake_) wake_();
      slow = queue_.size() > kSoftLimit;
    }
    packets.clear();
    if (slow) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  // Moves up to `max` packets from the front of the queue into `out`
  // (appended); returns how many were taken.
  size_t TakeBatch(std::vector<Ptr>& out, size_t max) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    while (n < max && !queue_.empty()) {
      out.push_back(std::move(queue_.front()));
      queue_.pop_front();
      ++n;
    }
    return n;
  }

  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size();
  }

  // Destroys every queued packet.
  void Clear() {
    std::deque<Ptr> doomed;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      doomed.swap(queue_);
    }
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Ptr> queue_;
  std::function<void()> wake_;
};
