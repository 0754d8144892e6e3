// The file thread, the file service the socket side calls (FileService):
// every file read and write of the service runs on this thread. The socket
// thread hands it transfer control packets, data pieces and removals (each
// with a process record naming its listener and connection and, for a
// request, the store path the socket side resolved and the directory a
// store needs); the thread dispatches them to its parts: fetches to the
// FetchSender (fetch_sender.h), stores and their pieces to the StoreWriter
// (store_writer.h), pieces to and from the PiecePool (piece_pool.h). This
// part owns the thread, the queues and their bounds, the wake-ups and the
// dispatch. The queues are bounded per connection and node-wide, data
// pieces and control packets each: a refused packet makes its listener
// pause that connection, and once the thread has worked the queue down it
// sends the socket thread a "room again" notice. The thread sleeps on a
// condition variable until a packet arrives (and, while stores exist,
// until the next second for their expiry). What it sends goes back to the
// socket thread through the outlet the socket thread installs. The main
// thread starts it before the socket thread and stops it after, and hands
// it the node's context (settings, debug switch, the node's id).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "node/file/fetch_sender.h"
#include "node/file/file_service.h"
#include "node/file/piece_pool.h"
#include "node/file/store_writer.h"
#include "node/settings/node_context.h"
#include "oxlib/thread.h"
#include "protocol/pkg.h"

// How much one connection, and all of them together, may have waiting in the
// file thread's queues, and how many transfers one connection may have in
// progress (the center link, which carries every node's transfers, has no
// transfer bound).
struct FileQueueLimits {
  size_t queued_max = 99999;            // data pieces waiting, all connections
  size_t queued_bytes_max = 64u << 20;  // data bytes of the waiting pieces
  size_t conn_pieces_max = 256;         // pieces waiting from one connection
  size_t conn_transfers_max = 64;       // fetches and stores of one connection
  // Control packets (requests, answers, cancels, removals) waiting, all
  // connections, in number and in frame bytes, and from one connection.
  size_t control_max = 4096;
  size_t control_bytes_max = 16u << 20;
  size_t conn_control_max = 64;
};

// Tests drive the thread's steps without its thread through this (defined
// by the tests).
class FileThreadSteps;

class FileThread : public OxThread, public FileService, private BatchReturnSink {
 public:
  static constexpr int kRefreshEvery = 16;  // packets between clock reads

  // `ctx` must outlive the object. Tests pass smaller limits; the node uses
  // the defaults.
  explicit FileThread(const NodeContext& ctx, FileQueueLimits limits = {});
  ~FileThread() override;

  // Clears the data-piece pool, makes the store layout from the settings
  // (with the fan-out directories), sweeps the temporaries a crash left and
  // creates the thread. False when the thread could not be created.
  bool Start();

  // Lowers the run flag, wakes and joins the thread, clears the pool and the
  // store layout. Harmless when the thread never started or has already
  // ended.
  void StopAndJoin();

  // The thread body: drains the queues, expires idle stores once a second,
  // and waits for packets when there was nothing to do.
  void Run() override;

  // ---- FileService, called from the socket thread ----

  // Never blocks; see FileService.
  const StoreLayout& Stores() const override { return stores_; }
  bool Submit(std::unique_ptr<PPkg>& pkg) override;
  bool SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) override;
  void WakeForQueued() override;
  // The piece goes back to the pool at once; only the number of the
  // batch it ended (and whether it was written) is queued. Any thread.
  void GiveBack(std::unique_ptr<PPkg> pkg, bool written) override;
  std::unique_ptr<PcsPkg_TransData> TakePiece(uint8_t kind, uint64_t conn_id,
                                              uint32_t uid) override;
  void SetOutlet(FileOutlet outlet) override;
  void SetRoomNotice(FileRoomNotice notice) override;
  std::vector<TransferView> Transfers() const override;

  // ---- What it holds (any thread unless said) ----

  // Stores (and registered answers) in progress; fetches with a batch out;
  // fetches a cancel marked. File thread (or while it does not run).
  size_t TransferCount() const { return writer_.TransferCount(); }
  size_t SendingCount() const { return fetch_.SendingCount(); }
  size_t CancelCount() const { return fetch_.CancelCount(); }
  // Idle pieces of the pool; not while another thread takes pieces.
  size_t PoolSize() { return pool_.Size(); }
  size_t DataQueueSize();
  // Pieces (all, or of one connection) and bytes submitted and not yet
  // handled by the thread; control packets not yet taken.
  size_t QueuedPieces();
  size_t QueuedPieces(uint64_t conn_id);
  size_t QueuedBytes();
  size_t QueuedControl();
  // Transfers in progress for a connection (stores registered, fetches
  // still sending).
  size_t TransfersOf(uint64_t conn_id) const;
  // Batches whose return woke the thread (or would have, when it was
  // awake), since the start.
  size_t ReturnWakeUps() const { return return_wakeups_.load(std::memory_order_relaxed); }

 private:
  friend class FileThreadSteps;

  // What a waiting data piece or control packet holds, for the queue bounds.
  struct PieceCost {
    uint64_t conn_id = 0;
    size_t bytes = 0;
  };
  using PkgList = std::deque<std::unique_ptr<PPkg>>;

  // ---- The steps the body runs ----

  // Takes the queues and processes them (control first, then returned
  // batches, then data). True when any held something.
  bool Drain();
  // Closes out stores past their deadline.
  void CheckExpiry();
  // Replaces the clock (seconds since the epoch); tests use a fixed one.
  void SetClock(std::function<int64_t()> clock);
  // Tests that drive the steps without Start give the layout here.
  void SetStores(const StoreLayout& stores) { stores_ = stores; }

  static PieceCost CostOf(const PPkg& pkg);
  // True when the bounds admit one more piece / control packet of this
  // cost (lock held).
  bool Admits(const PieceCost& cost) const;
  bool AdmitsControl(const PieceCost& cost) const;
  // The pieces handled since the last call leave the queue bounds.
  void Settle();
  // After a run or a drain: settles the pieces handled, then the room
  // notice, when a packet was refused since the last.
  void NoticeRoom();
  // Blocks until a packet or a stop arrives, or until the next second while
  // stores wait for their expiry.
  void WaitForWork();
  // A new fetch or store of a connection that already has its bound of
  // transfers gets the failed answer (method 2 or 4, state 4) instead.
  bool HasRoomForTransfer(const PcsPkg_TransFile& pkg) const;
  void RefuseTransfer(std::unique_ptr<PcsPkg_TransFile> pkg);
  // Pieces go back to the pool (ending the batches they end); other
  // packets are destroyed.
  void Discard(std::unique_ptr<PPkg> pkg);
  // BatchReturnSink: queues the end of a batch for the thread, and wakes it
  // when `wake`. Any thread.
  void QueueReturn(uint64_t batch, bool written, bool wake) override;

  void RefreshNow();
  void ProcessList(PkgList& list);
  void Dispatch(std::unique_ptr<PPkg> pkg);
  void HandleControl(std::unique_ptr<PcsPkg_TransFile> pkg);
  void HandleData(std::unique_ptr<PcsPkg_TransData> pkg);
  void Post(std::vector<std::unique_ptr<PPkg>>& packets);
  void DropQueues();
  // Publishes the transfers in progress for Transfers: when one began or
  // ended before the thread sleeps, and once a second for their progress.
  void PublishTransfers();
  TransferView ViewOf(const FileTransfer& trans, bool upload) const;

  const NodeContext& ctx_;
  const FileQueueLimits limits_;
  // Written only while no other thread uses the service (Start, Stop).
  StoreLayout stores_;
  PiecePool pool_;
  std::mutex lock_;
  std::condition_variable work_;
  PkgList control_;
  PkgList data_;
  std::vector<BatchReturn> returned_;
  // Pieces submitted and not yet handled, per connection and in bytes.
  std::map<uint64_t, size_t> queued_per_conn_;
  size_t queued_pieces_ = 0;
  size_t queued_bytes_ = 0;
  // Control packets waiting, per connection and in frame bytes.
  std::map<uint64_t, size_t> control_per_conn_;
  size_t control_bytes_ = 0;
  bool refused_ = false;
  // Data pieces queued since the last wake-up. Counted under lock_.
  std::atomic<size_t> unwoken_{0};
  std::atomic<size_t> return_wakeups_{0};
  std::mutex outlet_lock_;
  FileOutlet outlet_;
  FileRoomNotice room_notice_;
  std::shared_ptr<ConnTransferCounts> transfer_counts_;
  // Shared with the records of batch-ending pieces, which may outlive the
  // service (they wait in the socket engine's queue).
  std::shared_ptr<BatchReturns> returns_;
  std::function<int64_t()> clock_;
  int64_t now_ = 0;
  int64_t last_check_ = 0;
  // Pieces handled and not yet settled with the queue bounds.
  std::vector<PieceCost> handled_;
  FetchSender fetch_;
  StoreWriter writer_;
  mutable std::mutex published_mutex_;
  std::vector<TransferView> published_;
  size_t published_count_ = 0;  // transfers at the last publication
};
