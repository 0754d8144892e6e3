// Transfer close-out: when a file transfer ends, its open file is closed (and
// stamped with the transferred file's time), the temporary file is flushed
// and moved to its final name or, for an abandoned transfer, the transfer's
// own temporary file is deleted, and the request goes back to the requester
// named in its reply target or is destroyed. A close-out runs at once in the
// calling thread (the file thread); no thread of its own runs close-outs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

struct FileTransfer;

// A close-out job; built and run by the functions below.
struct CloseJob {
  std::unique_ptr<FileTransfer> transfer;
  int64_t mtime = 0;  // 0: leave the modification time alone
  bool abort = false;
  bool published = true;  // false once a finish failed to move its file

  CloseJob() = default;
  CloseJob(const CloseJob&) = delete;
  CloseJob& operator=(const CloseJob&) = delete;
  // A transfer not handed on dies with the job, closing its file.
  ~CloseJob();

  void Run();

 private:
  void Finish();
  void Abort();
  // Posts the request to its reply target on the main queue, or destroys it
  // when it has none or the post is refused.
  void HandBack();
};

// Finishes a transfer: with `with_time` sets the file's modification time to
// fTime, closes it and, when both the temporary and the local path are set,
// flushes the file to disk and moves the temporary file onto the local path;
// then hands the request back to its reply target (cleared first with
// `clear_reply`) or destroys it. False when the flush, close or move failed:
// the temporary file is then deleted and the local path keeps what it held.
bool CloseOutFile(std::unique_ptr<FileTransfer> transfer, bool clear_reply, bool with_time);

// Abandons a transfer: closes its file and deletes its temporary file, then
// hands the request back as above. The file at the local path and at the
// second local path are left alone: they are not this transfer's.
void AbortFile(std::unique_ptr<FileTransfer> transfer, bool clear_reply);

// Deletes the file at `path` (a removal's resolved path); nothing when empty.
void DiscardFile(const std::wstring& path);

// Releases a request that was posted to the main queue and not taken (the
// payload release of such a message).
void ReleaseClosedTransfer(void* param1, void* param2);
