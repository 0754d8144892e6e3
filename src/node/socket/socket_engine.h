// The socket thread's clock and mailbox. A 1-millisecond repeating timer
// samples the current second, reads the thread's message queue (code 18 stops
// the thread), delivers packets that other threads posted, and drives the
// servers' once-a-second and 2-millisecond passes. A packet posted while the
// inbound queue was empty wakes the loop at once (async handle) instead of
// waiting for the next tick. Packets a server could not send yet are parked
// here and retried, in order, once a second until their deadline passes.
#pragma once

#include <uv.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "node/socket/packet_inbox.h"
#include "protocol/pkg.h"
#include "uv/timer.h"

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
  // At most every 2 ms: the servers' resume passes of paused reads.
  virtual void ResumePass() = 0;
  // A parked packet that will not be sent any more: dispose of it as a send
  // that failed (release what it holds).
  virtual void Abandon(std::unique_ptr<PPkg> packet) = 0;
  // Packets with the same key (their connection) are retried in the order
  // they were parked; once one of them is parked again the rest wait.
  virtual uint64_t ParkKey(const PPkg& packet) = 0;
};

class SocketEngine : public UVTimer<SocketEngine> {
 public:
  static constexpr size_t kBatch = 500;
  static constexpr int64_t kParkSeconds = 30;
  static constexpr uint64_t kTickMs = 1;
  static constexpr uint64_t kResumeEveryMs = 2;

  SocketEngine() = default;
  ~SocketEngine() override;

  // Starts the tick (every `tick_ms`) and the wake-up handle on `loop`; the
  // mailbox is the thread queue of `thread_id`. False when already started
  // or the loop refuses.
  bool Start(uv_loop_t* loop, SocketEngineHost* host, uint64_t thread_id,
             uint64_t tick_ms = kTickMs);
  // Closes the timer and the wake-up handle and abandons the parked packets.
  // Posts that arrive afterwards only queue (destroyed with the engine).
  void Stop();
  bool Started() const { return host_ != nullptr; }

  // For other threads: queue packets for the socket thread; ownership passes.
  // Past a million queued packets the caller is slowed by 1 ms per call.
  void PostPacket(std::unique_ptr<PPkg> packet);
  void PostPackets(std::vector<std::unique_ptr<PPkg>>& packets);
  void PostPackets(std::deque<std::unique_ptr<PPkg>>& packets);

  // For the servers, when a send could not be queued: keeps the packet for a
  // later retry and returns true (the engine now owns it), or returns false
  // when its deadline (set to now + 30 s at its first parking) has been
  // reached; the packet then stays with the caller.
  bool Park(std::unique_ptr<PPkg>& packet);

  // One delivery pass: up to 500 packets from the front of the inbound queue
  // to the host. Returns how many were taken.
  size_t DeliveryPass();
  // Offers every parked packet to the host again, in order (see ParkKey);
  // packets whose key is blocked and whose deadline passed are abandoned.
  void RetryParked();

  size_t InboundSize() const { return inbox_.Size(); }
  size_t ParkedSize() const { return parked_.size(); }

  // Timer expiry (UVTimer): the tick.
  void OnTimer();

 private:
  static void OnWake(uv_async_t* handle);
  bool Mailbox();
  void AbandonParked();
  static uint64_t NowMs();

  SocketEngineHost* host_ = nullptr;
  uint64_t thread_id_ = 0;
  uv_async_t wake_{};
  bool wake_open_ = false;
  PacketInbox<PPkg> inbox_;
  std::vector<std::unique_ptr<PPkg>> batch_;
  std::deque<std::unique_ptr<PPkg>> parked_;
  int64_t last_second_ = 0;
  uint64_t last_ms_ = 0;
};
