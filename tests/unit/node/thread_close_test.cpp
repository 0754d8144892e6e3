// Transfer close-out: finishing moves the temporary file and stamps the time
// (or reports that it could not), aborting deletes only the transfer's own
// temporary file, the request goes to its reply target on the main queue
// or is destroyed, and a transfer that dies any other way closes its file.
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "file_test_util.h"
#include "node/file/thread_close.h"
#include "node/file/transfer.h"
#include "oxlib/message.h"
#include "oxlib/thread.h"
#include "protocol/pkg_trans.h"

namespace {

constexpr int32_t kReplyCode = 7001;
constexpr int64_t kStamp = 1500000000;

bool FdIsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

class CloseOutTest : public StoreRootTest {
 protected:
  // A transfer writing into "<name>._tmp_" with that file open.
  static std::unique_ptr<FileTransfer> Bare() {
    return std::make_unique<FileTransfer>(std::make_unique<PcsPkg_TransFile>());
  }
  std::unique_ptr<FileTransfer> OpenTransfer(const std::wstring& name) {
    auto t = Bare();
    t->local_path = At(name);
    t->tmp_path = At(name + L"._tmp_");
    t->fd = OpenFile(t->tmp_path, O_RDWR | O_CREAT);
    const uint8_t byte = 42;
    EXPECT_TRUE(WriteFdFull(t->fd, &byte, 1));
    t->req->fTime = kStamp;
    return t;
  }
};

TEST_F(CloseOutTest, FinishRenamesAndStampsTheFile) {
  auto t = OpenTransfer(L"sys/a.bin");
  const int fd = t->fd;
  CloseOutFile(std::move(t), true, true);
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_FALSE(Exists(At(L"sys/a.bin._tmp_")));
  EXPECT_EQ(ReadBytes(At(L"sys/a.bin")), std::vector<uint8_t>{42});
  EXPECT_EQ(MTime(At(L"sys/a.bin")), kStamp);
}

TEST_F(CloseOutTest, FinishWithoutTimeOrTemporaryPath) {
  auto t = OpenTransfer(L"sys/b.bin");
  t->tmp_path.clear();
  const int fd = t->fd;
  CloseOutFile(std::move(t), true, false);
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_TRUE(Exists(At(L"sys/b.bin._tmp_"))) << "nothing is moved";
  EXPECT_FALSE(Exists(At(L"sys/b.bin")));
  EXPECT_NE(MTime(At(L"sys/b.bin._tmp_")), kStamp);
}

// Whatever the transfer names besides its temporary file may be a good copy
// from before it: an abort leaves it as it was.
TEST_F(CloseOutTest, AbortDeletesOnlyItsOwnTemporaryFile) {
  WriteBytes(At(L"sys/c.bin"), {1});
  WriteBytes(At(L"sys/c2.bin"), {2});
  auto t = OpenTransfer(L"sys/c.bin");
  t->local_path2 = At(L"sys/c2.bin");
  const int fd = t->fd;
  AbortFile(std::move(t), true);
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_FALSE(Exists(At(L"sys/c.bin._tmp_")));
  EXPECT_EQ(ReadBytes(At(L"sys/c.bin")), std::vector<uint8_t>{1});
  EXPECT_EQ(ReadBytes(At(L"sys/c2.bin")), std::vector<uint8_t>{2});

  ASSERT_TRUE(MakeDir(At(L"tmp/folder")));
  WriteBytes(At(L"tmp/folder/x"), {3});
  auto folder = Bare();
  folder->req->tType = kTransTypeFolder;
  folder->local_path2 = At(L"tmp/folder");
  AbortFile(std::move(folder), true);
  EXPECT_TRUE(Exists(At(L"tmp/folder/x")));
}

// A finish that cannot move its file reports it, removes the temporary file
// and leaves the file under the final name as it was.
TEST_F(CloseOutTest, FinishThatCannotMoveKeepsTheOldFile) {
  WriteBytes(At(L"sys/d.bin"), {9, 9});
  const int64_t old_time = MTime(At(L"sys/d.bin"));
  auto t = OpenTransfer(L"sys/d.bin");
  t->tmp_path = At(L"sys/gone/d.bin._tmp_");  // a move from here fails
  EXPECT_FALSE(CloseOutFile(std::move(t), true, true));
  EXPECT_EQ(ReadBytes(At(L"sys/d.bin")), (std::vector<uint8_t>{9, 9}));
  EXPECT_EQ(MTime(At(L"sys/d.bin")), old_time);

  auto u = OpenTransfer(L"sys/e.bin");
  EXPECT_TRUE(CloseOutFile(std::move(u), true, true));
  EXPECT_FALSE(Exists(At(L"sys/e.bin._tmp_")));
}

TEST_F(CloseOutTest, DiscardDeletesTheRemovalsFile) {
  WriteBytes(At(L"file/D/3/0A1B2C3D"), {1});
  DiscardFile(At(L"file/D/3/0A1B2C3D"));
  EXPECT_FALSE(Exists(At(L"file/D/3/0A1B2C3D")));
  DiscardFile(L"");  // no path: nothing happens
}

// A transfer dropped without a close-out (the service stopping) still
// closes its file.
TEST_F(CloseOutTest, TransferOwnsItsOpenFile) {
  auto t = OpenTransfer(L"sys/f.bin");
  const int fd = t->fd;
  t.reset();
  EXPECT_FALSE(FdIsOpen(fd));
  EXPECT_TRUE(Exists(At(L"sys/f.bin._tmp_"))) << "dropping is not aborting";
}

// The packet goes back to a reply target on the main queue; every other
// packet is destroyed (the sanitizer's leak check watches the rest).
TEST_F(CloseOutTest, PacketGoesToItsReplyTargetOrDies) {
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
    auto t = Bare();
    t->req->t.wnd = c.wnd;
    t->req->t.msg = kReplyCode;
    t->req->tType = 77;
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
