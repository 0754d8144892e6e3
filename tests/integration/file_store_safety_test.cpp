// Stored files through a running node: a client cannot pass its packets off
// as answers to the node's own fetches, may store only where its content
// belongs, never makes directories by fetching, and no failure (a refused or
// broken store, a kill in the middle, no descriptors left) costs the copy
// that was already there.
#include <sys/resource.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "integration/file_fixture.h"

namespace testsupport {
namespace {

using namespace filetest;

constexpr uint32_t kOtherUser = 10002;
constexpr int64_t kOldTime = 1400000000;
const std::string kGroupId = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// The lowest descriptor number process `pid` has free: as its descriptor
// limit, every further open of that process fails.
rlim_t LowestFreeDescriptorOf(pid_t pid) {
  std::vector<bool> used;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const size_t fd = std::stoul(e.path().filename().string());
    if (fd >= used.size()) used.resize(fd + 1, false);
    used[fd] = true;
  }
  size_t lowest = 0;
  while (lowest < used.size() && used[lowest]) ++lowest;
  return static_cast<rlim_t>(lowest);
}

class StoreSafetyTest : public FileFixture {
 protected:
  // Places `bytes` at `rel` (making its directory) with an old time, as a
  // file stored long ago.
  void PutOriginal(const std::string& rel, const std::vector<uint8_t>& bytes) {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    WriteNodeFile(rel, bytes);
    struct utimbuf old_times {kOldTime, kOldTime};
    ASSERT_EQ(::utime(Path(rel).c_str(), &old_times), 0);
  }

  void ExpectOriginal(const std::string& rel, const std::vector<uint8_t>& bytes,
                      const std::string& what) {
    EXPECT_EQ(ReadNodeFile(rel), bytes) << what;
    struct stat st {};
    ASSERT_EQ(::stat(Path(rel).c_str(), &st), 0) << what;
    EXPECT_EQ(st.st_mtime, kOldTime) << what;
    EXPECT_TRUE(TemporariesIn(rel.substr(0, rel.rfind('/'))).empty()) << what;
  }

  // Everything the client sent before has been through the file service:
  // a small store sent after it has landed (pieces are taken in order).
  void Barrier() {
    const std::wstring name = L"MK" + std::to_wstring(++barriers_) + L"Z9";
    const auto marker = Pattern(10, static_cast<uint8_t>(barriers_));
    SendStore(kTypeTmp, name, marker, {0});
    ASSERT_TRUE(WaitForContent("tmp/9/Z/" + std::string(name.begin(), name.end()), marker))
        << "the node stopped serving stores";
  }

  // Fetches `name` and returns the answer; with `content`, the pieces must
  // bring exactly it.
  std::optional<PcsPkg_TransFile> FetchBack(uint8_t type, const std::string& param,
                                            const std::wstring& name,
                                            const std::vector<uint8_t>* content = nullptr) {
    PcsPkg_TransFile req = Request(kTransFetch, type, name, NodeGuid());
    req.tParam = param;
    EXPECT_TRUE(SendPkg(client_->conn(), req));
    auto answer = ExpectAnswer();
    if (answer && content != nullptr) {
      EXPECT_EQ(ReceivePieces(content->size()), *content);
    }
    return answer;
  }

  int barriers_ = 0;
};

// A fetch marked as an answer used to be taken for the answer to a fetch of
// the node's own: the client's pieces then replaced, and a wrong offset
// deleted, any stored file.
TEST_F(StoreSafetyTest, SpoofedAnswersLeaveStoredFilesAlone) {
  const std::string org_rel = std::string("org/") + kOrgGuid + "/cfg_1.dat";
  struct Target {
    const char* what;
    uint8_t type;
    std::string param;
    std::wstring name;
    std::string rel;
  };
  const Target targets[] = {
      {"system store", kTypeSys, "", L"orig.bin", "sys/orig.bin"},
      {"another user's store", kTypeUser, "10002", L"own.bin", "user/2/10002/own.bin"},
      {"organisation store", kTypeOrg, kOrgGuid, L"cfg_1", org_rel},
  };
  const std::vector<uint8_t> evil(8192, 0xEE);
  const std::vector<size_t> sequences[] = {{0, 4096}, {100}};
  for (const Target& target : targets) {
    for (const auto& offsets : sequences) {
      const std::string what = std::string(target.what) + " with the first piece at " +
                               std::to_string(offsets[0]);
      const auto original = Pattern(5000, 3);
      PutOriginal(target.rel, original);
      PcsPkg_TransFile spoof = Request(kTransFetch, target.type, target.name, NodeGuid());
      spoof.tParam = target.param;
      spoof.h.mark = static_cast<uint16_t>(spoof.h.mark | kMarkReply);
      spoof.tSize = spoof.fSize = evil.size();
      ASSERT_TRUE(SendPkg(client_->conn(), spoof));
      SendPieces(spoof, evil, offsets, *client_);
      Barrier();
      ExpectOriginal(target.rel, original, what);
    }
  }
}

// Who may store and fetch where (the README's table, client rows): every
// store can be read; only the client's own user store and the content
// stores take its files. A refused store is answered like a file that is
// not available, makes no directory and leaves any file there alone.
TEST_F(StoreSafetyTest, ClientAccessByStore) {
  const std::string org_dir = std::string("org/") + kOrgGuid;
  struct Row {
    const char* what;
    uint8_t type;
    std::string param;
    std::wstring name;
    std::string rel;
    bool may_store;
    std::string new_dir;  // a directory the store would make; empty for none
  };
  const Row rows[] = {
      {"system store", kTypeSys, "", L"p.bin", "sys/p.bin", false, ""},
      {"organisation store", kTypeOrg, kOrgGuid, L"cfg_9", org_dir + "/cfg_9.dat", false, ""},
      {"another user's store", kTypeUser, "10002", L"p.bin", "user/2/10002/p.bin", false,
       "user/2"},
      {"own user store", kTypeUser, "10001", L"p.bin", "user/1/10001/p.bin", true, "user/1"},
      {"share store", kTypeShare, "123", L"p.bin", "sharefile/23/123/p.bin", true,
       "sharefile/23"},
      {"transient store", kTypeTmp, "", L"PQ12", "tmp/2/1/PQ12", true, ""},
  };
  const auto upload = Pattern(9000, 5);
  for (const Row& row : rows) {
    if (!row.new_dir.empty()) {
      EXPECT_FALSE(Exists(row.new_dir)) << row.what << ": directory made before";
    }
    // Where the directory exists anyway, a file is there to be kept.
    const bool keep_file = !row.may_store && row.new_dir.empty();
    if (keep_file) PutOriginal(row.rel, Pattern(6000, 1));
    SendStore(row.type, row.name, upload, {0, 4096, 8192}, client_.get(), row.param);
    if (row.may_store) {
      EXPECT_TRUE(WaitForContent(row.rel, upload)) << row.what;
    } else {
      auto answer = ExpectAnswer();
      ASSERT_TRUE(answer) << row.what << ": refusal not answered";
      EXPECT_EQ(answer->tMethod, kTransStoreAnswer) << row.what;
      Barrier();
      if (keep_file) {
        ExpectOriginal(row.rel, Pattern(6000, 1), row.what);
      } else {
        EXPECT_FALSE(Exists(row.new_dir)) << row.what << ": a refused store made its directory";
        PutOriginal(row.rel, Pattern(6000, 1));  // the center's to hand out; clients read it
      }
    }
    const auto expected = row.may_store ? upload : Pattern(6000, 1);
    auto answer = FetchBack(row.type, row.param, row.name, &expected);
    ASSERT_TRUE(answer) << row.what << ": fetch not answered";
    EXPECT_EQ(answer->fSize, expected.size()) << row.what;
  }
}

// Removals: a client removes "file/" files here; any other type goes to the
// keeper through the center and nothing is deleted on this node.
TEST_F(StoreSafetyTest, ClientRemovalsByStore) {
  PutOriginal("file/2/1/RM12", Pattern(100));
  PutOriginal("sys/keep.bin", Pattern(100));
  for (uint8_t type : {kTypeSys, kTypeFile}) {
    PcsPkg_TransRemove r;
    r.h.s = kUser;
    r.h.r = center_->node_id();
    r.keeper = NodeGuid();
    r.type = type;
    r.name = type == kTypeFile ? L"RM12" : L"keep.bin";
    ASSERT_TRUE(SendPkg(client_->conn(), r));
  }
  EXPECT_TRUE(WaitUntil([&] { return !Exists("file/2/1/RM12"); }, kExpectWait));
  EXPECT_TRUE(center_->Expect(MatchCmd(kCmdTransRemove), kExpectWait))
      << "the system-store removal did not go to the center";
  ExpectOriginal("sys/keep.bin", Pattern(100), "system-store removal");
}

// A fetch names a file that exists or gets "not available"; whatever ids it
// carries, it leaves no directory behind.
TEST_F(StoreSafetyTest, FetchesMakeNoDirectories) {
  struct Row {
    const char* what;
    uint8_t type;
    std::string param;
    std::wstring fname;
    std::wstring tname;
    std::string dir;
  };
  const Row rows[] = {
      {"user store", kTypeUser, "4242", L"x.bin", L"", "user/42"},
      {"share store", kTypeShare, "555", L"docs/", L"", "sharefile/55"},
      {"share file", kTypeShare, "556", L"x.bin", L"", "sharefile/56"},
      {"pair session", 6, "10;20", L"", L"x", "grpe/0"},
      {"group session", 6, kGroupId, L"", L"x", "grpe/F"},
  };
  for (const Row& row : rows) {
    PcsPkg_TransFile req = Request(kTransFetch, row.type, row.fname, NodeGuid());
    req.tParam = row.param;
    req.tName = row.tname;
    ASSERT_TRUE(SendPkg(client_->conn(), req));
    auto answer = ExpectAnswer();
    ASSERT_TRUE(answer) << row.what;
    EXPECT_EQ(answer->tMethod, kTransFetchAnswer) << row.what;
    EXPECT_FALSE(Exists(row.dir)) << row.what;
  }
}

// Two uploads of one name at the same time: each writes its own temporary
// file, and the name holds one whole upload at every moment.
TEST_F(StoreSafetyTest, ConcurrentStoresOfOneNameNeverMix) {
  auto other = Online(*center_, kOtherUser);
  ASSERT_TRUE(other);
  const auto first = Pattern(10000, 1);
  const auto second = Pattern(10000, 2);
  const PcsPkg_TransFile a = SendStore(kTypeTmp, L"CC12", first, {0, 4096}, client_.get());
  const PcsPkg_TransFile b = SendStore(kTypeTmp, L"CC12", second, {0, 4096}, other.get());
  ASSERT_TRUE(WaitUntil([&] { return TemporariesIn("tmp/2/1").size() == 2; }, kExpectWait));
  SendPieces(a, first, {8192}, *client_);
  EXPECT_TRUE(WaitForContent("tmp/2/1/CC12", first));
  SendPieces(b, second, {8192}, *other);
  EXPECT_TRUE(WaitForContent("tmp/2/1/CC12", second));
  EXPECT_TRUE(WaitUntil([&] { return TemporariesIn("tmp/2/1").empty(); }, kExpectWait));
}

// A store that breaks on the way is answered as failed and leaves the file
// that was there byte for byte, with its time.
TEST_F(StoreSafetyTest, BrokenStoresKeepTheOldFile) {
  const auto upload = Pattern(10000, 7);
  struct Case {
    const char* what;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"piece at a wrong offset", [&] { SendStore(kTypeTmp, L"OK12", upload, {0, 4096, 100}); }},
      {"temporary file removed before the rename",
       [&] {
         const auto store = SendStore(kTypeTmp, L"OK12", upload, {0, 4096});
         ASSERT_TRUE(WaitUntil([&] { return !TemporariesIn("tmp/2/1").empty(); }, kExpectWait));
         for (const auto& name : TemporariesIn("tmp/2/1")) {
           std::filesystem::remove(Path("tmp/2/1/" + name));
         }
         SendPieces(store, upload, {8192}, *client_);
       }},
      {"resumed past what the node holds",
       [&] {
         PcsPkg_TransFile store = Request(kTransStore, kTypeTmp, L"OK12", NodeGuid());
         store.tSize = store.fSize = upload.size();
         store.fOffset = 8192;
         ASSERT_TRUE(SendPkg(client_->conn(), store));
         SendPieces(store, upload, {8192}, *client_);
       }},
  };
  const auto original = Pattern(3000, 2);
  for (const Case& c : cases) {
    PutOriginal("tmp/2/1/OK12", original);
    c.run();
    auto answer = ExpectAnswer();
    ASSERT_TRUE(answer) << c.what << ": not answered";
    EXPECT_EQ(answer->tMethod, kTransStoreAnswer) << c.what;
    EXPECT_TRUE(WaitUntil([&] { return TemporariesIn("tmp/2/1").empty(); }, kExpectWait))
        << c.what;
    ExpectOriginal("tmp/2/1/OK12", original, c.what);
  }
}

// A node killed in the middle of a store keeps the old file; the next start
// removes the temporary file nobody owns any more and says so.
TEST_F(StoreSafetyTest, KilledMidStoreKeepsTheOldFileAndSweepsTheOrphan) {
  const auto original = Pattern(3000, 9);
  PutOriginal("tmp/2/1/KL12", original);
  SendStore(kTypeTmp, L"KL12", Pattern(10000), {0, 4096});
  ASSERT_TRUE(WaitUntil([&] { return !TemporariesIn("tmp/2/1").empty(); }, kExpectWait));
  client_.reset();
  center_.reset();
  node_->Kill();
  std::string error;
  ASSERT_TRUE(node_->Restart(&error)) << error;
  ExpectOriginal("tmp/2/1/KL12", original, "after the restart");
  EXPECT_NE(node_->Logs().find("removed 1 orphan temporary files"), std::string::npos);
}

// The node's own descriptor limit lowered until nothing more can be opened:
// a fetch and a store are answered as failed, the stored file stays, and
// service resumes once descriptors are free again.
TEST_F(StoreSafetyTest, OutOfDescriptorsFailsTransfersUntilTheyFreeUp) {
  const auto original = Pattern(3000, 4);
  PutOriginal("tmp/2/1/DS12", original);
  const auto served = Pattern(7000, 6);
  WriteNodeFile("sys/serve.bin", served);
  const auto upload = Pattern(9000, 8);
  // The same roads once with descriptors, first: the sanitizers' type check
  // needs a descriptor of its own the first time it meets a packet type.
  ASSERT_TRUE(FetchBack(kTypeSys, "", L"serve.bin", &served));
  SendStore(kTypeTmp, L"WU12", upload, {0, 4096, 4096});
  ASSERT_TRUE(ExpectAnswer());
  SendStore(kTypeTmp, L"WU12", upload, {0, 4096, 8192});
  ASSERT_TRUE(WaitForContent("tmp/2/1/WU12", upload));

  struct rlimit old {};
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  struct rlimit none = old;
  none.rlim_cur = LowestFreeDescriptorOf(node_->pid());
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_NOFILE, &none, nullptr), 0);
  auto fetched = FetchBack(kTypeSys, "", L"serve.bin");
  SendStore(kTypeTmp, L"DS12", upload, {0, 4096, 8192});
  auto stored = ExpectAnswer();
  ASSERT_EQ(::prlimit(node_->pid(), RLIMIT_NOFILE, &old, nullptr), 0);

  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->tMethod, kTransFetchAnswer);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->tMethod, kTransStoreAnswer);
  ExpectOriginal("tmp/2/1/DS12", original, "store without descriptors");

  auto again = FetchBack(kTypeSys, "", L"serve.bin", &served);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fSize, served.size());
  SendStore(kTypeTmp, L"DS12", upload, {0, 4096, 8192});
  EXPECT_TRUE(WaitForContent("tmp/2/1/DS12", upload));
  EXPECT_TRUE(node_->Running());
}

}  // namespace
}  // namespace testsupport
