// Mixed load: the chat pairs of figure 1 and the file clients of figure 4 on
// one node. Every client is bound by the scripted center; the file clients
// are development clients over those bound connections, each in a thread of
// its own that moves files until told to stop.
#include "bench/mixed_bench.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "bench/file_bench.h"
#include "bench/node_side.h"
#include "bench/peers.h"
#include "oxlib/guid.h"
#include "devkit/dev_client.h"

namespace bench {
namespace {

constexpr size_t kMiB = 1 << 20;
// File clients' user ids, apart from the chat pairs'.
constexpr uint32_t kFirstFileUid = kFirstBenchUid + 400000;
// The node closes a center link that stays silent for 45 seconds.
constexpr auto kCenterKeepalive = std::chrono::seconds(10);
// Longest wait for every file client to have moved its first bytes.
constexpr auto kFileStartWait = std::chrono::seconds(20);

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Removes the stored copies named `name` under the node's "file/" store,
// so that the uploads' files do not pile up over a run.
void RemoveStored(const std::string& store, const std::string& name) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(store, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec) && it->path().filename() == name)
      std::filesystem::remove(it->path(), ec);
  }
}

// Reads (and drops) what the node sends the center and keeps the link
// alive, on a thread of its own, while the figure runs.
class CenterKeeper {
 public:
  explicit CenterKeeper(devkit::TestCenter& center) {
    thread_ = std::thread([this, &center] {
      auto next = std::chrono::steady_clock::now() + kCenterKeepalive;
      while (!stop_.load()) {
        if (std::chrono::steady_clock::now() >= next) {
          center.SendKeepalive();
          next += kCenterKeepalive;
        }
        if (!center.conn().ReceiveFrameView(devkit::Millis(50)) &&
            (center.conn().closed() || center.conn().broken()))
          return;
      }
    });
  }
  ~CenterKeeper() {
    stop_ = true;
    thread_.join();
  }
  CenterKeeper(const CenterKeeper&) = delete;
  CenterKeeper& operator=(const CenterKeeper&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The file clients: each moves files in its own thread until Stop(), the
// uploaders' bytes and the downloaders' counted apart.
class FileLoad {
 public:
  FileLoad(std::vector<std::unique_ptr<devkit::DevClient>> clients, size_t uploaders,
           std::string source, std::string download_id, std::string out_prefix,
           std::string store)
      : clients_(std::move(clients)), uploaders_(uploaders), source_(std::move(source)),
        download_id_(std::move(download_id)), out_prefix_(std::move(out_prefix)),
        store_(std::move(store)) {}
  ~FileLoad() { Stop(); }
  FileLoad(const FileLoad&) = delete;
  FileLoad& operator=(const FileLoad&) = delete;

  void Start() {
    for (size_t i = 0; i < clients_.size(); ++i) {
      const bool up = i < uploaders_;
      std::atomic<uint64_t>& bytes = up ? up_bytes_ : down_bytes_;
      clients_[i]->SetProgress([this, &bytes](uint64_t n) {
        bytes.fetch_add(n, std::memory_order_relaxed);
        return !stop_.load(std::memory_order_relaxed);
      });
      threads_.emplace_back([this, i, up] { up ? Uploads(i) : Downloads(i); });
    }
  }

  // Every client stops at its next step; a transfer cut short does not count.
  void Stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  uint64_t up_bytes() const { return up_bytes_.load(); }
  uint64_t down_bytes() const { return down_bytes_.load(); }
  uint64_t uploads() const { return uploads_.load(); }
  uint64_t downloads() const { return downloads_.load(); }
  std::string error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
  }

 private:
  void Fail(const std::string& what) {
    if (stop_.load()) return;  // a transfer cut short by Stop()
    std::lock_guard<std::mutex> lock(mu_);
    if (error_.empty()) error_ = what;
  }

  void Uploads(size_t i) {
    while (!stop_.load()) {
      std::string id, error;
      if (!clients_[i]->Upload(source_, &id, &error)) return Fail("upload: " + error);
      ++uploads_;
      RemoveStored(store_, id.substr(id.find(':') + 1));
    }
  }

  void Downloads(size_t i) {
    const std::string out = out_prefix_ + std::to_string(i) + ".bin";
    while (!stop_.load()) {
      std::string error;
      uint64_t got = 0;
      const bool ok = clients_[i]->Download(download_id_, out, &got, &error);
      ::unlink(out.c_str());
      ::unlink((out + ".part").c_str());
      if (!ok) return Fail("download: " + error);
      ++downloads_;
    }
  }

  std::vector<std::unique_ptr<devkit::DevClient>> clients_;
  size_t uploaders_;
  std::string source_, download_id_, out_prefix_, store_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> up_bytes_{0}, down_bytes_{0}, uploads_{0}, downloads_{0};
  mutable std::mutex mu_;
  std::string error_;
};

// Binds `count` file clients and wraps them as development clients.
std::vector<std::unique_ptr<devkit::DevClient>> FileClients(NodeUnderTest& node,
                                                                 size_t count,
                                                                 std::string* error) {
  std::vector<uint32_t> uids(count);
  for (size_t i = 0; i < count; ++i) uids[i] = kFirstFileUid + static_cast<uint32_t>(i);
  double seconds = 0;
  std::vector<int> fds = BindClients(node, uids, error, &seconds);
  OxGuid gid;
  std::vector<std::unique_ptr<devkit::DevClient>> clients;
  if (fds.size() != count || !GuidFromText(gid, node.process->node_gid())) {
    for (int fd : fds) ::close(fd);
    if (error->empty()) *error = "the node's identifier does not read";
    return clients;
  }
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(devkit::DevClient::Adopt(devkit::FrameConn::Adopt(fds[i]),
                                                    uids[i], node.center->node_id(), gid));
  }
  return clients;
}

}  // namespace

MixedFigures MeasureMixedLoad(const std::string& binary, const MixedOptions& o) {
  MixedFigures f;
  std::string own = o.dir + "/imnode-mixedbench-XXXXXX";
  if (::mkdtemp(own.data()) == nullptr) {
    f.error = "cannot make a directory under " + o.dir;
    return f;
  }
  const std::string source = own + "/source.bin";
  auto node = StartNode(binary, &f.error);
  Endpoints eps;
  std::vector<std::unique_ptr<devkit::DevClient>> clients;
  if (node) {
    node->center->SendKeepalive();
    eps = NodePairs(*node, o.pairs, o.size, &f.error);
  }
  if (!eps.empty()) clients = FileClients(*node, o.uploaders + o.downloaders, &f.error);
  if (!clients.empty() && !MakeFile(source, o.file_mib * kMiB)) f.error = "cannot write " + source;
  std::string download_id;
  // The file every downloader fetches, stored by the first client; it also
  // warms the node's store and this machine's memory up.
  if (!clients.empty() && f.error.empty() &&
      !clients[0]->Upload(source, &download_id, &f.error)) {
    f.error = "the first upload failed: " + f.error;
  }
  if (!f.error.empty() || eps.empty() || clients.empty()) {
    if (f.error.empty()) f.error = "no clients";
    ::unlink(source.c_str());
    ::rmdir(own.c_str());
    return f;
  }
  const std::string store = node->process->data_dir() + "file";
  const pid_t pid = node->process->pid();
  {
    CenterKeeper keeper(*node->center);
    Delivered delivered(eps.size());
    f.peak = RunPhase(eps, Wire::kNode, delivered, true, o.chat);
    PhaseOptions paced = o.chat;
    paced.rate = f.rate = f.peak.frames_per_s / 2;
    if (f.peak.error.empty() && paced.rate > 0)
      f.quiet = RunPhase(eps, Wire::kNode, delivered, true, paced);
    if (!f.peak.error.empty() || !f.quiet.error.empty() || paced.rate <= 0)
      f.error = "chat alone: " + f.peak.error + f.quiet.error;
    FileLoad files(std::move(clients), o.uploaders, source, download_id, own + "/down",
                   store);
    if (f.error.empty()) files.Start();
    // Every client under way before anything is measured.
    const auto started = std::chrono::steady_clock::now();
    while (f.error.empty() && files.error().empty() &&
           (files.up_bytes() == 0 || files.down_bytes() == 0) &&
           std::chrono::steady_clock::now() - started < kFileStartWait) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (f.error.empty() && (files.up_bytes() == 0 || files.down_bytes() == 0))
      f.error = "the file clients did not start: " + files.error();
    const double mib = static_cast<double>(kMiB);
    for (int round = 0; f.error.empty() && round < o.rounds; ++round) {
      auto t0 = std::chrono::steady_clock::now();
      uint64_t up0 = files.up_bytes(), down0 = files.down_bytes();
      std::this_thread::sleep_for(std::chrono::duration<double>(o.chat.measure_s));
      double s = Since(t0);
      f.upload_alone.push_back(static_cast<double>(files.up_bytes() - up0) / mib / s);
      f.download_alone.push_back(static_cast<double>(files.down_bytes() - down0) / mib / s);
      const pid_t recorder =
          o.profile && round == 0 ? StartProfile(pid, 3, "/tmp/imnode-bench-mixed.data") : -1;
      t0 = std::chrono::steady_clock::now();
      up0 = files.up_bytes();
      down0 = files.down_bytes();
      f.loaded.push_back(RunPhase(eps, Wire::kNode, delivered, true, paced));
      s = Since(t0);
      f.upload_with_chat.push_back(static_cast<double>(files.up_bytes() - up0) / mib / s);
      f.download_with_chat.push_back(static_cast<double>(files.down_bytes() - down0) / mib / s);
      EndProfile(recorder);
      if (!f.loaded.back().error.empty()) f.error = "chat with files: " + f.loaded.back().error;
      if (f.error.empty() && !files.error().empty()) f.error = files.error();
    }
    files.Stop();
    f.uploads_done = files.uploads();
    f.downloads_done = files.downloads();
  }
  node.reset();
  std::error_code ec;
  std::filesystem::remove_all(own, ec);
  return f;
}

}  // namespace bench
