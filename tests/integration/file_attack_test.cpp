// What a hostile client costs the file service of a running node, measured
// from outside: a store whose name nests thousands of directories, a flood
// of cancels naming nothing, and a store that meets the operator's file-size
// limit. Each attack is bounded (peak memory from /proc, directories made,
// the failed answer) and the node goes on serving stores, the center link
// and two users chatting.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/file_fixture.h"

namespace testsupport {
namespace {

using namespace filetest;

constexpr uint32_t kChatPeer = 10002;
constexpr uint32_t kUserElsewhere = 20001;  // on no node: forwarded to the center

// One field of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); 0 when absent.
size_t StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoul(line.substr(field.size() + 1));
  }
  return 0;
}

// Directories below `dir`, however deep.
size_t DirectoriesBelow(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec)) ++n;
  }
  return n;
}

class FileAttackTest : public FileFixture {
 protected:
  void SetUp() override {
    // Freed memory is reused at once, so that the node's memory shows what
    // it holds rather than what the sanitizer keeps back; no detail lines,
    // which a flood would multiply.
    const char* asan = std::getenv("ASAN_OPTIONS");
    saved_asan_ = asan != nullptr ? asan : "";
    const std::string quiet = saved_asan_ + (saved_asan_.empty() ? "" : ":") +
                              "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
    ::setenv("ASAN_OPTIONS", quiet.c_str(), 1);
    options_.debug = false;
    FileFixture::SetUp();
    ::setenv("ASAN_OPTIONS", saved_asan_.c_str(), 1);
    if (HasFatalFailure()) return;
    peer_ = Online(*center_, kChatPeer);
    ASSERT_TRUE(peer_);
  }

  // Everything the client sent before has been through the file service,
  // and the node still stores, routes between its users and forwards to
  // the center.
  void ExpectServing(const std::string& after) {
    ASSERT_TRUE(node_->Running()) << "the node died: " << after;
    const std::wstring name = L"SV" + std::to_wstring(++rounds_) + L"Q7";
    const auto marker = Pattern(10, static_cast<uint8_t>(rounds_));
    SendStore(kTypeTmp, name, marker, {0});
    EXPECT_TRUE(WaitForContent("tmp/7/Q/" + std::string(name.begin(), name.end()), marker))
        << "no more stores after " << after;
    ASSERT_TRUE(client_->SendChat(kChatPeer, "still here"));
    EXPECT_TRUE(peer_->ExpectCmd(kCmdMsg, kExpectWait)) << "no more chat after " << after;
    ASSERT_TRUE(client_->SendChat(kUserElsewhere, "far away"));
    EXPECT_TRUE(center_->Expect(MatchForwarded(kCmdMsg, kRouteOnline), kExpectWait))
        << "the center link no longer carries traffic after " << after;
  }

  std::string saved_asan_;
  std::unique_ptr<PcClient> peer_;
  int rounds_ = 0;
};

// A share-folder store whose name ends in "/" with thousands of components
// used to make a directory per component on the socket thread, recursively,
// copying the path at each level: 12 000 components took half a gigabyte,
// 32 000 (one frame) killed the node. Now such a name is not available, a
// folder within the depth bound makes no more directories than it has
// components, and none of it shows in the node's peak memory.
TEST_F(FileAttackTest, DeepFolderNamesCostNeitherMemoryNorDirectories) {
  struct Case {
    const char* what;
    std::wstring name;
    size_t made;  // directories below sharefile/ afterwards, at most
    bool refused;
  };
  std::wstring deep12k;
  for (int i = 0; i < 12000; ++i) deep12k += L"a/";
  std::wstring deep32k;
  for (int i = 0; i < 32000; ++i) deep32k += L"a/";
  std::wstring allowed;  // the deepest folder a share may hold (two levels are the id's)
  for (int i = 2; i < 16; ++i) allowed += L"d/";
  const Case cases[] = {
      {"12 000 components", deep12k, 0, true},
      {"32 000 components in one frame", deep32k, 0, true},
      {"one level too deep", allowed + L"e/", 0, true},
      {"empty component", L"x//y/", 0, true},
      {"as deep as a store nests", allowed, 16, false},
  };
  const std::string share = Path("sharefile");
  for (const Case& c : cases) {
    const size_t dirs_before = DirectoriesBelow(share);
    const size_t peak_before = StatusKiB(node_->pid(), "VmHWM");
    PcsPkg_TransFile store = Request(kTransStore, kTypeShare, c.name, NodeGuid());
    store.tParam = "4242";
    store.tSize = store.fSize = 0;  // a folder: nothing to write
    ASSERT_TRUE(SendPkg(client_->conn(), store)) << c.what;
    if (c.refused) {
      auto answer = ExpectAnswer();
      ASSERT_TRUE(answer) << c.what << ": not answered";
      EXPECT_EQ(answer->tMethod, kTransStoreAnswer) << c.what;
    } else {
      EXPECT_TRUE(WaitUntil([&] { return DirectoriesBelow(share) >= dirs_before + c.made; },
                            kExpectWait))
          << c.what;
    }
    ExpectServing(c.what);
    EXPECT_LE(DirectoriesBelow(share), dirs_before + c.made) << c.what;
    const size_t peak_after = StatusKiB(node_->pid(), "VmHWM");
    RecordProperty(std::string("peak_growth_kib ") + c.what,
                   std::to_string(peak_after - peak_before));
    EXPECT_LT(peak_after, peak_before + 32 * 1024) << c.what << ": peak memory grew by "
                                                    << (peak_after - peak_before) << " KiB";
  }
  EXPECT_TRUE(Exists("sharefile/42/4242/" +
                     std::string(allowed.begin(), allowed.end())));
}

// Cancels naming transfers that do not exist used to be kept 180 seconds
// each, in an unbounded queue: a client grew the node by hundreds of
// megabytes in seconds. Now a cancel holds only on a fetch in progress.
TEST_F(FileAttackTest, CancelsNamingNothingAreNotKept) {
  constexpr int kCancels = 100000;
  const size_t rss_before = StatusKiB(node_->pid(), "VmRSS");
  std::vector<uint8_t> burst;
  for (int i = 0; i < kCancels; ++i) {
    PcsPkg_TransFile cancel = Request(kTransFetchAnswer, kTypeSys, L"x", NodeGuid());
    const Bytes frame = PackFrame(cancel);
    burst.insert(burst.end(), frame.begin(), frame.end());
    if (burst.size() >= (1u << 20) || i + 1 == kCancels) {
      ASSERT_TRUE(client_->conn().SendBytes(burst));
      burst.clear();
    }
  }
  ExpectServing("a flood of cancels");
  const size_t rss_after = StatusKiB(node_->pid(), "VmRSS");
  RecordProperty("rss_growth_kib", std::to_string(rss_after - rss_before));
  EXPECT_LT(rss_after, rss_before + 6 * 1024)
      << "memory grew by " << (rss_after - rss_before) << " KiB for " << kCancels << " cancels";
}

// Under an operator's file-size limit a large store used to kill the node
// (SIGXFSZ). Now it fails like a store that met a full disk: the failed
// answer, its temporary file removed, and the node goes on.
TEST_F(FileAttackTest, StoreBeyondTheFileSizeLimitFailsLikeAFullDisk) {
  struct rlimit old {};
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_FSIZE, nullptr, &old), 0);
  struct rlimit limited = old;
  limited.rlim_cur = 256 * 1024;
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_FSIZE, &limited, nullptr), 0);
  const auto upload = Pattern(512 * 1024, 5);
  std::vector<size_t> offsets;
  for (size_t off = 0; off < upload.size(); off += 4096) offsets.push_back(off);
  SendStore(kTypeTmp, L"FZ12", upload, offsets);
  auto answer = ExpectAnswer();
  ASSERT_TRUE(answer) << "the store was not answered";
  EXPECT_EQ(answer->tMethod, kTransStoreAnswer);
  EXPECT_TRUE(WaitUntil([&] { return TemporariesIn("tmp/2/1").empty(); }, kExpectWait));
  EXPECT_FALSE(Exists("tmp/2/1/FZ12"));
  ExpectServing("a store past the file-size limit");
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_FSIZE, &old, nullptr), 0);
}

}  // namespace
}  // namespace testsupport
