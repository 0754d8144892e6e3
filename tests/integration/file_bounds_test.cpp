// What one client may hold of the file service of a running node: its
// transfers in progress are bounded, a transfer past the bound gets the
// failed answer (method 2 for a fetch, 4 for a store), and neither that client's other transfers nor another
// user's are held back.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "integration/node_fixture.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"

namespace testsupport {
namespace {

constexpr uint32_t kUser = 10001;
constexpr uint32_t kOtherUser = 10002;
// The node's bound on transfers in progress per connection.
constexpr int kTransfersPerConnection = 64;
constexpr size_t kSize = 5000;
constexpr uint8_t kTypeUserStore = 2;  // "user/<id mod 100>/<id>/"

class FileBoundsTest : public NodeFixture {
 protected:
  void SetUp() override {
    NodeFixture::SetUp();
    if (HasFatalFailure()) return;
    center_ = BringUpCenter();
    ASSERT_TRUE(center_);
  }

  OxGuid NodeGuid() const {
    OxGuid g;
    GuidFromText(g, node_->node_gid());
    return g;
  }

  PcsPkg_TransFile Request(uint8_t method, uint32_t uid, const std::wstring& name) {
    PcsPkg_TransFile t;
    t.tMethod = method;
    // Each user stores into its own user store, which clients may write.
    t.tType = kTypeUserStore;
    t.tParam = std::to_string(uid);
    t.tId = NewGuid();
    t.tKeeper = NodeGuid();
    t.fName = name;
    t.tSize = t.fSize = kSize;
    t.h.s = uid;
    t.h.r = center_->node_id();
    return t;
  }

  // Sends the whole content of a store announced earlier.
  void SendData(PcClient& client, const PcsPkg_TransFile& store) {
    const std::vector<uint8_t> content(kSize, 0x5A);
    for (size_t off = 0; off < kSize; off += 4096) {
      PcsPkg_TransData d;
      d.tId = store.tId;
      d.h.s = store.h.s;
      d.h.r = center_->node_id();
      d.fOffset = off;
      d.SetData(content.data() + off, std::min<size_t>(4096, kSize - off));
      ASSERT_TRUE(SendPkg(client.conn(), d));
    }
  }

  bool Stored(uint32_t uid, const std::string& name) {
    const std::string path = node_->data_dir() + "user/" + std::to_string(uid % 100) + "/" +
                             std::to_string(uid) + "/" + name;
    return WaitUntil(
        [&] {
          struct stat st {};
          return ::stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSize;
        },
        kExpectWait);
  }

  std::unique_ptr<TestCenter> center_;
};

TEST_F(FileBoundsTest, TransfersPastTheBoundAreAnsweredAsFailedAndNobodyElseWaits) {
  auto client = Online(*center_, kUser);
  ASSERT_TRUE(client);
  std::vector<PcsPkg_TransFile> held;
  for (int i = 0; i < kTransfersPerConnection; ++i) {
    held.push_back(Request(kTransStore, kUser, L"held" + std::to_wstring(i) + L".bin"));
    ASSERT_TRUE(SendPkg(client->conn(), held.back()));
  }
  struct Case {
    const char* what;
    uint8_t method;
    uint8_t answer_method;
  };
  const Case cases[] = {{"store", kTransStore, kTransStoreAnswer},
                        {"fetch", kTransFetch, kTransFetchAnswer}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PcsPkg_TransFile extra = Request(c.method, kUser, L"held0.bin");
    ASSERT_TRUE(SendPkg(client->conn(), extra));
    auto frame = client->ExpectCmd(kCmdTransFile, kExpectWait);
    ASSERT_TRUE(frame) << "the refused transfer was not answered";
    PcsPkg_TransFile answer;
    ASSERT_TRUE(DecodeFrame(*frame, answer));
    EXPECT_TRUE(answer.IsReply());
    EXPECT_EQ(answer.tId, extra.tId);
    EXPECT_EQ(answer.tMethod, c.answer_method) << "the failed answer";
  }

  // The transfers already admitted go on, and another user is not affected.
  SendData(*client, held[0]);
  EXPECT_TRUE(Stored(kUser, "held0.bin"));
  auto other = Online(*center_, kOtherUser);
  ASSERT_TRUE(other);
  PcsPkg_TransFile theirs = Request(kTransStore, kOtherUser, L"theirs.bin");
  ASSERT_TRUE(SendPkg(other->conn(), theirs));
  SendData(*other, theirs);
  EXPECT_TRUE(Stored(kOtherUser, "theirs.bin"));

  // held[0] completed: its slot is free for a new store.
  PcsPkg_TransFile next = Request(kTransStore, kUser, L"next.bin");
  ASSERT_TRUE(SendPkg(client->conn(), next));
  SendData(*client, next);
  EXPECT_TRUE(Stored(kUser, "next.bin"));
}

}  // namespace
}  // namespace testsupport
