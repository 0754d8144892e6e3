// A FIFO of movable values on a power-of-two ring that keeps its slots once
// grown, so that steady queueing (write queues, the UDP backlog) does not
// allocate per element the way a deque does at every block boundary. Not
// synchronised: one thread at a time (the socket thread in the node).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

template <class T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  void push_back(T value) {
    if (count_ == slots_.size()) Grow();
    slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(value);
    ++count_;
  }
  // The i-th value from the front; i must be below size().
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  // Takes the first value out; the queue must not be empty.
  T pop_front() {
    T value = std::move(slots_[head_]);
    slots_[head_] = T();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --count_;
    return value;
  }
  // Destroys every value, first to last; keeps the slots.
  void clear() {
    while (!empty()) pop_front();
  }
  // Gives the slots back when the queue is empty (a quiet queue's memory).
  void release_if_empty() {
    if (!empty()) return;
    std::vector<T>().swap(slots_);
    head_ = 0;
  }

 private:
  static constexpr size_t kFirstSlots = 8;

  void Grow() {
    std::vector<T> bigger(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    for (size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    slots_.swap(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;
  size_t head_ = 0;
  size_t count_ = 0;
};
