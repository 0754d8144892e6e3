// Data directory tree and the paths derived from the data root.
#include "node/settings/global_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "node/settings/node_context.h"
#include "oxlib/log.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh temporary directory whose path ends in a slash, held both narrow and wide
// (each byte becomes one wide character), and removes it afterwards.
class GlobalDataTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "nodedata_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // The trailing slash matters, because derived paths are appended to the root with no separator
    // of their own (see RootWithoutSlashHasNamesAppendedDirectly).
    dir_ = pattern + "/";
    wdir_.assign(dir_.begin(), dir_.end());
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string dir_;
  std::wstring wdir_;
  GlobalData g_;
};

TEST_F(GlobalDataTest, TreeIsMadeOnceAndAgainWithDerivedPaths) {
  // The second round finds the whole tree already there and must still succeed and leave the same
  // modes.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(g_.InitPathsAt(wdir_));
    for (const char* sub : {"log", "sys", "user", "org", "grp", "grpe", "file", "tmp", "sharefile",
                            "pic", "pics", "wb", "sharefile/0"}) {
      const fs::path path = dir_ + sub;
      EXPECT_TRUE(fs::is_directory(path)) << sub;
      // Masking with perms::all drops the special bits, so every directory must be exactly owner
      // read/write/execute, with nothing for group or others.
      EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all) << sub;
    }
  }
  EXPECT_EQ(g_.data_root, wdir_);
  EXPECT_EQ(g_.program_dir, wdir_);
  EXPECT_EQ(g_.ui_log_prefix, wdir_ + L"log/UI_");
  EXPECT_EQ(g_.sock_log_prefix, wdir_ + L"log/Sock_");
  EXPECT_EQ(g_.file_log_prefix, wdir_ + L"log/File_");
  EXPECT_EQ(g_.sharefile_path, wdir_ + L"sharefile/");
  EXPECT_EQ(g_.wb_path, wdir_ + L"wb/");
  EXPECT_EQ(g_.center_file, wdir_ + L"center.txt");

  // A separate context set up at the same root: OpenLogs must take its narrow log prefixes from
  // the settings' wide paths.
  NodeContext ctx;
  ASSERT_TRUE(ctx.settings.InitPathsAt(wdir_));
  ctx.OpenLogs();
  EXPECT_EQ(ctx.ui_log.prefix(), dir_ + "log/UI_") << "logs follow the data root";
  EXPECT_EQ(ctx.sock_log.prefix(), dir_ + "log/Sock_");
  EXPECT_EQ(ctx.file_log.prefix(), dir_ + "log/File_");
}

TEST_F(GlobalDataTest, RootWithoutSlashHasNamesAppendedDirectly) {
  // Root ".../data" yields ".../datalog", a sibling name, rather than ".../data/log".
  ASSERT_TRUE(g_.SetDataRoot(wdir_ + L"data"));
  EXPECT_TRUE(fs::is_directory(dir_ + "datalog"));
  EXPECT_EQ(g_.ui_log_prefix, wdir_ + L"datalog/UI_");
}

TEST_F(GlobalDataTest, FailedRootLeavesPreviousPathsInForce) {
  ASSERT_TRUE(g_.InitPathsAt(wdir_));
  // A regular file named "blocker" makes any directory under "blocker/" impossible to create.
  std::ofstream(dir_ + "blocker") << "x";
  EXPECT_FALSE(g_.SetDataRoot(wdir_ + L"blocker/"));
  EXPECT_FALSE(g_.SetDataRoot(L""));
  // Neither refused root (the blocked one, the empty one) may have replaced the root or any path
  // derived from it.
  EXPECT_EQ(g_.data_root, wdir_);
  EXPECT_EQ(g_.org_path, wdir_ + L"org/");
}

}  // namespace
