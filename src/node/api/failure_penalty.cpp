// Per-address failure penalties.
#include "node/api/failure_penalty.h"

#include <algorithm>

// The comparison is strict, so at `now` equal to blocked_until the address is already free.
bool FailurePenalty::Blocked(const std::string& address, int64_t now) const {
  auto it = table_.find(address);
  return it != table_.end() && it->second.blocked_until > now;
}

// An address whose last failure is more than kForgetSeconds old starts over. With kFreeFailures 5,
// the sixth failure blocks 1 s, the seventh 2 s and the fourteenth 256 s. The fifteenth would
// block 512 s, which is capped to kMaxBlockSeconds.
void FailurePenalty::Failed(const std::string& address, int64_t now) {
  auto it = table_.find(address);
  if (it == table_.end()) {
    if (table_.size() >= kMaxAddresses) Evict(now);
    it = table_.emplace(address, Entry{}).first;
  } else if (now - it->second.last_failure > kForgetSeconds) {
    it->second = Entry{};
  }
  Entry& e = it->second;
  e.failures = std::min(e.failures + 1, 64u);
  e.last_failure = now;
  if (e.failures > kFreeFailures) {
    const unsigned doubling = std::min(e.failures - kFreeFailures - 1, 20u);
    e.blocked_until = now + std::min<int64_t>(int64_t{1} << doubling, kMaxBlockSeconds);
  }
}

// Stale entries are removed first. If the table is still full, the entry whose block ends soonest
// goes; never-blocked entries have blocked_until 0 and go first.
void FailurePenalty::Evict(int64_t now) {
  for (auto it = table_.begin(); it != table_.end();) {
    if (now - it->second.last_failure > kForgetSeconds) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
  if (table_.size() < kMaxAddresses) return;
  auto soonest = std::min_element(table_.begin(), table_.end(), [](const auto& a, const auto& b) {
    return a.second.blocked_until < b.second.blocked_until;
  });
  table_.erase(soonest);
}
