// The store writer on its own, without the file thread: the directory a
// store needs is made when it registers, and expiry follows the data: a
// store that received a piece lives 180 seconds from that piece, however
// it was indexed, while an idle one goes at its first deadline.
#include <memory>
#include <vector>

#include "file_test_util.h"
#include "node/file/piece_pool.h"
#include "node/settings/node_context.h"
#include "node/file/store_writer.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"
#include "protocol/process_info.h"

namespace {

constexpr uint32_t kUser = 10001;
constexpr uint64_t kConn = 41;
constexpr int64_t kStart = 1700000000;

class StoreWriterTest : public StoreRootTest {
 protected:
  StoreWriterTest()
      : writer_(node_, stores_, pool_, std::make_shared<ConnTransferCounts>(),
                [this](std::vector<std::unique_ptr<PPkg>>& out) {
                  for (auto& p : out) posted_.push_back(std::move(p));
                  out.clear();
                },
                [] {}, now_) {}

  // A store of `size` bytes named `name` in the share of `share`, resolved
  // as the socket side does.
  OxGuid Register(const std::wstring& name, const std::string& share, uint64_t size) {
    auto t = std::make_unique<PcsPkg_TransFile>();
    t->tMethod = kTransStore;
    t->tType = kTransTypeShareFile;
    t->tParam = share;
    t->fName = name;
    t->tId = NewGuid();
    t->tSize = t->fSize = size;
    t->h.s = kUser;
    std::wstring path;
    std::wstring dir;
    stores_.Resolve(*t, path, &dir);
    t->attached =
        std::make_unique<PkgProcessInfo>(kRouteOnline, kConn, kUser, std::move(path), std::move(dir));
    const OxGuid id = t->tId;
    writer_.Register(std::move(t));
    return id;
  }

  void Piece(const OxGuid& id, uint64_t offset, size_t n) {
    auto piece = pool_.TakePiece(kRouteOnline, kConn, kUser);
    piece->tId = id;
    piece->h.s = kUser;
    piece->fOffset = offset;
    const std::vector<uint8_t> data(n, 0x5A);
    piece->SetData(data.data(), n);
    writer_.Write(std::move(piece), false);
    writer_.FlushRun();
  }

  void ExpireAt(int64_t now) {
    now_ = now;
    writer_.CheckExpiry();
  }

  NodeContext node_;
  int64_t now_ = kStart;
  PiecePool pool_;
  std::vector<std::unique_ptr<PPkg>> posted_;
  StoreWriter writer_;
};

TEST_F(StoreWriterTest, RegisteringMakesTheDirectoryItsRecordNames) {
  Register(L"docs/a/", "77", 0);
  EXPECT_TRUE(DirExists(At(L"sharefile/77/77/docs/a"))) << "a folder is made even with no data";
  Register(L"x.bin", "78", 10);
  EXPECT_TRUE(DirExists(At(L"sharefile/78/78")));
  EXPECT_EQ(writer_.TransferCount(), 1u);
  writer_.Clear();
}

TEST_F(StoreWriterTest, ExpiryFollowsTheLastPiece) {
  const OxGuid idle = Register(L"idle.bin", "5", 10000);
  const OxGuid fed = Register(L"fed.bin", "5", 10000);
  ExpireAt(kStart + 100);
  Piece(fed, 0, 4096);
  ExpireAt(kStart + kTransferIdleSeconds);
  EXPECT_EQ(writer_.TransferCount(), 1u) << "the idle store goes, the fed one stays";
  ExpireAt(kStart + 100 + kTransferIdleSeconds - 1);
  EXPECT_EQ(writer_.TransferCount(), 1u);
  Piece(fed, 4096, 4096);  // re-indexed at its old deadline, then fed again
  ExpireAt(kStart + 100 + kTransferIdleSeconds);
  EXPECT_EQ(writer_.TransferCount(), 1u);
  ExpireAt(kStart + 100 + 2 * kTransferIdleSeconds - 1);
  EXPECT_EQ(writer_.TransferCount(), 0u);
  (void)idle;
  EXPECT_TRUE(posted_.empty()) << "expiry answers nobody";
}

}  // namespace
