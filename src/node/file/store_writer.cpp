// Stores written through a temporary file of their own: registration,
// write runs, publishing, failures and expiry.
#include "node/file/store_writer.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/file/thread_close.h"
#include "metrics/counters.h"
#include "oxlib/fs.h"

namespace {

uint8_t AnswerMethod(uint8_t method) {
  if (method == kTransFetch) return kTransFetchAnswer;
  if (method == kTransStore) return kTransStoreAnswer;
  return method;
}

uint8_t RouteKindOf(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  return info != nullptr ? info->kind : 0;
}

}  // namespace

StoreWriter::StoreWriter(const NodeContext& ctx, const StoreLayout& stores, PiecePool& pool,
                         std::shared_ptr<ConnTransferCounts> counts, FilePoster post,
                         std::function<void()> after_run, const int64_t& now)
    : ctx_(ctx),
      stores_(stores),
      pool_(pool),
      counts_(std::move(counts)),
      post_(std::move(post)),
      after_run_(std::move(after_run)),
      now_(now) {}

void StoreWriter::Register(std::unique_ptr<PcsPkg_TransFile> pkg) {
  // The directory the socket side named (never more than the name's own
  // components, never deeper than a store may nest).
  const std::wstring& dir = RecordOf(*pkg).dir;
  if (!dir.empty()) stores_.MakeStoreDirectory(dir);
  if (pkg->tSize == 0) return;
  const TransKey key = KeyOf(pkg->tId, pkg->h.s);
  if (transfers_.count(key) != 0) return;
  pkg->tCnt = 1;
  auto trans = std::make_unique<FileTransfer>(std::move(pkg));
  trans->expire_at = now_ + kTransferIdleSeconds;
  trans->started_at = now_;
  trans->state = kTransStateActive;
  trans->local_path = RecordOf(*trans->req).path;
  if (!trans->local_path.empty()) {
    trans->tmp_path = TempPathFor(trans->local_path, key.peer, key.id);
  }
  CountTransfer(*trans->req, counts_);
  trans->indexed_at = trans->expire_at;
  expiry_.emplace(trans->indexed_at, key);
  transfers_.emplace(key, std::move(trans));
  metrics::TransferStarted(metrics::Direction::kUpload);
}

std::unique_ptr<FileTransfer> StoreWriter::TakeTransfer(TransMap::iterator it) {
  std::unique_ptr<FileTransfer> trans = std::move(it->second);
  expiry_.erase({trans->indexed_at, it->first});
  transfers_.erase(it);
  return trans;
}

void StoreWriter::Abort(const TransKey& key) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  std::unique_ptr<FileTransfer> trans = TakeTransfer(it);
  metrics::TransferEnded(metrics::Direction::kUpload, false);
  AbortFile(std::move(trans), true);
}

void StoreWriter::CheckExpiry() {
  if (ctx_.settings.debug) {
    ctx_.file_log.Log("ThreadFile::_ProcessChk %lld", static_cast<long long>(now_));
  }
  std::vector<std::unique_ptr<FileTransfer>> expired;
  while (!expiry_.empty() && expiry_.begin()->first <= now_) {
    const TransKey key = expiry_.begin()->second;
    expiry_.erase(expiry_.begin());
    auto it = transfers_.find(key);
    if (it == transfers_.end()) continue;
    FileTransfer& trans = *it->second;
    if (trans.expire_at > now_) {
      // Data came since it was indexed: indexed again under its deadline.
      trans.indexed_at = trans.expire_at;
      expiry_.emplace(trans.indexed_at, key);
      continue;
    }
    trans.indexed_at = 0;
    expired.push_back(TakeTransfer(it));
  }
  for (auto& trans : expired) CloseOut(std::move(trans));
}

void StoreWriter::CloseOut(std::unique_ptr<FileTransfer> trans) {
  metrics::TransferEnded(metrics::Direction::kUpload, trans->state == kTransStateDone);
  if (trans->state == kTransStateDone) {
    CloseOutFile(std::move(trans), true, true);
  } else {
    AbortFile(std::move(trans), true);
  }
}

void StoreWriter::OpenStore(FileTransfer& trans) {
  if (trans.local_path.empty() || trans.tmp_path.empty()) return;
  PcsPkg_TransFile& req = *trans.req;
  const bool resumed = req.fOffset != 0;
  trans.fd = OpenFile(trans.tmp_path, O_RDWR | O_CREAT | O_CLOEXEC | (resumed ? 0 : O_TRUNC));
  if (trans.fd < 0) {
    LogOpenFailure(ctx_.file_log, "store", trans.tmp_path, errno);
    return;
  }
  bool ok = true;
  if (req.tType == kTransTypeFile && trans.header_len == 0) {
    uint32_t header_len = 0;
    if (!resumed) {
      const std::vector<uint8_t> header = StoredNameHeader(req.fName);
      ok = WriteFdFull(trans.fd, header.data(), header.size());
      header_len = static_cast<uint32_t>(header.size());
    } else {
      // A resumed store: the header is already in the temporary file.
      ok = ReadStoredNameHeaderLength(trans.fd, header_len);
    }
    if (ok) {
      trans.header_len = header_len;
      req.fOffset += header_len;
    }
  }
  // A resume continues what the temporary file holds: writing past its end
  // would publish a hole of zeros, and anything beyond the offset is stale.
  const auto at = static_cast<int64_t>(req.fOffset);
  ok = ok && FileSizeOf(trans.fd) >= req.fOffset && ::ftruncate(trans.fd, at) == 0 &&
       SeekFd(trans.fd, at, SEEK_SET) == at;
  if (!ok) trans.CloseFile();
}

void StoreWriter::Write(std::unique_ptr<PcsPkg_TransData> piece, bool quiet) {
  const TransKey key = KeyOf(piece->tId, piece->h.s);
  if (!run_.pieces.empty() && (!(run_.key == key) || run_.quiet != quiet)) FlushRun();
  auto it = transfers_.find(key);
  if (it == transfers_.end()) {
    pool_.Recycle(std::move(piece));
    return;
  }
  FileTransfer& trans = *it->second;
  PcsPkg_TransFile& req = *trans.req;
  // A piece writes only into a transfer announced on the same kind of link.
  if (RouteKindOf(*piece) != RouteKindOf(req)) {
    pool_.Recycle(std::move(piece));
    return;
  }
  if (trans.fd < 0 && trans.state == kTransStateActive) OpenStore(trans);
  // Offsets of "file/" pieces count the contents; the file also holds the header.
  const uint64_t at = piece->fOffset + trans.header_len;
  if (trans.state == kTransStateDone || trans.state == kTransStateFailed || trans.fd < 0 ||
      at != req.fOffset) {
    pool_.Recycle(std::move(piece));
    // What came before this piece is written first: its failure, if any,
    // ends the store and this piece finds nothing to fail.
    FlushRun();
    it = transfers_.find(key);
    if (it != transfers_.end()) FailStore(it, quiet);
    return;
  }
  trans.expire_at = now_ + kTransferIdleSeconds;
  trans.written += piece->fLength;
  req.fOffset += piece->fLength;
  const bool complete = req.fOffset >= req.fSize + trans.header_len;
  run_.key = key;
  run_.quiet = quiet;
  run_.pieces.push_back(std::move(piece));
  if (complete || run_.pieces.size() >= kRunPieces) FlushRun();
}

void StoreWriter::FlushRun() {
  if (run_.pieces.empty()) return;
  WriteRunPieces();
  // The socket side may offer refused pieces again while this drain goes
  // on: the connection refills its part of the queue while the thread
  // writes the rest, instead of the two taking turns.
  after_run_();
}

void StoreWriter::WriteRunPieces() {
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  pieces.swap(run_.pieces);
  // The emptied vector keeps its room for the next run.
  auto keep_room = [&] {
    pieces.clear();
    if (run_.pieces.empty()) run_.pieces.swap(pieces);
  };
  auto it = transfers_.find(run_.key);
  bool written = false;
  if (it != transfers_.end()) {
    struct iovec iov[kRunPieces];
    size_t bytes = 0;
    for (size_t i = 0; i < pieces.size(); ++i) {
      iov[i].iov_base = pieces[i]->data();
      iov[i].iov_len = pieces[i]->fLength;
      bytes += pieces[i]->fLength;
    }
    // A short write (full disk) must not publish a truncated file.
    written = WriteVecFull(it->second->fd, iov, static_cast<int>(pieces.size()));
    if (written) metrics::FileBytes(metrics::Direction::kUpload, bytes);
  }
  pool_.RecycleAll(pieces);
  keep_room();
  if (it == transfers_.end()) return;
  if (!written) {
    FailStore(it, run_.quiet);
    return;
  }
  FileTransfer& trans = *it->second;
  if (trans.req->fOffset >= trans.req->fSize + trans.header_len) {
    Publish(TakeTransfer(it), run_.quiet);
  }
}

void StoreWriter::FailStore(TransMap::iterator it, bool quiet) {
  std::unique_ptr<FileTransfer> failed = TakeTransfer(it);
  failed->state = kTransStateFailed;
  if (!quiet) PostOne(FailedAnswer(*failed->req));
  CloseOut(std::move(failed));
}

void StoreWriter::Publish(std::unique_ptr<FileTransfer> done, bool quiet) {
  done->state = kTransStateDone;
  // The answer is made first: close-out consumes the transfer.
  std::unique_ptr<PcsPkg_TransFile> failure;
  if (!quiet) failure = FailedAnswer(*done->req);
  const std::wstring path = done->local_path;
  const bool published = CloseOutFile(std::move(done), true, true);
  metrics::TransferEnded(metrics::Direction::kUpload, published);
  if (published) return;
  ctx_.file_log.LogW(L"ThreadFile store failed, %ls kept as it was: %s", path.c_str(),
                 strerror(errno));
  if (failure) PostOne(std::move(failure));
}

std::unique_ptr<PcsPkg_TransFile> StoreWriter::FailedAnswer(PcsPkg_TransFile& req) {
  auto answer = std::make_unique<PcsPkg_TransFile>(req);
  answer->tMethod = AnswerMethod(req.tMethod);
  answer->attached = std::move(req.attached);
  if (!answer->attached) answer->attached = std::make_unique<PkgProcessInfo>();
  SetOutcome(*answer, kTransStateFailed);
  return answer;
}

void StoreWriter::Clear() {
  for (auto& piece : run_.pieces) pool_.Recycle(std::move(piece));
  run_.pieces.clear();
  expiry_.clear();
  for (size_t i = 0; i < transfers_.size(); ++i) {
    metrics::TransferEnded(metrics::Direction::kUpload, false);
  }
  transfers_.clear();
}

void StoreWriter::PostOne(std::unique_ptr<PPkg> pkg) {
  std::vector<std::unique_ptr<PPkg>> one;
  one.push_back(std::move(pkg));
  post_(one);
}
