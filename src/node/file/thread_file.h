// The file thread: every file read and write of the file service runs here.
// The socket thread's servers hand it transfer control packets, data pieces
// and removals (each with a process record naming its listener and
// connection); the thread answers fetches and streams files out in batches
// of at most 8 pieces, writes incoming pieces into a temporary file of the
// transfer's own that is flushed and renamed when complete (a failure of any
// kind removes only that temporary file), and expires idle transfers. What it sends goes back
// to the socket thread through the outlet the socket thread installs. The
// thread sleeps on a condition variable until a packet arrives (and, while
// transfers exist, until the next second for their expiry). The queues are
// bounded per connection and node-wide: a refused piece makes its listener
// pause that connection, and once the thread has worked the queue down it
// sends the socket thread a "room again" notice. The main thread starts it
// before the socket thread and stops it after, and hands it the node's
// context (store paths, debug switch, the node's id).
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

#include "node/settings/node_context.h"
#include "oxlib/guid.h"
#include "oxlib/thread.h"
#include "protocol/pkg.h"

class PcsPkg_TransFile;
class PcsPkg_TransData;
class PcsPkg_TransRemove;

// Where the file thread sends its packets (the socket engine's inbound
// queue). Takes every packet of the vector, in order, and leaves it empty.
using FileOutlet = std::function<void(std::vector<std::unique_ptr<PPkg>>&)>;

// Tells the socket thread that refused pieces may be offered again.
using FileRoomNotice = std::function<void()>;

// How much one connection, and all of them together, may have waiting in the
// file thread's data queue, and how many transfers one connection may have
// in progress (the center link, which carries every node's transfers, has
// no transfer bound).
struct FileQueueLimits {
  size_t queued_max = 99999;          // pieces waiting, all connections
  size_t queued_bytes_max = 64u << 20;  // data bytes of the waiting pieces
  size_t conn_pieces_max = 256;        // pieces waiting from one connection
  size_t conn_transfers_max = 64;      // fetches and stores of one connection
};

class ConnTransferCounts;

// Identifies a transfer: its 32-byte id and the peer's id (`s`). Ordered by
// peer first, then the id's bytes as unsigned values.
struct TransKey {
  uint32_t peer = 0;
  OxGuid id{};

  bool operator<(const TransKey& other) const;
};

class ThreadFile : public OxThread {
 public:
  static constexpr uint32_t kPiece = 4096;          // bytes of one outgoing piece
  static constexpr int kBatchPieces = 8;            // pieces in flight per fetch
  static constexpr int64_t kIdleSeconds = 180;      // transfer and cancel lifetime
  static constexpr size_t kPoolKeep = 25600;        // idle data packets kept
  static constexpr int kRefreshEvery = 16;          // packets between clock reads

  // `ctx` must outlive the object. Tests pass smaller limits; the node uses
  // the defaults.
  explicit ThreadFile(const NodeContext& ctx, FileQueueLimits limits = {});
  ~ThreadFile() override;

  // Clears the data-packet pool, sets the store paths from the settings
  // (making the fan-out directories), creates the thread and makes it the
  // process's file service. False when the thread could not be created.
  bool Start();

  // Lowers the run flag, wakes and joins the thread, clears the pool and the
  // store paths. Harmless when the thread never started or has already
  // ended.
  void StopAndJoin();

  // The thread body: drains the queues, expires idle transfers once a
  // second, and waits for packets when there was nothing to do.
  void Run() override;

  // ---- Called from the socket thread ----

  // Queues a transfer packet and wakes the thread. Refused (false, `pkg`
  // untouched) when it has no process record, the thread is not running, or
  // it is a data piece and a queue bound (its connection's, or the node's
  // in pieces or bytes) is reached; the room notice follows once the
  // thread has worked the queue down. Never blocks. On success `pkg` is
  // empty.
  bool Submit(std::unique_ptr<PPkg>& pkg);
  // Gives `pkg` a fresh process record (kind, connection, user), then
  // Submit.
  bool SubmitTransfer(uint32_t kind, std::unique_ptr<PPkg>& pkg, uint64_t conn_id, uint32_t uid);
  // Returns a data piece whose write has completed (no limit).
  void PostCompleted(std::unique_ptr<PPkg> pkg);
  // Installs (or, empty, removes) where answers and data pieces go. Once it
  // returns, no post through the old outlet is in progress.
  void SetOutlet(FileOutlet outlet);
  // Installs (or, empty, removes) what runs, on the file thread, after a
  // refused piece once the queue has been worked down.
  void SetRoomNotice(FileRoomNotice notice);

  // ---- The process-wide pool of data pieces ----

  // An idle piece (or a new one with a 4096-byte buffer) with a process
  // record of these values.
  static std::unique_ptr<PcsPkg_TransData> TakeDataPacket(uint32_t kind, uint64_t conn_id,
                                                          uint32_t uid);
  // Detaches the piece's file reference, clears the piece and pools it (or
  // destroys it when the pool is full). With `keep_ref` the reference is
  // returned; otherwise it is destroyed, closing its file.
  static std::unique_ptr<PcsPkg_TransFile> ReleaseDataPacket(
      std::unique_ptr<PcsPkg_TransData> pkg, bool keep_ref);
  // ReleaseDataPacket for a piece held as a plain packet; any other packet
  // is destroyed.
  static void ReleasePacket(std::unique_ptr<PPkg> pkg);
  static void ClearPool();
  static size_t PoolSize();

  // ---- Work steps; the body runs them, tests drive them directly ----

  // Takes both queues and processes them (control first). True when either
  // held a packet.
  bool Drain();
  // Forgets expired cancels and closes out transfers past their deadline.
  void CheckExpiry();
  // Replaces the clock (seconds since the epoch); tests use a fixed one.
  void SetClock(std::function<int64_t()> clock);
  int64_t Now() const { return now_; }
  size_t TransferCount() const { return transfers_.size(); }
  size_t CancelCount() const { return cancelled_.size(); }
  size_t DataQueueSize();
  // Pieces (all, or of one connection) and bytes submitted and not yet
  // handled by the thread.
  size_t QueuedPieces();
  size_t QueuedPieces(uint64_t conn_id);
  size_t QueuedBytes();
  // Transfers in progress for a connection (stores registered, fetches
  // still sending).
  size_t TransfersOf(uint64_t conn_id) const;

 private:
  // What a waiting data piece holds, for the queue bounds.
  struct PieceCost {
    uint64_t conn_id = 0;
    size_t bytes = 0;
  };
  static PieceCost CostOf(const PPkg& pkg);
  // True when the bounds admit one more piece of this cost (lock held).
  bool Admits(const PieceCost& cost) const;
  // The thread has handled a piece of this cost.
  void Settle(const PieceCost& cost);
  // After a drain: the room notice, when a piece was refused since the last.
  void NoticeRoom();
  // Blocks until a packet or a stop arrives, or until the next second while
  // transfers or cancels wait for their expiry.
  void WaitForWork();
  // A new fetch or store of a connection that already has its bound of
  // transfers gets the failed answer (method 2 or 4, state 4) instead.
  bool HasRoomForTransfer(const PcsPkg_TransFile& pkg) const;
  void RefuseTransfer(std::unique_ptr<PcsPkg_TransFile> pkg);
  // Makes the transfer count against its connection for as long as it lives.
  void CountTransfer(PcsPkg_TransFile& trans);

  using PkgList = std::deque<std::unique_ptr<PPkg>>;
  using TransMap = std::map<TransKey, std::unique_ptr<PcsPkg_TransFile>>;

  void RefreshNow();
  void ProcessList(PkgList& list, bool completed);
  void Dispatch(std::unique_ptr<PPkg> pkg, bool completed);
  void HandleControl(std::unique_ptr<PcsPkg_TransFile> pkg);
  void HandleData(std::unique_ptr<PcsPkg_TransData> pkg, bool completed);
  void Register(std::unique_ptr<PcsPkg_TransFile> pkg);
  void AbortRegistered(const TransKey& key);
  void Fetch(std::unique_ptr<PcsPkg_TransFile> req);
  // Opens the file for a fetch and fills the answer; returns the sending
  // transfer when there is something to send.
  std::unique_ptr<PcsPkg_TransFile> OpenForFetch(PcsPkg_TransFile& req);
  void SendBatch(std::unique_ptr<PcsPkg_TransFile> trans);
  void Write(std::unique_ptr<PcsPkg_TransData> piece, bool quiet);
  // Opens the temporary file of a store at its first piece; a resumed store
  // needs a temporary file that holds at least its offset.
  void OpenStore(PcsPkg_TransFile& trans);
  // Moves a complete store onto its name; a failure is logged and answered
  // (unless quiet) like any failed store.
  void Publish(std::unique_ptr<PcsPkg_TransFile> done, bool quiet);
  // A failed-store answer for `trans`, taking over its process record.
  static std::unique_ptr<PcsPkg_TransFile> FailedAnswer(PcsPkg_TransFile& trans);
  void AnswerFailedStore(PcsPkg_TransFile& trans);
  // Finishes (complete) or aborts a transfer taken out of the map.
  void CloseOut(std::unique_ptr<PcsPkg_TransFile> trans);
  void Post(std::vector<std::unique_ptr<PPkg>>& packets);
  void PostOne(std::unique_ptr<PPkg> pkg);
  void DropQueues();

  const NodeContext& ctx_;
  const FileQueueLimits limits_;
  std::mutex lock_;
  std::condition_variable work_;
  PkgList control_;
  PkgList data_;
  // Pieces submitted and not yet handled, per connection and in bytes.
  std::map<uint64_t, size_t> queued_per_conn_;
  size_t queued_pieces_ = 0;
  size_t queued_bytes_ = 0;
  bool refused_ = false;
  std::mutex outlet_lock_;
  FileOutlet outlet_;
  FileRoomNotice room_notice_;
  std::shared_ptr<ConnTransferCounts> transfer_counts_;
  std::function<int64_t()> clock_;
  int64_t now_ = 0;
  int64_t last_check_ = 0;
  std::map<TransKey, int64_t> cancelled_;
  TransMap transfers_;
};

// The started file thread, or null when none runs. Set by Start, cleared by
// StopAndJoin; the socket thread reads it to hand over transfers.
ThreadFile* TheFileService();
