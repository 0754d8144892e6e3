// Transfer close-out jobs, run in the caller's thread.
#include "node/file/thread_close.h"

#include <unistd.h>

#include "node/file/file_store.h"
#include "oxlib/fs.h"
#include "oxlib/message.h"
#include "protocol/pkg_trans.h"

namespace {

void DeleteIfSet(const std::wstring& path) {
  if (!path.empty()) DeleteFile(path);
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
  if (fd >= 0) {
    if (mtime != 0) SetFileTime(fd, mtime);
    ::close(fd);
    fd = -1;
  }
  if (!file_pkg->tmp_path.empty() && !file_pkg->local_path.empty()) {
    RenameFile(file_pkg->tmp_path, file_pkg->local_path);
  }
}

void CloseJob::Abort() {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
  DeleteIfSet(file_pkg->tmp_path);
  DeleteIfSet(file_pkg->local_path);
  const std::wstring& second = file_pkg->local_path2;
  if (second.empty()) return;
  if (file_pkg->tType == kTransTypeFolder && DirExists(second)) {
    EmptyDir(second, true);
  } else {
    DeleteFile(second);
  }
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

ThreadClose& TheThreadClose() {
  static ThreadClose close_thread;
  return close_thread;
}

namespace {

void RunTransferJob(std::unique_ptr<PcsPkg_TransFile> pkg, bool clear_reply, bool abort,
                    bool with_time) {
  if (!pkg) return;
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
}

}  // namespace

void CloseOutFile(std::unique_ptr<PcsPkg_TransFile> pkg, bool clear_reply, bool with_time) {
  RunTransferJob(std::move(pkg), clear_reply, false, with_time);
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
