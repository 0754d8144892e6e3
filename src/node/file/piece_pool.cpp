// The data-piece pool and the records that hand batches back.
#include "node/file/piece_pool.h"

#include <algorithm>
#include <iterator>

void BatchReturns::Report(uint64_t batch) {
  std::lock_guard<std::mutex> guard(mutex_);
  if (sink_ != nullptr) sink_->QueueReturn(batch, false, true);
}

void BatchReturns::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  sink_ = nullptr;
}

BatchEndRecord::BatchEndRecord(const PkgProcessInfo& info, std::shared_ptr<BatchReturns> returns,
                               std::shared_ptr<const std::atomic<uint64_t>> wake_from)
    : PkgProcessInfo(info.kind, info.conn_id, info.uid),
      returns_(std::move(returns)),
      wake_from_(std::move(wake_from)) {}

BatchEndRecord::~BatchEndRecord() {
  if (transfer != 0) returns_->Report(transfer);
}

bool BatchEndRecord::TakeWakes() {
  const bool wakes =
      wake_from_ == nullptr || transfer >= wake_from_->load(std::memory_order_relaxed);
  wake_from_.reset();
  return wakes;
}

namespace {

// Names a taken piece's connection in its record (a pooled piece keeps its
// record object, so streaming does not allocate).
void StampPiece(PcsPkg_TransData& piece, uint8_t kind, uint64_t conn_id, uint32_t uid) {
  PkgProcessInfo* info = ProcessInfoOf(piece);
  if (info == nullptr) {
    piece.attached = std::make_unique<PkgProcessInfo>();
    info = ProcessInfoOf(piece);
  }
  info->kind = kind;
  info->conn_id = conn_id;
  info->uid = uid;
}

// Empties a piece for the pool; returns the batch its record named, and in
// `wakes` whether its return should wake the file thread.
uint64_t ClearForPool(PcsPkg_TransData& pkg, bool* wakes = nullptr) {
  pkg.ClearPiece();
  std::unique_ptr<PkgAttachment> record = std::move(pkg.attached);
  pkg.init(kCmdTransData, 1);
  uint64_t batch = 0;
  if (auto* info = ProcessInfoOf(record.get())) {
    batch = info->transfer;
    auto* end = batch != 0 ? dynamic_cast<BatchEndRecord*>(info) : nullptr;
    if (end != nullptr) {
      const bool end_wakes = end->TakeWakes();
      if (wakes != nullptr) *wakes = end_wakes;
    }
    *info = PkgProcessInfo();
    pkg.attached = std::move(record);
  }
  return batch;
}

}  // namespace

template <class Piece>
void PiecePool::Take(size_t most, std::vector<std::unique_ptr<Piece>>& out) {
  std::lock_guard<std::mutex> guard(mutex_);
  const auto first = idle_.end() - static_cast<ptrdiff_t>(std::min(most, idle_.size()));
  std::move(first, idle_.end(), std::back_inserter(out));
  idle_.erase(first, idle_.end());
}

std::unique_ptr<PcsPkg_TransData> PiecePool::TakePiece(uint8_t kind, uint64_t conn_id,
                                                       uint32_t uid) {
  if (taken_.empty()) {
    // Handed out from the back, as the pool would; all of them are asked
    // into the cache at once, since a piece was last touched a whole run's
    // writes ago on the file thread.
    Take(kTakeAtOnce, taken_);
    for (const auto& piece : taken_) __builtin_prefetch(piece.get(), 1);
  }
  std::unique_ptr<PcsPkg_TransData> pkg;
  if (!taken_.empty()) {
    pkg = std::move(taken_.back());
    taken_.pop_back();
    if (!taken_.empty() && taken_.back()->attached) {
      __builtin_prefetch(taken_.back()->attached.get(), 1);
    }
  } else {
    pkg = std::make_unique<PcsPkg_TransData>(kPiece);
  }
  StampPiece(*pkg, kind, conn_id, uid);
  return pkg;
}

void PiecePool::TakePieces(size_t count, const PkgProcessInfo& record,
                           std::vector<std::unique_ptr<PPkg>>& out) {
  const size_t first = out.size();
  Take(count, out);
  while (out.size() - first < count) out.push_back(std::make_unique<PcsPkg_TransData>(kPiece));
  for (size_t i = first; i < out.size(); ++i) {
    StampPiece(static_cast<PcsPkg_TransData&>(*out[i]), record.kind, record.conn_id, record.uid);
  }
}

uint64_t PiecePool::Recycle(std::unique_ptr<PcsPkg_TransData> pkg, bool* wakes) {
  if (!pkg) return 0;
  const uint64_t batch = ClearForPool(*pkg, wakes);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (idle_.size() <= kPoolKeep) idle_.push_back(std::move(pkg));
  }
  pkg.reset();  // a piece the full pool did not take dies outside the lock
  return batch;
}

void PiecePool::RecycleAll(std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
  for (auto& pkg : pieces) {
    if (pkg) ClearForPool(*pkg);
  }
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& pkg : pieces) {
      if (pkg && idle_.size() <= kPoolKeep) idle_.push_back(std::move(pkg));
    }
  }
  pieces.clear();  // those the full pool did not take die outside the lock
}

void PiecePool::Clear() {
  std::vector<std::unique_ptr<PcsPkg_TransData>> doomed_taken;
  std::vector<std::unique_ptr<PcsPkg_TransData>> doomed;
  doomed_taken.swap(taken_);
  std::lock_guard<std::mutex> guard(mutex_);
  doomed.swap(idle_);
}

size_t PiecePool::Size() {
  std::lock_guard<std::mutex> guard(mutex_);
  return idle_.size() + taken_.size();
}
