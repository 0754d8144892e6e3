// Stores being written: a store request registers a transfer (making the
// directory the socket side named first); its pieces, checked against the
// store and its offset, gather in a run that is written with one system
// call into the transfer's own temporary file; a complete store is flushed,
// stamped and renamed onto its name (published); any failure (a piece at a
// wrong offset, a short write, a failed publish) or abort removes only that
// temporary file and, unless quiet, answers the sender. Transfers without
// data for kTransferIdleSeconds expire; the expiry index makes that cost the
// number of transfers that expire, not the number registered. File thread
// only; answers go out through the poster the file thread gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "node/file/fetch_sender.h"
#include "node/file/file_store.h"
#include "node/file/piece_pool.h"
#include "node/file/transfer.h"
#include "node/settings/node_context.h"

class StoreWriter {
 public:
  static constexpr size_t kRunPieces = 64;  // pieces of a store in one write

  // Everything given must outlive the writer. `stores` is read when a store
  // is registered; `after_run` runs after every run written (the file
  // thread settles its queue bounds there); `now` is the file thread's clock.
  StoreWriter(const NodeContext& ctx, const StoreLayout& stores, PiecePool& pool,
              std::shared_ptr<ConnTransferCounts> counts, FilePoster post,
              std::function<void()> after_run, const int64_t& now);
  StoreWriter(const StoreWriter&) = delete;
  StoreWriter& operator=(const StoreWriter&) = delete;

  // Registers a store (or an answer to the node's own fetch) of a size
  // above 0 whose key is not registered yet; makes the directory its record
  // names first, whatever the size.
  void Register(std::unique_ptr<PcsPkg_TransFile> pkg);
  // Aborts the registered transfer of `key`, if any (its temporary file
  // goes, the file under its name stays).
  void Abort(const TransKey& key);
  // Checks a piece against its store and adds it to the run of pieces
  // waiting to be written; the run is written when the store completes,
  // another store's piece comes, it is full, or FlushRun is called. A
  // piece for no store is recycled; a piece at a wrong offset fails the
  // store (answered unless `quiet`).
  void Write(std::unique_ptr<PcsPkg_TransData> piece, bool quiet);
  // Writes the waiting run, then publishes the store when complete or
  // fails it when the write fell short; then `after_run`.
  void FlushRun();
  // Closes out the transfers past their deadline.
  void CheckExpiry();
  // Drops the run and every transfer (counted as failed); the thread is
  // stopping.
  void Clear();

  // The failed answer (method 2 or 4, state failed) for `req`, taking over
  // its process record.
  static std::unique_ptr<PcsPkg_TransFile> FailedAnswer(PcsPkg_TransFile& req);

  size_t TransferCount() const { return transfers_.size(); }
  // Calls `f` with each store in progress.
  template <class F>
  void ForEachTransfer(F&& f) const {
    for (const auto& entry : transfers_) f(*entry.second);
  }

 private:
  using TransMap = std::map<TransKey, std::unique_ptr<FileTransfer>>;

  // Takes a registered transfer out of the map and the expiry index.
  std::unique_ptr<FileTransfer> TakeTransfer(TransMap::iterator it);
  // Opens the temporary file of a store at its first piece; a resumed store
  // needs a temporary file that holds at least its offset.
  void OpenStore(FileTransfer& trans);
  void WriteRunPieces();
  // Ends a store that failed: the answer (unless quiet), then the abort.
  void FailStore(TransMap::iterator it, bool quiet);
  // Moves a complete store onto its name; a failure is logged and answered
  // (unless quiet) like any failed store.
  void Publish(std::unique_ptr<FileTransfer> done, bool quiet);
  // Finishes (complete) or aborts a transfer taken out of the map.
  void CloseOut(std::unique_ptr<FileTransfer> trans);
  void PostOne(std::unique_ptr<PPkg> pkg);

  const NodeContext& ctx_;
  const StoreLayout& stores_;
  PiecePool& pool_;
  std::shared_ptr<ConnTransferCounts> counts_;
  FilePoster post_;
  std::function<void()> after_run_;
  const int64_t& now_;
  TransMap transfers_;
  // Registered transfers by the deadline they were indexed under.
  std::set<std::pair<int64_t, TransKey>> expiry_;
  // Consecutive pieces of one store, checked and counted in its offset, not
  // yet written. Empty between drains.
  struct WriteRun {
    TransKey key;
    bool quiet = false;
    std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  };
  WriteRun run_;
};
