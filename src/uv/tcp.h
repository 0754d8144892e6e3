// One TCP stream of the socket thread with the node's buffering rules: a read
// buffer from the pool that grows for large frames and shrinks back, two
// bounded write queues (normal before bulk) with exactly one write in flight,
// an idle deadline, and close-after-send. UVTcpSrvClient is the server-side
// connection that hands every event to its UVTcpSrv.
//
// Lifetime: a connection object is owned by its server and destroyed only
// after the loop has run the handle's close callback, so no callback ever sees
// a freed object; Close() is idempotent.
#pragma once

#include <uv.h>

#include <cstdint>
#include <limits>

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
  static constexpr uint32_t kReadChunk = 16384;      // normal read buffer size
  static constexpr uint32_t kReadMaxGrow = 61440;    // a full buffer grows to this once
  static constexpr uint32_t kOfferLimit = 32768;     // free space offered without a shrink check
  static constexpr uint32_t kShrinkPending = 2048;   // pending bytes that keep a grown buffer
  static constexpr uint16_t kQueueLimit = 1000;      // a queue holds at most kQueueLimit + 1
  static constexpr int64_t kIdleSeconds = 45;
  static constexpr int64_t kCloseAfterSendGrace = 5;
  static constexpr int64_t kNoDeadline = std::numeric_limits<int64_t>::max();

  UVTcp(uint64_t id, BufferPool* pool);
  UVTcp(const UVTcp&) = delete;
  UVTcp& operator=(const UVTcp&) = delete;
  virtual ~UVTcp();

  // Prepares the object for a new stream on `loop`: marks it open, initialises
  // the handle, sets the deadline and takes a read buffer of `size` bytes when
  // there is none. Does nothing and returns true when already open; false when
  // the handle cannot be initialised or no read buffer can be had.
  bool Attach(uv_loop_t* loop, int64_t deadline, uint32_t size);
  // Clears the state and deadline and returns every queued buffer and the read
  // buffer to the pool. Refused (false) while the loop still holds the handle,
  // whose write in flight and read buffer it may be using.
  bool ResetConnection();

  // Writes `buf` now or queues it (bulk selects the bulk queue; bulk buffers
  // are written only while the normal queue is empty). Returns false when the
  // queue already holds more than 1000 buffers or the connection is closing or
  // not open; the refused buffer then goes back to the pool, owner included.
  bool Send(UVBuffPtr buf, bool bulk);
  // Like Send, but a refused buffer stays with the caller in `buf`, owner
  // included, so that a kept packet can be taken back.
  bool TrySend(UVBuffPtr& buf, bool bulk);

  // Sets the idle deadline unless the connection is closing or closing after send.
  void SetDeadline(int64_t t);
  // Ends the connection once its pending writes are done: stops reading and
  // moves the deadline to t + 5 (servers pass 1: the next sweep closes it at the latest).
  void CloseAfterSend(int64_t t);
  // True when the idle deadline lies before `now`.
  bool IsExpired(int64_t now) const { return deadline_ < now; }
  // Starts closing the handle if open and not yet closing; the server's Closed
  // hook follows from the loop. Safe to call any number of times.
  void Close();
  // Stops reading until ResumeRead (no effect unless reading and not paused).
  void PauseRead();
  // Restarts a paused read; closes the connection when reading cannot restart.
  void ResumeRead();

  // Replaces the read buffer by one of `size` bytes (not smaller than the
  // pending bytes), carrying the pending bytes over. False when the pool has
  // none; the old buffer then stays.
  bool ReplaceReadBuffer(uint32_t size);

  uint64_t id() const { return id_; }
  BufferPool* pool() const { return pool_; }
  UVBuff* read_buf() { return read_buf_.get(); }
  uint32_t read_chunk() const { return read_chunk_; }
  int64_t deadline() const { return deadline_; }
  uint16_t state() const { return state_; }
  bool Has(uint16_t bits) const { return (state_ & bits) == bits; }
  size_t SendQueueLen() const { return send_queue_.size(); }
  size_t BulkQueueLen() const { return bulk_queue_.size(); }
  const OxAddr& peer_addr() const { return peer_addr_; }
  uint16_t peer_port() const { return peer_port_; }
  const OxAddr& local_addr() const { return local_addr_; }
  uint16_t local_port() const { return local_port_; }
  uv_tcp_t* handle() { return &handle_; }

 protected:
  // Events, delivered by the loop callbacks. Read: bytes were added to the
  // read buffer; returns bytes used, 0 for "need more", negative to drop.
  virtual int OnRead() = 0;
  // A write finished (ok) or failed; `buf` goes back to the pool afterwards.
  virtual void OnWriteDone(UVBuff& buf, bool ok) = 0;
  // The handle is closed; the object may be destroyed by the callee.
  virtual void OnClosed() = 0;

  // Runs the read event and applies its result to the read buffer: consumes
  // used bytes, or stops reading and closes on a negative result. Returns the
  // event's result.
  int DeliverRead();

 private:
  friend class UVTcpSrv;

  // Marks the stream accepted and active and reads both addresses.
  void MarkAccepted();
  // Starts reading; false when the loop refuses.
  bool StartReading();
  // Closes the live handle whatever the state (accept and read-start failures).
  void BeginClose();
  void ReadAddresses();
  void StartWrite(UVBuffPtr buf);
  void FinishWrite(int status);
  UVBuffPtr NextQueued();
  void AllocRead(uv_buf_t* out);
  void HandleRead(ssize_t nread);

  static void AllocCallback(uv_handle_t* handle, size_t suggested, uv_buf_t* out);
  static void ReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf);
  static void WriteCallback(uv_write_t* req, int status);
  static void CloseCallback(uv_handle_t* handle);

  uv_tcp_t handle_{};
  bool handle_live_ = false;  // initialised and not yet closed by the loop
  uv_write_t write_req_{};    // the one write in flight
  UVBuffPtr in_flight_;       // its buffer
  uint64_t id_;
  BufferPool* pool_;
  int64_t deadline_ = kNoDeadline;
  uint32_t read_chunk_ = kReadChunk;
  UVBuffPtr read_buf_;
  RingQueue<UVBuffPtr> send_queue_;
  RingQueue<UVBuffPtr> bulk_queue_;
  uint16_t queue_limit_ = kQueueLimit;
  uint16_t peer_port_ = 0;
  uint16_t local_port_ = 0;
  OxAddr peer_addr_{};
  OxAddr local_addr_{};
  uint16_t state_ = 0;
};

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
  uint32_t send_src_id = 0;     // default sender id of packets sent here
  uint32_t send_dst_id = 0;     // default receiver id of packets sent here

 protected:
  int OnRead() final;
  void OnWriteDone(UVBuff& buf, bool ok) final;
  void OnClosed() final;

 private:
  friend class UVTcpSrv;
};
