// Fetches being sent: a fetch's file is opened and answered, then streamed
// in batches of at most kBatchPieces pieces read from the pool. A fetch
// hands the socket side up to kBatchesOut batches at once (within
// kConnBatchesOut for all the fetches of its connection); the socket side
// writes each the moment the previous one's last piece is written, and the
// last piece of every batch but the final one names the batch by number.
// When such a piece comes back written the fetch may hand over more: it
// reads what it has room for with one system call; the file thread is woken
// for it only once half of the fetch's batches are written (PaceRefill). A
// batch not written, a failed read or a cancel ends the fetch. File thread
// only; what it sends goes out through the poster the file thread gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "node/file/piece_pool.h"
#include "node/file/transfer.h"
#include "node/settings/node_context.h"
#include "protocol/pkg.h"

// Sends packets towards the socket side; takes every packet of the vector.
using FilePoster = std::function<void(std::vector<std::unique_ptr<PPkg>>&)>;

// A batch's last piece came back: its number and whether it was written.
struct BatchReturn {
  uint64_t batch = 0;
  bool written = false;
};

class FetchSender {
 public:
  static constexpr int kBatchPieces = 8;  // pieces of one batch
  // Batches of a fetch on the socket side: 256 pieces (1 MiB), what an
  // upload may have waiting per connection. They wait on the bulk queue, so
  // the connection's other frames do not wait behind them; a refill then
  // reads half a megabyte per wake-up of the thread.
  static constexpr size_t kBatchesOut = 32;
  // Batches of a full fetch still on the socket side when the thread is
  // woken to read more: a wake-up reads several batches, not one.
  static constexpr size_t kRefillAt = kBatchesOut / 2;
  // Batches of all fetches of one connection on the socket side; a fetch
  // always has its first, its others only within this bound.
  static constexpr size_t kConnBatchesOut = 64;

  // Everything given must outlive the sender; `now` is the file thread's
  // clock (seconds since the epoch).
  FetchSender(const NodeContext& ctx, PiecePool& pool, std::shared_ptr<BatchReturns> returns,
              std::shared_ptr<ConnTransferCounts> counts, FilePoster post, const int64_t& now);
  FetchSender(const FetchSender&) = delete;
  FetchSender& operator=(const FetchSender&) = delete;

  // Answers a fetch request (posted first) and, when there is something to
  // send, starts streaming it.
  void Fetch(std::unique_ptr<PcsPkg_TransFile> req);
  // Marks the fetches in progress of the cancel's key on the cancel's
  // connection: each ends at its next batch. A cancel naming nothing in
  // progress there is dropped.
  void Cancel(const PcsPkg_TransFile& cancel);
  // Counts every return, then refills the fetches that may send more, so
  // that a fetch reads what it has room for in one go; the batches are
  // posted together. Empties `returned`.
  void Returned(std::vector<BatchReturn>& returned);
  // The last piece of batch `number` came back, written or not (a batch not
  // written ends its fetch). Returns the fetch's serial when it may refill,
  // else 0.
  uint64_t BatchReturned(uint64_t number, bool written);
  // Ends every fetch (counted as failed); the thread is stopping.
  void Clear();

  size_t SendingCount() const { return sending_.size(); }
  // Calls `f` with each fetch still sending.
  template <class F>
  void ForEachTransfer(F&& f) const {
    for (const auto& entry : sending_) f(*entry.second);
  }
  // Fetches in progress a cancel has marked.
  size_t CancelCount() const;

 private:
  // Opens the file for a fetch and fills the answer; returns the sending
  // transfer when there is something to send.
  std::unique_ptr<FileTransfer> OpenForFetch(PcsPkg_TransFile& req);
  // Hands batches of a sending fetch to the socket side until kBatchesOut
  // are out or the file is sent (the second form adds them to `out`, for
  // the caller to post).
  void FillBatches(uint64_t serial);
  void FillBatches(uint64_t serial, std::vector<std::unique_ptr<PPkg>>& out);
  // Names the batch of a fetch that may hand over no more now whose
  // return wakes the thread: the one that leaves kRefillAt out, or the
  // next to return when fewer are out.
  void PaceRefill(FileTransfer& trans);
  // Reads up to `count` batches into `out` with one system call, or ends the
  // fetch (cancelled, read failed, or the file is sent).
  void ReadBatches(uint64_t serial, FileTransfer& trans, size_t count,
                   std::vector<std::unique_ptr<PPkg>>& out);
  // Reads up to `most` pieces of a sending transfer with one system call;
  // empty when the read failed.
  std::vector<std::unique_ptr<PPkg>> ReadPieces(FileTransfer& trans, size_t most);
  // Takes a sending fetch out of the maps, with the numbers of its batches
  // still out; null when there is none.
  std::unique_ptr<FileTransfer> TakeSending(uint64_t serial);
  // How many more batches the fetch may hand over now.
  size_t BatchRoom(const FileTransfer& trans) const;
  // Changes the count of batches out of the fetch's connection.
  void CountBatches(const FileTransfer& trans, ptrdiff_t change);
  // Ends a sending transfer whose batch did not arrive (or was cut short);
  // harmless with null.
  void EndSending(std::unique_ptr<FileTransfer> trans);
  void PostOne(std::unique_ptr<PPkg> pkg);

  const NodeContext& ctx_;
  PiecePool& pool_;
  // Shared with the records of batch-ending pieces, which may outlive the
  // service (they wait in the socket engine's queue).
  std::shared_ptr<BatchReturns> returns_;
  std::shared_ptr<ConnTransferCounts> counts_;
  FilePoster post_;
  const int64_t& now_;
  // Fetches with batches out, by serial; the number a batch's last piece
  // carries names the serial of its fetch. Serials and numbers come from
  // one counter.
  std::map<uint64_t, std::unique_ptr<FileTransfer>> sending_;
  std::multimap<TransKey, uint64_t> sending_keys_;  // serials of sending_ by key
  std::map<uint64_t, uint64_t> batch_ends_;
  std::map<uint64_t, size_t> conn_batches_;  // batches out per connection
  uint64_t next_sending_ = 0;
};
