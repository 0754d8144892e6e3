// The socket thread's clock and mailbox, on the socket thread's event loop.
// Nothing here polls: other threads wake the loop through one async handle,
// both when they post packets (the inbound queue) and when they post a
// message to the thread's queue (code 18 stops the thread, kMsgFileRoom says
// the file thread can take data again). Timers remain only where time is the
// point: one fires at every change of the second (idle sweeps, retry of
// parked packets), and one runs every 2 ms only while some connection's
// reading is paused (the resume pass). A send queue that refused a frame and
// has room again brings the resume pass forward to the end of the loop's
// pass. Packets a server could not send yet are parked here, within
// per-connection and node-wide bounds.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "node/socket/packet_inbox.h"
#include "protocol/pkg.h"

struct OxMessage;

// What the engine drives. Implemented by the socket thread, which knows the
// servers; every call runs on the socket thread.
class SocketEngineHost {
 public:
  virtual ~SocketEngineHost() = default;
  // Message code 18: empty the registry and close every listener and
  // connection. The engine closes its own handles right after.
  virtual void StopPass() = 0;
  // Hands a packet from another thread (or a parked one) to the server its
  // route kind names. Returns null when the server kept it, else the packet,
  // which the engine then destroys.
  virtual std::unique_ptr<PPkg> Deliver(std::unique_ptr<PPkg> packet) = 0;
  // Once a second, with the current second: the servers' idle sweeps.
  virtual void SecondPass(int64_t now) = 0;
  // The servers' resume passes of paused reads.
  virtual void ResumePass() = 0;
  // A full send queue has room again: the servers' resume passes that stop
  // at the first connection still held back.
  virtual void RoomPass() = 0;
  // True while some connection's reading is paused; the engine runs the
  // resume pass every 2 ms only then.
  virtual bool AnyPaused() = 0;
  // The end of a pass of the loop, before it waits for events again.
  virtual void PassDone() = 0;
  // A parked packet that will not be sent any more: dispose of it as a send
  // that failed (release what it holds).
  virtual void Abandon(std::unique_ptr<PPkg> packet) = 0;
  // Packets with the same key (their connection) are retried in the order
  // they were parked; once one of them is parked again the rest wait.
  virtual uint64_t ParkKey(const PPkg& packet) = 0;
  // The bytes a parked packet holds (its data), for the node-wide bound.
  virtual size_t ParkBytes(const PPkg& packet) = 0;
  // A message of the thread queue the engine does not handle itself.
  virtual void Message(OxMessage& msg) {}
};

class SocketEngine {
 public:
  static constexpr size_t kBatch = 500;
  static constexpr int64_t kParkSeconds = 30;
  static constexpr uint64_t kResumeEveryMs = 2;
  // One connection may have this many packets parked; a slow reader beyond
  // it loses the transfer instead of growing the node's memory.
  static constexpr size_t kParkedPerKeyMax = 256;
  // All parked packets together hold at most this many data bytes.
  static constexpr size_t kParkedBytesMax = 32u << 20;

  SocketEngine() = default;
  SocketEngine(const SocketEngine&) = delete;
  SocketEngine& operator=(const SocketEngine&) = delete;
  // The loop must have run the closes of a Stop before the engine dies.
  ~SocketEngine();

  // Opens the wake-up handle and the timers on `loop`; the mailbox is the
  // thread queue of `thread_id` (opened by the caller with Wake as its wake
  // callback). False when already started, when the handles of an earlier
  // run are still closing, or when the loop refuses.
  bool Start(uv_loop_t* loop, SocketEngineHost* host, uint64_t thread_id);
  // Closes the handles and abandons the parked packets. Posts that arrive
  // afterwards only queue (destroyed with the engine).
  void Stop();
  bool Started() const { return host_ != nullptr; }

  // For other threads (and the thread queue's wake callback): makes the
  // loop run the mailbox and a delivery pass soon. Harmless when stopped.
  void Wake() { inbox_.Nudge(); }

  // For other threads: queue packets for the socket thread. Packets beyond
  // the queue's bound are refused and stay in `packets` (the caller disposes
  // of them); the rest are taken. Returns how many were refused.
  size_t PostPackets(std::vector<std::unique_ptr<PPkg>>& packets);
  size_t PostPackets(std::deque<std::unique_ptr<PPkg>>& packets);
  // One packet; returns it when refused.
  std::unique_ptr<PPkg> PostPacket(std::unique_ptr<PPkg> packet);

  // For the servers, when a connection that refused a frame (its queue was
  // full) has room again: the loop's pass ends with the host's room pass
  // while something is paused, so that a sender paused behind that queue
  // goes on at once rather than at the next tick of the resume timer.
  void RoomFreed() { room_freed_ = true; }

  // For the servers, when a send could not be queued: keeps the packet for a
  // later retry and returns true (the engine now owns it), or returns false
  // when its deadline (set to now + 30 s at its first parking) has been
  // reached or a parking bound is full; the packet then stays with the
  // caller.
  bool Park(std::unique_ptr<PPkg>& packet);
  // True while packets with this park key wait parked: a packet for the same
  // connection then waits behind them instead of overtaking.
  bool HasParked(uint64_t key) const { return parked_per_key_.count(key) != 0; }

  // Runs every message of the thread queue. True when it held the stop
  // message (the engine is then stopped).
  bool Mailbox();
  // One delivery pass: up to 500 packets from the front of the inbound queue
  // to the host. Returns how many were taken.
  size_t DeliveryPass();
  // Offers every parked packet to the host again, in order (see ParkKey);
  // packets whose key is blocked and whose deadline passed are abandoned.
  void RetryParked();
  // The once-a-second work when the current second changed.
  void SecondTick();

  size_t InboundSize() const { return inbox_.Size(); }
  size_t ParkedSize() const { return parked_.size(); }
  size_t ParkedBytes() const { return parked_bytes_; }
  bool ResumeTimerRunning() const { return resume_running_; }

 private:
  static void OnWake(uv_async_t* handle);
  static void OnSecond(uv_timer_t* handle);
  static void OnResume(uv_timer_t* handle);
  static void OnPrepare(uv_prepare_t* handle);
  static void OnClosed(uv_handle_t* handle);
  void CloseHandle(uv_handle_t* handle);
  void ArmSecondTimer();
  // Starts or stops the resume timer after the loop's callbacks ran.
  void UpdateResumeTimer();
  void Unpark(const PPkg& packet);
  void AbandonParked();

  SocketEngineHost* host_ = nullptr;
  uint64_t thread_id_ = 0;
  int open_handles_ = 0;  // handles of this engine not yet closed by the loop
  uv_async_t wake_{};
  uv_timer_t second_{};
  uv_timer_t resume_{};
  uv_prepare_t prepare_{};
  bool resume_running_ = false;
  bool room_freed_ = false;  // a queue has room again since the last pass ended
  PacketInbox<PPkg> inbox_;
  std::vector<std::unique_ptr<PPkg>> batch_;
  std::deque<std::unique_ptr<PPkg>> parked_;
  std::map<uint64_t, size_t> parked_per_key_;
  size_t parked_bytes_ = 0;
  int64_t last_second_ = 0;
};
