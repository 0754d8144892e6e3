// Per-address center login penalties and the bound on peer-caused log lines.
#include "node/socket/peer_guard.h"

#include <algorithm>
#include <cinttypes>

#include "metrics/counters.h"
#include "oxlib/log.h"

namespace {
constexpr size_t kIPv6NetworkBytes = 8;
}  // namespace

std::string LoginPenalties::Key(const OxAddr& peer) {
  // IPv6 peers are keyed by their first 8 bytes (the /64 prefix), so every address in one /64
  // shares a penalty.
  const size_t n = peer.family == kAddrFamilyIPv6 ? kIPv6NetworkBytes : sizeof(peer.bytes);
  std::string key(reinterpret_cast<const char*>(peer.bytes), n);
  // The family byte is appended so that IPv4 and IPv6 keys with equal bytes stay distinct.
  key.push_back(static_cast<char>(peer.family));
  return key;
}

bool LoginPenalties::Refused(const OxAddr& peer, int64_t now) {
  if (by_addr_.empty()) return false;
  auto it = by_addr_.find(Key(peer));
  return it != by_addr_.end() && now < it->second.penalty_until;
}

int64_t LoginPenalties::Failed(const OxAddr& peer, int64_t now) {
  const std::string key = Key(peer);
  auto it = by_addr_.find(key);
  if (it == by_addr_.end()) {
    // Once the table is full, new addresses are not tracked and are never penalised until Sweep
    // frees room.
    if (by_addr_.size() >= kMaxAddresses) return 0;
    it = by_addr_.emplace(key, Entry{}).first;
  }
  Entry& e = it->second;
  if (now < e.penalty_until) return 0;  // refused attempts are not counted here
  // A new entry, or a window older than kWindowSeconds, restarts the count from this failure.
  if (e.failures == 0 || now - e.window_start >= kWindowSeconds) {
    e.failures = 0;
    e.window_start = now;
  }
  // After a penalty, the next failure starts the next one at once.
  if (++e.failures < kFailuresBeforePenalty && e.last_penalty == 0) return 0;
  // Penalties double from kFirstPenaltySeconds up to kMaxPenaltySeconds: first P, then 2P, 4P and
  // so on. A reset to zero happens only in Passed, or when Sweep drops the entry.
  e.last_penalty = e.last_penalty == 0 ? kFirstPenaltySeconds
                                       : std::min(e.last_penalty * 2, kMaxPenaltySeconds);
  e.penalty_until = now + e.last_penalty;
  e.failures = 0;
  return e.last_penalty;
}

void LoginPenalties::Passed(const OxAddr& peer) { by_addr_.erase(Key(peer)); }

void LoginPenalties::Sweep(int64_t now) {
  std::erase_if(by_addr_, [now](const auto& entry) {
    const Entry& e = entry.second;
    // A penalised address is remembered for as long as its last penalty
    // lasted after it ended, so that failing again soon doubles it.
    const int64_t keep_until =
        std::max(e.window_start + kWindowSeconds, e.penalty_until + e.last_penalty);
    return now >= keep_until;
  });
}

size_t LoginPenalties::PenalisedCount(int64_t now) const {
  return static_cast<size_t>(std::count_if(by_addr_.begin(), by_addr_.end(), [now](const auto& e) {
    // Only addresses still inside their penalty are counted; remembered but expired entries are
    // not.
    return now < e.second.penalty_until;
  }));
}

bool LogLimiter::Allow(int64_t now) {
  if (now != second_) {
    // A new second restarts the per-second line budget.
    second_ = now;
    lines_ = 0;
  }
  if (lines_ < kLinesPerSecond) {
    ++lines_;
    return true;
  }
  return Suppress();
}

bool LogLimiter::Suppress() {
  ++suppressed_;
  ++suppressed_total_;
  metrics::Node().log_lines_suppressed.Add();
  return false;
}

bool LogLimiter::AllowFor(int64_t& last, int64_t now) {
  // One line per second per `last` slot, still within the shared budget. A repeat in the same
  // second counts as suppressed.
  if (last == now) return Suppress();
  if (!Allow(now)) return false;
  last = now;
  return true;
}

void LogLimiter::Flush(OxLogFile& log, int64_t now) {
  if (suppressed_ == 0) return;
  // The summary line is written directly and does not use the budget; a new second also resets the
  // budget here, as Allow would.
  log.Log("%" PRIu64 " similar lines suppressed", suppressed_);
  suppressed_ = 0;
  if (now != second_) {
    second_ = now;
    lines_ = 0;
  }
}
