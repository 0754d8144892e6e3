// Pooled byte buffers of the networking layer. Every byte read from or written
// to a socket lives in a UVBuff (a byte FIFO plus a few per-use fields); the
// socket thread's BufferPool hands them out in four size classes and keeps a
// bounded number of idle ones, so the hot path does not allocate per packet,
// and gives back what stayed idle for a whole trim period. The pool also owns
// the loop's read buffer, which every TCP connection of the loop reads into,
// and the spare write states, which only connections with something to
// write hold.
// A UVBuffPtr returns its buffer to the pool when it is dropped. Everything
// here belongs to one loop thread (the socket thread in the node).
#pragma once

#include <uv.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "oxlib/address.h"
#include "uv/ring_queue.h"

class PPkg;
class BufferPool;

// A heap block with a read and a write position: readable bytes are
// [read_pos, write_pos), free space is [write_pos, capacity).
class OxBufferFifo {
 public:
  OxBufferFifo() = default;
  OxBufferFifo(const OxBufferFifo&) = delete;
  OxBufferFifo& operator=(const OxBufferFifo&) = delete;
  virtual ~OxBufferFifo();

  uint8_t* ReadPtr() { return data_.get() + read_pos_; }
  const uint8_t* ReadPtr() const { return data_.get() + read_pos_; }
  uint32_t ReadLen() const { return write_pos_ - read_pos_; }
  uint8_t* WritePtr() { return data_.get() + write_pos_; }
  uint32_t FreeLen() const { return capacity_ - write_pos_; }
  uint32_t Capacity() const { return capacity_; }
  // Bytes committed since the last reset; restarts at n when it would pass the capacity.
  uint32_t WrittenTotal() const { return written_total_; }

  // Records n bytes written directly into the free space (clamped to the capacity).
  void Commit(uint32_t n);
  // Drops n readable bytes and moves the rest to the front of the block;
  // returns the readable length left. Consume(0) only compacts.
  uint32_t Consume(uint32_t n);
  // Compacts, then copies as much of src as fits; returns the bytes copied.
  uint32_t Write(const void* src, uint32_t len);
  // Empties the buffer and makes its block n bytes (kept when already n).
  // Returns false when the allocation fails (the buffer then has no block).
  bool Reserve(uint32_t n);

 protected:
  void Rewind() { read_pos_ = write_pos_ = written_total_ = 0; }

 private:
  uint32_t capacity_ = 0;
  uint32_t written_total_ = 0;
  uint32_t read_pos_ = 0;
  uint32_t write_pos_ = 0;
  std::unique_ptr<uint8_t[]> data_;
};

// A byte FIFO with the fields the socket layer attaches to one use of it.
class UVBuff : public OxBufferFifo {
 public:
  UVBuff();
  ~UVBuff() override;

  int64_t stamp = 0;              // second at which a packet was serialised into it
  int64_t taken_at = 0;           // second at which the pool last handed it out
  std::unique_ptr<PPkg> owner;    // lives as long as this use of the buffer
  uint32_t tag = 0;               // header value copied in by the UDP sender
  OxAddr peer{};                  // datagram source or destination
  uint16_t peer_port = 0;
  uint8_t flags = 0;
  // Frames a connection appended to this buffer while it waited in a write
  // queue (0: an ordinary buffer, one frame or datagram); only such buffers
  // take further frames.
  uint32_t frames = 0;
  // A buffer with an owner ends its write (the owner hears that it was
  // written before anything queued behind it goes out) unless this is set.
  bool write_continues = false;
  // Bytes of the frame that stay outside the buffer: a write sends
  // splice_len bytes from splice_data (memory of the owner) after the first
  // splice_at readable bytes, then the rest of them.
  const uint8_t* splice_data = nullptr;
  uint32_t splice_at = 0;
  uint32_t splice_len = 0;

  // Whether a write sends a splice with the readable bytes.
  bool Spliced() const { return splice_data != nullptr && splice_at <= ReadLen(); }
  // The bytes a write of this buffer sends: the readable ones and the splice.
  uint32_t WireLen() const { return ReadLen() + (Spliced() ? splice_len : 0); }
  // The pieces of memory a write sends, in order: 1, or up to 3 with a
  // splice (none of them empty unless the buffer sends nothing), written to
  // out; returns the count.
  unsigned WriteParts(uv_buf_t out[3]);

  // Reserve(n) and clears every per-use field, destroying the owner.
  bool Reset(uint32_t n);
  // Empties the buffer and clears every per-use field, keeping the block.
  void Clear();

 private:
  friend class BufferPool;
  friend struct UVBuffReturn;
  void ClearFields();

  BufferPool* home_ = nullptr;  // the pool it returns to; null: deleted when dropped
};

// Deleter of UVBuffPtr: hands the buffer back to the pool it came from (or
// deletes it when it has none).
struct UVBuffReturn {
  void operator()(UVBuff* buf) const;
};
using UVBuffPtr = std::unique_ptr<UVBuff, UVBuffReturn>;

// What a TCP connection holds only while it has something to write (see
// UVTcp): the write request, the normal and the bulk queue with the write in
// flight at their front, their counts and the refusal state. A quiet
// connection gives it back to its pool, so an idle one holds none.
struct WriteState {
  uv_write_t req{};
  RingQueue<UVBuffPtr> send_queue;
  RingQueue<UVBuffPtr> bulk_queue;
  // The write in flight carries the first in_flight_normal buffers of
  // send_queue, then the first in_flight_bulk of bulk_queue.
  uint16_t in_flight_normal = 0;
  uint16_t in_flight_bulk = 0;
  uint32_t in_flight_frames = 0;  // frames and bytes the write in flight carries
  size_t in_flight_bytes = 0;
  uint32_t waiting_normal = 0;  // frames queued behind the write in flight
  uint32_t waiting_bulk = 0;
  size_t queued_normal_bytes = 0;  // bytes queued, the write in flight included
  size_t queued_bulk_bytes = 0;
  bool refused = false;     // a frame was refused since the last write finished
  int64_t full_since = 0;   // second of the first refusal since the last write finished

  // Nothing queued, nothing in flight, no refusal pending: the state may go.
  bool Quiet() const {
    return send_queue.empty() && bulk_queue.empty() && !refused && full_since == 0;
  }
};

// Counters of a pool; class index 0..3 is 2048, 4096, 8192, 16384 bytes.
struct BufferPoolCounters {
  uint32_t gets[4] = {};
  uint32_t puts[4] = {};
  uint32_t oversize_gets = 0;
  uint32_t discards = 0;
  uint32_t trimmed = 0;  // idle buffers deleted by Trim
};

// The socket thread's buffer pool; not thread-safe.
class BufferPool {
 public:
  static constexpr uint32_t kClassSizes[4] = {2048, 4096, 8192, 16384};
  static constexpr uint32_t kMaxBufferSize = 65280;  // largest frame any sender makes
  // Idle buffers kept per class: enough for the frames a busy loop has queued
  // and in flight at once, so that routing reuses them instead of allocating;
  // Trim gives back whatever a quiet period did not need.
  static constexpr uint32_t kDefaultIdleLimit = 256;
  static constexpr uint32_t kLoopReadSize = kMaxBufferSize;  // the loop's read buffer
  static constexpr size_t kSpareWriteStates = 256;

  explicit BufferPool(uint32_t max_idle_8k = kDefaultIdleLimit, uint32_t max_idle = kDefaultIdleLimit);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of the class that fits `size` (reused when one is idle), or an
  // unpooled one of exactly `size` bytes from 16385 to 65280; null above that
  // or when memory runs out.
  UVBuffPtr Get(uint32_t size);
  // Takes a buffer back: its owner is destroyed; it is kept idle when its
  // class list has room, else deleted and counted as a discard.
  void Put(UVBuffPtr buf) { buf.reset(); }
  // A buffer of at least max(min_capacity, src capacity) holding a copy of
  // src's readable bytes; null when none can be had.
  UVBuffPtr CopyOf(const UVBuff& src, uint32_t min_capacity);
  // Deletes every idle buffer and zeroes bytes_allocated and the counters.
  void Clear();
  // Deletes the idle buffers no Get needed since the previous Trim (the
  // fewest a class held idle in that period); the owner calls it on a timer,
  // so that an idle loop gives its memory back within two periods.
  void Trim();

  // The loop's read buffer (kLoopReadSize bytes, made on first use; null
  // when memory runs out). A connection fills it in one read, takes what it
  // can and moves the rest into a buffer of its own; between reads it is empty.
  UVBuff* LoopReadBuffer();
  // An empty buffer without a block: the read view of a connection that holds
  // no bytes of its own.
  UVBuff* EmptyBuffer() { return &empty_; }

  // A write state for a connection that has something to write (a spare
  // one when there is, with its queue slots); null when memory runs out. A
  // state comes back through PutWriteState, which empties its queues (their
  // buffers come back too) and zeroes its counts; at most kSpareWriteStates
  // are kept.
  std::unique_ptr<WriteState> TakeWriteState();
  void PutWriteState(std::unique_ptr<WriteState> state);
  size_t SpareWriteStates() const { return spare_states_.size(); }

  // Bytes waiting in the send queues of every connection of this pool's
  // loop (the write in flight included); the connections keep the count.
  static constexpr size_t kMaxQueuedBytes = 256u << 20;
  size_t QueuedBytes() const { return queued_bytes_; }
  void AddQueued(size_t n) { queued_bytes_ += n; }
  void SubQueued(size_t n) { queued_bytes_ -= std::min(n, queued_bytes_); }

  uint32_t BytesAllocated() const { return bytes_allocated_; }
  const BufferPoolCounters& Counters() const { return counters_; }
  // Idle buffers held for the class of capacity class_size (0 for other sizes).
  size_t IdleCount(uint32_t class_size) const;

 private:
  friend struct UVBuffReturn;
  void Take(UVBuff* buf);
  static int ClassIndex(uint32_t capacity);
  uint32_t IdleLimit(int class_index) const;

  uint32_t max_idle_8k_;
  uint32_t max_idle_;
  uint32_t bytes_allocated_ = 0;
  size_t queued_bytes_ = 0;
  BufferPoolCounters counters_;
  RingQueue<std::unique_ptr<UVBuff>> idle_[4];
  size_t fewest_idle_[4] = {};  // per class, since the previous Trim
  std::unique_ptr<UVBuff> loop_read_;
  UVBuff empty_;
  RingQueue<std::unique_ptr<WriteState>> spare_states_;
};
