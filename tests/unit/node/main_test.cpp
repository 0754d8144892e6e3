// Command-line helpers, finding the node to stop, and the main thread's
// handling of the worker reports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

#include "node/node_main.h"
#include "node/thread_main.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The name is whatever follows the last '/': a trailing slash leaves nothing, and an empty argv0
// gives an empty name.
TEST(CommandLineTest, ProgramNameIsTheLastPathComponent) {
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/local/bin/imnode", "imnode"}, {"./imnode", "imnode"}, {"imnode", "imnode"},
      {"dir/", ""},                        {"", ""},
  };
  for (const auto& [argv0, name] : cases) EXPECT_EQ(ProgramName(argv0), name) << argv0;
}

// The program name is placed into each command line, and a label's colon is followed directly by
// the command.
TEST(CommandLineTest, UsageHasOneLinePerCommandWithoutBlankAfterColon) {
  const std::vector<std::string> expected = {"Usage:", "Create default config:imnode create config.json",
                                             "Check config:imnode check config.json",
                                             "Start program:imnode start config.json",
                                             "Stop program:imnode stop",
                                             "Drain program:imnode drain"};
  EXPECT_EQ(UsageLines("imnode"), expected);
}

TEST(CommandLineTest, ConfigPathIsAbsoluteAsGivenOrUnderTheExecutableDirectory) {
  const std::tuple<const wchar_t*, const wchar_t*> cases[] = {
      {L"config.json", L"/opt/imnode/config.json"},
      {L"etc/node.json", L"/opt/imnode/etc/node.json"},
      {L"/etc/imnode/node.json", L"/etc/imnode/node.json"},
  };
  // The directory ends in a slash; relative names are appended to it, while absolute names come
  // back unchanged.
  for (const auto& [name, path] : cases) EXPECT_EQ(ConfigPathFor(L"/opt/imnode/", name), path);
}

// Child processes whose command line reads "<name> start": a shell running a
// script file called "start" from a private directory.
class FakeNodes : public ::testing::Test {
 protected:
  // The script called "start" lives in a private directory, so a shell started there with argv0
  // set to a chosen name shows the command line "<name> start".
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "fakenode_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::ofstream(dir_ + "/start") << "sleep 30\n";
  }
  void TearDown() override {
    for (pid_t pid : pids_) {
      // The negative pid signals the process group that the child made in Spawn, which reaches the
      // sleep as well; the shell is then killed and reaped so that no zombie outlives the test.
      kill(-pid, SIGKILL);  // the shell and the sleep it runs
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  pid_t Spawn(const std::string& name) {
    const pid_t pid = fork();
    if (pid == 0) {
      // The child leads its own process group so that TearDown can kill the shell and its sleep
      // together.
      setpgid(0, 0);
      if (chdir(dir_.c_str()) != 0) _exit(1);
      // argv0 is the chosen name rather than "/bin/sh"; this is the name FindOldestNode matches
      // against.
      execl("/bin/sh", name.c_str(), "start", static_cast<char*>(nullptr));
      _exit(1);
    }
    pids_.push_back(pid);
    return pid;
  }
  // Waits until FindOldestNode(name, self) answers `expected`: a child is
  // only found once it has become the shell (its command line changed).
  bool WaitFound(const std::string& name, pid_t expected, pid_t self = getpid()) {
    // Polls every 5 ms for up to 10 s, since between fork and exec the child still carries this
    // test binary's command line.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      if (FindOldestNode(name, self) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  std::string dir_;
  std::vector<pid_t> pids_;
};

TEST_F(FakeNodes, OldestLiveNodeOfThatNameOnlyAndNeverTheCaller) {
  // The names carry this process's id: a parallel run of this test on the
  // same machine has processes of its own that must not be found here.
  const std::string id = std::to_string(getpid());
  const std::string name = "zz_frame_probe_node_" + id;
  const std::string other_name = "zz_frame_other_name_" + id;
  // Before anything is spawned, no process has this name, so the answer is 0.
  EXPECT_EQ(FindOldestNode(name, getpid()), 0);
  const pid_t first = Spawn(name);
  ASSERT_TRUE(WaitFound(name, first));
  const pid_t second = Spawn(name);
  const pid_t other = Spawn(other_name);
  // With first passed as the caller it is excluded, so the oldest remaining match, second, is
  // answered.
  ASSERT_TRUE(WaitFound(name, second, first)) << "the caller itself is skipped";
  ASSERT_TRUE(WaitFound(other_name, other));
  // Both first and second now match; the older one, first, wins.
  EXPECT_EQ(FindOldestNode(name, getpid()), first);
  // The name must match in full; a prefix of it finds nothing.
  EXPECT_EQ(FindOldestNode("zz_frame_probe_node_", getpid()), 0) << "no prefix matches";

  // The process is killed but not reaped, so the lookup has to skip zombies and fall back to
  // second.
  kill(first, SIGKILL);  // a zombie until reaped: not a running node
  EXPECT_TRUE(WaitFound(name, second));
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class MainMessagesTest : public ::testing::Test {
 protected:
  // The center status file points into this test's directory, and the main thread starts marked
  // running so that a failure report can be seen to clear that state.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "mainmsg_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern + "/";
    center_ = dir_ + "center.txt";
    node_.settings.center_file = std::wstring(center_.begin(), center_.end());
    main_.MarkRunning();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Builds the message by hand, with the integer first parameter carried as a pointer, and hands
  // it straight to HandleMessage without any queue.
  void Handle(int32_t code, uintptr_t p1, void* p2) {
    OxMessage msg;
    msg.code = code;
    msg.param1 = reinterpret_cast<void*>(p1);
    msg.param2 = p2;
    main_.HandleMessage(msg);
  }

  std::string dir_;
  std::string center_;
  NodeContext node_;
  ThreadMain main_{node_};
};

TEST_F(MainMessagesTest, SocketStartReport) {
  static int marker;
  // Neither a first parameter of 0 nor one of 2 counts as a start report, whatever the second
  // parameter holds.
  Handle(kMsgSocketStarted, 0, &marker);
  Handle(kMsgSocketStarted, 2, nullptr);
  EXPECT_TRUE(main_.IsRunning()) << "first parameter other than 1 changes nothing";
  EXPECT_TRUE(main_.failure().empty());
  EXPECT_FALSE(main_.services_up());

  // A first parameter of 1 with a non-null second parameter reports that the services started.
  Handle(kMsgSocketStarted, 1, &marker);
  EXPECT_TRUE(main_.services_up());
  EXPECT_TRUE(main_.IsRunning());

  testing::internal::CaptureStdout();
  // A first parameter of 1 with a null second parameter reports failure: the message names
  // ThreadSocket on stdout, running stops, and the failure text is set.
  Handle(kMsgSocketStarted, 1, nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Start server failed: ThreadSocket\n");
  EXPECT_FALSE(main_.IsRunning());
  EXPECT_FALSE(main_.failure().empty());
}

TEST_F(MainMessagesTest, CenterStatusFileHoldsOneLineWhileUpAndIsEmptiedWhenDown) {
  const OxAddr center = AddrFromIPv4(0x0A000005);
  Handle(kMsgCenterStatus, 1, const_cast<OxAddr*>(&center));
  EXPECT_TRUE(std::regex_match(ReadAll(center_),
                               std::regex("10\\.0\\.0\\.5 20[0-9]{2}-[01][0-9]-[0-3][0-9] "
                                          "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n")))
      << ReadAll(center_);
  // A down status truncates the file to empty instead of deleting it.
  Handle(kMsgCenterStatus, 0, nullptr);
  EXPECT_TRUE(fs::exists(center_));
  EXPECT_EQ(ReadAll(center_), "");
  // A file that cannot be created, because its directory does not exist, makes WriteCenterStatus
  // return false.
  EXPECT_FALSE(WriteCenterStatus(L"/nonexistent-dir/center.txt", true, &center));
}

TEST(PostCenterStatusTest, PayloadIsFreedWhetherHandledOrRefused) {
  const OxAddr center = AddrFromIPv4(0x0A000005);
  // The main thread id is saved and restored, so tests that run later see the original value.
  const uint64_t saved = OxMainTid();
  OxSetMainTid(4000000201);
  // With no receiver registered the post is refused, and the address copy it made must still be
  // freed.
  EXPECT_FALSE(PostCenterStatus(true, &center)) << "nobody receives yet";
  RegisterMainReceiver(4000000201);
  // Once registered, both posts are queued: the up status carries its own copy of the address, the
  // down status carries nulls.
  EXPECT_TRUE(PostCenterStatus(true, &center));
  EXPECT_TRUE(PostCenterStatus(false, nullptr));
  UnregisterMainReceiver(4000000201);
  OxSetMainTid(saved);
  OxMessageList got;
  // Messages queued before UnregisterMainReceiver can still be taken; the refused post never
  // entered the queue, so only two arrive.
  TakeMainMessages(got);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_NE(got.front()->param2, nullptr);
  EXPECT_EQ(*static_cast<OxAddr*>(got.front()->param2), center);
  EXPECT_EQ(got.back()->param1, nullptr);
  EXPECT_EQ(got.back()->param2, nullptr);
  // Destroying the list frees the address copy (checked by the leak sanitizer).
}

}  // namespace
