// The last ten minutes of routed frames per second by road and dropped
// frames per second by reason, for the status page's charts: a sample of
// the node's counters every two seconds (the API's watch thread takes it),
// kept as the rate since the sample before. Thread-safe.
#pragma once

#include <json/json.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "metrics/counters.h"

class RateHistory {
 public:
  static constexpr int64_t kIntervalSeconds = 2;
  static constexpr size_t kPoints = 300;  // ten minutes

  // Takes a sample of the counters at `now` (seconds since the epoch): a
  // point with the rates since the previous sample (none for the first).
  void Sample(int64_t now);
  // {"interval_seconds", "roads": [names], "reasons": [names], "points":
  // [{"t": RFC 3339, "routed": [per road], "dropped": [per reason]}]}.
  Json::Value ToJson() const;

 private:
  static constexpr size_t kRoads = static_cast<size_t>(metrics::Road::kCount);
  static constexpr size_t kReasons = static_cast<size_t>(metrics::Drop::kCount);
  struct Totals {
    int64_t at = 0;
    std::array<uint64_t, kRoads> routed{};
    std::array<uint64_t, kReasons> dropped{};
  };
  struct Point {
    int64_t at = 0;
    std::array<double, kRoads> routed{};
    std::array<double, kReasons> dropped{};
  };

  mutable std::mutex mutex_;
  Totals last_;
  bool have_last_ = false;
  std::deque<Point> points_;
};
