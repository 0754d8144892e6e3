// The file thread: queues shared with the socket thread, the data-piece
// pool, fetches streamed in batches, stores written through a temporary
// file, cancels and expiry.
#include "node/file/thread_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iterator>

#include "node/file/file_store.h"
#include "node/file/thread_close.h"
#include "node/file/transfer.h"
#include "node/file/process_info.h"
#include "node/metrics/counters.h"
#include "node/settings/global_data.h"
#include "oxlib/fs.h"
#include "oxlib/log.h"
#include "oxlib/time_format.h"
#include "protocol/pkg_trans.h"

// ---- Transfer key ----

bool TransKey::operator<(const TransKey& other) const {
  if (peer != other.peer) return peer < other.peer;
  return std::memcmp(id.text, other.id.text, sizeof id.text) < 0;
}

namespace {

TransKey KeyOf(const OxGuid& id, uint32_t peer) { return TransKey{peer, id}; }

uint8_t AnswerMethod(uint8_t method) {
  if (method == kTransFetch) return kTransFetchAnswer;
  if (method == kTransStore) return kTransStoreAnswer;
  return method;
}

// The record of a packet that passed Dispatch (which drops packets without
// one).
PkgProcessInfo& RecordOf(PPkg& pkg) { return *ProcessInfoOf(pkg); }

// Tells the socket side what became of a request it handed over.
void SetOutcome(PPkg& pkg, uint8_t state) {
  if (PkgProcessInfo* info = ProcessInfoOf(pkg)) info->state = state;
}

// A copy of `from`'s process record (kind, connection, user) for another
// packet.
void CopyProcessInfo(const PPkg& from, PPkg& to) {
  const PkgProcessInfo* info = ProcessInfoOf(from);
  if (info != nullptr) {
    to.attached = std::make_unique<PkgProcessInfo>(info->kind, info->conn_id, info->uid);
  }
}

// Answers to the node's own requests arrive on the link the requests went
// out on; the same packet from anyone else is not an answer.
bool FromCenterLink(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  return info != nullptr && info->kind == kRouteCenter;
}

uint8_t RouteKindOf(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  return info != nullptr ? info->kind : 0;
}

// Errors that say "not now" rather than "no such file": the process or the
// system ran out of descriptors or memory.
bool IsResourceError(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM; }

void LogOpenFailure(OxLogFile& log, const char* what, const std::wstring& path, int err) {
  log.LogW(L"ThreadFile %s: cannot open %ls: %s", what, path.c_str(), strerror(err));
}

bool SameKey(const TransKey& a, const TransKey& b) { return !(a < b) && !(b < a); }

template <class T>
std::unique_ptr<T> DowncastOrNull(std::unique_ptr<PPkg>& pkg) {
  T* typed = PkgAs<T>(pkg.get());
  if (typed == nullptr) return nullptr;
  pkg.release();
  return std::unique_ptr<T>(typed);
}

}  // namespace

// Transfers in progress per connection. A transfer's count may end on
// either thread (a failed answer inherits its transfer's record and dies
// on the socket thread once sent), so the counts have their own lock.
class ConnTransferCounts {
 public:
  void Add(uint64_t conn_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[conn_id];
  }
  void Remove(uint64_t conn_id) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(conn_id);
    if (it != counts_.end() && --it->second == 0) counts_.erase(it);
  }
  size_t Of(uint64_t conn_id) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(conn_id);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint64_t, size_t> counts_;
};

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

// Where the ends of batches come back from. A batch-ending piece's record
// holds it, so that a piece destroyed without being given back (dropped
// with its connection's send queue, say) still ends its transfer; once the
// service is gone, reports go nowhere.
class BatchReturns {
 public:
  explicit BatchReturns(ThreadFile* service) : service_(service) {}
  void Report(uint64_t transfer) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (service_ != nullptr) service_->QueueReturn(transfer, false, true);
  }
  void Close() {
    std::lock_guard<std::mutex> guard(mutex_);
    service_ = nullptr;
  }

 private:
  std::mutex mutex_;
  ThreadFile* service_;
};

namespace {

// The record of a batch's last piece. Recycling the piece takes its number
// (leaving 0); a piece that dies still holding one reports it. It also
// tells whether the batch's return should wake the file thread: a fetch
// names the first of its batches whose return does (see PaceRefill).
struct BatchEndRecord : PkgProcessInfo {
  BatchEndRecord(const PkgProcessInfo& info, std::shared_ptr<BatchReturns> returns,
                 std::shared_ptr<const std::atomic<uint64_t>> wake_from)
      : PkgProcessInfo(info.kind, info.conn_id, info.uid),
        returns_(std::move(returns)),
        wake_from_(std::move(wake_from)) {}
  ~BatchEndRecord() override {
    if (transfer != 0) returns_->Report(transfer);
  }

  // Whether the return of this batch wakes the file thread; forgets the
  // fetch, for the record stays with the pooled piece.
  bool TakeWakes() {
    const bool wakes =
        wake_from_ == nullptr || transfer >= wake_from_->load(std::memory_order_relaxed);
    wake_from_.reset();
    return wakes;
  }

 private:
  std::shared_ptr<BatchReturns> returns_;
  std::shared_ptr<const std::atomic<uint64_t>> wake_from_;
};

}  // namespace

// ---- Pool operations ----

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

}  // namespace

template <class Piece>
void ThreadFile::Pool::Take(size_t most, std::vector<std::unique_ptr<Piece>>& out) {
  std::lock_guard<std::mutex> guard(mutex);
  const auto first = idle.end() - static_cast<ptrdiff_t>(std::min(most, idle.size()));
  std::move(first, idle.end(), std::back_inserter(out));
  idle.erase(first, idle.end());
}

std::unique_ptr<PcsPkg_TransData> ThreadFile::TakePiece(uint8_t kind, uint64_t conn_id,
                                                        uint32_t uid) {
  if (taken_.empty()) {
    // Handed out from the back, as the pool would; all of them are asked
    // into the cache at once, since a piece was last touched a whole run's
    // writes ago on the file thread.
    pool_.Take(kTakeAtOnce, taken_);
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

void ThreadFile::TakePieces(size_t count, const PkgProcessInfo& record,
                            std::vector<std::unique_ptr<PPkg>>& out) {
  const size_t first = out.size();
  pool_.Take(count, out);
  while (out.size() - first < count) out.push_back(std::make_unique<PcsPkg_TransData>(kPiece));
  for (size_t i = first; i < out.size(); ++i) {
    StampPiece(static_cast<PcsPkg_TransData&>(*out[i]), record.kind, record.conn_id, record.uid);
  }
}

namespace {

// Empties a piece for the pool; returns the sending transfer its record
// named, and in `wakes` whether its return should wake the file thread.
uint64_t ClearForPool(PcsPkg_TransData& pkg, bool* wakes = nullptr) {
  pkg.ClearPiece();
  std::unique_ptr<PkgAttachment> record = std::move(pkg.attached);
  pkg.init(kCmdTransData, 1);
  uint64_t transfer = 0;
  if (auto* info = ProcessInfoOf(record.get())) {
    transfer = info->transfer;
    auto* end = transfer != 0 ? dynamic_cast<BatchEndRecord*>(info) : nullptr;
    if (end != nullptr) {
      const bool end_wakes = end->TakeWakes();
      if (wakes != nullptr) *wakes = end_wakes;
    }
    *info = PkgProcessInfo();
    pkg.attached = std::move(record);
  }
  return transfer;
}

}  // namespace

uint64_t ThreadFile::Recycle(std::unique_ptr<PcsPkg_TransData> pkg, bool* wakes) {
  if (!pkg) return 0;
  const uint64_t transfer = ClearForPool(*pkg, wakes);
  {
    std::lock_guard<std::mutex> guard(pool_.mutex);
    if (pool_.idle.size() <= kPoolKeep) pool_.idle.push_back(std::move(pkg));
  }
  pkg.reset();  // a piece the full pool did not take dies outside the lock
  return transfer;
}

void ThreadFile::RecycleAll(std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
  for (auto& pkg : pieces) {
    if (pkg) ClearForPool(*pkg);
  }
  {
    std::lock_guard<std::mutex> guard(pool_.mutex);
    for (auto& pkg : pieces) {
      if (pkg && pool_.idle.size() <= kPoolKeep) pool_.idle.push_back(std::move(pkg));
    }
  }
  pieces.clear();  // those the full pool did not take die outside the lock
}

void ThreadFile::ClearPool() {
  std::vector<std::unique_ptr<PcsPkg_TransData>> doomed_taken;
  std::vector<std::unique_ptr<PcsPkg_TransData>> doomed;
  doomed_taken.swap(taken_);
  std::lock_guard<std::mutex> guard(pool_.mutex);
  doomed.swap(pool_.idle);
}

size_t ThreadFile::PoolSize() {
  std::lock_guard<std::mutex> guard(pool_.mutex);
  return pool_.idle.size() + taken_.size();
}

void ThreadFile::Discard(std::unique_ptr<PPkg> pkg) {
  auto piece = DowncastOrNull<PcsPkg_TransData>(pkg);
  if (!piece) return;
  const uint64_t transfer = Recycle(std::move(piece));
  if (transfer != 0) BatchReturned(transfer, false);
}

// ---- Life cycle ----

ThreadFile::ThreadFile(const NodeContext& ctx, FileQueueLimits limits)
    : ctx_(ctx),
      limits_(limits),
      transfer_counts_(std::make_shared<ConnTransferCounts>()),
      returns_(std::make_shared<BatchReturns>(this)),
      clock_([] { return static_cast<int64_t>(time(nullptr)); }) {}

ThreadFile::~ThreadFile() { returns_->Close(); }

bool ThreadFile::Start() {
  ClearPool();
  const GlobalData& g = ctx_.settings;
  stores_ = StoreLayout(StorePaths{{g.sys_path, g.user_path, g.org_path, g.grp_path, g.grpe_path,
                                    g.file_path, g.tmp_path, g.sharefile_path, g.pic_path,
                                    g.pics_path, g.wb_path}});
  stores_.MakeDirectories();
  // No transfer exists yet, so every temporary file is a crash's leftover.
  const size_t orphans = stores_.RemoveOrphanTemporaries();
  ctx_.file_log.Log("ThreadFile::Start removed %zu orphan temporary files", orphans);
  return OxThread::Start(0);
}

void ThreadFile::StopAndJoin() {
  {
    // Under the lock: the thread either sees the flag before it waits or
    // is already waiting when the notification comes.
    std::lock_guard<std::mutex> guard(lock_);
    RequestStop();
  }
  work_.notify_all();
  OxThread::StopAndJoin();
  DropQueues();
  ClearPool();
  stores_ = StoreLayout();
}

void ThreadFile::Run() {
  OxNameThread("imnode-file");
  now_ = 0;
  while (IsRunning()) {
    RefreshNow();
    if (now_ != last_check_) CheckExpiry();
    if (!Drain()) WaitForWork();
  }
  Drain();
  DropQueues();
  ctx_.file_log.Close();
}

void ThreadFile::DropQueues() {
  PkgList control;
  PkgList data;
  {
    std::lock_guard<std::mutex> guard(lock_);
    control.swap(control_);
    data.swap(data_);
    returned_.clear();
    queued_per_conn_.clear();
    control_per_conn_.clear();
    control_bytes_ = 0;
    queued_pieces_ = queued_bytes_ = 0;
    refused_ = false;
  }
  handled_.clear();
  for (auto& pkg : data) Discard(std::move(pkg));
  for (auto& pkg : control) Discard(std::move(pkg));
  for (auto& piece : run_.pieces) Recycle(std::move(piece));
  run_.pieces.clear();
  expiry_.clear();
  for (size_t i = 0; i < transfers_.size(); ++i) {
    metrics::TransferEnded(metrics::Direction::kUpload, false);
  }
  transfers_.clear();
  for (size_t i = 0; i < sending_.size(); ++i) {
    metrics::TransferEnded(metrics::Direction::kDownload, false);
  }
  sending_.clear();
  sending_keys_.clear();
  batch_ends_.clear();
  conn_batches_.clear();
}

void ThreadFile::SetClock(std::function<int64_t()> clock) {
  clock_ = std::move(clock);
  RefreshNow();
}

void ThreadFile::RefreshNow() { now_ = clock_(); }

// ---- Queues ----

bool ThreadFile::Submit(std::unique_ptr<PPkg>& pkg) {
  if (!pkg || ProcessInfoOf(*pkg) == nullptr || !IsRunning()) return false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (pkg->h.cmd == kCmdTransData) {
      const PieceCost cost = CostOf(*pkg);
      if (!Admits(cost)) {
        refused_ = true;
        return false;
      }
      ++queued_per_conn_[cost.conn_id];
      ++queued_pieces_;
      queued_bytes_ += cost.bytes;
      data_.push_back(std::move(pkg));
      // A run's worth wakes the thread at once: it writes while the socket
      // thread goes on reading.
      const size_t unwoken = unwoken_.load(std::memory_order_relaxed) + 1;
      unwoken_.store(unwoken < kRunPieces ? unwoken : 0, std::memory_order_relaxed);
      if (unwoken < kRunPieces) return true;
    } else {
      const PieceCost cost{CostOf(*pkg).conn_id, pkg->h.len};
      if (!AdmitsControl(cost)) {
        refused_ = true;
        return false;
      }
      ++control_per_conn_[cost.conn_id];
      control_bytes_ += cost.bytes;
      control_.push_back(std::move(pkg));
    }
  }
  work_.notify_one();
  return true;
}

bool ThreadFile::AdmitsControl(const PieceCost& cost) const {
  // A lone packet always passes.
  if (control_.empty()) return true;
  if (control_.size() >= limits_.control_max) return false;
  if (control_bytes_ + cost.bytes > limits_.control_bytes_max) return false;
  auto it = control_per_conn_.find(cost.conn_id);
  return it == control_per_conn_.end() || it->second < limits_.conn_control_max;
}

size_t ThreadFile::QueuedControl() {
  std::lock_guard<std::mutex> guard(lock_);
  return control_.size();
}

void ThreadFile::WakeForQueued() {
  // The pieces went in under the lock before the count: a thread that is
  // not waiting yet finds them when it checks the queues.
  if (unwoken_.exchange(0, std::memory_order_relaxed) != 0) work_.notify_one();
}

ThreadFile::PieceCost ThreadFile::CostOf(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  const auto* piece = PkgAs<PcsPkg_TransData>(&pkg);
  return PieceCost{info != nullptr ? info->conn_id : 0, piece != nullptr ? piece->capacity() : 0};
}

bool ThreadFile::Admits(const PieceCost& cost) const {
  if (queued_pieces_ > limits_.queued_max) return false;
  // A lone piece always passes, whatever its size.
  if (queued_pieces_ > 0 && queued_bytes_ + cost.bytes > limits_.queued_bytes_max) return false;
  auto it = queued_per_conn_.find(cost.conn_id);
  return it == queued_per_conn_.end() || it->second < limits_.conn_pieces_max;
}

void ThreadFile::Settle() {
  if (handled_.empty()) return;
  std::lock_guard<std::mutex> guard(lock_);
  for (const PieceCost& cost : handled_) {
    auto it = queued_per_conn_.find(cost.conn_id);
    if (it != queued_per_conn_.end() && --it->second == 0) queued_per_conn_.erase(it);
    if (queued_pieces_ > 0) --queued_pieces_;
    queued_bytes_ -= std::min(queued_bytes_, cost.bytes);
  }
  handled_.clear();
}

void ThreadFile::NoticeRoom() {
  Settle();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!refused_) return;
    refused_ = false;
  }
  std::lock_guard<std::mutex> guard(outlet_lock_);
  if (room_notice_) room_notice_();
}

void ThreadFile::WaitForWork() {
  std::unique_lock<std::mutex> guard(lock_);
  auto ready = [this] {
    return !control_.empty() || !data_.empty() || !returned_.empty() || !IsRunning();
  };
  // Only the expiry of transfers is about time.
  if (transfers_.empty()) {
    work_.wait(guard, ready);
  } else {
    work_.wait_for(guard, std::chrono::milliseconds(MsToNextSecond()), ready);
  }
}

size_t ThreadFile::QueuedPieces() {
  std::lock_guard<std::mutex> guard(lock_);
  return queued_pieces_;
}

size_t ThreadFile::QueuedPieces(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = queued_per_conn_.find(conn_id);
  return it == queued_per_conn_.end() ? 0 : it->second;
}

size_t ThreadFile::QueuedBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return queued_bytes_;
}

size_t ThreadFile::TransfersOf(uint64_t conn_id) const { return transfer_counts_->Of(conn_id); }

bool ThreadFile::HasRoomForTransfer(const PcsPkg_TransFile& pkg) const {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  if (info == nullptr || info->kind == kRouteCenter) return true;
  return transfer_counts_->Of(info->conn_id) < limits_.conn_transfers_max;
}

void ThreadFile::CountTransfer(PcsPkg_TransFile& req) {
  const PkgProcessInfo* info = ProcessInfoOf(req);
  if (info == nullptr || info->kind == kRouteCenter) return;
  req.attached = std::make_unique<CountedProcessInfo>(*info, transfer_counts_);
}

void ThreadFile::RefuseTransfer(std::unique_ptr<PcsPkg_TransFile> pkg) {
  if (ctx_.settings.debug) {
    ctx_.file_log.Log("Transfer refused: its connection has %zu in progress",
                  limits_.conn_transfers_max);
  }
  // The answer a requester already knows for "not now": method 2 for a
  // fetch, 4 for a store.
  AnswerFailedStore(*pkg);
}

bool ThreadFile::SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) {
  if (!pkg) return false;
  pkg->attached = std::make_unique<PkgProcessInfo>(record);
  return Submit(pkg);
}

void ThreadFile::GiveBack(std::unique_ptr<PPkg> pkg, bool written) {
  auto piece = pkg ? DowncastOrNull<PcsPkg_TransData>(pkg) : nullptr;
  if (!piece) return;
  bool wakes = true;
  const uint64_t transfer = Recycle(std::move(piece), &wakes);
  // A batch not written ends its fetch at once; a written one wakes the
  // thread only when its fetch asked for it.
  if (transfer != 0) QueueReturn(transfer, written, wakes || !written);
}

void ThreadFile::QueueReturn(uint64_t transfer, bool written, bool wake) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    returned_.push_back(Returned{transfer, written});
  }
  if (!wake) return;
  return_wakeups_.fetch_add(1, std::memory_order_relaxed);
  work_.notify_one();
}

size_t ThreadFile::DataQueueSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return data_.size();
}

void ThreadFile::SetOutlet(FileOutlet outlet) {
  std::lock_guard<std::mutex> guard(outlet_lock_);
  outlet_ = std::move(outlet);
}

void ThreadFile::SetRoomNotice(FileRoomNotice notice) {
  std::lock_guard<std::mutex> guard(outlet_lock_);
  room_notice_ = std::move(notice);
}

void ThreadFile::Post(std::vector<std::unique_ptr<PPkg>>& packets) {
  {
    std::lock_guard<std::mutex> guard(outlet_lock_);
    if (outlet_) outlet_(packets);
  }
  // Nobody to send to: the pieces go back to the pool, their transfers end.
  for (auto& pkg : packets) Discard(std::move(pkg));
  packets.clear();
}

void ThreadFile::PostOne(std::unique_ptr<PPkg> pkg) {
  std::vector<std::unique_ptr<PPkg>> one;
  one.push_back(std::move(pkg));
  Post(one);
}

// ---- Drain and dispatch ----

bool ThreadFile::Drain() {
  PkgList control;
  PkgList data;
  std::deque<Returned> returned;
  {
    std::lock_guard<std::mutex> guard(lock_);
    control.swap(control_);
    data.swap(data_);
    returned.swap(returned_);
    // Taken whole: the control bounds are free again.
    control_per_conn_.clear();
    control_bytes_ = 0;
  }
  if (control.empty() && data.empty() && returned.empty()) return false;
  ProcessList(control);
  ProcessReturned(returned);
  ProcessList(data);
  FlushRun();
  NoticeRoom();
  return true;
}

void ThreadFile::ProcessList(PkgList& list) {
  int count = 0;
  ForEachPrefetched(list, [&](std::unique_ptr<PPkg>& pkg) {
    // Data pieces count against the queue bounds until handled; the bounds
    // learn it once per run written, not once per piece.
    if (pkg && pkg->h.cmd == kCmdTransData) handled_.push_back(CostOf(*pkg));
    Dispatch(std::move(pkg));
    if (++count % kRefreshEvery == 0) RefreshNow();
  });
  list.clear();
  Settle();
}

void ThreadFile::ProcessReturned(std::deque<Returned>& returned) {
  // Every return is counted before any fetch refills, so that a fetch
  // reads the batches it has room for in one go and they are posted
  // together.
  std::vector<uint64_t> refill;
  for (const Returned& r : returned) {
    const uint64_t serial = BatchReturned(r.transfer, r.written);
    if (serial != 0 && std::find(refill.begin(), refill.end(), serial) == refill.end()) {
      refill.push_back(serial);
    }
  }
  returned.clear();
  std::vector<std::unique_ptr<PPkg>> out;
  for (uint64_t serial : refill) FillBatches(serial, out);
  Post(out);
}

void ThreadFile::Dispatch(std::unique_ptr<PPkg> pkg) {
  if (!pkg || ProcessInfoOf(*pkg) == nullptr) {
    Discard(std::move(pkg));
    return;
  }
  switch (pkg->h.cmd) {
    case kCmdTransFile:
      if (auto trans = DowncastOrNull<PcsPkg_TransFile>(pkg)) HandleControl(std::move(trans));
      break;
    case kCmdTransData:
      if (auto piece = DowncastOrNull<PcsPkg_TransData>(pkg)) HandleData(std::move(piece));
      break;
    case kCmdTransRemove:
      // The socket side resolved the path, and only for a removal it allows.
      DiscardFile(RecordOf(*pkg).path);
      break;
    default:
      break;
  }
}

void ThreadFile::HandleControl(std::unique_ptr<PcsPkg_TransFile> pkg) {
  const TransKey key = KeyOf(pkg->tId, pkg->h.s);
  // Anyone else's packet is a request, whatever its reply bit says.
  if (pkg->IsReply() && FromCenterLink(*pkg)) {
    if (pkg->tMethod == kTransFetch) {
      Register(std::move(pkg));
    } else if (pkg->tMethod == kTransFetchAnswer) {
      AbortRegistered(key);
    }
    return;
  }
  const bool opens = pkg->tMethod == kTransFetch || pkg->tMethod == kTransStore;
  if (opens && !HasRoomForTransfer(*pkg)) {
    RefuseTransfer(std::move(pkg));
    return;
  }
  switch (pkg->tMethod) {
    case kTransFetch:
      Fetch(std::move(pkg));
      break;
    case kTransFetchAnswer:
      Cancel(*pkg);
      break;
    case kTransStore:
      Register(std::move(pkg));
      break;
    case kTransStoreAnswer:
      AbortRegistered(key);
      break;
    default:
      break;
  }
}

void ThreadFile::Register(std::unique_ptr<PcsPkg_TransFile> pkg) {
  // The directory the socket side named (never more than the name's own
  // components, never deeper than a store may nest).
  const std::wstring& dir = RecordOf(*pkg).dir;
  if (!dir.empty()) stores_.MakeStoreDirectory(dir);
  if (pkg->tSize == 0) return;
  const TransKey key = KeyOf(pkg->tId, pkg->h.s);
  if (transfers_.count(key) != 0) return;
  pkg->tCnt = 1;
  auto trans = std::make_unique<FileTransfer>(std::move(pkg));
  trans->expire_at = now_ + kIdleSeconds;
  trans->state = kTransStateActive;
  trans->local_path = RecordOf(*trans->req).path;
  if (!trans->local_path.empty()) {
    trans->tmp_path = TempPathFor(trans->local_path, key.peer, key.id);
  }
  CountTransfer(*trans->req);
  trans->indexed_at = trans->expire_at;
  expiry_.emplace(trans->indexed_at, key);
  transfers_.emplace(key, std::move(trans));
  metrics::TransferStarted(metrics::Direction::kUpload);
}

std::unique_ptr<FileTransfer> ThreadFile::TakeTransfer(TransMap::iterator it) {
  std::unique_ptr<FileTransfer> trans = std::move(it->second);
  expiry_.erase({trans->indexed_at, it->first});
  transfers_.erase(it);
  return trans;
}

void ThreadFile::AbortRegistered(const TransKey& key) {
  auto it = transfers_.find(key);
  if (it == transfers_.end()) return;
  std::unique_ptr<FileTransfer> trans = TakeTransfer(it);
  metrics::TransferEnded(metrics::Direction::kUpload, false);
  AbortFile(std::move(trans), true);
}

void ThreadFile::Cancel(const PcsPkg_TransFile& cancel) {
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

size_t ThreadFile::CancelCount() const {
  size_t n = 0;
  for (const auto& entry : sending_) n += entry.second->cancelled ? 1 : 0;
  return n;
}

// ---- Expiry ----

void ThreadFile::CheckExpiry() {
  if (ctx_.settings.debug) {
    ctx_.file_log.Log("ThreadFile::_ProcessChk %lld", static_cast<long long>(now_));
  }
  last_check_ = now_;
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

void ThreadFile::CloseOut(std::unique_ptr<FileTransfer> trans) {
  metrics::TransferEnded(metrics::Direction::kUpload, trans->state == kTransStateDone);
  if (trans->state == kTransStateDone) {
    CloseOutFile(std::move(trans), true, true);
  } else {
    AbortFile(std::move(trans), true);
  }
}

// ---- Fetch ----

void ThreadFile::Fetch(std::unique_ptr<PcsPkg_TransFile> req) {
  std::unique_ptr<FileTransfer> sender = OpenForFetch(*req);
  PostOne(std::move(req));
  if (!sender) return;
  const uint64_t serial = ++next_sending_;
  sending_keys_.emplace(KeyOf(sender->req->tId, sender->req->h.s), serial);
  sending_.emplace(serial, std::move(sender));
  FillBatches(serial);
}

std::unique_ptr<FileTransfer> ThreadFile::OpenForFetch(PcsPkg_TransFile& req) {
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
  CountTransfer(*sender->req);
  sender->local_path = RecordOf(req).path;
  sender->fd = fd;
  sender->expire_at = now_ + kIdleSeconds;
  sender->state = kTransStateActive;
  sender->header_len = header_len;
  sender->wake_from = std::make_shared<std::atomic<uint64_t>>(0);
  sender->req->tSize = sender->req->fSize = size + header_len;
  sender->req->fOffset = static_cast<uint64_t>(pos);
  metrics::TransferStarted(metrics::Direction::kDownload);
  return sender;
}

std::vector<std::unique_ptr<PPkg>> ThreadFile::ReadPieces(FileTransfer& trans, size_t most) {
  PcsPkg_TransFile& req = *trans.req;
  // The pieces come from the pool with one turn of its lock and are read
  // with one system call.
  struct iovec iov[kBatchesOut * kBatchPieces];
  const uint64_t left = req.fOffset < req.fSize ? req.fSize - req.fOffset : 0;
  const size_t count = static_cast<size_t>(
      std::min<uint64_t>({most, std::size(iov), (left + kPiece - 1) / kPiece}));
  std::vector<std::unique_ptr<PPkg>> pieces;
  pieces.reserve(count);
  TakePieces(count, RecordOf(req), pieces);
  size_t want = 0;
  uint64_t at = req.fOffset;
  for (size_t i = 0; i < count; ++i) {
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(req.fSize - at, kPiece));
    auto& piece = static_cast<PcsPkg_TransData&>(*pieces[i]);
    piece.Reserve(n);
    piece.fLength = static_cast<uint16_t>(n);
    iov[i] = {piece.data(), n};
    want += n;
    at += n;
  }
  if (ReadVecFull(trans.fd, iov, static_cast<int>(count)) != want) {
    for (auto& made : pieces) Discard(std::move(made));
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

void ThreadFile::FillBatches(uint64_t serial) {
  std::vector<std::unique_ptr<PPkg>> out;
  FillBatches(serial, out);
  Post(out);
}

void ThreadFile::FillBatches(uint64_t serial, std::vector<std::unique_ptr<PPkg>>& out) {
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

void ThreadFile::PaceRefill(FileTransfer& trans) {
  // Batches out that may have returned unseen are still counted here, so
  // the batch named is out or its return waits in the queue (and the
  // thread finds it before it sleeps).
  const std::vector<uint64_t>& out = trans.batches_out;
  const size_t at = out.size() > kRefillAt ? out.size() - kRefillAt - 1 : 0;
  trans.wake_from->store(out[at], std::memory_order_relaxed);
}

size_t ThreadFile::BatchRoom(const FileTransfer& trans) const {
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

void ThreadFile::CountBatches(const FileTransfer& trans, ptrdiff_t change) {
  const uint64_t conn = RecordOf(*trans.req).conn_id;
  size_t& count = conn_batches_[conn];
  count = static_cast<size_t>(std::max<ptrdiff_t>(0, static_cast<ptrdiff_t>(count) + change));
  if (count == 0) conn_batches_.erase(conn);
}

void ThreadFile::ReadBatches(uint64_t serial, FileTransfer& trans, size_t count,
                              std::vector<std::unique_ptr<PPkg>>& out) {
  std::vector<std::unique_ptr<PPkg>> pieces;
  if (!trans.cancelled && trans.fd >= 0) {
    pieces = ReadPieces(trans, count * kBatchPieces);
  }
  if (pieces.empty()) {
    EndSending(TakeSending(serial));
    return;
  }
  trans.expire_at = now_ + kIdleSeconds;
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

uint64_t ThreadFile::BatchReturned(uint64_t number, bool written) {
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

std::unique_ptr<FileTransfer> ThreadFile::TakeSending(uint64_t serial) {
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

void ThreadFile::EndSending(std::unique_ptr<FileTransfer> trans) {
  if (!trans) return;
  metrics::TransferEnded(metrics::Direction::kDownload, false);
  trans->state = kTransStateFailed;
  CloseOutFile(std::move(trans), true, false);
}

// ---- Data pieces ----

void ThreadFile::HandleData(std::unique_ptr<PcsPkg_TransData> piece) {
  const uint32_t node = ctx_.node_id();
  if (piece->IsReply() && piece->h.s == node) {
    // The node's own piece coming back in: nothing to write.
    Recycle(std::move(piece));
  } else if (piece->IsReply()) {
    const bool quiet = piece->h.r != node;
    Write(std::move(piece), quiet);
  } else if (piece->h.r != node) {
    Recycle(std::move(piece));
  } else {
    Write(std::move(piece), false);
  }
}

void ThreadFile::OpenStore(FileTransfer& trans) {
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

void ThreadFile::Write(std::unique_ptr<PcsPkg_TransData> piece, bool quiet) {
  const TransKey key = KeyOf(piece->tId, piece->h.s);
  if (!run_.pieces.empty() && (!SameKey(run_.key, key) || run_.quiet != quiet)) FlushRun();
  auto it = transfers_.find(key);
  if (it == transfers_.end()) {
    Recycle(std::move(piece));
    return;
  }
  FileTransfer& trans = *it->second;
  PcsPkg_TransFile& req = *trans.req;
  // A piece writes only into a transfer announced on the same kind of link.
  if (RouteKindOf(*piece) != RouteKindOf(req)) {
    Recycle(std::move(piece));
    return;
  }
  if (trans.fd < 0 && trans.state == kTransStateActive) OpenStore(trans);
  // Offsets of "file/" pieces count the contents; the file also holds the header.
  const uint64_t at = piece->fOffset + trans.header_len;
  if (trans.state == kTransStateDone || trans.state == kTransStateFailed || trans.fd < 0 ||
      at != req.fOffset) {
    Recycle(std::move(piece));
    // What came before this piece is written first: its failure, if any,
    // ends the store and this piece finds nothing to fail.
    FlushRun();
    it = transfers_.find(key);
    if (it != transfers_.end()) FailStore(it, quiet);
    return;
  }
  trans.expire_at = now_ + kIdleSeconds;
  trans.written += piece->fLength;
  req.fOffset += piece->fLength;
  const bool complete = req.fOffset >= req.fSize + trans.header_len;
  run_.key = key;
  run_.quiet = quiet;
  run_.pieces.push_back(std::move(piece));
  if (complete || run_.pieces.size() >= kRunPieces) FlushRun();
}

void ThreadFile::FlushRun() {
  if (run_.pieces.empty()) return;
  WriteRunPieces();
  // The socket side may offer refused pieces again while this drain goes
  // on: the connection refills its part of the queue while the thread
  // writes the rest, instead of the two taking turns.
  NoticeRoom();
}

void ThreadFile::WriteRunPieces() {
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
  RecycleAll(pieces);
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

void ThreadFile::FailStore(TransMap::iterator it, bool quiet) {
  std::unique_ptr<FileTransfer> failed = TakeTransfer(it);
  failed->state = kTransStateFailed;
  if (!quiet) AnswerFailedStore(*failed->req);
  CloseOut(std::move(failed));
}

void ThreadFile::Publish(std::unique_ptr<FileTransfer> done, bool quiet) {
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

std::unique_ptr<PcsPkg_TransFile> ThreadFile::FailedAnswer(PcsPkg_TransFile& req) {
  auto answer = std::make_unique<PcsPkg_TransFile>(req);
  answer->tMethod = AnswerMethod(req.tMethod);
  answer->attached = std::move(req.attached);
  if (!answer->attached) answer->attached = std::make_unique<PkgProcessInfo>();
  SetOutcome(*answer, kTransStateFailed);
  return answer;
}

void ThreadFile::AnswerFailedStore(PcsPkg_TransFile& req) { PostOne(FailedAnswer(req)); }
