// Per-address penalties for failed authentication, after OpenSSH's
// PerSourcePenalties: an address may fail a few times for free; every
// failure beyond that blocks it for twice as long as the one before (1 s,
// 2 s, 4 s, ... at most 5 minutes). An address that stops failing is
// forgotten ten minutes after its last failure; a success forgets it at once.
// The table holds at most kMaxAddresses entries: when it is full, expired
// entries go first, then the one whose block ends soonest, so that many
// addresses cannot grow it. Not thread-safe: one thread uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

class FailurePenalty {
 public:
  static constexpr unsigned kFreeFailures = 5;
  static constexpr int64_t kMaxBlockSeconds = 300;
  static constexpr int64_t kForgetSeconds = 600;
  static constexpr size_t kMaxAddresses = 4096;

  // True while `address` (any byte string naming a peer) is blocked at `now`.
  bool Blocked(const std::string& address, int64_t now) const;
  // Counts a failure of `address` at `now`.
  void Failed(const std::string& address, int64_t now);
  // The address authenticated: its failures are forgotten.
  void Succeeded(const std::string& address) { table_.erase(address); }
  size_t Size() const { return table_.size(); }

 private:
  struct Entry {
    unsigned failures = 0;
    int64_t blocked_until = 0;
    int64_t last_failure = 0;
  };
  // Makes room for one more entry.
  void Evict(int64_t now);

  std::unordered_map<std::string, Entry> table_;
};
