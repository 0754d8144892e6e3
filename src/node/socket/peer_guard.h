// What a peer that misbehaves may cost the node in log lines and in guesses
// of the center password. LoginPenalties keeps, per source address, the
// center logins that failed and refuses an address that keeps failing for a
// time that doubles with every further failure (the address's attempts are
// then refused before anything of them is decrypted). LogLimiter bounds the
// log lines peers can cause: at most one line per connection and second for
// a line that connection may repeat, and kLinesPerSecond for the whole node,
// with one "N similar lines suppressed" line a second for the rest.
// Socket thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "oxlib/address.h"

class OxLogFile;

class LoginPenalties {
 public:
  // Failures within kWindowSeconds that start a penalty, its first length
  // and its longest.
  static constexpr uint32_t kFailuresBeforePenalty = 5;
  static constexpr int64_t kWindowSeconds = 60;
  static constexpr int64_t kFirstPenaltySeconds = 60;
  static constexpr int64_t kMaxPenaltySeconds = 3600;
  // Addresses tracked at most. A full table tracks no new address until the
  // sweep has dropped those whose window and penalty are over; that costs
  // nothing to the center, whose own address is never refused for it.
  static constexpr size_t kMaxAddresses = 4096;

  // True when `peer` is penalised at `now`: its login is refused unread.
  bool Refused(const OxAddr& peer, int64_t now);
  // A login from `peer` failed. Returns the length of the penalty it starts
  // (seconds), 0 when it starts none.
  int64_t Failed(const OxAddr& peer, int64_t now);
  // A login from `peer` passed: its failures are forgotten.
  void Passed(const OxAddr& peer);
  // Drops the addresses whose window and penalty are over (once a second).
  void Sweep(int64_t now);

  size_t Tracked() const { return by_addr_.size(); }
  size_t PenalisedCount(int64_t now) const;

 private:
  struct Entry {
    uint32_t failures = 0;      // within the window that began at window_start
    int64_t window_start = 0;
    int64_t penalty_until = 0;  // refused while now < penalty_until
    int64_t last_penalty = 0;   // seconds of the last penalty, doubled by the next
  };
  // The address as a key: IPv6 addresses count by their /64 network, which
  // one host usually holds whole.
  static std::string Key(const OxAddr& peer);

  std::unordered_map<std::string, Entry> by_addr_;
};

class LogLimiter {
 public:
  static constexpr uint32_t kLinesPerSecond = 100;

  // True when a line may be written at `now`; counts it either way.
  bool Allow(int64_t now);
  // As Allow, and at most one line per second for the holder of `last`
  // (a connection's own stamp of its last line).
  bool AllowFor(int64_t& last, int64_t now);
  // Writes "N similar lines suppressed" when lines were kept back in an
  // earlier second, and starts the count of the new one (once a second).
  void Flush(OxLogFile& log, int64_t now);
  uint64_t Suppressed() const { return suppressed_total_; }

 private:
  bool Suppress();

  int64_t second_ = 0;
  uint32_t lines_ = 0;        // written in second_
  uint64_t suppressed_ = 0;   // not written since the last Flush
  uint64_t suppressed_total_ = 0;
};
