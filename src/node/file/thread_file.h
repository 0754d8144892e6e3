// The file thread, the file service the socket side calls (FileService):
// every file read and write of the service runs on this thread. The socket
// thread hands it transfer control packets, data pieces and removals (each
// with a process record naming its listener and connection and, for a
// request, the store path the socket side resolved); the thread answers
// fetches and streams files out in batches of at most 8 pieces (a fetch hands
// the socket thread up to 32 batches at once, within a bound per connection;
// the socket thread writes each the moment the previous one's last piece is
// written; the thread is woken to refill a fetch once half of its batches
// are written, and reads what it has room for in one go), writes incoming
// pieces, a run of one store's queued pieces with one system call, into a
// temporary file of the transfer's own that is flushed and renamed when
// complete (a failure of any kind removes only that
// temporary file), and expires idle transfers. Every transfer and its state
// (open file, paths, offsets, deadline) is owned here; the last piece of a
// batch names its sending transfer by number and comes back through
// GiveBack (a piece destroyed anywhere without that reports the end of its
// transfer from its record, so no file stays open). What it sends goes back
// to the socket thread through the outlet the socket thread installs. The
// thread sleeps on a condition variable until a packet arrives (and, while
// transfers exist, until the next second for their expiry). The queues are
// bounded per connection and node-wide: a refused piece makes its listener
// pause that connection, and once the thread has worked the queue down it
// sends the socket thread a "room again" notice. The main thread starts it
// before the socket thread and stops it after, and hands it the node's
// context (settings, debug switch, the node's id); the piece pool and the
// queues are shared under locks.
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
#include <set>
#include <utility>
#include <vector>

#include "node/file/file_service.h"
#include "node/settings/node_context.h"
#include "oxlib/guid.h"
#include "oxlib/thread.h"
#include "protocol/pkg.h"

class PcsPkg_TransFile;
class PcsPkg_TransData;
class PcsPkg_TransRemove;
struct FileTransfer;
struct PkgProcessInfo;

// How much one connection, and all of them together, may have waiting in the
// file thread's data queue, and how many transfers one connection may have
// in progress (the center link, which carries every node's transfers, has
// no transfer bound).
struct FileQueueLimits {
  size_t queued_max = 99999;          // pieces waiting, all connections
  size_t queued_bytes_max = 64u << 20;  // data bytes of the waiting pieces
  size_t conn_pieces_max = 256;        // pieces waiting from one connection
  size_t conn_transfers_max = 64;      // fetches and stores of one connection
  // Control packets (requests, answers, cancels, removals) waiting, all
  // connections, in number and in frame bytes, and from one connection.
  size_t control_max = 4096;
  size_t control_bytes_max = 16u << 20;
  size_t conn_control_max = 64;
};

class ConnTransferCounts;
class BatchReturns;

// Identifies a transfer: its 32-byte id and the peer's id (`s`). Ordered by
// peer first, then the id's bytes as unsigned values.
struct TransKey {
  uint32_t peer = 0;
  OxGuid id{};

  bool operator<(const TransKey& other) const;
};

class ThreadFile : public OxThread, public FileService {
 public:
  static constexpr uint32_t kPiece = 4096;          // bytes of one outgoing piece
  static constexpr int kBatchPieces = 8;            // pieces of one batch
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
  static constexpr int64_t kIdleSeconds = 180;      // transfer lifetime without data
  static constexpr size_t kPoolKeep = 25600;        // idle data packets kept
  static constexpr int kRefreshEvery = 16;          // packets between clock reads
  static constexpr size_t kRunPieces = 64;          // pieces of a store in one write
  static constexpr size_t kTakeAtOnce = 32;         // pooled pieces TakePiece takes per lock

  // `ctx` must outlive the object. Tests pass smaller limits; the node uses
  // the defaults.
  explicit ThreadFile(const NodeContext& ctx, FileQueueLimits limits = {});
  ~ThreadFile() override;

  // Clears the data-piece pool, makes the store layout from the settings
  // (with the fan-out directories), sweeps the temporaries a crash left and
  // creates the thread. False when the thread could not be created.
  bool Start();

  // Lowers the run flag, wakes and joins the thread, clears the pool and the
  // store layout. Harmless when the thread never started or has already
  // ended.
  void StopAndJoin();

  // Tests that drive the work steps without Start give the layout here.
  void SetStores(const StoreLayout& stores) { stores_ = stores; }

  // The thread body: drains the queues, expires idle transfers once a
  // second, and waits for packets when there was nothing to do.
  void Run() override;

  // ---- FileService, called from the socket thread ----

  // Never blocks; see FileService.
  const StoreLayout& Stores() const override { return stores_; }
  bool Submit(std::unique_ptr<PPkg>& pkg) override;
  bool SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) override;
  void WakeForQueued() override;
  // The piece goes back to the pool at once; only the number of the
  // transfer whose batch it ended (and whether it was written) is queued.
  // Any thread.
  void GiveBack(std::unique_ptr<PPkg> pkg, bool written) override;
  std::unique_ptr<PcsPkg_TransData> TakePiece(uint8_t kind, uint64_t conn_id,
                                              uint32_t uid) override;
  void SetOutlet(FileOutlet outlet) override;
  void SetRoomNotice(FileRoomNotice notice) override;


  // ---- The pool of data pieces ----

  // Clears the piece, resets its record and pools it (or destroys it when
  // the pool is full). Returns the sending transfer the record named, 0
  // when none.
  // `wakes`, when given, learns whether the return of the batch the piece
  // ended should wake the thread.
  uint64_t Recycle(std::unique_ptr<PcsPkg_TransData> piece, bool* wakes = nullptr);
  // Recycles every piece of `pieces` (written store pieces: they name no
  // transfer) with one turn of the pool's lock, and empties the vector.
  void RecycleAll(std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces);
  // Appends `count` pieces for the connection of `record` to `out`, those
  // the pool has with one turn of its lock, the rest made new.
  void TakePieces(size_t count, const PkgProcessInfo& record,
                  std::vector<std::unique_ptr<PPkg>>& out);
  void ClearPool();
  // Idle pieces, those taken for TakePiece included; not while another
  // thread takes pieces.
  size_t PoolSize();

  // ---- Work steps; the body runs them, tests drive them directly ----

  // Takes the queues and processes them (control first, then returned
  // batches, then data). True when any held something.
  bool Drain();
  // Closes out transfers past their deadline; the work is in the number of
  // transfers whose deadline came, not in the number of transfers.
  void CheckExpiry();
  // Replaces the clock (seconds since the epoch); tests use a fixed one.
  void SetClock(std::function<int64_t()> clock);
  int64_t Now() const { return now_; }
  // Stores (and registered answers) in progress; fetches with a batch out.
  size_t TransferCount() const { return transfers_.size(); }
  size_t SendingCount() const { return sending_.size(); }
  // Fetches in progress a cancel has marked to end at their next batch.
  size_t CancelCount() const;
  // Control packets submitted and not yet taken by the thread.
  size_t QueuedControl();
  size_t DataQueueSize();
  // Pieces (all, or of one connection) and bytes submitted and not yet
  // handled by the thread.
  size_t QueuedPieces();
  size_t QueuedPieces(uint64_t conn_id);
  size_t QueuedBytes();
  // Transfers in progress for a connection (stores registered, fetches
  // still sending).
  size_t TransfersOf(uint64_t conn_id) const;
  // Batches whose return woke the thread (or would have, when it was
  // awake), since the start.
  size_t ReturnWakeUps() const { return return_wakeups_.load(std::memory_order_relaxed); }

 private:
  // What a waiting data piece or control packet holds, for the queue bounds.
  struct PieceCost {
    uint64_t conn_id = 0;
    size_t bytes = 0;
  };
  // True when the control bounds admit one more packet (lock held).
  bool AdmitsControl(const PieceCost& cost) const;
  // A batch's last piece came back: its transfer's number and whether it
  // was written.
  struct Returned {
    uint64_t transfer = 0;
    bool written = false;
  };
  static PieceCost CostOf(const PPkg& pkg);
  // True when the bounds admit one more piece of this cost (lock held).
  bool Admits(const PieceCost& cost) const;
  // The pieces handled since the last call leave the queue bounds.
  void Settle();
  // After a run or a drain: settles the pieces handled, then the room
  // notice, when a piece was refused since the last.
  void NoticeRoom();
  // Blocks until a packet or a stop arrives, or until the next second while
  // transfers wait for their expiry.
  void WaitForWork();
  // A new fetch or store of a connection that already has its bound of
  // transfers gets the failed answer (method 2 or 4, state 4) instead.
  bool HasRoomForTransfer(const PcsPkg_TransFile& pkg) const;
  void RefuseTransfer(std::unique_ptr<PcsPkg_TransFile> pkg);
  // Makes the transfer count against its connection for as long as it lives.
  void CountTransfer(PcsPkg_TransFile& req);
  // Pieces go back to the pool (ending the transfers they name); other
  // packets are destroyed.
  void Discard(std::unique_ptr<PPkg> pkg);
  // Queues the end of a batch for the thread, and wakes it when `wake`.
  // Any thread.
  friend class BatchReturns;
  void QueueReturn(uint64_t transfer, bool written, bool wake);

  using PkgList = std::deque<std::unique_ptr<PPkg>>;
  using TransMap = std::map<TransKey, std::unique_ptr<FileTransfer>>;

  void RefreshNow();
  void ProcessList(PkgList& list);
  void ProcessReturned(std::deque<Returned>& returned);
  void Dispatch(std::unique_ptr<PPkg> pkg);
  void HandleControl(std::unique_ptr<PcsPkg_TransFile> pkg);
  void HandleData(std::unique_ptr<PcsPkg_TransData> pkg);
  void Register(std::unique_ptr<PcsPkg_TransFile> pkg);
  void AbortRegistered(const TransKey& key);
  // Marks the fetches in progress of this key on the cancel's connection;
  // a cancel naming nothing in progress is dropped.
  void Cancel(const PcsPkg_TransFile& cancel);
  // Takes a registered transfer out of the map and the expiry index.
  std::unique_ptr<FileTransfer> TakeTransfer(TransMap::iterator it);
  void Fetch(std::unique_ptr<PcsPkg_TransFile> req);
  // Opens the file for a fetch and fills the answer; returns the sending
  // transfer when there is something to send.
  std::unique_ptr<FileTransfer> OpenForFetch(PcsPkg_TransFile& req);
  // Hands batches of a sending fetch to the socket side until kBatchesOut
  // are out or the file is sent (the socket side writes a batch only once
  // the previous one's last piece is written, so that the next batch is
  // there the moment it may go). The second form adds them to `out`, for
  // the caller to post.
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
  // The last piece of batch `number` came back, written or not. Returns the
  // fetch's serial when it may refill, else 0.
  uint64_t BatchReturned(uint64_t number, bool written);
  // Takes a sending fetch out of the maps, with the numbers of its batches
  // still out; null when there is none.
  std::unique_ptr<FileTransfer> TakeSending(uint64_t serial);
  // How many more batches the fetch may hand over now.
  size_t BatchRoom(const FileTransfer& trans) const;
  // Changes the count of batches out of the fetch's connection.
  void CountBatches(const FileTransfer& trans, ptrdiff_t change);
  // Reads up to `most` pieces of a sending transfer with one system call;
  // empty when the read failed.
  std::vector<std::unique_ptr<PPkg>> ReadPieces(FileTransfer& trans, size_t most);
  // Ends a sending transfer whose batch did not arrive (or was cut short);
  // harmless with null.
  void EndSending(std::unique_ptr<FileTransfer> trans);
  // Checks a piece against its store and adds it to the run of pieces
  // waiting to be written; the run is written when the store completes,
  // another store's piece comes, it is full, or the drain ends.
  void Write(std::unique_ptr<PcsPkg_TransData> piece, bool quiet);
  // Writes the waiting run with one system call, then publishes the store
  // when complete or fails it when the write fell short; then the room
  // notice, when a piece was refused.
  void FlushRun();
  void WriteRunPieces();
  // Ends a store that failed: the answer (unless quiet), then the abort.
  void FailStore(TransMap::iterator it, bool quiet);
  // Opens the temporary file of a store at its first piece; a resumed store
  // needs a temporary file that holds at least its offset.
  void OpenStore(FileTransfer& trans);
  // Moves a complete store onto its name; a failure is logged and answered
  // (unless quiet) like any failed store.
  void Publish(std::unique_ptr<FileTransfer> done, bool quiet);
  // A failed-store answer for `req`, taking over its process record.
  static std::unique_ptr<PcsPkg_TransFile> FailedAnswer(PcsPkg_TransFile& req);
  void AnswerFailedStore(PcsPkg_TransFile& req);
  // Finishes (complete) or aborts a transfer taken out of the map.
  void CloseOut(std::unique_ptr<FileTransfer> trans);
  void Post(std::vector<std::unique_ptr<PPkg>>& packets);
  void PostOne(std::unique_ptr<PPkg> pkg);
  void DropQueues();

  struct Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<PcsPkg_TransData>> idle;

    // Moves up to `most` of the most recently pooled pieces to the end of
    // `out`, in the order the pool holds them, with one turn of the lock.
    template <class Piece>
    void Take(size_t most, std::vector<std::unique_ptr<Piece>>& out);
  };

  const NodeContext& ctx_;
  const FileQueueLimits limits_;
  // Pooled pieces TakePiece took in one turn of the pool's lock and has not
  // handed out yet; only the socket side, which calls TakePiece, uses them
  // (and ClearPool, while no other thread uses the service). They count as
  // idle, so the pool's bound may be passed by kTakeAtOnce.
  std::vector<std::unique_ptr<PcsPkg_TransData>> taken_;
  // Written only while no other thread uses the service (Start, Stop).
  StoreLayout stores_;
  Pool pool_;
  std::mutex lock_;
  std::condition_variable work_;
  PkgList control_;
  PkgList data_;
  // Control packets waiting, per connection and in frame bytes.
  std::map<uint64_t, size_t> control_per_conn_;
  size_t control_bytes_ = 0;
  std::deque<Returned> returned_;
  // Pieces submitted and not yet handled, per connection and in bytes.
  std::map<uint64_t, size_t> queued_per_conn_;
  size_t queued_pieces_ = 0;
  size_t queued_bytes_ = 0;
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
  TransMap transfers_;
  // Registered transfers by the deadline they were indexed under.
  std::set<std::pair<int64_t, TransKey>> expiry_;
  // Fetches with batches out, by serial; the number a batch's last piece
  // carries names the serial of its fetch. Serials and numbers come from
  // one counter.
  std::map<uint64_t, std::unique_ptr<FileTransfer>> sending_;
  std::multimap<TransKey, uint64_t> sending_keys_;  // serials of sending_ by key
  std::map<uint64_t, uint64_t> batch_ends_;
  std::map<uint64_t, size_t> conn_batches_;  // batches out per connection
  uint64_t next_sending_ = 0;
  // Consecutive pieces of one store, checked and counted in its offset, not
  // yet written. Empty between drains.
  struct WriteRun {
    TransKey key;
    bool quiet = false;
    std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  };
  WriteRun run_;
  // Pieces handled and not yet settled with the queue bounds.
  std::vector<PieceCost> handled_;
};
