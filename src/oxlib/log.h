// Daily text logs, one per long-lived thread ("UI", "Sock", "File"). A log
// opens its file lazily on the first line, names it after the day, starts a
// new file with a UTF-8 byte-order mark and writes every line as the local
// time "HH:MM:SS ", the text and CR LF. A file that cannot be opened (no
// descriptor left, say) costs the lines meanwhile, is tried again at most once
// a second, and the first line after reopening says how many were lost. Each
// log is used by its owning thread only and takes no lock. RequestReopen
// (SIGHUP) makes every log close its file before its next line, so that a
// file moved away by log rotation is left alone and a new one begins.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class OxLogFile {
 public:
  OxLogFile() = default;
  OxLogFile(const OxLogFile&) = delete;
  OxLogFile& operator=(const OxLogFile&) = delete;
  ~OxLogFile();

  // Sets the module name and the file-name prefix (for example
  // "/data/log/UI_"); `daily` names the file prefix + "YYYYMMDD.txt" and
  // flushes every line, otherwise the file is prefix + "log.txt". Opens
  // nothing and closes a file opened under the previous prefix. False when
  // the prefix is empty or cannot be converted to narrow text.
  bool Init(std::wstring_view prefix, std::wstring_view module, bool daily);

  // Writes one line from a printf-style format. The line is lost (counted)
  // when the file cannot be opened; a line in a later second tries again.
  void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Writes one line from a wide printf-style format. A message that does not
  // fit 4096 wide characters is dropped whole; characters the locale cannot
  // represent are written as '?'.
  void LogW(const wchar_t* format, ...);

  // Closes the file; the next line reopens it.
  void Close();

  // Close, then forget the module name and the prefix.
  void Reset();

  // Every log of the process closes its file before its next line and opens
  // it again by name. Async-signal-safe (one lock-free atomic increment).
  static void RequestReopen();

  // Writes to standard output instead of a file (diagnostic use).
  void SetToStdout(bool on) { to_stdout_ = on; }

  // Replaces the clock that paces reopening (seconds); tests move their own.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  // Lines lost since the file last failed to open.
  uint64_t LostLines() const { return lost_; }

  const std::string& module() const { return module_; }
  const std::string& prefix() const { return prefix_; }
  // Name of the file the next line goes to now; empty without a prefix.
  std::string CurrentFileName() const;

 private:
  bool EnsureOpen();
  bool OpenToday();
  void WriteLine(std::string_view text);

  std::string module_;
  std::wstring module_w_;
  std::string prefix_;
  bool flush_each_ = false;
  bool to_stdout_ = false;
  bool daily_ = false;
  int day_ = 0;
  FILE* file_ = nullptr;
  std::function<int64_t()> clock_;
  int64_t failed_at_ = -1;  // second of the last failed open, -1 when none
  uint32_t reopen_seen_ = 0;  // RequestReopen count when the file was opened
  uint64_t lost_ = 0;
};

// Capacity of a formatted wide message, terminator included.
inline constexpr size_t kLogWideChars = 4096;

// Days since 1970-01-01 of the calendar date `yyyymmdd` (20261214); false
// when it is no valid date.
bool DailyLogDay(uint32_t yyyymmdd, int64_t& day);

// Removes from `dir` the daily files "<prefix>YYYYMMDD.txt" of the given
// prefixes ("UI_", "Sock_", "File_") dated more than `keep_days` days before
// `today` (days since 1970, see DailyLogDay); other files, and every file
// when `keep_days` is 0, stay. Returns how many were removed.
size_t RemoveOldDailyLogs(const std::string& dir, const std::vector<std::string>& prefixes,
                          int64_t today, uint32_t keep_days);

// Today's local date as days since 1970.
int64_t LocalToday();
