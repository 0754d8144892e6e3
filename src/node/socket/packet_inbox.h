// The socket thread's inbound packet queue: other threads (chiefly the file
// thread) hand packets to the socket thread here, the socket engine takes them
// out in bounded batches on the socket thread. The queue is bounded: a post
// that would pass the bound is refused and the producer keeps what was not
// taken; nobody sleeps. A wake callback tells the engine that work arrived.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

template <class T>
class PacketInbox {
 public:
  using Ptr = std::unique_ptr<T>;
  static constexpr size_t kDefaultLimit = 1000000;

  explicit PacketInbox(size_t limit = kDefaultLimit) : limit_(limit) {}
  PacketInbox(const PacketInbox&) = delete;
  PacketInbox& operator=(const PacketInbox&) = delete;

  // Installs (or, with an empty function, removes) the callback that runs,
  // under the queue's mutex, whenever the queue goes from empty to non-empty
  // and on Nudge. It must be cheap and thread-safe (an event-loop async
  // send). Once SetWake returns, the old callback is not running.
  void SetWake(std::function<void()> wake) {
    std::lock_guard<std::mutex> lock(mutex_);
    wake_ = std::move(wake);
  }

  // Runs the wake callback, if one is installed.
  void Nudge() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wake_) wake_();
  }

  // Moves the packets of `packets`, in order, to the queue while it is below
  // its limit (null entries are dropped). What the queue refused stays in
  // `packets`, in order; the rest is gone from it. Returns the refused count.
  template <class Container>
  size_t PostAll(Container& packets) {
    Container refused;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const bool was_empty = queue_.empty();
      for (auto& p : packets) {
        if (!p) continue;
        if (queue_.size() < limit_) {
          queue_.push_back(std::move(p));
        } else {
          refused.push_back(std::move(p));
        }
      }
      if (was_empty && !queue_.empty() && wake_) wake_();
    }
    packets.swap(refused);
    return packets.size();
  }

  // One packet; returns it when the queue refused it.
  Ptr Post(Ptr packet) {
    std::vector<Ptr> one;
    one.push_back(std::move(packet));
    PostAll(one);
    return one.empty() ? nullptr : std::move(one.front());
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
  const size_t limit_;
  mutable std::mutex mutex_;
  std::deque<Ptr> queue_;
  std::function<void()> wake_;
};
