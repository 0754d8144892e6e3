// Service-manager notices through libsystemd.
#include "node/service_notify.h"

#include <systemd/sd-daemon.h>
#include <time.h>

#include "metrics/counters.h"
#include "metrics/exposition.h"

namespace {

uint64_t MonotonicUs() {
  struct timespec ts {};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

}  // namespace

ServiceNotifier& TheServiceNotifier() {
  static ServiceNotifier notifier;
  return notifier;
}

void ServiceNotifier::Init() {
  uint64_t interval_us = 0;
  // A positive answer only when WATCHDOG_USEC is set and WATCHDOG_PID, if
  // set, names this process.
  if (sd_watchdog_enabled(0, &interval_us) > 0 && interval_us > 0) {
    keepalive_every_us_ = interval_us / 2;
    next_keepalive_us_ = 0;
  }
  metrics::MainHeartbeat();
}

void ServiceNotifier::Round() {
  metrics::MainHeartbeat();
  metrics::NodeMetrics& m = metrics::Node();
  if (!ready_sent_ && m.listeners_open.Get() != 0) {
    ready_sent_ = true;
    sd_notify(0, "READY=1\nSTATUS=listeners open");
  }
  if (keepalive_every_us_ == 0) return;
  const uint64_t now = MonotonicUs();
  if (now < next_keepalive_us_ || !metrics::Healthy(m, metrics::MonotonicSeconds())) return;
  next_keepalive_us_ = now + keepalive_every_us_;
  sd_notify(0, "WATCHDOG=1");
}

void ServiceNotifier::Stopping() {
  metrics::Node().listeners_open.Set(0);
  if (stopping_sent_) return;
  stopping_sent_ = true;
  sd_notify(0, "STOPPING=1\nSTATUS=stopping");
}
