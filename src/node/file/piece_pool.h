// The pool of data pieces the file service streams and takes in, and their
// hand-back. Pieces are pooled with their process record, so that neither
// streaming nor reading allocates; a piece comes back through Recycle when
// its write is over (or it is dropped), whichever thread holds it. The last
// piece of a batch carries a BatchEndRecord: recycling it yields the batch's
// number, and a piece that dies without being recycled still reports its
// batch through BatchReturns, so that no fetch waits for a batch that is
// gone. The pool is shared under its own lock; TakePiece is for one thread
// only (the socket thread), which keeps the pieces it took at once.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/pkg.h"
#include "protocol/pkg_trans.h"
#include "protocol/process_info.h"

// Who learns that a batch came back (the file thread).
class BatchReturnSink {
 public:
  // The last piece of batch `batch` came back, `written` or not; `wake`
  // when the file thread should be woken for it. Any thread.
  virtual void QueueReturn(uint64_t batch, bool written, bool wake) = 0;

 protected:
  ~BatchReturnSink() = default;
};

// Where the ends of batches come back from. A batch-ending piece's record
// holds it, so that a piece destroyed without being given back (dropped
// with its connection's send queue, say) still ends its transfer; once the
// service is gone (Close), reports go nowhere.
class BatchReturns {
 public:
  explicit BatchReturns(BatchReturnSink* sink) : sink_(sink) {}
  // Reports batch `batch` as not written, waking the sink. Any thread.
  void Report(uint64_t batch);
  void Close();

 private:
  std::mutex mutex_;
  BatchReturnSink* sink_;
};

// The record of a batch's last piece. Recycling the piece takes its number
// (leaving 0); a piece that dies still holding one reports it. It also
// tells whether the batch's return should wake the file thread: a fetch
// names the first of its batches whose return does.
struct BatchEndRecord : PkgProcessInfo {
  BatchEndRecord(const PkgProcessInfo& info, std::shared_ptr<BatchReturns> returns,
                 std::shared_ptr<const std::atomic<uint64_t>> wake_from);
  ~BatchEndRecord() override;

  // Whether the return of this batch wakes the file thread; forgets the
  // fetch, for the record stays with the pooled piece.
  bool TakeWakes();

 private:
  std::shared_ptr<BatchReturns> returns_;
  std::shared_ptr<const std::atomic<uint64_t>> wake_from_;
};

class PiecePool {
 public:
  static constexpr uint32_t kPiece = 4096;     // bytes of one outgoing piece
  static constexpr size_t kPoolKeep = 25600;   // idle pieces kept
  static constexpr size_t kTakeAtOnce = 32;    // pooled pieces TakePiece takes per lock

  PiecePool() = default;
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  // An idle piece (or a new one) whose process record names this listener,
  // connection and user and no batch. One thread only.
  std::unique_ptr<PcsPkg_TransData> TakePiece(uint8_t kind, uint64_t conn_id, uint32_t uid);
  // Appends `count` pieces for the connection of `record` to `out`, those
  // the pool has with one turn of its lock, the rest made new. Any thread.
  void TakePieces(size_t count, const PkgProcessInfo& record,
                  std::vector<std::unique_ptr<PPkg>>& out);
  // Clears the piece, resets its record and pools it (or destroys it when
  // the pool is full). Returns the batch its record named, 0 when none;
  // `wakes`, when given, learns whether that batch's return should wake the
  // file thread. Any thread.
  uint64_t Recycle(std::unique_ptr<PcsPkg_TransData> piece, bool* wakes = nullptr);
  // Recycles every piece of `pieces` (written store pieces: they name no
  // batch) with one turn of the lock, and empties the vector.
  void RecycleAll(std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces);
  // Destroys every idle piece; only while no other thread uses the pool.
  void Clear();
  // Idle pieces, those taken for TakePiece included; not while another
  // thread takes pieces.
  size_t Size();

 private:
  // Moves up to `most` of the most recently pooled pieces to the end of
  // `out`, in the order the pool holds them, with one turn of the lock.
  template <class Piece>
  void Take(size_t most, std::vector<std::unique_ptr<Piece>>& out);

  std::mutex mutex_;
  std::vector<std::unique_ptr<PcsPkg_TransData>> idle_;
  // Pooled pieces TakePiece took in one turn of the lock and has not handed
  // out yet; only the thread that calls TakePiece uses them (and Clear).
  // They count as idle, so the pool's bound may be passed by kTakeAtOnce.
  std::vector<std::unique_ptr<PcsPkg_TransData>> taken_;
};
