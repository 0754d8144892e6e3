// Fetches streamed in batches: open, read-ahead, batches out and their
// returns, pacing, cancels.
#include "node/file/fetch_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "node/file/file_store.h"
#include "node/file/thread_close.h"
#include "metrics/counters.h"
#include "oxlib/fs.h"

namespace {

// A copy of `from`'s process record (kind, connection, user) for another
// packet.
void CopyProcessInfo(const PPkg& from, PPkg& to) {
  const PkgProcessInfo* info = ProcessInfoOf(from);
  if (info != nullptr) {
    to.attached = std::make_unique<PkgProcessInfo>(info->kind, info->conn_id, info->uid);
  }
}

}  // namespace

FetchSender::FetchSender(const NodeContext& ctx, PiecePool& pool,
                         std::shared_ptr<BatchReturns> returns,
                         std::shared_ptr<ConnTransferCounts> counts, FilePoster post,
                         const int64_t& now)
    : ctx_(ctx),
      pool_(pool),
      returns_(std::move(returns)),
      counts_(std::move(counts)),
      post_(std::move(post)),
      now_(now) {}

void FetchSender::Fetch(std::unique_ptr<PcsPkg_TransFile> req) {
  std::unique_ptr<FileTransfer> sender = OpenForFetch(*req);
  PostOne(std::move(req));
  if (!sender) return;
  const uint64_t serial = ++next_sending_;
  sending_keys_.emplace(KeyOf(sender->req->tId, sender->req->h.s), serial);
  sending_.emplace(serial, std::move(sender));
  FillBatches(serial);
}

std::unique_ptr<FileTransfer> FetchSender::OpenForFetch(PcsPkg_TransFile& req) {
  const std::wstring& path = RecordOf(req).path;
  const int fd = path.empty() ? -1 : OpenFile(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0 && !path.empty() && IsResourceError(errno)) {
    // The file may well be here: "not here" would send the client elsewhere.
    // Answered as a cancel, so that the requester does not wait for data.
    LogOpenFailure(ctx_.file_log, "fetch", path, errno);
    SetOutcome(req, kTransStateFailed);
    req.tMethod = kTransFetchAnswer;
    return nullptr;
  }
  struct stat st {};
  // Only a regular file can be streamed; a directory opens but cannot be read.
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    SetOutcome(req, kTransStateNotHere);
    return nullptr;
  }
  uint64_t size = static_cast<uint64_t>(st.st_size);
  uint32_t header_len = 0;
  if (req.tType == kTransTypeFile &&
      (!ReadStoredNameHeaderLength(fd, header_len) || header_len > size)) {
    ::close(fd);
    SetOutcome(req, kTransStateFailed);
    return nullptr;
  }
  size -= header_len;
  const auto mtime = static_cast<uint64_t>(st.st_mtime);
  if (req.fTime == mtime && req.fOffset == 0 && req.fSize == size) {
    ::close(fd);
    SetOutcome(req, kTransStateDone);
    return nullptr;
  }
  req.fTime = mtime;
  req.fSize = req.tSize = size;
  // An offset past the end would make the piece size underflow.
  const int64_t pos = req.fOffset > size
                          ? -1
                          : SeekFd(fd, static_cast<int64_t>(req.fOffset + header_len), SEEK_SET);
  if (pos < 0) {
    ::close(fd);
    SetOutcome(req, kTransStateFailed);
    return nullptr;
  }
  req.tCnt = 1;
  SetOutcome(req, kTransStateActive);
  auto copy = std::make_unique<PcsPkg_TransFile>(req);
  CopyProcessInfo(req, *copy);
  auto sender = std::make_unique<FileTransfer>(std::move(copy));
  CountTransfer(*sender->req, counts_);
  sender->local_path = RecordOf(req).path;
  sender->fd = fd;
  sender->expire_at = now_ + kTransferIdleSeconds;
  sender->started_at = now_;
  sender->state = kTransStateActive;
  sender->header_len = header_len;
  sender->wake_from = std::make_shared<std::atomic<uint64_t>>(0);
  sender->req->tSize = sender->req->fSize = size + header_len;
  sender->req->fOffset = static_cast<uint64_t>(pos);
  metrics::TransferStarted(metrics::Direction::kDownload);
  return sender;
}

std::vector<std::unique_ptr<PPkg>> FetchSender::ReadPieces(FileTransfer& trans, size_t most) {
  PcsPkg_TransFile& req = *trans.req;
  // The pieces come from the pool with one turn of its lock and are read
  // with one system call.
  struct iovec iov[kBatchesOut * kBatchPieces];
  const uint64_t left = req.fOffset < req.fSize ? req.fSize - req.fOffset : 0;
  const size_t count = static_cast<size_t>(
      std::min<uint64_t>({most, std::size(iov), (left + PiecePool::kPiece - 1) / PiecePool::kPiece}));
  std::vector<std::unique_ptr<PPkg>> pieces;
  pieces.reserve(count);
  pool_.TakePieces(count, RecordOf(req), pieces);
  size_t want = 0;
  uint64_t at = req.fOffset;
  for (size_t i = 0; i < count; ++i) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(req.fSize - at, PiecePool::kPiece));
    auto& piece = static_cast<PcsPkg_TransData&>(*pieces[i]);
    piece.Reserve(n);
    piece.fLength = static_cast<uint16_t>(n);
    iov[i] = {piece.data(), n};
    want += n;
    at += n;
  }
  if (ReadVecFull(trans.fd, iov, static_cast<int>(count)) != want) {
    // Fresh from the pool: they name no batch.
    for (auto& made : pieces) {
      pool_.Recycle(std::unique_ptr<PcsPkg_TransData>(
          static_cast<PcsPkg_TransData*>(made.release())));
    }
    pieces.clear();
    return pieces;
  }
  for (auto& pkg : pieces) {
    auto& piece = static_cast<PcsPkg_TransData&>(*pkg);
    piece.h.s = req.h.s;
    piece.h.r = req.h.r;
    piece.h.mark = static_cast<uint16_t>(piece.h.mark | kMarkReply);
    piece.t = req.t;
    piece.tId = req.tId;
    piece.method = req.tMethod;
    piece.fIndex = req.fIndex;
    piece.fOffset = req.fOffset - trans.header_len;
    req.fOffset += piece.fLength;
  }
  return pieces;
}

void FetchSender::FillBatches(uint64_t serial) {
  std::vector<std::unique_ptr<PPkg>> out;
  FillBatches(serial, out);
  post_(out);
}

void FetchSender::FillBatches(uint64_t serial, std::vector<std::unique_ptr<PPkg>>& out) {
  auto it = sending_.find(serial);
  if (it == sending_.end()) return;
  const size_t room = BatchRoom(*it->second);
  if (room > 0) {
    // May end the fetch: looked up again below.
    ReadBatches(serial, *it->second, room, out);
    it = sending_.find(serial);
  }
  if (it != sending_.end()) PaceRefill(*it->second);
}

void FetchSender::PaceRefill(FileTransfer& trans) {
  // Batches out that may have returned unseen are still counted here, so
  // the batch named is out or its return waits in the queue (and the
  // thread finds it before it sleeps).
  const std::vector<uint64_t>& out = trans.batches_out;
  const size_t at = out.size() > kRefillAt ? out.size() - kRefillAt - 1 : 0;
  trans.wake_from->store(out[at], std::memory_order_relaxed);
}

size_t FetchSender::BatchRoom(const FileTransfer& trans) const {
  auto it = conn_batches_.find(RecordOf(*trans.req).conn_id);
  const size_t conn_out = it == conn_batches_.end() ? 0 : it->second;
  const size_t out = trans.batches_out.size();
  // A fetch always has its first batch; its others fit within its own
  // bound and its connection's.
  const size_t own_room = out < kBatchesOut ? kBatchesOut - out : 0;
  const size_t conn_room = conn_out < kConnBatchesOut ? kConnBatchesOut - conn_out : 0;
  const size_t room = std::min(own_room, conn_room);
  return out == 0 ? std::max<size_t>(room, 1) : room;
}

void FetchSender::CountBatches(const FileTransfer& trans, ptrdiff_t change) {
  const uint64_t conn = RecordOf(*trans.req).conn_id;
  size_t& count = conn_batches_[conn];
  count = static_cast<size_t>(std::max<ptrdiff_t>(0, static_cast<ptrdiff_t>(count) + change));
  if (count == 0) conn_batches_.erase(conn);
}

void FetchSender::ReadBatches(uint64_t serial, FileTransfer& trans, size_t count,
                              std::vector<std::unique_ptr<PPkg>>& out) {
  std::vector<std::unique_ptr<PPkg>> pieces;
  if (!trans.cancelled && trans.fd >= 0) {
    pieces = ReadPieces(trans, count * kBatchPieces);
  }
  if (pieces.empty()) {
    EndSending(TakeSending(serial));
    return;
  }
  trans.expire_at = now_ + kTransferIdleSeconds;
  trans.state = kTransStateActive;
  uint64_t bytes = 0;
  for (const auto& pkg : pieces) bytes += static_cast<const PcsPkg_TransData&>(*pkg).fLength;
  metrics::FileBytes(metrics::Direction::kDownload, bytes);
  const bool sent_all = trans.req->fOffset >= trans.req->fSize;
  // Every batch's last piece names it; it comes back through GiveBack once
  // written, and the fetch may then hand over another batch. The batch that
  // reaches the end of the file names none: the fetch ends with it.
  const size_t batches = (pieces.size() + kBatchPieces - 1) / kBatchPieces;
  for (size_t b = 0; b < batches; ++b) {
    if (sent_all && b + 1 == batches) break;
    const size_t last_piece = std::min(pieces.size(), (b + 1) * kBatchPieces) - 1;
    PPkg& last = *pieces[last_piece];
    const uint64_t number = ++next_sending_;
    last.attached = std::make_unique<BatchEndRecord>(RecordOf(last), returns_, trans.wake_from);
    RecordOf(last).transfer = number;
    trans.batches_out.push_back(number);
    batch_ends_.emplace(number, serial);
    CountBatches(trans, 1);
  }
  if (sent_all) {
    std::unique_ptr<FileTransfer> done = TakeSending(serial);
    metrics::TransferEnded(metrics::Direction::kDownload, true);
    done->state = kTransStateDone;
    CloseOutFile(std::move(done), true, false);
  }
  // `trans` may be gone from here on.
  for (auto& pkg : pieces) out.push_back(std::move(pkg));
}

uint64_t FetchSender::BatchReturned(uint64_t number, bool written) {
  auto it = batch_ends_.find(number);
  if (it == batch_ends_.end()) return 0;  // its fetch has ended
  const uint64_t serial = it->second;
  batch_ends_.erase(it);
  auto sender = sending_.find(serial);
  if (sender == sending_.end()) return 0;
  std::erase(sender->second->batches_out, number);
  CountBatches(*sender->second, -1);
  if (!written) {
    EndSending(TakeSending(serial));
    return 0;
  }
  return serial;
}

std::unique_ptr<FileTransfer> FetchSender::TakeSending(uint64_t serial) {
  auto it = sending_.find(serial);
  if (it == sending_.end()) return nullptr;
  std::unique_ptr<FileTransfer> trans = std::move(it->second);
  sending_.erase(it);
  const auto [first, last] = sending_keys_.equal_range(KeyOf(trans->req->tId, trans->req->h.s));
  for (auto k = first; k != last; ++k) {
    if (k->second == serial) {
      sending_keys_.erase(k);
      break;
    }
  }
  // Batches still out come back to nothing.
  for (uint64_t number : trans->batches_out) batch_ends_.erase(number);
  CountBatches(*trans, -static_cast<ptrdiff_t>(trans->batches_out.size()));
  trans->batches_out.clear();
  return trans;
}

void FetchSender::EndSending(std::unique_ptr<FileTransfer> trans) {
  if (!trans) return;
  metrics::TransferEnded(metrics::Direction::kDownload, false);
  trans->state = kTransStateFailed;
  CloseOutFile(std::move(trans), true, false);
}

void FetchSender::Cancel(const PcsPkg_TransFile& cancel) {
  const PkgProcessInfo* info = ProcessInfoOf(cancel);
  const uint64_t conn = info != nullptr ? info->conn_id : 0;
  const auto [first, last] = sending_keys_.equal_range(KeyOf(cancel.tId, cancel.h.s));
  for (auto it = first; it != last; ++it) {
    auto sender = sending_.find(it->second);
    if (sender != sending_.end() && RecordOf(*sender->second->req).conn_id == conn) {
      sender->second->cancelled = true;
    }
  }
}

size_t FetchSender::CancelCount() const {
  size_t n = 0;
  for (const auto& entry : sending_) n += entry.second->cancelled ? 1 : 0;
  return n;
}

void FetchSender::Returned(std::vector<BatchReturn>& returned) {
  // Every return is counted before any fetch refills, so that a fetch
  // reads the batches it has room for in one go and they are posted
  // together.
  std::vector<uint64_t> refill;
  for (const BatchReturn& r : returned) {
    const uint64_t serial = BatchReturned(r.batch, r.written);
    if (serial != 0 && std::find(refill.begin(), refill.end(), serial) == refill.end()) {
      refill.push_back(serial);
    }
  }
  returned.clear();
  std::vector<std::unique_ptr<PPkg>> out;
  for (uint64_t serial : refill) FillBatches(serial, out);
  post_(out);
}

void FetchSender::Clear() {
  for (size_t i = 0; i < sending_.size(); ++i) {
    metrics::TransferEnded(metrics::Direction::kDownload, false);
  }
  sending_.clear();
  sending_keys_.clear();
  batch_ends_.clear();
  conn_batches_.clear();
}

void FetchSender::PostOne(std::unique_ptr<PPkg> pkg) {
  std::vector<std::unique_ptr<PPkg>> one;
  one.push_back(std::move(pkg));
  post_(one);
}
