// Daily log files: lazy opening with a byte-order mark, time stamps, CR LF,
// and a new file when the day changes.
#include "oxlib/log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cwchar>
#include <vector>

#include "oxlib/text.h"

namespace {

constexpr char kBom[] = "\xEF\xBB\xBF";

// Raised by RequestReopen, possibly from a signal handler.
std::atomic<uint32_t> g_reopen_requests{0};
// Lock-free atomics are the ones a signal handler may touch, and the assertion stops the build
// where this counter would need a lock.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March, so January and February count as the year before and a leap day ends its
  // year. Era splits years into 400-year cycles of 146097 days, flooring for negative years.
  // Tracing 1970, 1, 1: y 1969, era 4, yoe 369, doy 306, doe 135080, and 4*146097+135080-719468
  // gives 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}
constexpr char kLineEnd[] = "\r\n";

struct tm LocalNow() {
  time_t now = time(nullptr);
  struct tm tm_now {};
  localtime_r(&now, &tm_now);
  return tm_now;
}

// Opens an existing file for appending, or creates it (mode 0600, whatever
// the process umask) and reports that it is new.
FILE* OpenForAppend(const std::string& name, bool& created) {
  created = false;
  // Trying without O_CREAT first tells an existing file from a new one, and only a new one gets a
  // byte-order mark. Only ENOENT leads to creating the file; any other error gives up.
  int fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(name.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    created = fd >= 0;
  }
  if (fd < 0) return nullptr;
  FILE* file = fdopen(fd, "ab+");
  if (file == nullptr) ::close(fd);
  return file;
}

// Wide to narrow under the current locale, one character at a time, so a
// character the locale cannot represent costs one '?' instead of the line.
std::string NarrowLossy(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size());
  char buf[MB_LEN_MAX];
  mbstate_t state{};
  for (wchar_t ch : wide) {
    size_t n = wcrtomb(buf, ch, &state);
    if (n == static_cast<size_t>(-1)) {
      // After a failed conversion the shift state is unspecified, so it starts over for the next
      // character.
      state = mbstate_t{};
      out.push_back('?');
      continue;
    }
    out.append(buf, n);
  }
  return out;
}

}  // namespace

OxLogFile::~OxLogFile() { Close(); }

bool OxLogFile::Init(std::wstring_view prefix, std::wstring_view module, bool daily) {
  Close();
  module_w_.assign(module);
  module_ = NarrowLossy(module);
  prefix_.clear();
  flush_each_ = daily;
  daily_ = daily;
  to_stdout_ = false;
  failed_at_ = -1;
  lost_ = 0;
  // An empty or unconvertible prefix leaves prefix_ empty. EnsureOpen then refuses every line
  // without counting it as lost.
  if (prefix.empty()) return false;
  std::string narrow;
  if (!NarrowFromWide(prefix, narrow)) return false;
  prefix_ = std::move(narrow);
  return true;
}

std::string OxLogFile::CurrentFileName() const {
  if (prefix_.empty()) return {};
  if (!daily_) return prefix_ + "log.txt";
  const struct tm now = LocalNow();
  // tm_year counts from 1900 and tm_mon from 0. The eight-digit date is the form
  // RemoveOldDailyLogs recognises.
  char date[32];
  snprintf(date, sizeof date, "%04d%02d%02d.txt", now.tm_year + 1900, now.tm_mon + 1,
           now.tm_mday);
  return prefix_ + date;
}

// Only bumps a counter. Each open log compares it with reopen_seen_ on its next line and reopens
// if it changed.
void OxLogFile::RequestReopen() { g_reopen_requests.fetch_add(1, std::memory_order_relaxed); }

bool OxLogFile::EnsureOpen() {
  if (to_stdout_) return true;
  if (file_ != nullptr && daily_ && LocalNow().tm_mday != day_) Close();
  if (file_ != nullptr && reopen_seen_ != g_reopen_requests.load(std::memory_order_relaxed)) Close();
  if (file_ != nullptr) return true;
  if (prefix_.empty()) return false;
  // Failing opens are not repeated for every line: a node out of
  // descriptors would spend its time on them.
  const int64_t now = clock_ ? clock_() : static_cast<int64_t>(time(nullptr));
  // At most one open is tried per clock second. If opening fails at second 100, later lines in
  // that second skip the attempt. Each such line adds to lost_ until an open at 101 or later
  // succeeds.
  if (failed_at_ == now || !OpenToday()) {
    failed_at_ = now;
    ++lost_;
    return false;
  }
  failed_at_ = -1;
  if (lost_ != 0) {
    char note[64];
    snprintf(note, sizeof note, "(%llu lines lost: log file could not be opened)",
             static_cast<unsigned long long>(lost_));
    // lost_ is cleared before the note is written. WriteLine does not return here, so the note
    // appears once, ahead of the line that caused the open.
    lost_ = 0;
    WriteLine(note);
  }
  return true;
}

bool OxLogFile::OpenToday() {
  const std::string name = CurrentFileName();
  if (name.empty()) return false;
  // The counter is read before opening, so a request that arrives during the open still counts as
  // new on the next line.
  reopen_seen_ = g_reopen_requests.load(std::memory_order_relaxed);
  bool created = false;
  file_ = OpenForAppend(name, created);
  if (file_ == nullptr) return false;
  day_ = daily_ ? LocalNow().tm_mday : 0;
  // Only a newly created file gets the mark, so appending never puts one in the middle of a file.
  if (created) {
    fwrite(kBom, 1, sizeof kBom - 1, file_);
    fflush(file_);
  }
  return true;
}

void OxLogFile::WriteLine(std::string_view text) {
  // Reached only after EnsureOpen succeeded. Each line is HH:MM:SS, a space, the text, then CR LF.
  FILE* out = to_stdout_ ? stdout : file_;
  const struct tm now = LocalNow();
  fprintf(out, "%02d:%02d:%02d ", now.tm_hour, now.tm_min, now.tm_sec);
  fwrite(text.data(), 1, text.size(), out);
  fwrite(kLineEnd, 1, sizeof kLineEnd - 1, out);
  if (flush_each_) fflush(out);
}

void OxLogFile::Log(const char* format, ...) {
  if (!EnsureOpen()) return;
  va_list args;
  va_start(args, format);
  va_list probe;
  // The sizing call consumes its list, hence the copy. Formatting 42 with %d gives needed 2, a
  // 3-byte buffer, then a resize to 2. needed 0 or an error writes an empty line with a time
  // stamp.
  va_copy(probe, args);
  const int needed = vsnprintf(nullptr, 0, format, probe);
  va_end(probe);
  std::string text;
  if (needed > 0) {
    text.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(needed));
  }
  va_end(args);
  WriteLine(text);
}

void OxLogFile::LogW(const wchar_t* format, ...) {
  std::vector<wchar_t> buf(kLogWideChars);
  va_list args;
  va_start(args, format);
  // vswprintf returns a negative count when the output exceeds kLogWideChars characters. Such a
  // line is dropped before any open is tried, and it is not counted as lost.
  const int written = vswprintf(buf.data(), buf.size(), format, args);
  va_end(args);
  if (written < 0) return;
  const std::string text = NarrowLossy(std::wstring_view(buf.data(), static_cast<size_t>(written)));
  if (!EnsureOpen()) return;
  WriteLine(text);
}

void OxLogFile::Close() {
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
}

void OxLogFile::Reset() {
  Close();
  module_.clear();
  module_w_.clear();
  prefix_.clear();
}

bool DailyLogDay(uint32_t yyyymmdd, int64_t& day) {
  const unsigned y = yyyymmdd / 10000, m = yyyymmdd / 100 % 100, d = yyyymmdd % 100;
  // 19700101 splits into 1970, 1, 1 and yields day 0. Years before 1970, month 13, and February 29
  // of a non-leap year are refused.
  if (y < 1970 || m < 1 || m > 12 || d < 1) return false;
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) return false;
  day = DaysFromCivil(y, m, d);
  return true;
}

int64_t LocalToday() {
  const struct tm now = LocalNow();
  return DaysFromCivil(now.tm_year + 1900, static_cast<unsigned>(now.tm_mon + 1),
                       static_cast<unsigned>(now.tm_mday));
}

size_t RemoveOldDailyLogs(const std::string& dir, const std::vector<std::string>& prefixes,
                          int64_t today, uint32_t keep_days) {
  if (keep_days == 0) return 0;
  DIR* listing = opendir(dir.c_str());
  if (listing == nullptr) return 0;
  std::vector<std::string> old;
  // Names are gathered first and unlinked only after closedir, so the listing never sees its own
  // deletions.
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    for (const std::string& prefix : prefixes) {
      // prefix, eight digits, ".txt" and nothing else
      if (name.size() != prefix.size() + 12 || name.substr(0, prefix.size()) != prefix ||
          name.substr(prefix.size() + 8) != ".txt") {
        continue;
      }
      uint32_t date = 0;
      bool digits = true;
      for (char c : name.substr(prefix.size(), 8)) {
        digits = digits && c >= '0' && c <= '9';
        date = date * 10 + static_cast<uint32_t>(c - '0');
      }
      int64_t day = 0;
      // With today 100 and keep_days 7, files dated day 92 or earlier go, and days 93 to 100 stay.
      if (digits && DailyLogDay(date, day) && day < today - static_cast<int64_t>(keep_days)) {
        old.emplace_back(name);
      }
      // The first prefix whose shape matches decides the name, whether the file is old or not.
      break;
    }
  }
  closedir(listing);
  size_t removed = 0;
  for (const std::string& name : old) {
    const std::string path = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + name;
    struct stat st {};
    // lstat with S_ISREG leaves symbolic links, directories and other non-regular entries alone.
    // Only successful unlinks are counted.
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}
