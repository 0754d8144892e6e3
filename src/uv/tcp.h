// One TCP stream of the socket thread with the node's buffering rules: reads
// go into the loop's read buffer, and a connection keeps bytes of its own (in
// a pooled buffer sized to them, grown for large frames) only while the
// listener left some unread; two bounded write queues (normal before bulk)
// with exactly one write in flight, which gathers queued buffers (up to
// kGatherBuffers pieces of memory); an idle deadline, and close-after-send.
// UVTcpSrvClient is the server-side connection that hands every event to its
// UVTcpSrv.
//
// Lifetime: a connection object is owned by its server and destroyed only
// after the loop has run the handle's close callback, so no callback ever sees
// a freed object; Close() is idempotent.
#pragma once

#include <uv.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "oxlib/address.h"
#include "uv/buffer.h"
#include "uv/ring_queue.h"

class UVTcpSrv;

// State bits of a connection.
enum UVTcpStateBit : uint16_t {
  kTcpOpen = 1u << 0,
  kTcpAccepted = 1u << 1,
  kTcpActive = 1u << 2,
  kTcpWriting = 1u << 3,
  kTcpReading = 1u << 4,
  kTcpPaused = 1u << 5,
  kTcpClosing = 1u << 6,
  kTcpCloseAfterSend = 1u << 7,
};

class UVTcp {
 public:
  // A full buffer of its own grows to this once; full at this size, reading
  // stops until the listener takes bytes (the largest frame fits).
  static constexpr uint32_t kReadMaxGrow = BufferPool::kMaxBufferSize;
  // Kept bytes are copied into the loop's buffer in front of the next read
  // when they are few (up to kCopyPending) or, up to kCopyStreaming, no more
  // than the last read brought (a connection that streams; the copy costs at
  // most what was read). More (a large frame arriving slowly) are read into
  // the connection's own buffer, which holds little more than that frame.
  static constexpr uint32_t kCopyPending = 2048;
  static constexpr uint32_t kCopyStreaming = BufferPool::kLoopReadSize / 2;
  // Reads that fill the buffer offered one after the other in one pass of
  // the loop (the loop reads a socket again at once while reads come back
  // full, up to 32 times). After this many the connection lets the pass go
  // on and reads again in the next one, so that a bulk sender (an upload)
  // moves about 256 KiB per pass instead of 2 MiB while every other
  // connection waits for the pass to end. Fewer would wake the file thread
  // for ever smaller runs of pieces.
  static constexpr uint8_t kFullReadsPerPass = 4;
  static constexpr uint16_t kQueueLimit = 1000;      // a queue holds at most kQueueLimit + 1
  static constexpr unsigned kGatherBuffers = 64;     // parts one write carries at most
  static constexpr size_t kGatherBytes = 256 * 1024; // and bytes (a larger first buffer goes alone)
  static constexpr uint32_t kAppendBytes = 16384;    // a shared buffer for frames queued behind a write
  // Bytes each queue may hold (the write in flight included) before it
  // refuses; a frame may take it past the bound by its own length.
  static constexpr size_t kQueueBytes = 4u << 20;
  static constexpr size_t kBulkQueueBytes = 4u << 20;
  // A queue that refused a frame and has not finished a write since for this
  // long belongs to a slow consumer (see SlowConsumer).
  static constexpr int64_t kWriteDeadlineSeconds = 10;
  // A framed listener's connection that has not logged in this long after
  // its accept is closed (UVTcpSrv::SetLoginDeadline).
  static constexpr int64_t kLoginSeconds = 30;
  static constexpr int64_t kIdleSeconds = 45;
  static constexpr int64_t kCloseAfterSendGrace = 5;
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  UVTcp(uint64_t id, BufferPool* pool);
  UVTcp(const UVTcp&) = delete;
  UVTcp& operator=(const UVTcp&) = delete;
  virtual ~UVTcp();

  // Prepares the object for a new stream on `loop`: marks it open, initialises
  // the handle and sets the deadline. Does nothing and returns true when
  // already open; false when the handle cannot be initialised.
  bool Attach(uv_loop_t* loop, int64_t deadline);
  // Clears the state and deadline and returns every queued buffer and the
  // kept read bytes to the pool. Refused (false) while the loop still holds
  // the handle, whose write in flight and read buffer it may be using.
  bool ResetConnection();

  // Writes `buf` now or queues it (bulk selects the bulk queue; bulk buffers
  // are written only while the normal queue is empty). Returns false when the
  // queue already holds more than 1000 buffers waiting (the write in flight
  // not counted) or its byte bound, when the queues of the whole loop hold
  // BufferPool::kMaxQueuedBytes, or the connection is closing or not open.
  // Past its byte bound a connection that sheds slow consumers is closed
  // (see SetSlowConsumerRules). The refused buffer
  // then goes back to the pool, owner included. A buffer with an owner is
  // the last of its write unless it is marked write_continues: its
  // completion hook runs before anything queued behind it is written.
  bool Send(UVBuffPtr buf, bool bulk);
  // Like Send, but a refused buffer stays with the caller in `buf`, owner
  // included, so that a kept packet can be taken back.
  bool TrySend(UVBuffPtr& buf, bool bulk);
  // Queues one frame of at most `max_len` bytes that `build(dst, room)` writes
  // straight into the write queue, returning its length (<= 0: nothing is
  // queued and that value comes back). Frames share buffers: the frame goes
  // into the queue's last buffer when that one waits (not in flight), holds
  // only frames queued this way and has room; else into a new pooled buffer
  // (of kAppendBytes while a write is in flight, as more will follow).
  // Returns the length queued, or 0 when refused like Send or no buffer can
  // be had. The queue limit counts frames, not buffers.
  template <class Build>
  int AppendFrame(uint32_t max_len, bool bulk, Build&& build);
  // AppendFrame of a copy of `len` bytes.
  int SendCopy(const uint8_t* data, uint32_t len, bool bulk);

  // Sets the idle deadline unless the connection is closing or closing after send.
  void SetDeadline(int64_t t);
  // Ends the connection once its pending writes are done: stops reading and
  // moves the deadline to t + 5 (servers pass 1: the next sweep closes it at the latest).
  void CloseAfterSend(int64_t t);
  // True when the idle deadline lies before `now`.
  bool IsExpired(int64_t now) const { return deadline_ < now; }
  // A peer that does not read what is sent to it: with the rules on (the
  // default), a queue going past its byte bound closes the connection at
  // once, and SlowConsumer is true once a queue refused a frame and no write
  // finished for kWriteDeadlineSeconds. A peer whose queue is back-pressure
  // for its senders (the center link) turns them off.
  void SetSlowConsumerRules(bool on) { slow_rules_ = on; }
  bool SlowConsumer(int64_t now) const {
    return slow_rules_ && out_ && out_->full_since != 0 &&
           now - out_->full_since >= kWriteDeadlineSeconds;
  }
  // Bytes queued for writing (both queues, the write in flight included).
  size_t QueuedBytes() const {
    return out_ ? out_->queued_normal_bytes + out_->queued_bulk_bytes : 0;
  }
  // Gives the write state back to the pool when the connection is quiet
  // (nothing queued or in flight, no refusal pending), so that an idle
  // connection holds nothing for writing. A finished write whose queues are
  // empty gives it back by itself; the sweep takes what a refusal kept.
  void ReleaseQuietQueues();
  // Starts closing the handle if open and not yet closing; the server's Closed
  // hook follows from the loop. Safe to call any number of times.
  void Close();
  // Stops reading until ResumeRead (no effect unless reading and not paused).
  void PauseRead();
  // Restarts a paused read; closes the connection when reading cannot restart.
  void ResumeRead();

  // Moves the unread bytes into a buffer of the connection's own of at least
  // `size` bytes (more than are unread), which the next reads fill. False
  // when the pool has none; the bytes then stay where they were.
  bool ReplaceReadBuffer(uint32_t size);

  // The bytes the listener leaves unread in this delivery begin a frame of
  // `size` bytes: the buffer that keeps them is made to fit the whole frame.
  void KeepRoomFor(uint16_t size) { keep_room_ = size; }

  uint64_t id() const { return id_; }
  BufferPool* pool() const { return pool_; }
  // The unread bytes: the loop's buffer while a read is delivered, else the
  // connection's own buffer, else an empty buffer. Never null.
  UVBuff* read_buf();
  // True while the connection holds a read buffer of its own.
  bool HoldsReadBuffer() const { return static_cast<bool>(read_buf_); }
  // True while the connection holds a write state (queues, write request).
  bool HoldsWriteState() const { return static_cast<bool>(out_); }
  int64_t deadline() const { return deadline_; }
  uint16_t state() const { return state_; }
  bool Has(uint16_t bits) const { return (state_ & bits) == bits; }
  // Frames waiting behind the write in flight.
  size_t SendQueueLen() const { return out_ ? out_->waiting_normal : 0; }
  size_t BulkQueueLen() const { return out_ ? out_->waiting_bulk : 0; }
  // Buffers the write in flight carries.
  size_t InFlightCount() const { return out_ ? out_->in_flight_normal + out_->in_flight_bulk : 0; }
  const OxAddr& peer_addr() const { return peer_addr_; }
  uint16_t peer_port() const { return peer_port_; }
  // This end's address, asked of the socket (empty when it has none).
  OxAddr local_addr() const;
  uint16_t local_port() const;
  uv_tcp_t* handle() { return &handle_; }

  // What the connection has carried, for the operator's listing: bytes read
  // and written, frames the listener took and frames written, when it was
  // accepted and when it last read or finished a write (seconds).
  struct Traffic {
    uint64_t bytes_in = 0;
    uint64_t bytes_out = 0;
    uint64_t frames_in = 0;
    uint64_t frames_out = 0;
    uint32_t connected_at = 0;  // seconds since the epoch
    uint32_t last_active = 0;
  };
  const Traffic& traffic() const { return traffic_; }
  // The listener took one whole frame from this connection.
  void CountFrameIn() { ++traffic_.frames_in; }

 protected:
  // Events, delivered by the loop callbacks. Read: bytes were added to the
  // read buffer; returns bytes used, 0 for "need more", negative to drop.
  virtual int OnRead() = 0;
  // A write finished (ok) or failed: called for each buffer it carried, in
  // order; `buf` goes back to the pool afterwards. Sends from here queue
  // behind the write and leave with the next one.
  virtual void OnWriteDone(UVBuff& buf, bool ok) = 0;
  // The handle is closed; the object may be destroyed by the callee.
  virtual void OnClosed() = 0;
  // A write finished on a connection that refused a frame since the write
  // before (its queue was full): the queue has room again.
  virtual void OnRoom() {}
  // The connection is being closed as a slow consumer past its byte bound.
  virtual void OnSlowConsumer() {}

  // Runs the read event and applies its result to the read buffer: consumes
  // used bytes, or stops reading and closes on a negative result; then keeps
  // what is left unread in a buffer of the connection's own, or gives that
  // buffer back when nothing is left. Returns the event's result.
  int DeliverRead();

 private:
  friend class UVTcpSrv;

  // Marks the stream accepted and active and reads the peer's address.
  void MarkAccepted();
  // Starts reading; false when the loop refuses.
  bool StartReading();
  // Closes the live handle whatever the state (accept and read-start failures).
  void BeginClose();
  // Reads the peer's address (this end's is asked for when wanted).
  void ReadAddresses();
  void LocalEnd(OxAddr* addr, uint16_t* port) const;
  // True when the connection can queue one more frame on that queue (and
  // then holds a write state); counts a refusal otherwise.
  bool Admits(bool bulk);
  // Appends `buf` to its queue and starts a write unless one is in flight.
  void Queue(UVBuffPtr buf, bool bulk);
  // The queue's last buffer when frames may be appended to it and it has
  // `room` bytes free; else null.
  UVBuff* OpenTail(bool bulk, uint32_t room);
  // The queue, its waiting frames and its bytes: only while out_ is held.
  RingQueue<UVBuffPtr>& QueueOf(bool bulk) { return bulk ? out_->bulk_queue : out_->send_queue; }
  uint32_t& Waiting(bool bulk) { return bulk ? out_->waiting_bulk : out_->waiting_normal; }
  size_t& QueuedBytes(bool bulk) { return bulk ? out_->queued_bulk_bytes : out_->queued_normal_bytes; }
  void AddQueued(bool bulk, size_t n) {
    QueuedBytes(bulk) += n;
    pool_->AddQueued(n);
  }
  // Counts a refused frame; closes a slow consumer past its byte bound.
  bool Refuse(bool over_bytes);
  // Writes the queued buffers, as many as one write may carry.
  void StartWrite();
  // Adds buffers from the front of `queue` to the write's parts (out, *parts
  // of them so far; a spliced buffer takes three); returns how many. Sets
  // *ended when the last one taken ends the write.
  unsigned Gather(RingQueue<UVBuffPtr>& queue, uv_buf_t* out, unsigned* parts, size_t* bytes,
                  bool* ended);
  void FinishWrite(int status);
  // Runs the completion hook of the first `count` buffers of `queue` and drops them.
  void CompleteInFlight(RingQueue<UVBuffPtr>& queue, uint16_t& count, bool ok);
  void AllocRead(uv_buf_t* out);
  // Whether `kept` bytes go in front of the next read in the loop's buffer.
  bool CopyKept(uint32_t kept) const;
  // Offers the free space of the connection's own buffer (growing it once when full).
  void OfferOwnBuffer(uv_buf_t* out);
  void HandleRead(ssize_t nread);
  // After a delivery: unread bytes in the loop's buffer move into a buffer of
  // the connection's own (with the room asked for, unless the listener took
  // some); an emptied own buffer goes back to the pool.
  void KeepUnread(bool took_some);
  // Forgets whatever the loop's buffer holds for this connection.
  void LeaveLoopBuffer();

  static void AllocCallback(uv_handle_t* handle, size_t suggested, uv_buf_t* out);
  static void ReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void WriteCallback(uv_write_t* req, int status);
  static void CloseCallback(uv_handle_t* handle);

  // Laid out so that an idle connection takes as few bytes as it can: the
  // fields of the server's connection classes fill this one's tail.
  uv_tcp_t handle_{};
  uint64_t id_;
  BufferPool* pool_;
  int64_t deadline_ = kNoDeadline;
  UVBuffPtr read_buf_;  // unread bytes between reads; null when there are none
  // The queues and the write in flight; null while the connection is quiet.
  std::unique_ptr<WriteState> out_;
  Traffic traffic_;
  OxAddr peer_addr_{};
  uint16_t peer_port_ = 0;
  uint16_t state_ = 0;
  uint16_t keep_room_ = 0;    // KeepRoomFor of the delivery under way (a frame's length)
  uint16_t last_read_ = 0;    // bytes the last read brought (at most a buffer's 65280)
  bool handle_live_ = false;  // initialised and not yet closed by the loop
  bool on_loop_buf_ = false;  // the loop's read buffer holds this connection's bytes
  bool slow_rules_ = true;
  uint8_t full_reads_ = 0;     // full reads in a row, this pass (kFullReadsPerPass)
  bool read_yielded_ = false;  // the last alloc offered nothing to end the pass
};

template <class Build>
int UVTcp::AppendFrame(uint32_t max_len, bool bulk, Build&& build) {
  if (!Admits(bulk)) return 0;
  UVBuff* into = OpenTail(bulk, max_len);
  UVBuffPtr fresh;
  if (into == nullptr) {
    fresh = pool_->Get(Has(kTcpWriting) ? std::max(max_len, kAppendBytes) : max_len);
    if (!fresh) return 0;
    into = fresh.get();
  }
  const int n = build(into->WritePtr(), into->FreeLen());
  if (n <= 0) return n;
  into->Commit(static_cast<uint32_t>(n));
  ++into->frames;
  if (fresh) {
    Queue(std::move(fresh), bulk);
  } else {
    ++Waiting(bulk);
    AddQueued(bulk, static_cast<uint32_t>(n));
  }
  return n;
}

// A connection accepted by a UVTcpSrv; every event goes to the server's hooks.
// Server-specific connection classes derive from it.
class UVTcpSrvClient : public UVTcp {
 public:
  UVTcpSrvClient(uint64_t id, BufferPool* pool) : UVTcp(id, pool) {}

  UVTcpSrv* server = nullptr;   // the owning server; null when detached
  // Counted in the server's connection budget (from accept to close), and
  // logged in there (no longer bound by its address's pending count).
  bool budgeted = false;
  bool admitted = false;
  // Set once the server's Connected hook ran: only such a connection gets
  // the Closed hook (one refused at accept was never the server's to serve).
  bool connected = false;
  // Closed by the idle sweep when still not logged in at this second.
  static constexpr uint32_t kNoLoginDeadline = UINT32_MAX;
  uint32_t login_by = kNoLoginDeadline;
  uint32_t send_src_id = 0;     // default sender id of packets sent here
  uint32_t send_dst_id = 0;     // default receiver id of packets sent here

 protected:
  int OnRead() final;
  void OnWriteDone(UVBuff& buf, bool ok) final;
  void OnClosed() final;
  void OnRoom() final;
  void OnSlowConsumer() final;

 private:
  friend class UVTcpSrv;
};
