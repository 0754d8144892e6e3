// Transfer keys, the open file of a transfer and the per-connection count of
// transfers in progress.
#include "node/file/transfer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/process_info.h"

bool TransKey::operator<(const TransKey& other) const {
  if (peer != other.peer) return peer < other.peer;
  return std::memcmp(id.text, other.id.text, sizeof id.text) < 0;
}

bool TransKey::operator==(const TransKey& other) const {
  return peer == other.peer && std::memcmp(id.text, other.id.text, sizeof id.text) == 0;
}

FileTransfer::~FileTransfer() { CloseFile(); }

void FileTransfer::CloseFile() {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void ConnTransferCounts::Add(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  ++counts_[conn_id];
}

void ConnTransferCounts::Remove(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find(conn_id);
  if (it != counts_.end() && --it->second == 0) counts_.erase(it);
}

size_t ConnTransferCounts::Of(uint64_t conn_id) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = counts_.find(conn_id);
  return it == counts_.end() ? 0 : it->second;
}

namespace {

// The process record of a counted transfer: it holds its connection's count
// for as long as the transfer (or the answer that inherits the record) lives.
struct CountedProcessInfo : PkgProcessInfo {
  CountedProcessInfo(const PkgProcessInfo& info, std::shared_ptr<ConnTransferCounts> counts)
      : PkgProcessInfo(info), counts_(std::move(counts)) {
    counts_->Add(conn_id);
  }
  ~CountedProcessInfo() override { counts_->Remove(conn_id); }

 private:
  std::shared_ptr<ConnTransferCounts> counts_;
};

}  // namespace

void CountTransfer(PcsPkg_TransFile& req, const std::shared_ptr<ConnTransferCounts>& counts) {
  const PkgProcessInfo* info = ProcessInfoOf(req);
  if (info == nullptr || info->kind == kRouteCenter) return;
  req.attached = std::make_unique<CountedProcessInfo>(*info, counts);
}

bool IsResourceError(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

void LogOpenFailure(OxLogFile& log, const char* what, const std::wstring& path, int err) {
  log.LogW(L"ThreadFile %s: cannot open %ls: %s", what, path.c_str(), strerror(err));
}
