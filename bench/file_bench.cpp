// File figures: the development center and client carry the transfer; the
// raw copy is a reader thread and a writer over one loopback connection.
#include "bench/file_bench.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "bench/node_side.h"
#include "bench/peers.h"
#include "devkit/dev_center.h"
#include "devkit/dev_client.h"

namespace bench {
namespace {

constexpr size_t kMiB = 1 << 20;
constexpr size_t kCopyChunk = 64 * 1024;
constexpr uint32_t kUserId = 10001;
constexpr char kAccount[] = "bench";
constexpr char kPassword[] = "bench-pw";
constexpr int kLoginWaitMs = 10000;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Copies `from` to `to` through one loopback TCP connection; seconds, or -1.
// The CPU seconds of the sending and the receiving thread go to `cpu_s`.
double RawCopy(const std::string& from, const std::string& to, double cpu_s[2]) {
  uint16_t port = 0;
  int listener = ListenTcp("127.0.0.1", &port);
  if (listener < 0) return -1;
  auto start = std::chrono::steady_clock::now();
  std::atomic<bool> sent_ok{false};
  const double receiver_cpu = ThisThreadCpuSeconds();
  std::thread sender([&] {
    const double sender_cpu = ThisThreadCpuSeconds();
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int sock = ConnectTcp("127.0.0.1", port);
    std::vector<char> chunk(kCopyChunk);
    bool ok = in >= 0 && sock >= 0;
    for (ssize_t n; ok && (n = ::read(in, chunk.data(), chunk.size())) > 0;)
      ok = WriteAll(sock, std::string_view(chunk.data(), static_cast<size_t>(n)), kLoginWaitMs);
    sent_ok = ok;
    if (in >= 0) ::close(in);
    if (sock >= 0) ::close(sock);
    cpu_s[0] = ThisThreadCpuSeconds() - sender_cpu;
  });
  int sock = AcceptOne(listener, kLoginWaitMs);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = sock >= 0 && out >= 0;
  if (ok) ::fcntl(sock, F_SETFL, ::fcntl(sock, F_GETFL) & ~O_NONBLOCK);
  std::vector<char> chunk(kCopyChunk);
  for (ssize_t n; ok && (n = ::read(sock, chunk.data(), chunk.size())) > 0;)
    ok = ::write(out, chunk.data(), static_cast<size_t>(n)) == n;
  cpu_s[1] = ThisThreadCpuSeconds() - receiver_cpu;
  sender.join();
  double seconds = Seconds(start);
  for (int fd : {sock, out, listener})
    if (fd >= 0) ::close(fd);
  return ok && sent_ok ? seconds : -1;
}

// Adds one round's CPU seconds of both ends as milliseconds per MiB.
void KeepCpu(CopyCpu& cpu, double sender_s, double receiver_s, double mib) {
  cpu.sender.push_back(sender_s * 1000 / mib);
  cpu.receiver.push_back(receiver_s * 1000 / mib);
}

// Adds what each of the node's threads spent between two readings, as
// milliseconds per MiB; returns the seconds of all of them together.
double KeepThreadCpu(std::map<std::string, std::vector<double>>& keep,
                     const std::map<std::string, double>& before,
                     const std::map<std::string, double>& after, double mib) {
  double total = 0;
  for (const auto& [name, seconds] : after) {
    auto it = before.find(name);
    const double spent = seconds - (it != before.end() ? it->second : 0);
    keep[name].push_back(spent * 1000 / mib);
    total += spent;
  }
  return total;
}

devkit::Directory BenchDirectory() {
  Json::Value user;
  user["id"] = kUserId;
  user["account"] = kAccount;
  user["password"] = kPassword;
  user["name"] = "Bench";
  Json::Value doc;
  doc["users"].append(user);
  devkit::Directory dir;
  std::string error;
  dir.Load(doc, &error);
  return dir;
}

}  // namespace

bool MakeFile(const std::string& path, size_t bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::vector<char> chunk(kCopyChunk);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 % 251);
  bool ok = true;
  for (size_t done = 0; ok && done < bytes; done += chunk.size())
    ok = ::write(fd, chunk.data(), std::min(chunk.size(), bytes - done)) > 0;
  ::close(fd);
  return ok;
}

// Removes the files the node stored (every regular file under its "file/"
// store), so that each round starts with the memory the one before had:
// the raw copy's output goes after its round too. A store that grew by the
// file's size every round would make the node's transfers write into memory
// the machine has not touched for a while, which a virtual machine that
// hands free memory back to its host (free page reporting) gets back page
// by page at a cost to every first write, and those rounds run several
// times slower than the raw copy's.
void RemoveStoredFiles(const std::string& store) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(store, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) std::filesystem::remove(it->path(), ec);
  }
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

FileFigures MeasureFileTransfer(const std::string& binary, const std::string& dir, size_t mib,
                                int rounds, bool profile) {
  FileFigures f;
  const size_t bytes = mib * kMiB;
  const double size_mib = static_cast<double>(mib);
  // A directory of this run's own: runs of other users of the machine use
  // the same parent, and a shared name would let one truncate the other's
  // source in the middle of an upload.
  std::string own = dir + "/imnode-filebench-XXXXXX";
  if (::mkdtemp(own.data()) == nullptr) {
    f.error = "cannot make a directory under " + dir;
    return f;
  }
  const std::string source = own + "/source.bin";
  const std::string raw_out = own + "/raw.bin";
  const std::string down_out = own + "/down.bin";
  if (!MakeFile(source, bytes)) {
    f.error = "cannot write " + source;
    ::unlink(source.c_str());
    ::rmdir(own.c_str());
    return f;
  }
  auto node = LaunchNode(binary, &f.error);
  if (node) {
    devkit::NodeTarget target;
    target.host = node->host();
    target.center_port = node->options().port_node;
    target.login_port = node->options().port_login;
    target.node_gid = node->node_gid();
    target.center_pwd = node->options().center_pwd;
    devkit::DevCenter center(BenchDirectory(), [](const std::string&) {});
    center.AddNode(target);
    std::atomic<bool> stop{false};
    std::thread center_thread([&] { center.Run(stop); });
    devkit::ClientOptions co;
    co.host = target.host;
    co.login_port = target.login_port;
    co.account = kAccount;
    co.password = kPassword;
    std::unique_ptr<devkit::DevClient> client;
    devkit::WaitUntil(
        [&] { return (client = devkit::DevClient::LogIn(co, &f.error)) != nullptr; },
        devkit::Millis(kLoginWaitMs), devkit::Millis(200));
    // One round of the three copies that is not counted: a round needs the
    // source, the stored file and the downloaded copy in memory at once, and
    // the first round to need that much used to be the first download, which
    // wrote its copy into memory the guest had handed back to its host and
    // ran at a fifth of its usual rate. After this round every counted one
    // writes into memory the machine has already touched.
    if (client) {
      double ignored[2] = {0, 0};
      std::string id;
      uint64_t got = 0;
      const bool warmed = RawCopy(source, raw_out, ignored) > 0 &&
                          client->Upload(source, &id, &f.error) &&
                          client->Download(id, down_out, &got, &f.error) && got == bytes;
      ::unlink(raw_out.c_str());
      ::unlink(down_out.c_str());
      RemoveStoredFiles(node->data_dir() + "file");
      if (!warmed) {
        if (f.error.empty()) f.error = "the warm-up round failed";
        client.reset();
      }
    }
    // Rounds of the three copies, one after the other, so that a moment of
    // load on the machine touches one round of each rather than one figure.
    std::vector<double> raw_rates, up_rates, down_rates;
    for (int round = 0; client && round < rounds; ++round) {
      const bool profiled = profile && round == 0;
      double raw_cpu[2] = {0, 0};
      const double raw = RawCopy(source, raw_out, raw_cpu);
      ::unlink(raw_out.c_str());
      if (raw <= 0) {
        f.error = "the raw copy failed";
        break;
      }
      raw_rates.push_back(size_mib / raw);
      KeepCpu(f.raw_cpu, raw_cpu[0], raw_cpu[1], size_mib);
      std::string id;
      pid_t recorder =
          profiled ? StartProfile(node->pid(), 3, "/tmp/imnode-bench-upload.data", ::getpid()) : -1;
      // The client's clock is read nearest the transfer, so that reading
      // the node's threads is not counted as the client's.
      auto threads = ThreadCpuByName(node->pid());
      double client_cpu = ThisThreadCpuSeconds();
      auto start = std::chrono::steady_clock::now();
      const bool uploaded = client->Upload(source, &id, &f.error);
      const double upload_s = Seconds(start);
      double client_s = ThisThreadCpuSeconds() - client_cpu;
      double node_s =
          KeepThreadCpu(f.upload_node_threads, threads, ThreadCpuByName(node->pid()), size_mib);
      KeepCpu(f.upload_cpu, client_s, node_s, size_mib);
      EndProfile(recorder);
      if (!uploaded) break;
      up_rates.push_back(size_mib / upload_s);
      recorder =
          profiled ? StartProfile(node->pid(), 3, "/tmp/imnode-bench-download.data", ::getpid()) : -1;
      uint64_t got = 0;
      threads = ThreadCpuByName(node->pid());
      client_cpu = ThisThreadCpuSeconds();
      start = std::chrono::steady_clock::now();
      const bool downloaded = client->Download(id, down_out, &got, &f.error) && got == bytes;
      const double download_s = Seconds(start);
      client_s = ThisThreadCpuSeconds() - client_cpu;
      node_s =
          KeepThreadCpu(f.download_node_threads, threads, ThreadCpuByName(node->pid()), size_mib);
      KeepCpu(f.download_cpu, node_s, client_s, size_mib);
      EndProfile(recorder);
      ::unlink(down_out.c_str());
      RemoveStoredFiles(node->data_dir() + "file");
      if (!downloaded) break;
      down_rates.push_back(size_mib / download_s);
    }
    f.rounds = static_cast<int>(down_rates.size());
    if (f.rounds == rounds) {
      f.error.clear();
      f.raw_mib_s = Median(raw_rates);
      f.upload_mib_s = Median(up_rates);
      f.download_mib_s = Median(down_rates);
    }
    f.raw_rounds = raw_rates;
    f.upload_rounds = up_rates;
    f.download_rounds = down_rates;
    client.reset();
    stop = true;
    center_thread.join();
  }
  ::unlink(down_out.c_str());
  ::unlink((down_out + ".part").c_str());
  ::unlink(source.c_str());
  ::rmdir(own.c_str());
  return f;
}

}  // namespace bench
