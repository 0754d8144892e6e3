// One transfer of the file service: the request it was made from (wire
// fields and, as the request's attachment, its process record) and the
// working state the service keeps for it: the open file, its paths, how far
// it got, its deadline. Owned by the file service and named by its transfer
// key (stores) or the service's own number (fetches being sent); it never
// leaves the file thread. Also the key that names a transfer and the count
// of transfers in progress per connection, which the file thread's parts
// share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxlib/guid.h"
#include "oxlib/log.h"
#include "protocol/pkg_trans.h"
#include "protocol/process_info.h"

// How long a transfer may go without data before it is dropped.
inline constexpr int64_t kTransferIdleSeconds = 180;

// Identifies a transfer: its 32-byte id and the peer's id (`s`). Ordered by
// peer first, then the id's bytes as unsigned values.
struct TransKey {
  uint32_t peer = 0;
  OxGuid id{};

  bool operator<(const TransKey& other) const;
  bool operator==(const TransKey& other) const;
};

inline TransKey KeyOf(const OxGuid& id, uint32_t peer) { return TransKey{peer, id}; }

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
  int64_t started_at = 0;  // seconds since the epoch, for the operator's listing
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

// Transfers in progress per connection. A transfer's count may end on
// either thread (a failed answer inherits its transfer's record and dies
// on the socket thread once sent), so the counts have their own lock.
class ConnTransferCounts {
 public:
  void Add(uint64_t conn_id);
  void Remove(uint64_t conn_id);
  size_t Of(uint64_t conn_id) const;

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, size_t> counts_;
};

// Makes the transfer of `req` count against its connection for as long as
// its process record lives (the center link's transfers are not counted).
void CountTransfer(PcsPkg_TransFile& req, const std::shared_ptr<ConnTransferCounts>& counts);

// ---- Helpers the file thread's parts share ----

// The record of a packet the file thread took (it drops packets without
// one).
inline PkgProcessInfo& RecordOf(PPkg& pkg) { return *ProcessInfoOf(pkg); }

// Tells the socket side what became of a request it handed over.
inline void SetOutcome(PPkg& pkg, uint8_t state) {
  if (PkgProcessInfo* info = ProcessInfoOf(pkg)) info->state = state;
}

// Errors that say "not now" rather than "no such file": the process or the
// system ran out of descriptors or memory.
bool IsResourceError(int err);

// The File log's line for a file a transfer could not open.
void LogOpenFailure(OxLogFile& log, const char* what, const std::wstring& path, int err);
