// Process figures from /proc.
#include "metrics/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace {

// Fields of /proc/<pid>/stat counted from 1; "comm" (field 2) may hold
// blanks and parentheses, so counting starts after its last ')'.
constexpr int kFieldUtime = 14;
constexpr int kFieldStarttime = 22;
constexpr int kFieldVsize = 23;
constexpr int kFieldRss = 24;
constexpr int kFirstFieldAfterComm = 3;

std::string ReadText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file. A file that cannot be opened yields an empty string, which the parsers
  // then reject.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool BootTime(std::string_view proc_stat, uint64_t& btime) {
  std::istringstream lines{std::string(proc_stat)};
  for (std::string line; std::getline(lines, line);) {
    // rfind at position 0 is a prefix test, and 6 is the length of "btime ".
    if (line.rfind("btime ", 0) == 0) {
      btime = std::strtoull(line.c_str() + 6, nullptr, 10);
      // A boot time of 0 is treated as missing, so the whole parse fails.
      return btime != 0;
    }
  }
  return false;
}

}  // namespace

uint64_t CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and "..", since every descriptor entry is numeric.
    if (entry->d_name[0] != '.') ++n;
  }
  closedir(dir);
  // The directory stream opened above holds a descriptor that is itself listed, so one is
  // subtracted.
  return n > 0 ? n - 1 : 0;  // the directory stream's own descriptor
}

bool ParseProcStat(std::string_view stat, std::string_view proc_stat, long ticks_per_second,
                   long page_size, ProcessStats& out) {
  // The last ')' is used because the command name may itself contain ')'.
  const size_t close = stat.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return false;
  std::istringstream fields{std::string(stat.substr(close + 1))};
  uint64_t utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  std::string field;
  // The loop counter is the field's number: the 12th token read is n = 14 (utime) and the next is
  // stime. Any field not named here is read and discarded.
  for (int n = kFirstFieldAfterComm; n <= kFieldRss; ++n) {
    if (!(fields >> field)) return false;
    const uint64_t value = std::strtoull(field.c_str(), nullptr, 10);
    if (n == kFieldUtime) utime = value;
    if (n == kFieldUtime + 1) stime = value;
    if (n == kFieldStarttime) start = value;
    if (n == kFieldVsize) vsize = value;
    if (n == kFieldRss) rss = value;
  }
  uint64_t btime = 0;
  if (!BootTime(proc_stat, btime)) return false;
  const double hz = static_cast<double>(ticks_per_second);
  out.cpu_seconds = static_cast<double>(utime + stime) / hz;
  // starttime counts ticks since boot, so the boot epoch is added to it. For example, btime
  // 1000000 and 500 ticks at 100 Hz give 1000005.0.
  out.start_time_seconds = static_cast<double>(btime) + static_cast<double>(start) / hz;
  // rss is given in pages and converted to bytes here; vsize is already in bytes.
  out.resident_bytes = rss * static_cast<uint64_t>(page_size);
  out.virtual_bytes = vsize;
  out.valid = true;
  return true;
}

ProcessStats ReadProcessStats() {
  ProcessStats stats;
  if (!ParseProcStat(ReadText("/proc/self/stat"), ReadText("/proc/stat"), sysconf(_SC_CLK_TCK),
                     sysconf(_SC_PAGESIZE), stats)) {
    // Any parse failure gives a default ProcessStats with valid false, so the exposition omits
    // every process family.
    return ProcessStats{};
  }
  stats.open_fds = CountOpenFds();
  struct rlimit files {};
  // An unlimited limit or a failed getrlimit leaves max_fds at 0.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    stats.max_fds = files.rlim_cur;
  }
  return stats;
}
