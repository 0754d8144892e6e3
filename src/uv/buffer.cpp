// Byte FIFO, pooled socket buffer and the buffer pool of the socket thread.
#include "uv/buffer.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/pkg.h"
#include "uv/clock.h"

OxBufferFifo::~OxBufferFifo() = default;

// write_pos_ is clamped to the capacity. written_total_ restarts at n once it would pass the
// capacity: with capacity 2048, a total of 2000 and a commit of 100, the total becomes 100.
void OxBufferFifo::Commit(uint32_t n) {
  write_pos_ = (n > capacity_ - write_pos_) ? capacity_ : write_pos_ + n;
  written_total_ += n;
  if (written_total_ > capacity_) written_total_ = n;
}

uint32_t OxBufferFifo::Consume(uint32_t n) {
  // Dropping at least the readable length empties the buffer. With read 10 and write 50,
  // Consume(40) brings read to 50, and both positions go back to 0 with no copy.
  read_pos_ = (n >= write_pos_ - read_pos_) ? write_pos_ : read_pos_ + n;
  if (read_pos_ != 0) {
    if (read_pos_ >= write_pos_) {
      read_pos_ = write_pos_ = 0;
    } else {
      // memmove is needed because the remaining bytes and the front of the block can overlap.
      std::memmove(data_.get(), data_.get() + read_pos_, write_pos_ - read_pos_);
      write_pos_ -= read_pos_;
      read_pos_ = 0;
    }
  }
  return ReadLen();
}

uint32_t OxBufferFifo::Write(const void* src, uint32_t len) {
  // Compacting first adds the already-consumed space at the front to FreeLen.
  Consume(0);
  uint32_t n = std::min(len, FreeLen());
  if (n == 0) return 0;
  std::memcpy(WritePtr(), src, n);
  write_pos_ += n;
  written_total_ += n;
  return n;
}

bool OxBufferFifo::Reserve(uint32_t n) {
  // The buffer is emptied even when the block is kept.
  Rewind();
  if (data_ && capacity_ == n) return true;
  // The old block is freed before the new one is allocated. If the allocation fails, the buffer is
  // left with capacity 0 and no block.
  data_.reset();
  capacity_ = 0;
  // A size of 0 still gets a 1-byte block, so ReadPtr has a base and a later Reserve(0) keeps the
  // block.
  data_.reset(new (std::nothrow) uint8_t[n == 0 ? 1 : n]);
  if (!data_) return false;
  capacity_ = n;
  return true;
}

UVBuff::UVBuff() = default;
UVBuff::~UVBuff() = default;

// Resetting owner destroys the packet that this use of the buffer carried.
void UVBuff::ClearFields() {
  owner.reset();
  tag = 0;
  flags = 0;
  peer = OxAddr{};
  peer_port = 0;
  frames = 0;
  write_continues = false;
  splice_data = nullptr;
  splice_at = splice_len = 0;
}

unsigned UVBuff::WriteParts(uv_buf_t out[3]) {
  auto* at = reinterpret_cast<char*>(ReadPtr());
  const uint32_t len = ReadLen();
  // Empty parts are left out: a write whose last part is empty is not done
  // when its bytes are, and costs one more system call and poll.
  unsigned n = 0;
  auto add = [&](char* base, uint32_t size) {
    if (size > 0) out[n++] = uv_buf_init(base, size);
  };
  // With a splice, the parts are the readable bytes before splice_at, the spliced bytes, then the
  // rest. For 100 readable bytes, splice_at 30 and splice_len 500, the parts are 30, 500 and 70
  // bytes.
  if (Spliced()) {
    add(at, splice_at);
    add(reinterpret_cast<char*>(const_cast<uint8_t*>(splice_data)), splice_len);
    add(at + splice_at, len - splice_at);
  } else {
    add(at, len);
  }
  // When every part is empty, one zero-length part is still returned, so the count is never 0.
  if (n == 0) out[n++] = uv_buf_init(at, 0);
  return n;
}

// home_ is not touched; Get sets taken_at again after a reuse.
bool UVBuff::Reset(uint32_t n) {
  bool ok = Reserve(n);
  stamp = 0;
  taken_at = 0;
  ClearFields();
  return ok;
}

void UVBuff::Clear() {
  Rewind();
  ClearFields();
}

// home_ is null only for buffers that never came from Get, such as the loop read buffer; those are
// deleted.
void UVBuffReturn::operator()(UVBuff* buf) const {
  if (buf->home_ != nullptr) {
    buf->home_->Take(buf);
  } else {
    delete buf;
  }
}

BufferPool::BufferPool(uint32_t max_idle_8k, uint32_t max_idle)
    : max_idle_8k_(max_idle_8k), max_idle_(max_idle) {}

BufferPool::~BufferPool() { Clear(); }

// Only exact class capacities match; oversize buffers get -1.
int BufferPool::ClassIndex(uint32_t capacity) {
  for (int i = 0; i < 4; ++i) {
    if (capacity == kClassSizes[i]) return i;
  }
  return -1;
}

uint32_t BufferPool::IdleLimit(int class_index) const {
  return kClassSizes[class_index] == 8192 ? max_idle_8k_ : max_idle_;
}

// Requests are rounded up to the first class that fits. A size of 3000 gets a 4096-byte buffer; a
// size of 20000 passes every class and gets an unpooled 20000-byte buffer.
UVBuffPtr BufferPool::Get(uint32_t size) {
  if (size > kMaxBufferSize) return UVBuffPtr();
  int index = 0;
  while (index < 4 && size > kClassSizes[index]) ++index;
  uint32_t capacity = index < 4 ? kClassSizes[index] : size;
  std::unique_ptr<UVBuff> buf;
  if (index < 4) {
    ++counters_.gets[index];
    if (!idle_[index].empty()) {
      buf = idle_[index].pop_front();
      if (!buf->Reset(capacity)) buf.reset();  // cannot fail: the block is kept
      // fewest_idle_ keeps the lowest idle count of each class since the last Trim, and Trim uses
      // it.
      fewest_idle_[index] = std::min(fewest_idle_[index], idle_[index].size());
    }
  } else {
    ++counters_.oversize_gets;
  }
  if (!buf) {
    buf.reset(new (std::nothrow) UVBuff());
    if (!buf || !buf->Reserve(capacity)) return UVBuffPtr();
    // Only class-sized allocations are counted, and only Clear lowers the count.
    if (index < 4) bytes_allocated_ += capacity;
  }
  buf->taken_at = CurrentSecond();
  // Oversize buffers get a home as well, so they come back through Take, find no class and are
  // counted as discards.
  buf->home_ = this;
  return UVBuffPtr(buf.release());
}

void BufferPool::Take(UVBuff* raw) {
  // Taking ownership here deletes the buffer on every path that does not keep it.
  std::unique_ptr<UVBuff> buf(raw);
  if (!buf) return;
  // The owner is destroyed even when the buffer is kept idle.
  buf->owner.reset();
  int index = ClassIndex(buf->Capacity());
  if (index >= 0 && idle_[index].size() < IdleLimit(index)) {
    ++counters_.puts[index];
    idle_[index].push_back(std::move(buf));
    return;
  }
  ++counters_.discards;
}

UVBuffPtr BufferPool::CopyOf(const UVBuff& src, uint32_t min_capacity) {
  UVBuffPtr copy = Get(std::max(min_capacity, src.Capacity()));
  if (copy) copy->Write(src.ReadPtr(), src.ReadLen());
  return copy;
}

void BufferPool::Clear() {
  for (auto& list : idle_) list.clear();
  for (size_t& fewest : fewest_idle_) fewest = 0;
  bytes_allocated_ = 0;
  counters_ = BufferPoolCounters{};
}

// Each class loses as many buffers from the front as its lowest idle count since the last Trim. A
// class holding 10 whose lowest count was 3 loses its 3 oldest buffers and starts the next period
// at 7.
void BufferPool::Trim() {
  for (int i = 0; i < 4; ++i) {
    // The oldest idle buffers go first; the ones just returned stay warm.
    for (size_t n = fewest_idle_[i]; n > 0 && !idle_[i].empty(); --n) {
      idle_[i].pop_front();
      ++counters_.trimmed;
    }
    fewest_idle_[i] = idle_[i].size();
  }
}

std::unique_ptr<WriteState> BufferPool::TakeWriteState() {
  if (!spare_states_.empty()) return spare_states_.pop_front();
  return std::unique_ptr<WriteState>(new (std::nothrow) WriteState{});
}

void BufferPool::PutWriteState(std::unique_ptr<WriteState> state) {
  // A null state, or one arriving when the spares are full, is destroyed together with whatever
  // its queues hold.
  if (!state || spare_states_.size() >= kSpareWriteStates) return;
  // Clearing the queues drops their UVBuffPtrs, which returns each buffer to its pool.
  state->send_queue.clear();
  state->bulk_queue.clear();
  state->in_flight_normal = state->in_flight_bulk = 0;
  state->in_flight_frames = 0;
  state->in_flight_bytes = 0;
  state->waiting_normal = state->waiting_bulk = 0;
  state->queued_normal_bytes = state->queued_bulk_bytes = 0;
  state->refused = false;
  state->full_since = 0;
  spare_states_.push_back(std::move(state));
}

UVBuff* BufferPool::LoopReadBuffer() {
  // The buffer is made on first use; if allocation fails, the next call tries again.
  if (!loop_read_) {
    auto made = std::unique_ptr<UVBuff>(new (std::nothrow) UVBuff());
    if (!made || !made->Reserve(kLoopReadSize)) return nullptr;
    loop_read_ = std::move(made);
  }
  return loop_read_.get();
}

size_t BufferPool::IdleCount(uint32_t class_size) const {
  int index = ClassIndex(class_size);
  return index < 0 ? 0 : idle_[index].size();
}
