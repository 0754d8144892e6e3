// One transfer of the file service: the request it was made from (wire
// fields and, as the request's attachment, its process record) and the
// working state the service keeps for it: the open file, its paths, how far
// it got, its deadline. Owned by the file service and named by its transfer
// id (stores) or the service's own number (fetches being sent); it never
// leaves the file thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/pkg_trans.h"

struct FileTransfer {
  explicit FileTransfer(std::unique_ptr<PcsPkg_TransFile> request) : req(std::move(request)) {}
  FileTransfer(const FileTransfer&) = delete;
  FileTransfer& operator=(const FileTransfer&) = delete;
  // Closes the open file, if any.
  ~FileTransfer();

  // Closes `fd` when it is open and sets it to -1.
  void CloseFile();

  std::unique_ptr<PcsPkg_TransFile> req;  // never null
  std::wstring local_path;   // the file under its final name
  std::wstring tmp_path;     // a store's own temporary file
  std::wstring local_path2;  // a second place the transfer names; never deleted here
  int fd = -1;
  int64_t expire_at = 0;  // seconds since the epoch
  // The deadline the expiry index holds the transfer under (a store's
  // expire_at moves on with every piece; the index learns it lazily).
  int64_t indexed_at = 0;
  // A fetch the requester cancelled: it ends at its next batch.
  bool cancelled = false;
  uint8_t state = kTransStateNew;
  uint64_t written = 0;
  uint32_t header_len = 0;  // the stored-name header in front of a "file/" file
  // A fetch's batches on the socket side, by the number their last piece
  // carries, oldest first.
  std::vector<uint64_t> batches_out;
  // The number from which a written batch of this fetch wakes the file
  // thread; the returns of batches before it wait for the next wake-up.
  // Shared with the records of the batches out, read on the socket thread.
  // Null on a store.
  std::shared_ptr<std::atomic<uint64_t>> wake_from;
};
