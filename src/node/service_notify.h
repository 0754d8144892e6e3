// Readiness, stop and watchdog notices to the service manager, sent when the
// node runs under one that asked for them (NOTIFY_SOCKET, WATCHDOG_USEC in
// the environment); without it every call only updates the main thread's
// heartbeat. Main thread only.
#pragma once

#include <cstdint>

class ServiceNotifier {
 public:
  // Reads the watchdog interval the service manager asked for (0: none).
  void Init();
  // Every main-loop round: refreshes the main heartbeat, sends READY=1 the
  // first round the listeners are open, and a keep-alive every half watchdog
  // interval while the node is healthy (both loops alive), so that a stuck
  // socket thread gets the service restarted.
  void Round();
  // An ordered stop begins: the node is no longer ready; sends STOPPING=1.
  void Stopping();

 private:
  uint64_t keepalive_every_us_ = 0;  // half the watchdog interval
  uint64_t next_keepalive_us_ = 0;
  bool ready_sent_ = false;
  bool stopping_sent_ = false;
};

// The node's one notifier.
ServiceNotifier& TheServiceNotifier();
