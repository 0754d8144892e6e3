// The file thread's work steps, driven without its thread: fetches streamed
// in batches, answers that send no data, cancels, stores through the
// transfer's own temporary file, failures that must neither publish a file
// nor touch the one already there, answers that only the center link may
// give, running out of descriptors, expiry, the queue limits and the piece
// pool. The tests play the socket side: they resolve store paths into the
// process record, and give pieces back once "written". The clock is a plain
// number the tests move.
#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <utime.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "file_test_util.h"
#include "metrics/counters.h"
#include "metrics/process_stats.h"
#include "protocol/process_info.h"
#include "node/file/file_thread.h"
#include "oxlib/guid.h"
#include "protocol/pkg_trans.h"

namespace {

constexpr uint32_t kNode = 1500;
constexpr uint32_t kUser = 10001;
constexpr uint64_t kConn = 77;
constexpr int64_t kStart = 1700000000;
constexpr uint64_t kFileTime = 1600000000;
// Pieces a fetch hands over at its start, and a file that needs more.
constexpr size_t kAllOut = FetchSender::kBatchesOut * FetchSender::kBatchPieces;
constexpr size_t kLarge = (kAllOut + 3) * PiecePool::kPiece;


// Names in the directory `dir` that end in the temporary suffix.
std::vector<std::string> TemporariesIn(const std::wstring& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(ToNarrow(dir).c_str());
  while (d != nullptr) {
    const dirent* e = readdir(d);
    if (e == nullptr) break;
    const std::string name = e->d_name;
    if (name.ends_with("._tmp_")) out.push_back(name);
  }
  if (d != nullptr) closedir(d);
  return out;
}

// Lowers a resource limit's soft value for the life of the object.
class LimitGuard {
 public:
  LimitGuard(int resource, rlim_t value) : resource_(resource) {
    getrlimit(resource_, &old_);
    struct rlimit low = old_;
    low.rlim_cur = value;
    ok_ = setrlimit(resource_, &low) == 0;
  }
  ~LimitGuard() { setrlimit(resource_, &old_); }
  bool ok() const { return ok_; }

 private:
  int resource_;
  struct rlimit old_ {};
  bool ok_ = false;
};

// The lowest descriptor number free now: a descriptor limit of this value
// makes every further open fail.
rlim_t LowestFreeDescriptor() {
  const int fd = dup(0);
  if (fd >= 0) close(fd);
  return static_cast<rlim_t>(fd);
}

// What the metrics endpoint reports about transfers: counts of one scenario,
// taken as differences of the process-wide counters.
struct TransferCounts {
  uint64_t started[2] = {};
  uint64_t completed[2] = {};
  uint64_t failed[2] = {};
  uint64_t bytes[2] = {};

  static TransferCounts Now() {
    const metrics::NodeMetrics& m = metrics::Node();
    TransferCounts c;
    for (int i = 0; i < 2; ++i) {
      const auto d = static_cast<metrics::Direction>(i);
      c.started[i] = m.transfers_started[d].Get();
      c.completed[i] = m.transfers_completed[d].Get();
      c.failed[i] = m.transfers_failed[d].Get();
      c.bytes[i] = m.file_bytes[d].Get();
    }
    return c;
  }
  TransferCounts Since(const TransferCounts& before) const {
    TransferCounts d;
    for (int i = 0; i < 2; ++i) {
      d.started[i] = started[i] - before.started[i];
      d.completed[i] = completed[i] - before.completed[i];
      d.failed[i] = failed[i] - before.failed[i];
      d.bytes[i] = bytes[i] - before.bytes[i];
    }
    return d;
  }
};

constexpr int kUp = static_cast<int>(metrics::Direction::kUpload);
constexpr int kDown = static_cast<int>(metrics::Direction::kDownload);

class FileThreadTest : public StoreRootTest {
 protected:
  void SetUp() override {
    StoreRootTest::SetUp();
    start_fds_ = CountOpenFds();
    FileQueueLimits limits;
    limits.queued_max = kMax;
    tf_ = std::make_unique<FileThread>(node_, limits);
    FileThreadSteps::SetStores(*tf_, stores_);
    tf_->MarkRunning();
    node_.set_node_id(kNode);
    FileThreadSteps::SetClock(*tf_, [this] { return clock_; });
    tf_->SetOutlet([this](std::vector<std::unique_ptr<PPkg>>& v) {
      for (auto& p : v) out_.push_back(std::move(p));
      v.clear();
    });
  }
  void TearDown() override {
    tf_->SetOutlet({});
    tf_->RequestStop();  // no thread runs; the store paths stay for the next test
    out_.clear();
    tf_.reset();
    EXPECT_EQ(CountOpenFds(), start_fds_) << "a transfer left a file open";
    StoreRootTest::TearDown();
  }

  static constexpr size_t kMax = 5;

  std::unique_ptr<PcsPkg_TransFile> Request(uint8_t method, uint8_t type, const std::wstring& name,
                                            const OxGuid& id) {
    auto t = std::make_unique<PcsPkg_TransFile>();
    t->tMethod = method;
    t->tType = type;
    t->fName = name;
    t->tId = id;
    t->h.s = kUser;
    t->h.r = kNode;
    Attach(*t, true);
    return t;
  }

  // Gives `t` the online listener's record with the store path resolved as
  // the socket side does.
  static void Attach(PcsPkg_TransFile& t, bool create) {
    std::wstring path;
    std::wstring dir;
    stores_.Resolve(t, path, &dir);
    if (!create) dir.clear();
    t.attached = std::make_unique<PkgProcessInfo>(kRouteOnline, kConn, kUser, std::move(path),
                                                  std::move(dir));
  }

  static uint8_t StateOf(const PPkg& answer) {
    const PkgProcessInfo* info = ProcessInfoOf(answer);
    return info != nullptr ? info->state : 0xFF;
  }

  void Submit(std::unique_ptr<PPkg> pkg) {
    ASSERT_TRUE(tf_->Submit(pkg));
    FileThreadSteps::Drain(*tf_);
  }

  // A fetch of fName `name` (type 1 unless given).
  OxGuid Fetch(const std::wstring& name, uint8_t type = 1, uint64_t ftime = 0, uint64_t fsize = 0) {
    const OxGuid id = NewGuid();
    auto req = Request(kTransFetch, type, name, id);
    req->fTime = ftime;
    req->fSize = fsize;
    Submit(std::move(req));
    return id;
  }

  // Takes what the thread sent: the answers and the pieces, in order.
  void Collect(std::vector<std::unique_ptr<PcsPkg_TransFile>>& answers,
               std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
    for (auto& p : out_) {
      if (auto* a = dynamic_cast<PcsPkg_TransFile*>(p.get())) {
        p.release();
        answers.emplace_back(a);
      } else if (auto* d = dynamic_cast<PcsPkg_TransData*>(p.get())) {
        p.release();
        pieces.emplace_back(d);
      }
    }
    out_.clear();
  }

  // Plays the listener: every piece is written and given back; the last of
  // a batch names its transfer. Returns the pieces' bytes in order.
  std::vector<uint8_t> WriteOut(std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces,
                                std::vector<uint64_t>* offsets = nullptr,
                                std::vector<uint16_t>* lengths = nullptr, int* refs = nullptr) {
    std::vector<uint8_t> bytes;
    for (auto& p : pieces) {
      bytes.insert(bytes.end(), p->data(), p->data() + p->fLength);
      if (offsets) offsets->push_back(p->fOffset);
      if (lengths) lengths->push_back(p->fLength);
      if (refs != nullptr && ProcessInfoOf(*p)->transfer != 0) ++*refs;
      tf_->GiveBack(std::move(p), true);
    }
    pieces.clear();
    return bytes;
  }

  std::unique_ptr<PcsPkg_TransData> Piece(const OxGuid& id, uint64_t offset,
                                          const std::vector<uint8_t>& content,
                                          uint32_t kind = kRouteOnline) {
    auto p = tf_->TakePiece(kind, kConn, kUser);
    p->tId = id;
    p->h.s = kUser;
    p->h.r = kNode;
    p->fOffset = offset;
    const size_t n = std::min<size_t>(PiecePool::kPiece, content.size() - offset);
    p->SetData(content.data() + offset, n);
    return p;
  }

  // Registers a store of `content` under fName `name` and sends the pieces at
  // the given offsets.
  OxGuid Store(uint8_t type, const std::wstring& name, const std::vector<uint8_t>& content,
               const std::vector<uint64_t>& offsets) {
    const OxGuid id = NewGuid();
    auto req = Request(kTransStore, type, name, id);
    req->tSize = req->fSize = content.size();
    req->fTime = kFileTime;
    Submit(std::move(req));
    for (uint64_t off : offsets) Submit(Piece(id, off, content));
    return id;
  }

  // As Store, but the pieces wait in the queue together and are handled in
  // one drain (as many as the queue bound lets wait at once).
  OxGuid StoreQueued(uint8_t type, const std::wstring& name, const std::vector<uint8_t>& content,
                     const std::vector<uint64_t>& offsets) {
    const OxGuid id = Store(type, name, content, {});
    for (uint64_t off : offsets) {
      std::unique_ptr<PPkg> piece = Piece(id, off, content);
      if (!tf_->Submit(piece)) {
        FileThreadSteps::Drain(*tf_);
        EXPECT_TRUE(tf_->Submit(piece));
      }
    }
    FileThreadSteps::Drain(*tf_);
    return id;
  }

  void SetClockTo(int64_t t) {
    clock_ = t;
    FileThreadSteps::SetClock(*tf_, [this] { return clock_; });
  }

  // Writes `bytes` at `rel` with an old modification time, as a file stored
  // long ago.
  void PutOriginal(const std::wstring& rel, const std::vector<uint8_t>& bytes) {
    WriteBytes(At(rel), bytes);
    struct utimbuf old_times {kOriginalTime, kOriginalTime};
    ASSERT_EQ(utime(ToNarrow(At(rel)).c_str(), &old_times), 0);
  }
  void ExpectOriginal(const std::wstring& rel, const std::vector<uint8_t>& bytes,
                      const std::string& what) {
    EXPECT_EQ(ReadBytes(At(rel)), bytes) << what;
    EXPECT_EQ(MTime(At(rel)), kOriginalTime) << what;
    const std::wstring dir = At(rel.substr(0, rel.rfind(L'/')));
    EXPECT_TRUE(TemporariesIn(dir).empty()) << what << ": a temporary file was left";
  }

  // Drops whatever the thread sent, ending the transfers of unsent batches.
  void DropOutput() {
    for (auto& p : out_) tf_->GiveBack(std::move(p), false);
    out_.clear();
    FileThreadSteps::Drain(*tf_);
  }

  size_t FailedAnswers() {
    size_t n = 0;
    for (auto& p : out_) {
      auto* a = dynamic_cast<PcsPkg_TransFile*>(p.get());
      if (a != nullptr && a->tMethod == kTransStoreAnswer && StateOf(*a) == kTransStateFailed) {
        ++n;
      }
    }
    return n;
  }

  static constexpr int64_t kOriginalTime = 1400000000;

  NodeContext node_;
  std::unique_ptr<FileThread> tf_;
  int64_t clock_ = kStart;
  std::vector<std::unique_ptr<PPkg>> out_;
  // Batches a test holds on the socket side's behalf.
  std::vector<std::vector<std::unique_ptr<PcsPkg_TransData>>> batches_;
  uint64_t start_fds_ = 0;
};

// A packet's process record is read back only from an attachment that is
// one (or derives from one); anything else riding with a packet is not
// taken for a record.
TEST(ProcessRecordTest, OnlyProcessRecordsAreRead) {
  struct Foreign : PkgAttachment {
    uint64_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  };
  struct Derived : PkgProcessInfo {
    Derived() : PkgProcessInfo(kRouteOnline, kConn, kUser) {}
  };
  PcsPkg_TransData piece;
  EXPECT_EQ(ProcessInfoOf(piece), nullptr);
  piece.attached = std::make_unique<Foreign>();
  EXPECT_EQ(ProcessInfoOf(piece), nullptr);
  piece.attached = std::make_unique<PkgProcessInfo>(kRouteAdmin, kConn, 0);
  ASSERT_NE(ProcessInfoOf(piece), nullptr);
  EXPECT_EQ(ProcessInfoOf(piece)->kind, kRouteAdmin);
  piece.attached = std::make_unique<Derived>();
  const PPkg& as_const = piece;
  ASSERT_NE(ProcessInfoOf(as_const), nullptr);
  EXPECT_EQ(ProcessInfoOf(as_const)->uid, kUser);
}

TEST_F(FileThreadTest, SmallFetchIsOneBatchWithoutReference) {
  const auto content = Pattern(10000);
  WriteBytes(At(L"sys/f10k"), content);
  Fetch(L"f10k");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->tMethod, kTransFetch);
  EXPECT_EQ(answers[0]->fSize, 10000u);
  EXPECT_EQ(answers[0]->fTime, static_cast<uint64_t>(MTime(At(L"sys/f10k"))));
  ASSERT_NE(ProcessInfoOf(*answers[0]), nullptr);
  EXPECT_EQ(ProcessInfoOf(*answers[0])->conn_id, kConn);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_TRUE(pieces[0]->IsReply());
  EXPECT_EQ(ProcessInfoOf(*pieces[0])->conn_id, kConn);
  std::vector<uint64_t> offsets;
  std::vector<uint16_t> lengths;
  int refs = 0;
  EXPECT_EQ(WriteOut(pieces, &offsets, &lengths, &refs), content);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4096, 8192}));
  EXPECT_EQ(lengths, (std::vector<uint16_t>{4096, 4096, 1808}));
  EXPECT_EQ(refs, 0);
}

// A fetch keeps kBatchesOut batches on the socket side: it starts with
// them, and each batch whose last piece comes back written lets one more go;
// only the last piece of a batch names it, and the batch that reaches the
// end of the file ends the fetch.
TEST_F(FileThreadTest, LargeFetchKeepsItsBatchesOutAndSendsOneMorePerBatchWritten) {
  constexpr size_t kBatch = FetchSender::kBatchPieces;
  constexpr size_t kOut = FetchSender::kBatchesOut;
  constexpr size_t kFull = kOut + 1;  // full batches, then one of two pieces
  const auto content = Pattern(kFull * kBatch * PiecePool::kPiece + 5000);
  WriteBytes(At(L"sys/fbig"), content);
  Fetch(L"fbig");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> out;
  Collect(answers, out);
  ASSERT_EQ(out.size(), kOut * kBatch);
  for (size_t i = 0; i < out.size(); ++i) {
    const bool last_of_batch = i % kBatch == kBatch - 1;
    EXPECT_EQ(ProcessInfoOf(*out[i])->transfer != 0, last_of_batch) << i;
  }
  EXPECT_EQ(tf_->SendingCount(), 1u);
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(out_.empty()) << "nothing more before a batch comes back";

  // The socket side writes batches in order; each written one is given back.
  std::deque<std::vector<std::unique_ptr<PcsPkg_TransData>>> waiting;
  for (size_t b = 0; b < kOut; ++b) {
    waiting.emplace_back(std::make_move_iterator(out.begin() + b * kBatch),
                         std::make_move_iterator(out.begin() + (b + 1) * kBatch));
  }
  std::vector<uint8_t> got;
  std::vector<size_t> more;  // pieces handed over after each batch written
  std::vector<uint64_t> offsets;
  std::vector<uint16_t> lengths;
  int refs = 0;
  while (!waiting.empty()) {
    const bool last = waiting.size() == 1 && tf_->SendingCount() == 0;
    const auto bytes = last ? WriteOut(waiting.front(), &offsets, &lengths, &refs)
                            : WriteOut(waiting.front());
    got.insert(got.end(), bytes.begin(), bytes.end());
    waiting.pop_front();
    FileThreadSteps::Drain(*tf_);
    std::vector<std::unique_ptr<PcsPkg_TransData>> next;
    Collect(answers, next);
    more.push_back(next.size());
    if (!next.empty()) waiting.push_back(std::move(next));
  }
  std::vector<size_t> expected_more(kOut + 2, 0);
  expected_more[0] = kBatch;  // the last full batch
  expected_more[1] = 2;       // the end of the file, which ends the fetch
  EXPECT_EQ(more, expected_more);
  const uint64_t at = kFull * kBatch * PiecePool::kPiece;
  EXPECT_EQ(offsets, (std::vector<uint64_t>{at, at + 4096}));
  EXPECT_EQ(lengths, (std::vector<uint16_t>{4096, 904}));
  EXPECT_EQ(refs, 0);
  EXPECT_EQ(got, content);
  EXPECT_EQ(tf_->SendingCount(), 0u);
}

// A fetch is not refilled one batch per batch written: only the return of
// the batch that leaves kRefillAt out wakes the thread, which then reads the
// batches there is room for and posts them together. Drained only when a
// return wakes it, as the sleeping thread is, a fetch still sends the whole
// file: no return goes unheard.
TEST_F(FileThreadTest, WrittenBatchesWakeTheThreadOnceHalfAreWritten) {
  constexpr size_t kBatch = FetchSender::kBatchPieces;
  constexpr size_t kOut = FetchSender::kBatchesOut;
  constexpr size_t kRefill = kOut - FetchSender::kRefillAt;
  const auto content = Pattern(5 * kOut * kBatch * PiecePool::kPiece + 1000);
  WriteBytes(At(L"sys/paced"), content);
  Fetch(L"paced");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::deque<std::unique_ptr<PcsPkg_TransData>> waiting;  // posted, not yet written
  auto take = [&] {
    std::vector<std::unique_ptr<PcsPkg_TransData>> got;
    Collect(answers, got);
    for (auto& p : got) waiting.push_back(std::move(p));
    return got.size();
  };
  std::vector<uint8_t> received;
  auto write_batch = [&] {
    for (size_t i = 0; i < kBatch && !waiting.empty(); ++i) {
      PcsPkg_TransData& p = *waiting.front();
      received.insert(received.end(), p.data(), p.data() + p.fLength);
      tf_->GiveBack(std::move(waiting.front()), true);
      waiting.pop_front();
    }
  };
  ASSERT_EQ(take(), kOut * kBatch);
  const size_t start = tf_->ReturnWakeUps();
  for (size_t b = 1; b < kRefill; ++b) {
    write_batch();
    EXPECT_EQ(tf_->ReturnWakeUps(), start) << "batch " << b << " woke the thread";
  }
  write_batch();
  EXPECT_EQ(tf_->ReturnWakeUps(), start + 1);
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(take(), kRefill * kBatch) << "the refill is all the room there is, in one post";

  for (size_t wakes = tf_->ReturnWakeUps(); !waiting.empty();) {
    write_batch();
    if (tf_->ReturnWakeUps() == wakes) continue;
    wakes = tf_->ReturnWakeUps();
    FileThreadSteps::Drain(*tf_);
    take();
  }
  EXPECT_EQ(received, content);
  EXPECT_EQ(tf_->SendingCount(), 0u);
}

// The fetches of one connection together keep at most kConnBatchesOut
// batches out, but each fetch always has one: none waits for another's.
TEST_F(FileThreadTest, AConnectionsFetchesShareABoundOfBatchesOut) {
  constexpr size_t kBatch = FetchSender::kBatchPieces;
  constexpr size_t kOut = FetchSender::kBatchesOut;
  constexpr size_t kFull = FetchSender::kConnBatchesOut / kOut;  // fetches that get all theirs
  WriteBytes(At(L"sys/many"), Pattern((kOut + 1) * kBatch * PiecePool::kPiece));
  std::vector<size_t> per_fetch;
  std::vector<OxGuid> ids;
  for (size_t i = 0; i < kFull + 2; ++i) {
    ids.push_back(Fetch(L"many"));
    std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
    std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
    Collect(answers, pieces);
    per_fetch.push_back(pieces.size() / kBatch);
    batches_.push_back(std::move(pieces));
  }
  std::vector<size_t> expected(kFull + 2, kOut);
  expected[kFull] = expected[kFull + 1] = 1;
  EXPECT_EQ(per_fetch, expected);

  // One batch of the first fetch and the lone batch of a later one come
  // back written: the connection is still at its bound, so only the fetch
  // left without a batch gets one.
  std::vector<std::unique_ptr<PcsPkg_TransData>> first(
      std::make_move_iterator(batches_[0].begin()),
      std::make_move_iterator(batches_[0].begin() + kBatch));
  WriteOut(first);
  WriteOut(batches_[kFull]);
  FileThreadSteps::Drain(*tf_);
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(pieces.size(), kBatch);
  EXPECT_EQ(pieces[0]->tId, ids[kFull]);
  for (auto& p : pieces) tf_->GiveBack(std::move(p), false);
  for (auto& batch : batches_) {
    for (auto& p : batch) {
      if (p) tf_->GiveBack(std::move(p), false);
    }
  }
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(tf_->SendingCount(), 0u);
}

TEST_F(FileThreadTest, BatchesNotWrittenEndTheFetch) {
  WriteBytes(At(L"sys/big"), Pattern(kLarge));
  Fetch(L"big");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(pieces.size(), kAllOut);
  // Pieces the listener could not deliver end the transfer and close its
  // file (the fixture checks the descriptors).
  for (auto& p : pieces) tf_->GiveBack(std::move(p), false);
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(tf_->SendingCount(), 0u);
  EXPECT_EQ(tf_->PoolSize(), kAllOut) << "every piece is back in the pool";
}

// However a fetch with batches out ends, nothing more is sent, the file is
// closed and the fetch is counted once, as failed, with only the bytes sent.
TEST_F(FileThreadTest, AFetchEndedWithBatchesOutIsClosedAndCountedOnce) {
  struct Case {
    const char* what;
    std::function<void(const OxGuid&, std::vector<std::unique_ptr<PcsPkg_TransData>>&)> end;
    // Pieces in the pool afterwards: those given back (dropped pieces die
    // where they are; a stopped service keeps none).
    size_t pool;
  };
  constexpr size_t kOut = kAllOut;
  const Case cases[] = {
      {"cancelled by the requester",
       [this](const OxGuid& id, std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
         Submit(Request(kTransFetchAnswer, 1, L"ahead.bin", id));
         WriteOut(pieces);
       },
       kOut},
      {"connection closed, pieces given back unwritten",
       [this](const OxGuid&, std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
         for (auto& p : pieces) tf_->GiveBack(std::move(p), false);
       },
       kOut},
      {"connection closed, pieces dropped with its send queue",
       [](const OxGuid&, std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
         pieces.clear();
       },
       0},
      {"node stopping",  // last: the service takes no more work after it
       [this](const OxGuid&, std::vector<std::unique_ptr<PcsPkg_TransData>>& pieces) {
         pieces.clear();
         tf_->StopAndJoin();
       },
       0},
  };
  WriteBytes(At(L"sys/ahead.bin"), Pattern(kLarge));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const TransferCounts before = TransferCounts::Now();
    const OxGuid id = Fetch(L"ahead.bin");
    std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
    std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
    Collect(answers, pieces);
    ASSERT_EQ(pieces.size(), kOut);
    c.end(id, pieces);
    FileThreadSteps::Drain(*tf_);
    EXPECT_TRUE(out_.empty()) << "a batch went out after the fetch ended";
    EXPECT_EQ(tf_->SendingCount(), 0u);
    EXPECT_EQ(CountOpenFds(), start_fds_) << "the file was left open";
    EXPECT_EQ(tf_->PoolSize(), c.pool);
    const TransferCounts d = TransferCounts::Now().Since(before);
    EXPECT_EQ(d.failed[kDown], 1u);
    EXPECT_EQ(d.completed[kDown], 0u);
    EXPECT_EQ(d.bytes[kDown], kOut * PiecePool::kPiece);
  }
}

// Batches whose pieces are lost on the socket side (destroyed with a
// connection's send queue, never given back) still end their transfer and
// close its file; a late report of a transfer already ended changes
// nothing.
TEST_F(FileThreadTest, LostBatchEndsItsTransfer) {
  WriteBytes(At(L"sys/big"), Pattern(kLarge));
  const TransferCounts before = TransferCounts::Now();
  Fetch(L"big");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(pieces.size(), kAllOut);
  const uint64_t number = ProcessInfoOf(*pieces.back())->transfer;
  pieces.clear();
  EXPECT_EQ(tf_->SendingCount(), 1u) << "ended on the file thread, not where the piece died";
  FileThreadSteps::Drain(*tf_);
  EXPECT_EQ(tf_->SendingCount(), 0u);
  EXPECT_EQ(TransferCounts::Now().Since(before).failed[kDown], 1u);

  auto late = tf_->TakePiece(kRouteOnline, kConn, kUser);
  ProcessInfoOf(*late)->transfer = number;
  tf_->GiveBack(std::move(late), true);
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(TransferCounts::Now().Since(before).failed[kDown], 1u);
}

// The file service uses only the path the socket side put in the record: a
// store the socket side did not allow (no path) writes nothing, whatever the
// name would resolve to, and is answered as failed.
TEST_F(FileThreadTest, StoreWithoutAPathFromTheSocketSideFails) {
  const auto content = Pattern(5000);
  const OxGuid id = NewGuid();
  auto req = Request(kTransStore, 1, L"refused.bin", id);
  ProcessInfoOf(*req)->path.clear();
  req->tSize = req->fSize = content.size();
  Submit(std::move(req));
  Submit(Piece(id, 0, content));
  EXPECT_EQ(FailedAnswers(), 1u);
  EXPECT_FALSE(Exists(At(L"sys/refused.bin")));
  EXPECT_TRUE(TemporariesIn(At(L"sys")).empty());
}

TEST_F(FileThreadTest, AnswersWithoutData) {
  WriteBytes(At(L"sys/have"), Pattern(5000));
  WriteBytes(At(L"sys/empty"), {});
  ASSERT_TRUE(MakeDir(At(L"sys/adir")));
  WriteBytes(At(L"file/Z/Z/ZZ"), {0, 0, 200, 0, 1});  // header longer than the file
  const auto have_time = static_cast<uint64_t>(MTime(At(L"sys/have")));
  struct Case {
    const char* what;
    uint8_t type;
    std::wstring name;
    uint64_t ftime, fsize, foffset;
    uint8_t state;
    uint64_t answered_size;
  };
  const Case cases[] = {
      {"copy is current", 1, L"have", have_time, 5000, 0, kTransStateDone, 5000},
      {"missing file", 1, L"nothere", 0, 0, 0, kTransStateNotHere, 0},
      {"refused name", 1, L"../../etc/passwd", 0, 0, 0, kTransStateNotHere, 0},
      {"one-character name", 8, L"A", 0, 0, 0, kTransStateNotHere, 0},
      {"directory", 1, L"adir", 0, 0, 0, kTransStateNotHere, 0},
      {"offset past the end", 1, L"have", 0, 0, 6000, kTransStateFailed, 5000},
      {"damaged stored-name header", 8, L"ZZ", 0, 0, 0, kTransStateFailed, 0},
      {"empty file", 1, L"empty", 5, 5, 0, kTransStateActive, 0},
  };
  for (const Case& c : cases) {
    auto req = Request(kTransFetch, c.type, c.name, NewGuid());
    req->fTime = c.ftime;
    req->fSize = c.fsize;
    req->fOffset = c.foffset;
    Submit(std::move(req));
    std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
    std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
    Collect(answers, pieces);
    ASSERT_EQ(answers.size(), 1u) << c.what;
    EXPECT_EQ(StateOf(*answers[0]), c.state) << c.what;
    EXPECT_EQ(answers[0]->fSize, c.answered_size) << c.what;
    EXPECT_TRUE(pieces.empty()) << c.what;
  }
}

// A cancel stops the fetch at its next batch: the batches already on the
// socket side still go.
TEST_F(FileThreadTest, CancelBetweenBatchesStopsTheFetch) {
  WriteBytes(At(L"sys/big"), Pattern(kLarge));
  const OxGuid id = Fetch(L"big");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(pieces.size(), kAllOut);
  Submit(Request(kTransFetchAnswer, 1, L"big", id));
  EXPECT_EQ(tf_->CancelCount(), 1u);
  WriteOut(pieces);
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(tf_->CancelCount(), 0u) << "the batch consumed the cancel";
}

// A cancel is kept only on the fetch in progress it names, and only from the
// connection that fetches: cancels naming nothing cost nothing (they were
// kept for 180 seconds each), and another connection cannot stop the fetch.
TEST_F(FileThreadTest, CancelsHoldOnlyOnFetchesInProgressOfTheirConnection) {
  for (int i = 0; i < 10000; ++i) Submit(Request(kTransFetchAnswer, 1, L"x", NewGuid()));
  EXPECT_EQ(tf_->CancelCount(), 0u) << "a cancel naming nothing is not kept";
  // Long enough to be still in progress after two rounds of batches.
  WriteBytes(At(L"sys/big"), Pattern(4 * kAllOut * PiecePool::kPiece));
  const OxGuid id = Fetch(L"big");
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(pieces.size(), kAllOut);
  auto foreign = Request(kTransFetchAnswer, 1, L"big", id);
  ProcessInfoOf(*foreign)->conn_id = kConn + 1;
  Submit(std::move(foreign));
  EXPECT_EQ(tf_->CancelCount(), 0u) << "another connection's cancel";
  WriteOut(pieces);
  FileThreadSteps::Drain(*tf_);
  Collect(answers, pieces);
  EXPECT_FALSE(pieces.empty()) << "the fetch goes on";
  Submit(Request(kTransFetchAnswer, 1, L"big", id));
  EXPECT_EQ(tf_->CancelCount(), 1u);
  WriteOut(pieces);
  FileThreadSteps::Drain(*tf_);
  EXPECT_TRUE(out_.empty());
  EXPECT_EQ(tf_->CancelCount(), 0u);
}

TEST_F(FileThreadTest, CompletedStoreIsRenamedAndStamped) {
  const auto content = Pattern(10000);
  Store(1, L"up.bin", content, {0, 4096, 8192});
  EXPECT_EQ(ReadBytes(At(L"sys/up.bin")), content);
  EXPECT_FALSE(Exists(At(L"sys/up.bin._tmp_")));
  EXPECT_EQ(MTime(At(L"sys/up.bin")), static_cast<int64_t>(kFileTime));
  EXPECT_EQ(tf_->TransferCount(), 0u);
  EXPECT_TRUE(out_.empty()) << "a completed store sends no answer";
}

TEST_F(FileThreadTest, StaleTemporaryFileDoesNotLengthenTheResult) {
  WriteBytes(At(L"sys/up.bin._tmp_"), Pattern(20000));
  const std::vector<uint8_t> content(5000, 9);
  Store(1, L"up.bin", content, {0, 4096});
  EXPECT_EQ(ReadBytes(At(L"sys/up.bin")), content);
}

TEST_F(FileThreadTest, OutOfOrderStoreFailsWithAnAnswer) {
  const auto content = Pattern(12000);
  Store(1, L"bad.bin", content, {0, 4096, 4096});
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->tMethod, kTransStoreAnswer);
  EXPECT_EQ(StateOf(*answers[0]), kTransStateFailed);
  ASSERT_NE(ProcessInfoOf(*answers[0]), nullptr);
  EXPECT_EQ(ProcessInfoOf(*answers[0])->conn_id, kConn);
  EXPECT_FALSE(Exists(At(L"sys/bad.bin._tmp_")));
  EXPECT_FALSE(Exists(At(L"sys/bad.bin")));
  EXPECT_EQ(tf_->TransferCount(), 0u);
}

// A disk that fills up while a store is written must not leave a truncated
// file behind under the final name. The file-size limit plays the full disk.
TEST_F(FileThreadTest, ShortWriteFailsTheStore) {
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  small.rlim_cur = 6000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto content = Pattern(12000);
  Store(1, L"full.bin", content, {0, 4096, 8192});
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);

  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(StateOf(*answers[0]), kTransStateFailed);
  EXPECT_FALSE(Exists(At(L"sys/full.bin")));
  EXPECT_FALSE(Exists(At(L"sys/full.bin._tmp_")));
}

TEST_F(FileThreadTest, StoredFileKeepsItsNameHeaderAndFetchesWithoutIt) {
  const auto content = Pattern(9000);
  Store(kTransTypeFile, L"AB", content, {0, 4096, 8192});
  const auto stored = ReadBytes(At(L"file/B/A/AB"));
  ASSERT_EQ(stored.size(), 8u + content.size());
  EXPECT_EQ(std::vector<uint8_t>(stored.begin(), stored.begin() + 8),
            (std::vector<uint8_t>{0, 0, 8, 0, 0x41, 0, 0x42, 0}));
  EXPECT_EQ(std::vector<uint8_t>(stored.begin() + 8, stored.end()), content);

  Fetch(L"AB", kTransTypeFile);
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]->fSize, content.size());
  std::vector<uint64_t> offsets;
  EXPECT_EQ(WriteOut(pieces, &offsets), content);
  EXPECT_EQ(offsets, (std::vector<uint64_t>{0, 4096, 8192}));
}

TEST_F(FileThreadTest, IdleStoreIsAbortedAfter180Seconds) {
  const auto content = Pattern(10000);
  Store(1, L"slow.bin", content, {0});
  EXPECT_EQ(TemporariesIn(At(L"sys")).size(), 1u);
  clock_ = kStart + kTransferIdleSeconds - 1;
  FileThreadSteps::SetClock(*tf_, [this] { return clock_; });
  FileThreadSteps::CheckExpiry(*tf_);
  EXPECT_EQ(tf_->TransferCount(), 1u);
  clock_ = kStart + kTransferIdleSeconds;
  FileThreadSteps::SetClock(*tf_, [this] { return clock_; });
  FileThreadSteps::CheckExpiry(*tf_);
  EXPECT_EQ(tf_->TransferCount(), 0u);
  EXPECT_TRUE(TemporariesIn(At(L"sys")).empty());
  EXPECT_FALSE(Exists(At(L"sys/slow.bin")));
}

// A client that marks its fetch as an answer does not get to write where the
// node's own fetches write: the packet is served as the fetch it is, and the
// pieces that follow find no transfer, whatever their offset, and nothing is
// left to expire.
TEST_F(FileThreadTest, OnlyTheCenterLinkAnswersTheNodesFetches) {
  ASSERT_TRUE(MakeDir(At(L"user/2")) && MakeDir(At(L"user/2/10002")));
  ASSERT_TRUE(MakeDir(At(L"org/5")));
  struct Target {
    const char* what;
    uint8_t type;
    std::string param;
    std::wstring name;
    std::wstring rel;
  };
  const Target targets[] = {
      {"system", kTransTypeSys, "", L"orig.bin", L"sys/orig.bin"},
      {"another user's", kTransTypeUser, "10002", L"own.bin", L"user/2/10002/own.bin"},
      {"organisation", kTransTypeOrg, "5", L"org", L"org/5/org.dat"},
  };
  const std::vector<uint8_t> evil(9000, 0xEE);
  const std::vector<std::vector<uint64_t>> sequences = {{0, 4096, 8192}, {100}, {}};
  for (const Target& st : targets) {
    for (const auto& offsets : sequences) {
      const std::string what = std::string(st.what) + ", " + std::to_string(offsets.size()) +
                               " pieces";
      const auto original = Pattern(5000);
      PutOriginal(st.rel, original);
      const OxGuid id = NewGuid();
      auto spoof = Request(kTransFetch, st.type, st.name, id);
      spoof->tParam = st.param;
      Attach(*spoof, false);
      spoof->h.mark = static_cast<uint16_t>(spoof->h.mark | kMarkReply);
      spoof->tSize = spoof->fSize = evil.size();
      Submit(std::move(spoof));
      std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
      std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
      Collect(answers, pieces);
      ASSERT_EQ(answers.size(), 1u) << what;
      EXPECT_EQ(answers[0]->fSize, original.size()) << what << ": not served as a fetch";
      WriteOut(pieces);
      EXPECT_EQ(tf_->TransferCount(), 0u) << what;
      for (uint64_t off : offsets) Submit(Piece(id, off, evil));
      SetClockTo(clock_ + kTransferIdleSeconds + 1);
      FileThreadSteps::CheckExpiry(*tf_);
      DropOutput();
      ExpectOriginal(st.rel, original, what);
    }
  }
}

// Every way a store can fail leaves the file that was already there byte for
// byte, with its time, and takes its own temporary file with it.
TEST_F(FileThreadTest, FailedStoresLeaveThePreviousFile) {
  const auto content = Pattern(12000);
  // Runs `store` with files limited to 6000 bytes: a write past that fails.
  auto on_full_disk = [](const std::function<void()>& store) {
    auto old_handler = signal(SIGXFSZ, SIG_IGN);
    {
      LimitGuard fsize(RLIMIT_FSIZE, 6000);
      EXPECT_TRUE(fsize.ok());
      store();
    }
    signal(SIGXFSZ, old_handler);
  };
  struct Case {
    const char* what;
    std::function<void()> run;
    size_t answers;
  };
  const Case cases[] = {
      {"piece at a wrong offset", [&] { Store(1, L"prev.bin", content, {0, 4096, 100}); }, 1},
      {"left to expire",
       [&] {
         Store(1, L"prev.bin", content, {0});
         SetClockTo(clock_ + kTransferIdleSeconds);
         FileThreadSteps::CheckExpiry(*tf_);
       },
       0},
      {"cancelled by the sender",
       [&] {
         const OxGuid id = Store(1, L"prev.bin", content, {0});
         Submit(Request(kTransStoreAnswer, 1, L"prev.bin", id));
       },
       0},
      {"disk full", [&] { on_full_disk([&] { Store(1, L"prev.bin", content, {0, 4096, 8192}); }); }, 1},
      {"disk full under pieces written together",
       [&] { on_full_disk([&] { StoreQueued(1, L"prev.bin", content, {0, 4096, 8192}); }); },
       1},
      {"wrong offset behind pieces written together",
       [&] { StoreQueued(1, L"prev.bin", content, {0, 4096, 4096, 8192}); },
       1},
      {"no descriptor for the temporary file",
       [&] {
         LimitGuard files(RLIMIT_NOFILE, LowestFreeDescriptor());
         EXPECT_TRUE(files.ok());
         Store(1, L"prev.bin", content, {0});
       },
       1},
      {"temporary file gone before the rename",
       [&] {
         const OxGuid id = Store(1, L"prev.bin", content, {0, 4096});
         for (const auto& name : TemporariesIn(At(L"sys"))) {
           ::unlink((ToNarrow(At(L"sys/")) + name).c_str());
         }
         Submit(Piece(id, 8192, content));
       },
       1},
      {"resumed past what the temporary file holds",
       [&] {
         const OxGuid id = NewGuid();
         auto req = Request(kTransStore, 1, L"prev.bin", id);
         req->tSize = req->fSize = content.size();
         req->fOffset = 8192;
         Submit(std::move(req));
         Submit(Piece(id, 8192, content));
       },
       1},
  };
  const std::vector<uint8_t> original(3000, 0x5A);
  for (const Case& c : cases) {
    PutOriginal(L"sys/prev.bin", original);
    c.run();
    EXPECT_EQ(FailedAnswers(), c.answers) << c.what;
    DropOutput();
    EXPECT_EQ(tf_->TransferCount(), 0u) << c.what;
    ExpectOriginal(L"sys/prev.bin", original, c.what);
  }
  // Nothing is stuck: the next store of the name goes through.
  Store(1, L"prev.bin", content, {0, 4096, 8192});
  EXPECT_EQ(ReadBytes(At(L"sys/prev.bin")), content);
}

// Pieces that wait together are written in runs of one store each: stores
// interleaved in the queue, a stray piece between them and a store longer
// than one run all come out whole, and every byte is counted once.
TEST_F(FileThreadTest, PiecesQueuedTogetherAreWrittenPerStore) {
  const auto first = Pattern(10000);
  std::vector<uint8_t> second(9000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(255 - i % 251);
  const TransferCounts before = TransferCounts::Now();
  const OxGuid a = Store(1, L"a.bin", first, {});
  const OxGuid b = Store(1, L"b.bin", second, {});
  std::vector<std::unique_ptr<PPkg>> queued;
  queued.push_back(Piece(a, 0, first));
  queued.push_back(Piece(b, 0, second));
  queued.push_back(Piece(NewGuid(), 0, first));
  queued.push_back(Piece(a, 4096, first));
  queued.push_back(Piece(a, 8192, first));
  queued.push_back(Piece(b, 4096, second));
  for (auto& p : queued) ASSERT_TRUE(tf_->Submit(p));
  FileThreadSteps::Drain(*tf_);
  Submit(Piece(b, 8192, second));
  EXPECT_EQ(ReadBytes(At(L"sys/a.bin")), first);
  EXPECT_EQ(ReadBytes(At(L"sys/b.bin")), second);
  EXPECT_TRUE(out_.empty()) << "a good store was answered as failed";
  EXPECT_EQ(TransferCounts::Now().Since(before).bytes[kUp], first.size() + second.size());

  // More pieces than one run holds, all waiting at once.
  FileThread wide(node_);
  FileThreadSteps::SetStores(wide, stores_);
  wide.MarkRunning();
  FileThreadSteps::SetClock(wide, [this] { return clock_; });
  const auto big = Pattern(StoreWriter::kRunPieces * PiecePool::kPiece * 2 + 100);
  const OxGuid id = NewGuid();
  std::unique_ptr<PPkg> req = Request(kTransStore, 1, L"big.bin", id);
  static_cast<PcsPkg_TransFile&>(*req).tSize = static_cast<PcsPkg_TransFile&>(*req).fSize =
      big.size();
  ASSERT_TRUE(wide.Submit(req));
  for (uint64_t off = 0; off < big.size(); off += PiecePool::kPiece) {
    std::unique_ptr<PPkg> piece = Piece(id, off, big);
    ASSERT_TRUE(wide.Submit(piece));
  }
  FileThreadSteps::Drain(wide);
  EXPECT_EQ(ReadBytes(At(L"sys/big.bin")), big);
  EXPECT_EQ(wide.TransferCount(), 0u);
  wide.RequestStop();
}

// A connection that was refused may offer its pieces again as soon as the
// first run of a long drain is written, not only once the whole drain is
// over: the socket side refills while the file thread writes.
TEST_F(FileThreadTest, RoomNoticeComesOnceTheFirstRunIsWritten) {
  const size_t pieces = StoreWriter::kRunPieces * 3;
  FileQueueLimits limits;
  limits.conn_pieces_max = pieces;
  FileThread service(node_, limits);
  FileThreadSteps::SetStores(service, stores_);
  service.MarkRunning();
  FileThreadSteps::SetClock(service, [this] { return clock_; });
  std::vector<size_t> waiting_at_notice;
  service.SetRoomNotice([&] { waiting_at_notice.push_back(service.QueuedPieces()); });
  const auto content = Pattern(pieces * PiecePool::kPiece + 100);
  const OxGuid id = NewGuid();
  std::unique_ptr<PPkg> req = Request(kTransStore, 1, L"refill.bin", id);
  static_cast<PcsPkg_TransFile&>(*req).tSize = static_cast<PcsPkg_TransFile&>(*req).fSize =
      content.size();
  ASSERT_TRUE(service.Submit(req));
  uint64_t off = 0;
  for (size_t i = 0; i < pieces; ++i, off += PiecePool::kPiece) {
    std::unique_ptr<PPkg> piece = Piece(id, off, content);
    ASSERT_TRUE(service.Submit(piece)) << i;
  }
  std::unique_ptr<PPkg> refused = Piece(id, off, content);
  ASSERT_FALSE(service.Submit(refused));
  FileThreadSteps::Drain(service);
  ASSERT_EQ(waiting_at_notice.size(), 1u) << "one notice per refusal";
  EXPECT_GT(waiting_at_notice[0], 0u) << "the notice waited for the whole drain";
  ASSERT_TRUE(service.Submit(refused));
  FileThreadSteps::Drain(service);
  EXPECT_EQ(ReadBytes(At(L"sys/refill.bin")), content);
  service.RequestStop();
}

// Two uploads of one name at once each write their own temporary file: the
// name holds one whole upload at every moment, never a mix.
TEST_F(FileThreadTest, ConcurrentStoresOfOneNameNeverMix) {
  const auto first = Pattern(10000);
  std::vector<uint8_t> second(10000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<uint8_t>(255 - i % 251);
  const OxGuid a = Store(1, L"both.bin", first, {});
  const OxGuid b = Store(1, L"both.bin", second, {});
  for (uint64_t off : {0, 4096}) {
    Submit(Piece(a, off, first));
    Submit(Piece(b, off, second));
  }
  EXPECT_EQ(TemporariesIn(At(L"sys")).size(), 2u);
  Submit(Piece(a, 8192, first));
  EXPECT_EQ(ReadBytes(At(L"sys/both.bin")), first);
  Submit(Piece(b, 8192, second));
  EXPECT_EQ(ReadBytes(At(L"sys/both.bin")), second);
  EXPECT_TRUE(TemporariesIn(At(L"sys")).empty());
  EXPECT_TRUE(out_.empty()) << "neither store failed";
}

// Pieces go only into a transfer announced on the same kind of link.
TEST_F(FileThreadTest, PiecesFromAnotherLinkAreDropped) {
  const auto content = Pattern(5000);
  const OxGuid id = Store(1, L"link.bin", content, {0});
  std::unique_ptr<PPkg> stray = Piece(id, 4096, content, kRouteCenter);
  ASSERT_TRUE(tf_->Submit(stray));
  FileThreadSteps::Drain(*tf_);
  EXPECT_FALSE(Exists(At(L"sys/link.bin")));
  Submit(Piece(id, 4096, content));
  EXPECT_EQ(ReadBytes(At(L"sys/link.bin")), content);
}

// Out of descriptors, a fetch is answered as failed (the file is here, so
// "not here" would be wrong) and the next fetch after descriptors free up is
// served.
TEST_F(FileThreadTest, FetchWithoutDescriptorsFailsAndRecovers) {
  const auto content = Pattern(6000);
  WriteBytes(At(L"sys/busy.bin"), content);
  std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
  std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
  // Once with descriptors first: the sanitizer's type check needs one of its
  // own the first time it meets a packet type, and would report a false
  // error without it.
  Fetch(L"busy.bin");
  Collect(answers, pieces);
  WriteOut(pieces);
  answers.clear();
  {
    LimitGuard files(RLIMIT_NOFILE, LowestFreeDescriptor());
    ASSERT_TRUE(files.ok());
    Fetch(L"busy.bin");
  }
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(StateOf(*answers[0]), kTransStateFailed);
  EXPECT_EQ(answers[0]->tMethod, kTransFetchAnswer) << "the requester must not wait for data";
  EXPECT_TRUE(pieces.empty());

  answers.clear();
  Fetch(L"busy.bin");
  Collect(answers, pieces);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(StateOf(*answers[0]), kTransStateActive);
  EXPECT_EQ(WriteOut(pieces), content);
}

TEST_F(FileThreadTest, RegistrationRules) {
  // A store without size is dropped; a second registration keeps the first.
  auto empty = Request(kTransStore, 1, L"z", NewGuid());
  Submit(std::move(empty));
  EXPECT_EQ(tf_->TransferCount(), 0u);
  const OxGuid id = NewGuid();
  for (uint64_t size : {100u, 200u}) {
    auto req = Request(kTransStore, 1, L"twice", id);
    req->tSize = req->fSize = size;
    Submit(std::move(req));
  }
  EXPECT_EQ(tf_->TransferCount(), 1u);
  // The requester's cancel of the store (method 4) aborts it.
  Submit(Request(kTransStoreAnswer, 1, L"twice", id));
  EXPECT_EQ(tf_->TransferCount(), 0u);
  // Data for no transfer goes back to the pool without an answer.
  Submit(Piece(NewGuid(), 0, Pattern(10)));
  EXPECT_TRUE(out_.empty());
}

TEST_F(FileThreadTest, RemovalDeletesTheFile) {
  WriteBytes(At(L"file/D/3/0A1B2C3D"), {1, 2});
  auto r = std::make_unique<PcsPkg_TransRemove>();
  r->type = kTransTypeFile;
  r->name = L"0A1B2C3D";
  std::wstring path;
  ASSERT_TRUE(stores_.ResolveRemove(*r, path));
  r->attached = std::make_unique<PkgProcessInfo>(kRouteOnline, kConn, kUser, std::move(path));
  Submit(std::move(r));
  EXPECT_FALSE(Exists(At(L"file/D/3/0A1B2C3D")));
}

TEST_F(FileThreadTest, SubmitRefusals) {
  std::unique_ptr<PPkg> bare = std::make_unique<PcsPkg_TransFile>();
  EXPECT_FALSE(tf_->Submit(bare)) << "no process record";
  EXPECT_TRUE(bare);

  // The data queue takes kMax + 1 pieces, then refuses; control packets pass.
  for (size_t i = 0; i <= kMax; ++i) {
    std::unique_ptr<PPkg> p = tf_->TakePiece(kRouteOnline, kConn, kUser);
    EXPECT_TRUE(tf_->Submit(p)) << i;
  }
  std::unique_ptr<PPkg> extra = tf_->TakePiece(kRouteOnline, kConn + 1, kUser);
  EXPECT_FALSE(tf_->Submit(extra));
  EXPECT_TRUE(extra);
  const PkgProcessInfo record(kRouteOnline, kConn, kUser);
  std::unique_ptr<PPkg> control = std::make_unique<PcsPkg_TransFile>();
  EXPECT_TRUE(tf_->SubmitTransfer(control, record));
  tf_->GiveBack(std::move(extra), false);
  FileThreadSteps::Drain(*tf_);

  tf_->RequestStop();
  std::unique_ptr<PPkg> late = std::make_unique<PcsPkg_TransFile>();
  EXPECT_FALSE(tf_->SubmitTransfer(late, record)) << "thread not running";
}

struct CountCase {
  const char* name;
  std::function<void()> run;
  int direction;
  uint64_t completed;
  uint64_t failed;
  uint64_t bytes;
};

TEST_F(FileThreadTest, TransfersAreCountedOnceWhicheverWayTheyEnd) {
  const CountCase cases[] = {
      {"store completes", [this] { Store(1, L"m1", Pattern(9000), {0, 4096, 8192}); },
       kUp, 1, 0, 9000},
      {"store out of order", [this] { Store(1, L"m2", Pattern(9000), {0, 0}); },
       kUp, 0, 1, 4096},
      {"store expires",
       [this] {
         Store(1, L"m3", Pattern(9000), {0});
         clock_ = kStart + kTransferIdleSeconds;
         FileThreadSteps::SetClock(*tf_, [this] { return clock_; });
         FileThreadSteps::CheckExpiry(*tf_);
       },
       kUp, 0, 1, 4096},
      {"fetch completes",
       [this] {
         WriteBytes(At(L"sys/m4"), Pattern(40000));
         Fetch(L"m4");
         for (int batch = 0; batch < 2; ++batch) {
           std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
           std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
           Collect(answers, pieces);
           WriteOut(pieces);
           FileThreadSteps::Drain(*tf_);
         }
       },
       kDown, 1, 0, 40000},
      {"fetch abandoned with its connection",
       [this] {
         WriteBytes(At(L"sys/m5"), Pattern(kLarge));
         Fetch(L"m5");
         std::vector<std::unique_ptr<PcsPkg_TransFile>> answers;
         std::vector<std::unique_ptr<PcsPkg_TransData>> pieces;
         Collect(answers, pieces);
         for (auto& p : pieces) tf_->GiveBack(std::move(p), false);
         FileThreadSteps::Drain(*tf_);
       },
       kDown, 0, 1, kAllOut * PiecePool::kPiece},
  };
  for (const CountCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TransferCounts before = TransferCounts::Now();
    c.run();
    const TransferCounts d = TransferCounts::Now().Since(before);
    EXPECT_EQ(d.started[c.direction], 1u);
    EXPECT_EQ(d.completed[c.direction], c.completed);
    EXPECT_EQ(d.failed[c.direction], c.failed);
    EXPECT_EQ(d.bytes[c.direction], c.bytes);
    const int other = 1 - c.direction;
    EXPECT_EQ(d.started[other] + d.completed[other] + d.failed[other], 0u);
    out_.clear();
  }
}

TEST(PiecePoolTest, PiecesAreReusedWithTheirRecord) {
  PiecePool tf;
  auto p = tf.TakePiece(kRouteOnline, 5, 6);
  EXPECT_EQ(p->capacity(), PiecePool::kPiece);
  PcsPkg_TransData* raw = p.get();
  PkgProcessInfo* record = ProcessInfoOf(*p);
  record->transfer = 42;
  p->h.mark |= kMarkReply;
  p->fLength = 10;
  EXPECT_EQ(tf.Recycle(std::move(p)), 42u) << "the transfer it named is handed back";
  EXPECT_EQ(tf.Size(), 1u);

  auto again = tf.TakePiece(kRouteAdmin, 8, 9);
  EXPECT_EQ(again.get(), raw);
  EXPECT_EQ(ProcessInfoOf(*again), record);
  EXPECT_EQ(ProcessInfoOf(*again)->kind, kRouteAdmin);
  EXPECT_EQ(ProcessInfoOf(*again)->conn_id, 8u);
  EXPECT_EQ(ProcessInfoOf(*again)->transfer, 0u);
  EXPECT_FALSE(again->IsReply());
  EXPECT_EQ(again->fLength, 0);
  tf.Recycle(std::move(again));
  EXPECT_EQ(tf.Size(), 1u);
  tf.Clear();
  EXPECT_EQ(tf.Size(), 0u);
}

// TakePiece takes pooled pieces several at a time: each pooled piece is
// handed out once, the most recently pooled first, before a new one is
// made, and the pieces taken but not handed out still count as idle.
TEST(PiecePoolTest, TakesEveryPooledPieceOnceBeforeMakingOne) {
  PiecePool tf;
  const size_t pooled = PiecePool::kTakeAtOnce + 8;
  std::vector<PcsPkg_TransData*> recycled;
  for (size_t i = 0; i < pooled; ++i) {
    auto p = std::make_unique<PcsPkg_TransData>(PiecePool::kPiece);
    recycled.push_back(p.get());
    tf.Recycle(std::move(p));
  }
  std::vector<std::unique_ptr<PcsPkg_TransData>> out;
  out.push_back(tf.TakePiece(kRouteOnline, 5, 6));
  EXPECT_EQ(tf.Size(), pooled - 1);
  while (out.size() < pooled) out.push_back(tf.TakePiece(kRouteOnline, 5, 6));
  EXPECT_EQ(tf.Size(), 0u);
  for (size_t i = 0; i < pooled; ++i) {
    EXPECT_EQ(out[i].get(), recycled[pooled - 1 - i]) << "take " << i;
    EXPECT_EQ(ProcessInfoOf(*out[i])->conn_id, 5u);
  }
  auto made = tf.TakePiece(kRouteOnline, 5, 6);
  EXPECT_EQ(std::count(recycled.begin(), recycled.end(), made.get()), 0);

  // Pieces taken for later and not handed out go with the pool.
  for (auto& p : out) tf.Recycle(std::move(p));
  out.push_back(tf.TakePiece(kRouteOnline, 5, 6));
  EXPECT_EQ(tf.Size(), pooled - 1);
  tf.Clear();
  EXPECT_EQ(tf.Size(), 0u);
}

TEST(PiecePoolTest, KeepsAtMostTheLimit) {
  PiecePool tf;
  for (size_t i = 0; i < PiecePool::kPoolKeep + 3; ++i) {
    tf.Recycle(std::make_unique<PcsPkg_TransData>());
  }
  EXPECT_EQ(tf.Size(), PiecePool::kPoolKeep + 1);
}

}  // namespace
