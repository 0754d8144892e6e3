// Shared by the file-service unit tests: a temporary data root with a store
// layout under it, small file helpers, and the steps of the file thread the
// tests drive without its thread.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "node/file/file_store.h"
#include "node/file/file_thread.h"
#include "oxlib/fs.h"
#include "oxlib/text.h"

// One data root per test suite: making the 6480 fan-out directories for
// every test would cost far more than the tests themselves. Each test starts
// with empty non-fan-out stores; files in the fan-out stores use names of
// their own per test.
class StoreRootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = ::testing::TempDir() + "filestore_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = ToWide(pattern) + L"/";
  }
  static void TearDownTestSuite() {
    stores_ = StoreLayout();
    EmptyDir(root_, true);
  }
  void SetUp() override {
    const StorePaths paths = StorePathsUnder(root_);
    for (const std::wstring& p : paths.paths) MakeDir(p);
    const std::wstring& file_store = paths.paths[static_cast<int>(Store::kFile)];
    if (stores_.Path(Store::kFile) != file_store) {
      stores_ = StoreLayout(paths);
      stores_.MakeDirectories();
    }
    for (Store s : {Store::kSys, Store::kUser, Store::kOrg, Store::kGrp, Store::kGrpe,
                    Store::kShareFile}) {
      EmptyDir(stores_.Path(s), false);
    }
  }

  std::wstring At(const std::wstring& rel) const { return root_ + rel; }

  static void WriteBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
    const int fd = OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_GE(fd, 0) << ToNarrow(path);
    ASSERT_TRUE(WriteFdFull(fd, bytes.data(), bytes.size()));
    ::close(fd);
  }
  static std::vector<uint8_t> ReadBytes(const std::wstring& path) {
    std::vector<uint8_t> out;
    const int fd = OpenFile(path, O_RDONLY);
    if (fd < 0) return out;
    out.resize(FileSizeOf(fd));
    out.resize(ReadFdFull(fd, out.data(), out.size()));
    ::close(fd);
    return out;
  }
  static bool Exists(const std::wstring& path) {
    struct stat st {};
    return ::stat(ToNarrow(path).c_str(), &st) == 0;
  }
  static int64_t MTime(const std::wstring& path) {
    struct stat st {};
    if (::stat(ToNarrow(path).c_str(), &st) != 0) return -1;
    return st.st_mtime;
  }
  // Bytes 0, 1, 2, ... modulo 251, so that a misplaced piece shows.
  static std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
    return out;
  }

  static inline std::wstring root_;
  static inline StoreLayout stores_;
};

// The file thread's steps, run by the tests on their own thread: the body
// the thread would run, one step at a time, with a clock they move.
class FileThreadSteps {
 public:
  static bool Drain(FileThread& t) { return t.Drain(); }
  static void CheckExpiry(FileThread& t) { t.CheckExpiry(); }
  static void SetClock(FileThread& t, std::function<int64_t()> clock) {
    t.SetClock(std::move(clock));
  }
  static void SetStores(FileThread& t, const StoreLayout& stores) { t.SetStores(stores); }
};
