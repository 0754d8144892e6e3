// Transfer close-out: finishing moves the temporary file and stamps the time,
// aborting deletes the partial files (a folder transfer its directory), and
// the packet goes to its reply target on the main queue or is destroyed.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "file_test_util.h"
#include "node/file/thread_close.h"
#include "oxlib/message.h"
#include "oxlib/thread.h"
#include "protocol/pkg_trans.h"

namespace {

constexpr int32_t kReplyCode = 7001;
constexpr int64_t kStamp = 1500000000;

bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class ThreadCloseTest : public StoreRootTest {
 protected:
  // A transfer writing into "<name>._tmp_" with that file open.
  std::unique_ptr<PcsPkg_TransFile> OpenTransfer(const std::wstring& name) {
    auto t = std::make_unique<PcsPkg_TransFile>();
    t->local_path = At(name);
    t->tmp_path = At(name + L"._tmp_");
    t->fd = OpenFile(t->tmp_path, O_RDWR | O_CREAT);
    const uint8_t byte = 42;
    EXPECT_TRUE(WriteFdFull(t->fd, &byte, 1));
    t->fTime = kStamp;
    return t;
  }
};

TEST_F(ThreadCloseTest, FinishRenamesAndStampsTheFile) {
  auto t = OpenTransfer(L"sys/a.bin");
  const int fd = t->fd;
  CloseOutFile(std::move(t), true, true);
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_FALSE(Exists(At(L"sys/a.bin._tmp_")));
  EXPECT_EQ(ReadBytes(At(L"sys/a.bin")), std::vector<uint8_t>{42});
  EXPECT_EQ(MTime(At(L"sys/a.bin")), kStamp);
}

TEST_F(ThreadCloseTest, FinishWithoutTimeOrTemporaryPath) {
  auto t = OpenTransfer(L"sys/b.bin");
  t->tmp_path.clear();
  const int fd = t->fd;
  CloseOutFile(std::move(t), true, false);
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_TRUE(Exists(At(L"sys/b.bin._tmp_"))) << "nothing is moved";
  EXPECT_FALSE(Exists(At(L"sys/b.bin")));
  EXPECT_NE(MTime(At(L"sys/b.bin._tmp_")), kStamp);
}

TEST_F(ThreadCloseTest, AbortDeletesEveryPartialFile) {
  WriteBytes(At(L"sys/c.bin"), {1});
  WriteBytes(At(L"sys/c2.bin"), {2});
  auto t = OpenTransfer(L"sys/c.bin");
  t->local_path2 = At(L"sys/c2.bin");
  AbortFile(std::move(t), true);
  EXPECT_FALSE(Exists(At(L"sys/c.bin._tmp_")));
  EXPECT_FALSE(Exists(At(L"sys/c.bin")));
  EXPECT_FALSE(Exists(At(L"sys/c2.bin")));
}

TEST_F(ThreadCloseTest, AbortOfAFolderTransferRemovesTheDirectory) {
  ASSERT_TRUE(MakeDir(At(L"tmp/folder")));
  ASSERT_TRUE(MakeDir(At(L"tmp/folder/sub")));
  WriteBytes(At(L"tmp/folder/sub/x"), {1});
  auto t = std::make_unique<PcsPkg_TransFile>();
  t->tType = kTransTypeFolder;
  t->local_path2 = At(L"tmp/folder");
  AbortFile(std::move(t), true);
  EXPECT_FALSE(Exists(At(L"tmp/folder")));

  // Another type does not empty a directory.
  ASSERT_TRUE(MakeDir(At(L"tmp/keep")));
  WriteBytes(At(L"tmp/keep/x"), {1});
  auto u = std::make_unique<PcsPkg_TransFile>();
  u->tType = kTransTypeFile;
  u->local_path2 = At(L"tmp/keep");
  AbortFile(std::move(u), true);
  EXPECT_TRUE(Exists(At(L"tmp/keep/x")));
}

TEST_F(ThreadCloseTest, DiscardDeletesTheRemovalsFile) {
  WriteBytes(At(L"file/D/3/0A1B2C3D"), {1});
  auto r = std::make_unique<PcsPkg_TransRemove>();
  r->local_path = At(L"file/D/3/0A1B2C3D");
  DiscardFile(std::move(r));
  EXPECT_FALSE(Exists(At(L"file/D/3/0A1B2C3D")));
  DiscardFile(std::make_unique<PcsPkg_TransRemove>());  // no path: nothing happens
}

// The packet goes back to a reply target on the main queue; every other
// packet is destroyed (the sanitizer's leak check watches the rest).
TEST_F(ThreadCloseTest, PacketGoesToItsReplyTargetOrDies) {
  const uint64_t me = OxGetTid();
  RegisterMainReceiver(me);
  struct Case {
    const char* what;
    uint64_t wnd;
    bool clear_reply;
    bool abort;
    bool delivered;
  };
  const Case cases[] = {
      {"finished to the main thread", me, false, false, true},
      {"aborted to the main thread", me, false, true, true},
      {"reply cleared", me, true, false, false},
      {"target not a main receiver", me + 100000, false, false, false},
      {"no target", 0, false, false, false},
  };
  for (const Case& c : cases) {
    OxMessageList drained;
    TakeMainMessages(drained);
    auto t = std::make_unique<PcsPkg_TransFile>();
    t->t.wnd = c.wnd;
    t->t.msg = kReplyCode;
    t->tType = 77;
    if (c.abort) {
      AbortFile(std::move(t), c.clear_reply);
    } else {
      CloseOutFile(std::move(t), c.clear_reply, false);
    }
    OxMessageList got;
    TakeMainMessages(got);
    ASSERT_EQ(got.size(), c.delivered ? 1u : 0u) << c.what;
    if (!c.delivered) continue;
    EXPECT_EQ(got.front()->code, kReplyCode);
    EXPECT_EQ(static_cast<PcsPkg_TransFile*>(got.front()->param1)->tType, 77);
    // Not taken by a receiver: destroying the message frees the packet.
  }
  UnregisterMainReceiver(me);
}

}  // namespace
