// Transfer close-out jobs, run in the caller's thread.
#include "node/file/thread_close.h"

#include <unistd.h>

#include "node/file/transfer.h"
#include "oxlib/fs.h"
#include "oxlib/message.h"
#include "protocol/pkg_trans.h"

namespace {

void DeleteIfSet(const std::wstring& path) {
  if (!path.empty()) DeleteFile(path);
}

// Stamps (when `mtime` is set), flushes and closes `fd`, then moves `tmp`
// onto `local`. The data must be on disk before the rename, or a crash could
// leave a complete-looking file without its bytes. On any failure `tmp` is
// deleted and `local` keeps what it held. `fd` is closed either way.
bool Publish(int& fd, const std::wstring& tmp, const std::wstring& local, int64_t mtime) {
  bool ok = fd >= 0;
  if (ok && mtime != 0) SetFileTime(fd, mtime);
  if (ok) ok = ::fsync(fd) == 0;
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  fd = -1;
  ok = ok && RenameFile(tmp, local);
  if (!ok) DeleteFile(tmp);
  return ok;
}

}  // namespace

CloseJob::~CloseJob() = default;

void CloseJob::Run() {
  if (!transfer) return;
  if (abort) {
    Abort();
  } else {
    Finish();
  }
  HandBack();
}

void CloseJob::Finish() {
  FileTransfer& t = *transfer;
  if (!t.tmp_path.empty() && !t.local_path.empty()) {
    published = Publish(t.fd, t.tmp_path, t.local_path, mtime);
    return;
  }
  if (t.fd >= 0 && mtime != 0) SetFileTime(t.fd, mtime);
  t.CloseFile();
}

// Only the transfer's own temporary file goes: the file under the final
// name (and any second path) may be a good copy from before this transfer.
void CloseJob::Abort() {
  transfer->CloseFile();
  DeleteIfSet(transfer->tmp_path);
}

void CloseJob::HandBack() {
  std::unique_ptr<PcsPkg_TransFile> req = std::move(transfer->req);
  transfer.reset();
  if (!req) return;
  const PkgTrailer& t = req->t;
  if (t.wnd == 0 || t.msg == 0) return;
  // The message owns the request until its receiver takes it; one that is
  // never taken is released with the message.
  PcsPkg_TransFile* raw = req.get();
  if (PostMainMessage(t.wnd, static_cast<int32_t>(t.msg), raw, nullptr, &ReleaseClosedTransfer)) {
    req.release();
  }
}

namespace {

bool RunTransferJob(std::unique_ptr<FileTransfer> transfer, bool clear_reply, bool abort,
                    bool with_time) {
  if (!transfer || !transfer->req) return false;
  CloseJob job;
  if (clear_reply) {
    transfer->req->t.wnd = 0;
    transfer->req->t.msg = 0;
  }
  job.mtime = with_time ? static_cast<int64_t>(transfer->req->fTime) : 0;
  job.abort = abort;
  job.transfer = std::move(transfer);
  job.Run();
  return job.published;
}

}  // namespace

bool CloseOutFile(std::unique_ptr<FileTransfer> transfer, bool clear_reply, bool with_time) {
  return RunTransferJob(std::move(transfer), clear_reply, false, with_time);
}

void AbortFile(std::unique_ptr<FileTransfer> transfer, bool clear_reply) {
  RunTransferJob(std::move(transfer), clear_reply, true, false);
}

void DiscardFile(const std::wstring& path) { DeleteIfSet(path); }

void ReleaseClosedTransfer(void* param1, void* /*param2*/) {
  delete static_cast<PcsPkg_TransFile*>(param1);
}
