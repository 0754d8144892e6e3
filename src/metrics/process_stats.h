// The standard process figures of a metrics endpoint, read from /proc on the
// thread that asks (the metrics HTTP thread).
#pragma once

#include <cstdint>
#include <string_view>

struct ProcessStats {
  bool valid = false;  // false when /proc/self could not be read
  uint64_t resident_bytes = 0;
  uint64_t open_fds = 0;
  uint64_t max_fds = 0;  // soft open-file limit; 0 when unlimited or unreadable
  uint64_t virtual_bytes = 0;
  double cpu_seconds = 0;         // user + system
  double start_time_seconds = 0;  // since 1970
};

// Reads /proc/self/stat, /proc/self/fd, the boot time from /proc/stat and
// the open-file limit.
ProcessStats ReadProcessStats();

// Descriptors the process holds open now (from /proc/self/fd).
uint64_t CountOpenFds();

// The parts of ReadProcessStats that parse text, for tests: the contents of
// /proc/<pid>/stat and of /proc/stat, the clock tick rate and the page size.
bool ParseProcStat(std::string_view stat, std::string_view proc_stat, long ticks_per_second,
                   long page_size, ProcessStats& out);
