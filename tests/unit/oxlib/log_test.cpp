// Daily logs: file naming, byte-order mark, line shape and lost lines.
#include "oxlib/log.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kBom = "\xEF\xBB\xBF";
// This regex matches the stamp that starts every line: three two-digit fields separated by colons,
// then a space.
const std::string kStamp = "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] ";

// The file is read in binary mode so the byte-order mark and the CR LF endings reach the
// comparison unchanged.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then names the new directory.
    std::string pattern = ::testing::TempDir() + "oxlog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    // Each byte of the directory path becomes one wide character. The prefix ends in UI_, so daily
    // files are named UI_ plus the date.
    prefix_ = std::wstring(dir_.begin(), dir_.end()) + L"UI_";
  }
  void TearDown() override {
    // The log is closed before its directory is removed, so no open file is left inside it.
    log_.Close();
    fs::remove_all(dir_);
  }
  std::string FileText() { return ReadAll(log_.CurrentFileName()); }

  std::string dir_;
  std::wstring prefix_;
  OxLogFile log_;
};

TEST_F(LogTest, DailyFileIsNamedAfterPrefixAndDate) {
  ASSERT_TRUE(log_.Init(prefix_, L"UI", true));
  const std::string name = log_.CurrentFileName();
  // rfind at position 0 matches only at the start, so this checks that the name begins with the
  // directory and the prefix.
  ASSERT_EQ(name.rfind(dir_ + "UI_", 0), 0u) << name;
  EXPECT_TRUE(std::regex_match(name.substr(dir_.size()), std::regex("UI_20[0-9]{6}\\.txt"))) << name;
  EXPECT_EQ(log_.module(), "UI");
  ASSERT_TRUE(log_.Init(prefix_, L"UI", false));
  // With the third argument false, the name carries no date and ends in _log.txt.
  EXPECT_EQ(log_.CurrentFileName(), dir_ + "UI_log.txt");
}

struct LineCase {
  const char* name;
  // Lambdas without captures convert to this function pointer, so each case can hold its own write
  // call.
  void (*write)(OxLogFile&);
  const char* expected_text;
};

const LineCase kLineCases[] = {
    {"narrow", [](OxLogFile& l) { l.Log("StartService:%u", 2u); }, "StartService:2"},
    {"wide", [](OxLogFile& l) { l.LogW(L"user %ls id %u", L"ann", 10001u); }, "user ann id 10001"},
    // The test runs in the C locale, where U+00E9 has no narrow form.
    {"unconvertible", [](OxLogFile& l) { l.LogW(L"caf\u00e9 %d", 1); }, "caf\\? 1"},  // regex: a literal ?
};

TEST_F(LogTest, FirstLineOfNewFileHasMarkStampTextAndCrLf) {
  for (const LineCase& c : kLineCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(log_.Init(prefix_, L"UI", true));
    // Removing the file makes every case start a new file, and only a new file gets the byte-order
    // mark.
    fs::remove(log_.CurrentFileName());
    c.write(log_);
    EXPECT_TRUE(std::regex_match(FileText(), std::regex(kBom + kStamp + c.expected_text + "\r\n")))
        << FileText();
    log_.Close();
  }
}

TEST_F(LogTest, ReopenedFileIsAppendedWithoutSecondMark) {
  ASSERT_TRUE(log_.Init(prefix_, L"Sock", true));
  log_.Log("one");
  log_.Close();
  // Logging after Close reopens the same file and appends to it, so the second line follows the
  // first with no second mark.
  log_.Log("two");
  EXPECT_TRUE(std::regex_match(FileText(), std::regex(kBom + kStamp + "one\r\n" + kStamp + "two\r\n")))
      << FileText();
}

// Log rotation moves the file away and sends SIGHUP: the line before stays
// in the moved file, the next one starts a new file with its mark.
TEST_F(LogTest, ReopenRequestMovesTheNextLineToAFreshFile) {
  ASSERT_TRUE(log_.Init(prefix_, L"UI", true));
  OxLogFile other;
  // A second log with its own prefix shows that one reopen request reaches every open log, not
  // only the one that asked.
  ASSERT_TRUE(other.Init(std::wstring(dir_.begin(), dir_.end()) + L"Sock_", L"Sock", true));
  log_.Log("before");
  other.Log("before");
  const std::string name = log_.CurrentFileName();
  fs::rename(name, name + ".1");
  fs::rename(other.CurrentFileName(), other.CurrentFileName() + ".1");
  // On POSIX the open descriptor follows the renamed file, so this line lands in the .1 file until
  // a reopen is requested.
  log_.Log("still into the moved file");
  OxLogFile::RequestReopen();
  log_.Log("after");
  other.Log("after");
  EXPECT_TRUE(std::regex_match(ReadAll(name + ".1"), std::regex(kBom + kStamp + "before\r\n" + kStamp +
                                                                 "still into the moved file\r\n")));
  EXPECT_TRUE(std::regex_match(FileText(), std::regex(kBom + kStamp + "after\r\n"))) << FileText();
  EXPECT_TRUE(std::regex_match(ReadAll(other.CurrentFileName()), std::regex(kBom + kStamp + "after\r\n")));
  // Without a new request the file stays open.
  log_.Log("again");
  EXPECT_TRUE(std::regex_match(FileText(), std::regex(kBom + kStamp + "after\r\n" + kStamp + "again\r\n")));
}

TEST(DailyLogDays, CalendarDatesOnly) {
  int64_t day = -1;
  ASSERT_TRUE(DailyLogDay(19700101, day));
  EXPECT_EQ(day, 0);
  ASSERT_TRUE(DailyLogDay(20261214, day));
  // 2026-12-14 is day 20801. 56 whole years with 14 leap days give 20454, and January 1 to
  // December 14 adds 347 days.
  EXPECT_EQ(day, 20801);
  ASSERT_TRUE(DailyLogDay(20240229, day));
  int64_t march = 0;
  ASSERT_TRUE(DailyLogDay(20240301, march));
  // 2024 is a leap year, so 29 February exists and 1 March follows it by one day.
  EXPECT_EQ(march - day, 1);
  // These are refused: 29 February in a non-leap year, month 13, day 0, day 32, a date before
  // 1970, zero, and 31 April.
  for (uint32_t bad : {20230229u, 20261301u, 20261200u, 20261232u, 19691231u, 0u, 20260431u}) {
    EXPECT_FALSE(DailyLogDay(bad, day)) << bad;
  }
}

TEST_F(LogTest, OnlyTheNodesOwnDailyFilesOlderThanTheKeptDaysAreRemoved) {
  int64_t today = 0;
  ASSERT_TRUE(DailyLogDay(20261214, today));
  // Besides the daily names, the list holds rotated copies, an unlisted prefix, month 13, a
  // seven-digit date, a letter inside the date and an unrelated name. None of these may be
  // removed.
  const std::vector<std::string> files = {
      "UI_20261101.txt",   "Sock_20261113.txt",  "File_20261114.txt", "UI_20261214.txt",
      "UI_20000101.txt",   "UI_20261101.txt.1",  "UI_20261101.txt.2.gz", "Other_20000101.txt",
      "UI_20001301.txt",   "UI_2000010.txt",     "notes.txt",         "UI_2000x101.txt"};
  struct Case {
    uint32_t keep_days;
    std::vector<std::string> removed;
  };
  // Ages against today are 43 days for UI_20261101, 31 for Sock_20261113, 30 for File_20261114 and
  // 0 for UI_20261214. A file goes only when its age exceeds keep_days, so 30 keeps the File_ log
  // and 1 removes it. 0 removes nothing, and 36500 keeps even the 2000 log.
  const Case cases[] = {
      {0, {}},
      {30, {"UI_20261101.txt", "Sock_20261113.txt", "UI_20000101.txt"}},
      {1, {"UI_20261101.txt", "Sock_20261113.txt", "File_20261114.txt", "UI_20000101.txt"}},
      {36500, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keep_days);
    // Files are written again before each case because the previous case removed some of them.
    for (const std::string& f : files) std::ofstream(dir_ + f) << "x";
    EXPECT_EQ(RemoveOldDailyLogs(dir_, {"UI_", "Sock_", "File_"}, today, c.keep_days), c.removed.size());
    for (const std::string& f : files) {
      const bool gone = std::find(c.removed.begin(), c.removed.end(), f) != c.removed.end();
      EXPECT_EQ(fs::exists(dir_ + f), !gone) << f;
    }
  }
  // A directory under a daily name is no log file.
  fs::create_directory(dir_ + "File_20000101.txt");
  // The last case removed nothing, so with one kept day only File_20261114.txt goes. The directory
  // carrying a 2000 date is skipped.
  EXPECT_EQ(RemoveOldDailyLogs(dir_, {"File_"}, today, 1), 1u) << "File_20261114.txt only";
  EXPECT_TRUE(fs::is_directory(dir_ + "File_20000101.txt"));
}

TEST_F(LogTest, NewFileIsPrivateWhateverTheUmask) {
  ASSERT_TRUE(log_.Init(prefix_, L"File", true));
  // With umask 0 a new file gets whatever mode the open asks for, so the expected 0600 comes from
  // the log itself. umask returns the old mask, which is restored right after.
  const mode_t old = umask(0);
  log_.Log("x");
  umask(old);
  const auto perms = fs::status(log_.CurrentFileName()).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LogTest, TooLongWideMessageIsDroppedWhole) {
  ASSERT_TRUE(log_.Init(prefix_, L"UI", true));
  const std::wstring big(kLogWideChars, L'x');
  // A message of kLogWideChars wide characters does not fit, and none of it reaches the file, not
  // even its stamp.
  log_.LogW(L"%ls", big.c_str());
  log_.LogW(L"after");
  EXPECT_TRUE(std::regex_match(FileText(), std::regex(kBom + kStamp + "after\r\n"))) << FileText().size();
}

TEST_F(LogTest, EmptyOrUnusablePrefixLosesLinesQuietly) {
  // An empty prefix makes Init fail. The log calls that follow return without writing, and there
  // is no file name.
  EXPECT_FALSE(log_.Init(L"", L"UI", true));
  log_.Log("lost");
  log_.LogW(L"lost");
  EXPECT_EQ(log_.CurrentFileName(), "");

  // Init accepts a prefix whose directory does not exist. The failure shows only when a line
  // cannot be written.
  ASSERT_TRUE(log_.Init(prefix_ + L"missing/dir/UI_", L"UI", true));
  log_.Log("lost too");
  EXPECT_FALSE(fs::exists(log_.CurrentFileName()));
  log_.Reset();
  EXPECT_EQ(log_.prefix(), "");
  EXPECT_EQ(log_.module(), "");
}

// Out of descriptors, lines are lost and counted, not fatal; the open is
// tried again in a later second, not for every line, and the first line
// after it says how many went missing.
TEST_F(LogTest, NoDescriptorCostsLinesUntilALaterSecond) {
  int64_t now = 1000;
  // The injected clock fixes the current second, so the test decides when the log may try opening
  // again.
  log_.SetClock([&now] { return now; });
  ASSERT_TRUE(log_.Init(prefix_, L"UI", true));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  // dup returns the lowest free descriptor. Once it is closed and the soft limit is set to its
  // number, no descriptor below the limit is free, so every open fails.
  const int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  struct rlimit none = old;
  none.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  log_.Log("first");
  log_.LogW(L"second");
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  // Both the narrow line and the wide line count as lost.
  EXPECT_EQ(log_.LostLines(), 2u);
  EXPECT_FALSE(fs::exists(log_.CurrentFileName()));

  log_.Log("same second");  // descriptors are back, but not tried again yet
  EXPECT_EQ(log_.LostLines(), 3u);
  EXPECT_FALSE(fs::exists(log_.CurrentFileName()));

  now = 1001;
  log_.Log("next second");
  // In second 1001 the open is retried and succeeds. The count of 3 is written as its own line
  // before the message, then reset to 0.
  EXPECT_EQ(log_.LostLines(), 0u);
  EXPECT_TRUE(std::regex_match(
      FileText(), std::regex(kBom + kStamp + "\\(3 lines lost: log file could not be opened\\)\r\n" +
                             kStamp + "next second\r\n")))
      << FileText();
}

}  // namespace
