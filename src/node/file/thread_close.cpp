// Transfer close-out jobs, run in the caller's thread.
#include "node/file/thread_close.h"

#include <unistd.h>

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

CloseJob::~CloseJob() {
  if (fd >= 0) ::close(fd);
}

void CloseJob::Run() {
  if (other) {
    Discard();
    return;
  }
  if (!file_pkg) return;
  if (abort) {
    Abort();
  } else {
    Finish();
  }
  HandBack();
}

void CloseJob::Finish() {
  if (!file_pkg->tmp_path.empty() && !file_pkg->local_path.empty()) {
    published = Publish(fd, file_pkg->tmp_path, file_pkg->local_path, mtime);
    return;
  }
  if (fd >= 0) {
    if (mtime != 0) SetFileTime(fd, mtime);
    ::close(fd);
    fd = -1;
  }
}

// Only the transfer's own temporary file goes: the file under the final
// name (and any second path) may be a good copy from before this transfer.
void CloseJob::Abort() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  DeleteIfSet(file_pkg->tmp_path);
}

void CloseJob::Discard() {
  DeleteIfSet(other->local_path);
  other.reset();
}

void CloseJob::HandBack() {
  const PkgTrailer& t = file_pkg->t;
  if (t.wnd == 0 || t.msg == 0) {
    file_pkg.reset();
    return;
  }
  // The message owns the packet until its receiver takes it; one that is
  // never taken is released with the message.
  PcsPkg_TransFile* raw = file_pkg.get();
  if (PostMainMessage(t.wnd, static_cast<int32_t>(t.msg), raw, nullptr, &ReleaseClosedTransfer)) {
    file_pkg.release();
  } else {
    file_pkg.reset();
  }
}

namespace {

bool RunTransferJob(std::unique_ptr<PcsPkg_TransFile> pkg, bool clear_reply, bool abort,
                    bool with_time) {
  if (!pkg) return false;
  CloseJob job;
  if (clear_reply) {
    pkg->t.wnd = 0;
    pkg->t.msg = 0;
  }
  job.fd = pkg->fd;
  pkg->fd = -1;
  job.mtime = with_time ? static_cast<int64_t>(pkg->fTime) : 0;
  job.abort = abort;
  job.file_pkg = std::move(pkg);
  job.Run();
  return job.published;
}

}  // namespace

bool CloseOutFile(std::unique_ptr<PcsPkg_TransFile> pkg, bool clear_reply, bool with_time) {
  return RunTransferJob(std::move(pkg), clear_reply, false, with_time);
}

void AbortFile(std::unique_ptr<PcsPkg_TransFile> pkg, bool clear_reply) {
  RunTransferJob(std::move(pkg), clear_reply, true, false);
}

void DiscardFile(std::unique_ptr<PcsPkg_TransRemove> pkg) {
  if (!pkg) return;
  CloseJob job;
  job.other = std::move(pkg);
  job.Run();
}

void ReleaseClosedTransfer(void* param1, void* /*param2*/) {
  delete static_cast<PcsPkg_TransFile*>(param1);
}
