// File transfers through a running node: a bound PC client fetches files
// from the node's store in batches, stores a file that lands with its name
// header and comes back without it, a fetch for another keeper goes to the
// center, and the organisation list makes the node fetch the organisations'
// data files from the center into its "org/" store (and nothing it did not
// ask for).
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <set>
#include <vector>

#include "integration/file_fixture.h"
#include "oxlib/guid.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"

namespace testsupport {
namespace {

using namespace filetest;

class FileTransferTest : public FileFixture {};

TEST_F(FileTransferTest, SmallFileIsOneBatchOfThreePieces) {
  const auto content = Pattern(10000);
  WriteNodeFile("sys/f10k", content);
  PcsPkg_TransFile req = Request(kTransFetch, kTypeSys, L"f10k", NodeGuid());
  ASSERT_TRUE(SendPkg(client_->conn(), req));
  auto answer = ExpectAnswer();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->IsReply());
  EXPECT_EQ(answer->tMethod, kTransFetch);
  EXPECT_EQ(answer->fSize, content.size());
  std::vector<uint64_t> offsets;
  std::vector<uint16_t> lengths;
  EXPECT_EQ(ReceivePieces(content.size(), &offsets, &lengths), content);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4096, 8192}));
  EXPECT_EQ(lengths, (std::vector<uint16_t>{4096, 4096, 1808}));
}

TEST_F(FileTransferTest, LargeFileArrivesWholeOverSeveralBatches) {
  const auto content = Pattern(300000, 7);
  WriteNodeFile("sys/big", content);
  PcsPkg_TransFile req = Request(kTransFetch, kTypeSys, L"big", NodeGuid());
  ASSERT_TRUE(SendPkg(client_->conn(), req));
  ASSERT_TRUE(ExpectAnswer());
  std::vector<uint64_t> offsets;
  EXPECT_EQ(ReceivePieces(content.size(), &offsets), content);
  ASSERT_FALSE(offsets.empty());
  EXPECT_EQ(offsets.back(), 299008u);
}

TEST_F(FileTransferTest, AnswersThatCarryNoData) {
  WriteNodeFile("sys/have", Pattern(5000));
  struct stat st {};
  ASSERT_EQ(::stat(Path("sys/have").c_str(), &st), 0);
  struct Case {
    const char* what;
    std::wstring name;
    uint64_t ftime, fsize;
    uint8_t method;  // what the answer says
  };
  const Case cases[] = {
      {"copy is current", L"have", static_cast<uint64_t>(st.st_mtime), 5000, kTransFetch},
      {"not in the store", L"gone", 0, 0, kTransFetchAnswer},
      {"name leaving the store", L"../../center.txt", 0, 0, kTransFetchAnswer},
  };
  for (const Case& c : cases) {
    PcsPkg_TransFile req = Request(kTransFetch, kTypeSys, c.name, NodeGuid());
    req.fTime = c.ftime;
    req.fSize = c.fsize;
    ASSERT_TRUE(SendPkg(client_->conn(), req));
    auto answer = ExpectAnswer();
    ASSERT_TRUE(answer) << c.what;
    EXPECT_EQ(answer->tMethod, c.method) << c.what;
    EXPECT_TRUE(client_->conn().StaysQuiet(kQuietWait)) << c.what << ": data was sent";
  }
}

TEST_F(FileTransferTest, FetchForAnotherKeeperGoesToItsNode) {
  PnsPkg_ServerList list;
  PkgServer server;
  server.guid = Guid(kOtherKeeper);
  server.id = kOtherNodeId;
  list.servers.push_back(server);
  ASSERT_TRUE(center_->Send(list));

  // Sent twice: the server list may still be on its way for the first one.
  std::optional<Bytes> forwarded;
  for (int attempt = 0; attempt < 2 && !forwarded; ++attempt) {
    PcsPkg_TransFile req = Request(kTransFetch, kTypeSys, L"elsewhere.bin", Guid(kOtherKeeper));
    ASSERT_TRUE(SendPkg(client_->conn(), req));
    forwarded = center_->Expect(
        [](const Bytes& f) {
          auto r = LastRoute(f);
          return PeekHeader(f).cmd == kCmdTransFile && PeekHeader(f).r == kOtherNodeId && r &&
                 r->kind == kRouteOnline;
        },
        kExpectWait);
  }
  ASSERT_TRUE(forwarded) << "fetch not forwarded to the keeper's node";
  PcsPkg_TransFile t;
  ASSERT_TRUE(DecodeFrame(*forwarded, t));
  EXPECT_EQ(t.h.s, kUser);
  EXPECT_EQ(t.fName, L"elsewhere.bin");
}

TEST_F(FileTransferTest, StoredFileKeepsItsNameHeaderAndFetchesBack) {
  const auto content = Pattern(9000, 3);
  SendStore(kTypeFile, L"AB", content, {0, 4096, 8192});
  ASSERT_TRUE(WaitForFile("file/B/A/AB", 8 + content.size()));
  const auto stored = ReadNodeFile("file/B/A/AB");
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 8),
            (std::vector<uint8_t>{0, 0, 8, 0, 0x41, 0, 0x42, 0}));
  struct stat st {};
  ASSERT_EQ(::stat(Path("file/B/A/AB").c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_mtime), kStamp);

  PcsPkg_TransFile fetch = Request(kTransFetch, kTypeFile, L"AB", NodeGuid());
  ASSERT_TRUE(SendPkg(client_->conn(), fetch));
  auto answer = ExpectAnswer();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->fSize, content.size());
  std::vector<uint64_t> offsets;
  EXPECT_EQ(ReceivePieces(content.size(), &offsets), content);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4096, 8192}));
}

TEST_F(FileTransferTest, LargeStoreSentWithoutPauseIsStoredWhole) {
  // Three times the pieces one connection may have waiting, sent in one
  // write: the node's reads end inside frames, it stops reading and goes on
  // many times, and every piece must reach the file as sent. Each piece
  // starts with its own number, so a piece written twice or out of place
  // shows.
  auto content = Pattern(3 * 256 * 4096 + 1234, 9);
  std::vector<size_t> offsets;
  for (size_t off = 0; off < content.size(); off += 4096) {
    const auto number = static_cast<uint32_t>(offsets.size());
    std::memcpy(content.data() + off, &number, sizeof number);
    offsets.push_back(off);
  }
  PcsPkg_TransFile store = SendStore(kTypeFile, L"CD", content, {});
  // All pieces in one write, so that the node's reads end anywhere in a frame.
  Bytes stream;
  for (size_t off : offsets) {
    PcsPkg_TransData d = Piece(store, content, off, *client_);
    const Bytes frame = PackFrame(d);
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  ASSERT_TRUE(client_->conn().SendBytes(stream));
  ASSERT_TRUE(WaitForFile("file/D/C/CD", 8 + content.size()));
  const auto stored = ReadNodeFile("file/D/C/CD");
  ASSERT_EQ(stored.size(), 8 + content.size());
  EXPECT_TRUE(std::equal(content.begin(), content.end(), stored.begin() + 8));
}

TEST_F(FileTransferTest, OutOfOrderStoreIsAnsweredAndPublishesNothing) {
  SendStore(kTypeTmp, L"BD12", Pattern(12000), {0, 4096, 4096});
  auto answer = ExpectAnswer();
  ASSERT_TRUE(answer) << "the failed store was not answered";
  EXPECT_EQ(answer->tMethod, kTransStoreAnswer);
  EXPECT_TRUE(answer->IsReply());
  EXPECT_EQ(answer->h.r, kUser);
  // The answer may overtake the removal of the temporary file.
  EXPECT_TRUE(WaitUntil([&] { return TemporariesIn("tmp/2/1").empty(); }, kExpectWait));
  struct stat st {};
  EXPECT_NE(::stat(Path("tmp/2/1/BD12").c_str(), &st), 0);
}

TEST_F(FileTransferTest, OrganisationListFetchesTheDataFilesIntoTheOrgStore) {
  PcsPkg_OrgList list;
  PkgOrg org;
  org.guid = Guid(kOrgGuid);
  org.cfg_t = 3;
  org.member_t = 7;
  org.dept_t = 0;
  org.staff_t = 2;
  list.orgs.push_back(org);
  ASSERT_TRUE(center_->Send(list));

  std::multiset<std::wstring> names;
  std::unique_ptr<PcsPkg_TransFile> cfg_dat;
  for (int i = 0; i < 8; ++i) {
    auto frame = center_->Expect(MatchCmd(kCmdTransFile), kExpectWait);
    ASSERT_TRUE(frame) << "request " << i << " missing";
    PcsPkg_TransFile t;
    ASSERT_TRUE(DecodeFrame(*frame, t));
    EXPECT_EQ(t.tMethod, kTransFetch);
    EXPECT_EQ(t.tType, kTypeOrg);
    EXPECT_EQ(t.tParam, kOrgGuid);
    const bool desktop = (t.h.mark & kMarkFromDesktop) != 0;
    names.insert(t.fName + (desktop ? L".dat" : L".json"));
    if (t.fName == L"cfg_3" && desktop) cfg_dat = std::make_unique<PcsPkg_TransFile>(t);
  }
  EXPECT_EQ(names, (std::multiset<std::wstring>{L"cfg_3.dat", L"cfg_3.json", L"member_7.dat",
                                                L"member_7.json", L"dept_0.dat", L"dept_0.json",
                                                L"staff_2.dat", L"staff_2.json"}));
  ASSERT_TRUE(cfg_dat);

  // The center answers the request as a transfer of its own to the node.
  auto answer_with = [&](PcsPkg_TransFile answer, const std::vector<uint8_t>& content) {
    answer.h.mark = static_cast<uint16_t>(answer.h.mark | kMarkReply);
    answer.h.s = kCenterSender;
    answer.h.r = 0;
    answer.t.routes.clear();
    answer.tSize = answer.fSize = content.size();
    answer.fTime = kStamp;
    ASSERT_TRUE(center_->Send(answer));
    for (size_t off = 0; off < content.size(); off += 4096) {
      PcsPkg_TransData d;
      d.tId = answer.tId;
      d.h.s = kCenterSender;
      d.h.mark = static_cast<uint16_t>(d.h.mark | kMarkReply);
      d.fOffset = off;
      d.method = kTransFetch;
      d.SetData(content.data() + off, std::min<size_t>(4096, content.size() - off));
      ASSERT_TRUE(center_->Send(d));
    }
  };
  // An answer to nothing the node asked for stores nothing, even from the
  // center; it is sent first, so it has been dealt with once the real one
  // has landed.
  PcsPkg_TransFile unasked(*cfg_dat);
  unasked.tId = NewGuid();
  unasked.fName = L"dept_9";
  answer_with(unasked, Pattern(100, 1));
  const auto content = Pattern(6000, 11);
  answer_with(*cfg_dat, content);
  const std::string rel = std::string("org/") + kOrgGuid + "/cfg_3.dat";
  ASSERT_TRUE(WaitForFile(rel, content.size()));
  EXPECT_EQ(ReadNodeFile(rel), content);
  struct stat st {};
  EXPECT_NE(::stat(Path(std::string("org/") + kOrgGuid + "/dept_9.dat").c_str(), &st), 0);
}

}  // namespace
}  // namespace testsupport
