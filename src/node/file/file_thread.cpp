// The file thread: its queues shared with the socket thread and their
// bounds, wake-ups, the dispatch to the fetch sender and the store writer,
// and its life cycle.
#include "node/file/file_thread.h"

#include <algorithm>
#include <chrono>
#include <ctime>

#include "node/file/thread_close.h"
#include "node/file/transfer.h"
#include "node/settings/global_data.h"
#include "oxlib/guid.h"
#include "oxlib/text.h"
#include "oxlib/time_format.h"
#include "protocol/pkg_trans.h"

namespace {

// Answers to the node's own requests arrive on the link the requests went
// out on; the same packet from anyone else is not an answer.
bool FromCenterLink(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  return info != nullptr && info->kind == kRouteCenter;
}

template <class T>
std::unique_ptr<T> DowncastOrNull(std::unique_ptr<PPkg>& pkg) {
  T* typed = PkgAs<T>(pkg.get());
  if (typed == nullptr) return nullptr;
  pkg.release();
  return std::unique_ptr<T>(typed);
}

}  // namespace

// ---- Life cycle ----

FileThread::FileThread(const NodeContext& ctx, FileQueueLimits limits)
    : ctx_(ctx),
      limits_(limits),
      transfer_counts_(std::make_shared<ConnTransferCounts>()),
      returns_(std::make_shared<BatchReturns>(static_cast<BatchReturnSink*>(this))),
      clock_([] { return static_cast<int64_t>(time(nullptr)); }),
      fetch_(ctx, pool_, returns_, transfer_counts_,
             [this](std::vector<std::unique_ptr<PPkg>>& out) { Post(out); }, now_),
      writer_(ctx, stores_, pool_, transfer_counts_,
              [this](std::vector<std::unique_ptr<PPkg>>& out) { Post(out); },
              [this] { NoticeRoom(); }, now_) {}

FileThread::~FileThread() { returns_->Close(); }

bool FileThread::Start() {
  pool_.Clear();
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

void FileThread::StopAndJoin() {
  {
    // Under the lock: the thread either sees the flag before it waits or
    // is already waiting when the notification comes.
    std::lock_guard<std::mutex> guard(lock_);
    RequestStop();
  }
  work_.notify_all();
  OxThread::StopAndJoin();
  DropQueues();
  pool_.Clear();
  stores_ = StoreLayout();
}

void FileThread::Run() {
  OxNameThread("imnode-file");
  now_ = 0;
  while (IsRunning()) {
    RefreshNow();
    if (now_ != last_check_) CheckExpiry();
    if (!Drain()) {
      if (published_count_ != TransferCount() + SendingCount()) PublishTransfers();
      WaitForWork();
    }
  }
  Drain();
  DropQueues();
  ctx_.file_log.Close();
}

void FileThread::DropQueues() {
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
  writer_.Clear();
  fetch_.Clear();
  PublishTransfers();
}

void FileThread::SetClock(std::function<int64_t()> clock) {
  clock_ = std::move(clock);
  RefreshNow();
}

void FileThread::RefreshNow() { now_ = clock_(); }

void FileThread::CheckExpiry() {
  last_check_ = now_;
  writer_.CheckExpiry();
  PublishTransfers();
}

TransferView FileThread::ViewOf(const FileTransfer& trans, bool upload) const {
  const PcsPkg_TransFile& req = *trans.req;
  TransferView v;
  v.id = GuidToText(req.tId);
  v.upload = upload;
  const std::wstring& root = ctx_.settings.data_root;
  if (!root.empty() && trans.local_path.compare(0, root.size(), root) == 0) {
    const std::wstring rest = trans.local_path.substr(root.size());
    v.store = ToNarrow(rest.substr(0, rest.find(L'/')));
  }
  v.name = ToNarrow(req.fName);
  v.bytes = req.fOffset > trans.header_len ? req.fOffset - trans.header_len : 0;
  v.size = upload ? req.fSize : (req.fSize > trans.header_len ? req.fSize - trans.header_len : 0);
  if (const PkgProcessInfo* record = ProcessInfoOf(req)) v.conn_id = record->conn_id;
  v.started_at = trans.started_at;
  return v;
}

void FileThread::PublishTransfers() {
  std::vector<TransferView> views;
  views.reserve(TransferCount() + SendingCount());
  writer_.ForEachTransfer([&](const FileTransfer& t) { views.push_back(ViewOf(t, true)); });
  fetch_.ForEachTransfer([&](const FileTransfer& t) { views.push_back(ViewOf(t, false)); });
  published_count_ = views.size();
  std::lock_guard<std::mutex> guard(published_mutex_);
  published_.swap(views);
}

std::vector<TransferView> FileThread::Transfers() const {
  std::lock_guard<std::mutex> guard(published_mutex_);
  return published_;
}

std::unique_ptr<PcsPkg_TransData> FileThread::TakePiece(uint8_t kind, uint64_t conn_id,
                                                        uint32_t uid) {
  return pool_.TakePiece(kind, conn_id, uid);
}

void FileThread::Discard(std::unique_ptr<PPkg> pkg) {
  auto piece = DowncastOrNull<PcsPkg_TransData>(pkg);
  if (!piece) return;
  const uint64_t batch = pool_.Recycle(std::move(piece));
  if (batch != 0) fetch_.BatchReturned(batch, false);
}

// ---- Queues ----

bool FileThread::Submit(std::unique_ptr<PPkg>& pkg) {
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
      unwoken_.store(unwoken < StoreWriter::kRunPieces ? unwoken : 0, std::memory_order_relaxed);
      if (unwoken < StoreWriter::kRunPieces) return true;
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

bool FileThread::AdmitsControl(const PieceCost& cost) const {
  // A lone packet always passes.
  if (control_.empty()) return true;
  if (control_.size() >= limits_.control_max) return false;
  if (control_bytes_ + cost.bytes > limits_.control_bytes_max) return false;
  auto it = control_per_conn_.find(cost.conn_id);
  return it == control_per_conn_.end() || it->second < limits_.conn_control_max;
}

size_t FileThread::QueuedControl() {
  std::lock_guard<std::mutex> guard(lock_);
  return control_.size();
}

void FileThread::WakeForQueued() {
  // The pieces went in under the lock before the count: a thread that is
  // not waiting yet finds them when it checks the queues.
  if (unwoken_.exchange(0, std::memory_order_relaxed) != 0) work_.notify_one();
}

FileThread::PieceCost FileThread::CostOf(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  const auto* piece = PkgAs<PcsPkg_TransData>(&pkg);
  return PieceCost{info != nullptr ? info->conn_id : 0, piece != nullptr ? piece->capacity() : 0};
}

bool FileThread::Admits(const PieceCost& cost) const {
  if (queued_pieces_ > limits_.queued_max) return false;
  // A lone piece always passes, whatever its size.
  if (queued_pieces_ > 0 && queued_bytes_ + cost.bytes > limits_.queued_bytes_max) return false;
  auto it = queued_per_conn_.find(cost.conn_id);
  return it == queued_per_conn_.end() || it->second < limits_.conn_pieces_max;
}

void FileThread::Settle() {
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

void FileThread::NoticeRoom() {
  Settle();
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (!refused_) return;
    refused_ = false;
  }
  std::lock_guard<std::mutex> guard(outlet_lock_);
  if (room_notice_) room_notice_();
}

void FileThread::WaitForWork() {
  std::unique_lock<std::mutex> guard(lock_);
  auto ready = [this] {
    return !control_.empty() || !data_.empty() || !returned_.empty() || !IsRunning();
  };
  // Only the expiry of transfers is about time.
  if (writer_.TransferCount() == 0) {
    work_.wait(guard, ready);
  } else {
    work_.wait_for(guard, std::chrono::milliseconds(MsToNextSecond()), ready);
  }
}

size_t FileThread::QueuedPieces() {
  std::lock_guard<std::mutex> guard(lock_);
  return queued_pieces_;
}

size_t FileThread::QueuedPieces(uint64_t conn_id) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = queued_per_conn_.find(conn_id);
  return it == queued_per_conn_.end() ? 0 : it->second;
}

size_t FileThread::QueuedBytes() {
  std::lock_guard<std::mutex> guard(lock_);
  return queued_bytes_;
}

size_t FileThread::TransfersOf(uint64_t conn_id) const { return transfer_counts_->Of(conn_id); }

bool FileThread::HasRoomForTransfer(const PcsPkg_TransFile& pkg) const {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  if (info == nullptr || info->kind == kRouteCenter) return true;
  return transfer_counts_->Of(info->conn_id) < limits_.conn_transfers_max;
}

void FileThread::RefuseTransfer(std::unique_ptr<PcsPkg_TransFile> pkg) {
  if (ctx_.settings.debug) {
    ctx_.file_log.Log("Transfer refused: its connection has %zu in progress",
                  limits_.conn_transfers_max);
  }
  // The answer a requester already knows for "not now": method 2 for a
  // fetch, 4 for a store.
  std::vector<std::unique_ptr<PPkg>> answer;
  answer.push_back(StoreWriter::FailedAnswer(*pkg));
  Post(answer);
}

bool FileThread::SubmitTransfer(std::unique_ptr<PPkg>& pkg, const PkgProcessInfo& record) {
  if (!pkg) return false;
  pkg->attached = std::make_unique<PkgProcessInfo>(record);
  return Submit(pkg);
}

void FileThread::GiveBack(std::unique_ptr<PPkg> pkg, bool written) {
  auto piece = pkg ? DowncastOrNull<PcsPkg_TransData>(pkg) : nullptr;
  if (!piece) return;
  bool wakes = true;
  const uint64_t transfer = pool_.Recycle(std::move(piece), &wakes);
  // A batch not written ends its fetch at once; a written one wakes the
  // thread only when its fetch asked for it.
  if (transfer != 0) QueueReturn(transfer, written, wakes || !written);
}

void FileThread::QueueReturn(uint64_t batch, bool written, bool wake) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    returned_.push_back(BatchReturn{batch, written});
  }
  if (!wake) return;
  return_wakeups_.fetch_add(1, std::memory_order_relaxed);
  work_.notify_one();
}

size_t FileThread::DataQueueSize() {
  std::lock_guard<std::mutex> guard(lock_);
  return data_.size();
}

void FileThread::SetOutlet(FileOutlet outlet) {
  std::lock_guard<std::mutex> guard(outlet_lock_);
  outlet_ = std::move(outlet);
}

void FileThread::SetRoomNotice(FileRoomNotice notice) {
  std::lock_guard<std::mutex> guard(outlet_lock_);
  room_notice_ = std::move(notice);
}

void FileThread::Post(std::vector<std::unique_ptr<PPkg>>& packets) {
  {
    std::lock_guard<std::mutex> guard(outlet_lock_);
    if (outlet_) outlet_(packets);
  }
  // Nobody to send to: the pieces go back to the pool, their transfers end.
  for (auto& pkg : packets) Discard(std::move(pkg));
  packets.clear();
}

// ---- Drain and dispatch ----

bool FileThread::Drain() {
  PkgList control;
  PkgList data;
  std::vector<BatchReturn> returned;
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
  if (!returned.empty()) fetch_.Returned(returned);
  ProcessList(data);
  writer_.FlushRun();
  NoticeRoom();
  return true;
}

void FileThread::ProcessList(PkgList& list) {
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

void FileThread::Dispatch(std::unique_ptr<PPkg> pkg) {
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

void FileThread::HandleControl(std::unique_ptr<PcsPkg_TransFile> pkg) {
  const TransKey key = KeyOf(pkg->tId, pkg->h.s);
  // Anyone else's packet is a request, whatever its reply bit says.
  if (pkg->IsReply() && FromCenterLink(*pkg)) {
    if (pkg->tMethod == kTransFetch) {
      writer_.Register(std::move(pkg));
    } else if (pkg->tMethod == kTransFetchAnswer) {
      writer_.Abort(key);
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
      fetch_.Fetch(std::move(pkg));
      break;
    case kTransFetchAnswer:
      fetch_.Cancel(*pkg);
      break;
    case kTransStore:
      writer_.Register(std::move(pkg));
      break;
    case kTransStoreAnswer:
      writer_.Abort(key);
      break;
    default:
      break;
  }
}

void FileThread::HandleData(std::unique_ptr<PcsPkg_TransData> piece) {
  const uint32_t node = ctx_.node_id();
  if (piece->IsReply() && piece->h.s == node) {
    // The node's own piece coming back in: nothing to write.
    pool_.Recycle(std::move(piece));
  } else if (piece->IsReply()) {
    const bool quiet = piece->h.r != node;
    writer_.Write(std::move(piece), quiet);
  } else if (piece->h.r != node) {
    pool_.Recycle(std::move(piece));
  } else {
    writer_.Write(std::move(piece), false);
  }
}
