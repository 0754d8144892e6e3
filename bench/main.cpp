// Benchmark driver: runs the node and its peers in one process run on
// loopback and prints one table of figures with node, peer and their ratio.
// Peers are started by bench/run and named here by port and process id; a
// peer that is not given is left out of the table.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "bench/file_bench.h"
#include "bench/mixed_bench.h"
#include "bench/node_side.h"
#include "bench/peers.h"
#include "bench/traffic.h"
#include "support/https_client.h"

namespace bench {
namespace {

constexpr char kPeerHost[] = "127.0.0.1";
constexpr uint64_t kWantedFiles = 65536;
constexpr double kIdleCpuSeconds = 5.0;

struct Options {
  std::string node_bin = IMNODE_BIN;
  std::string only;  // "idle", "files", "api", "mixed": only figure 3, 4, 5 or 6, for quick runs
  std::map<std::string, long> values;  // --name value pairs
  long Get(const std::string& name, long fallback) const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
};

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name.rfind("--", 0) != 0) continue;
    if (name == "--node-bin")
      o.node_bin = argv[i + 1];
    else if (name == "--only")
      o.only = argv[i + 1];
    else
      o.values[name.substr(2)] = std::strtol(argv[i + 1], nullptr, 10);
  }
  return o;
}

// The ratio is always node / peer, whichever direction is better.
void Row(const std::string& figure, double node, const std::string& peer, double peer_value) {
  double ratio = node > 0 && peer_value > 0 ? node / peer_value : 0;
  std::printf("%-44s | %12.1f | %-10s | %12.1f | %6.2f\n", figure.c_str(), node, peer.c_str(),
              peer_value, ratio);
  std::fflush(stdout);
}

void Note(const std::string& text) {
  std::printf("# %s\n", text.c_str());
  std::fflush(stdout);
}

// Peak and half-peak results of one target.
struct RoutingFigures {
  PhaseResult peak;
  PhaseResult half;
  bool ok = false;
};

// Latency under load is measured at one offered rate for every target:
// `paced_rate`, or half of the target's own peak when it is 0 (the node's).
// The server's CPU per frame at peak is measured when its process id is known.
RoutingFigures Measure(Endpoints eps, Wire wire, const std::string& name, size_t pairs,
                       const PhaseOptions& base, double paced_rate, pid_t server_pid) {
  RoutingFigures f;
  if (eps.empty()) return f;
  Delivered delivered(eps.size());
  PhaseOptions peak = base;
  if (server_pid > 0) peak.server_cpu_s = [server_pid] { return ProcessCpuSeconds(server_pid); };
  f.peak = RunPhase(eps, wire, delivered, true, peak);
  PhaseOptions half = base;
  half.rate = paced_rate > 0 ? paced_rate : f.peak.frames_per_s / 2;
  if (f.peak.error.empty() && half.rate > 0) f.half = RunPhase(eps, wire, delivered, true, half);
  f.ok = f.peak.error.empty() && f.half.error.empty();
  char line[256];
  std::snprintf(line, sizeof line,
                "%s N=%zu: peak %.0f frames/s p50 %.1f us p99 %.1f us cpu %.0f ns/frame; "
                "paced at %.0f/s: %.0f frames/s "
                "p50 %.1f us p99 %.1f us %s%s",
                name.c_str(), pairs, f.peak.frames_per_s, f.peak.p50_us, f.peak.p99_us,
                f.peak.cpu_ns_per_frame, half.rate,
                f.half.frames_per_s, f.half.p50_us, f.half.p99_us, f.peak.error.c_str(),
                f.half.error.c_str());
  Note(line);
  return f;
}

void RoutingRows(size_t pairs, const RoutingFigures& node, const std::string& peer,
                 const RoutingFigures& other) {
  if (!other.ok) return;
  std::string n = " N=" + std::to_string(pairs);
  Row("1 routing frames/s" + n, node.peak.frames_per_s, peer, other.peak.frames_per_s);
  if (peer == "socat") return;  // the forwarder's latency is not a goal figure
  Row("1 routing p50 us at peak" + n, node.peak.p50_us, peer, other.peak.p50_us);
  Row("1 routing p99 us at peak" + n, node.peak.p99_us, peer, other.peak.p99_us);
  Row("1 routing p99 us at half node peak" + n, node.half.p99_us, peer, other.half.p99_us);
  if (node.peak.cpu_ns_per_frame > 0 && other.peak.cpu_ns_per_frame > 0) {
    Row("1 routing server CPU ns/frame at peak" + n, node.peak.cpu_ns_per_frame, peer,
        other.peak.cpu_ns_per_frame);
  }
}

// Figures 1 and 2 for one pair count on a running node.
void RoutingAndForwarding(NodeUnderTest& node, const Options& o, size_t pairs,
                          const PhaseOptions& base) {
  size_t size = static_cast<size_t>(o.Get("size", 200));
  std::string error;
  // The node closes a center link that stays silent for 45 seconds.
  node.center->SendKeepalive();
  Endpoints node_pairs = NodePairs(node, pairs, size, &error);
  bool profile = o.Get("perf", 0) != 0 && pairs > 1;
  pid_t perf = profile ? StartProfile(node.process->pid(), 3, "/tmp/imnode-bench-perf.data") : -1;
  RoutingFigures on_node =
      Measure(std::move(node_pairs), Wire::kNode, "node", pairs, base, 0, node.process->pid());
  EndProfile(perf);
  if (!error.empty()) Note("node pairs: " + error);
  struct Peer {
    const char* name;
    Wire wire;
    long port;
    long pid;  // 0: unknown (socat forks per connection)
  };
  for (const Peer& p :
       {Peer{"redis", Wire::kRedis, o.Get("redis-port", 0), o.Get("redis-pid", 0)},
        Peer{"nats", Wire::kNats, o.Get("nats-port", 0), o.Get("nats-pid", 0)},
        Peer{"socat", Wire::kRaw, o.Get("socat-port", 0), 0}}) {
    if (p.port == 0) continue;
    std::string peer_error;
    auto port = static_cast<uint16_t>(p.port);
    auto sink = static_cast<uint16_t>(o.Get("sink-port", 0));
    Endpoints eps = p.wire == Wire::kRedis ? RedisPairs(kPeerHost, port, pairs, size, &peer_error)
                    : p.wire == Wire::kNats
                        ? NatsPairs(kPeerHost, port, pairs, size, &peer_error)
                        : ForwarderPairs(kPeerHost, port, sink, pairs, size, &peer_error);
    if (!peer_error.empty()) Note(std::string(p.name) + ": " + peer_error);
    double paced = on_node.peak.frames_per_s / 2;
    RoutingRows(pairs, on_node, p.name,
                Measure(std::move(eps), p.wire, p.name, pairs, base, paced,
                        static_cast<pid_t>(p.pid)));
  }
  // Client to center: the same number of senders, each to a user elsewhere.
  node.center->SendKeepalive();
  Endpoints senders = NodeForwarders(node, pairs * 2, size, &error);
  if (senders.empty()) {
    Note("forwarding: " + error);
    return;
  }
  Delivered delivered(senders.size());
  PhaseResult fwd;
  {
    CenterCounter counter(*node.center, delivered, senders.size());
    pid_t recorder = profile ? StartProfile(0, 3, "/tmp/imnode-bench-center.data") : -1;
    PhaseOptions options = base;
    const pid_t node_pid = node.process->pid();
    options.server_cpu_s = [node_pid] { return ProcessCpuSeconds(node_pid); };
    fwd = RunPhase(senders, Wire::kNode, delivered, false, options);
    EndProfile(recorder);
  }
  if (!fwd.error.empty()) Note("forwarding: " + fwd.error);
  Note("node forwarding to center N=" + std::to_string(pairs) + ": " +
       std::to_string(static_cast<long>(fwd.frames_per_s)) + " frames/s, node cpu " +
       std::to_string(static_cast<long>(fwd.cpu_ns_per_frame)) + " ns/frame");
  Row("2 to-center frames/s (peer: figure 1) N=" + std::to_string(pairs), fwd.frames_per_s,
      "node-local", on_node.peak.frames_per_s);
}

// Figure 3 on a fresh node.
void ConnectionScale(const Options& o, uint64_t file_limit) {
  // Every process here lives under the same open-file limit: keep room for
  // the node's listeners, logs and the generator's own descriptors.
  constexpr uint64_t kSpareFiles = 200;
  size_t wanted = static_cast<size_t>(o.Get("max-conns", 20000));
  if (file_limit > kSpareFiles) wanted = std::min<size_t>(wanted, file_limit - kSpareFiles);
  std::string error;
  auto node = StartNode(o.node_bin, &error);
  if (!node) {
    Note("scale: node did not start: " + error);
    return;
  }
  pid_t pid = node->process->pid();
  uint64_t rss_before = ProcessRss(pid);
  std::vector<uint32_t> uids(wanted);
  for (size_t i = 0; i < wanted; ++i) uids[i] = kFirstBenchUid + static_cast<uint32_t>(i);
  double seconds = 0;
  std::vector<int> fds = BindClients(*node, uids, &error, &seconds);
  size_t bound = fds.size();
  if (!error.empty()) Note("scale: stopped at " + std::to_string(bound) + " clients: " + error);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  double cpu0 = ProcessCpuSeconds(pid);
  std::map<std::string, double> threads0 = ThreadCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::duration<double>(kIdleCpuSeconds));
  double cpu_percent = (ProcessCpuSeconds(pid) - cpu0) / kIdleCpuSeconds * 100;
  for (const auto& [name, used] : ThreadCpuSeconds(pid)) {
    char line[160];
    std::snprintf(line, sizeof line, "idle node thread %s: %.1f %% CPU", name.c_str(),
                  (used - threads0[name]) / kIdleCpuSeconds * 100);
    Note(line);
  }
  uint64_t rss_after = ProcessRss(pid);
  for (int fd : fds) ::close(fd);
  double per_conn =
      bound ? static_cast<double>(rss_after - rss_before) / static_cast<double>(bound) : 0;
  Note("node: " + std::to_string(bound) + " bound clients, login " + std::to_string(seconds) +
       " s, RSS " + std::to_string(rss_before / 1024) + " -> " + std::to_string(rss_after / 1024) +
       " KiB, idle CPU " + std::to_string(cpu_percent) + " %");
  node.reset();

  struct Peer {
    const char* name;
    long port;
    long pid;
    std::unique_ptr<IdleClients> (*hold)(const std::string&, uint16_t, size_t, std::string*);
  };
  for (const Peer& p : {Peer{"mosquitto", o.Get("mqtt-port", 0), o.Get("mqtt-pid", 0), MqttIdle},
                        Peer{"redis", o.Get("redis-port", 0), o.Get("redis-pid", 0), RedisIdle}}) {
    if (p.port == 0 || p.pid == 0 || bound == 0) continue;
    std::string peer_error;
    uint64_t before = ProcessRss(static_cast<pid_t>(p.pid));
    auto idle = p.hold(kPeerHost, static_cast<uint16_t>(p.port), bound, &peer_error);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    uint64_t after = ProcessRss(static_cast<pid_t>(p.pid));
    size_t held = idle->fds.size();
    if (!peer_error.empty()) Note(std::string(p.name) + ": " + peer_error);
    double peer_per = held ? static_cast<double>(after - before) / static_cast<double>(held) : 0;
    Note(std::string(p.name) + ": " + std::to_string(held) + " idle clients, connect " +
         std::to_string(idle->seconds) + " s, RSS " + std::to_string(before / 1024) + " -> " +
         std::to_string(after / 1024) + " KiB");
    Row("3 RSS bytes per idle connection N=" + std::to_string(bound), per_conn, p.name, peer_per);
  }
  Row("3 time to log in all s N=" + std::to_string(bound), seconds, "-", 0);
  Row("3 node CPU % while idle N=" + std::to_string(bound), cpu_percent, "-", 0);
}

// Figure 4: the node keeps its data directory on the same file system as
// the raw copy's files.
void FileTransfer(const Options& o) {
  size_t mib = static_cast<size_t>(o.Get("file-mib", 256));
  const char* dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const int rounds = static_cast<int>(o.Get("file-rounds", 5));
  FileFigures f = MeasureFileTransfer(o.node_bin, dir, mib, rounds, o.Get("perf", 0) != 0);
  if (!f.error.empty()) Note("file transfer: " + f.error);
  Note("file transfer: median of " + std::to_string(f.rounds) + " rounds");
  // The rounds themselves: on a noisy machine the medians hide how far apart
  // they lie.
  auto list = [](const std::vector<double>& rates) {
    std::string text;
    for (double r : rates) text += (text.empty() ? "" : " ") + std::to_string(static_cast<int>(r));
    return text;
  };
  Note("file rounds MiB/s: raw " + list(f.raw_rounds) + "; upload " + list(f.upload_rounds) +
       "; download " + list(f.download_rounds));
  // What each end spent per MiB: the node's share against the raw copy's end
  // in the same place shows its cost apart from how the machine placed the
  // threads.
  auto ms = [](const std::vector<double>& values) {
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", Median(values));
    return std::string(text);
  };
  Note("file CPU ms per MiB, medians: raw copy sender " + ms(f.raw_cpu.sender) + " receiver " +
       ms(f.raw_cpu.receiver) + "; upload client " + ms(f.upload_cpu.sender) + " node " +
       ms(f.upload_cpu.receiver) + "; download node " + ms(f.download_cpu.sender) + " client " +
       ms(f.download_cpu.receiver));
  // The node's threads by name (the socket and the file thread).
  auto by_thread = [&ms](const std::map<std::string, std::vector<double>>& threads) {
    std::string text;
    for (const auto& [name, values] : threads) {
      if (Median(values) >= 0.005) text += " " + name + " " + ms(values);
    }
    return text;
  };
  Note("file node threads CPU ms per MiB, medians: upload" + by_thread(f.upload_node_threads) +
       "; download" + by_thread(f.download_node_threads));
  std::string n = " " + std::to_string(mib) + " MiB";
  Row("4 upload MiB/s" + n, f.upload_mib_s, "raw copy", f.raw_mib_s);
  Row("4 download MiB/s" + n, f.download_mib_s, "raw copy", f.raw_mib_s);
}

// Figure 5: routed chat between 100 pairs while an operator polls the
// connection listing of the HTTPS API ten times a second over ~14 000
// connections; the p99 at half the node's peak rate with polling against
// the p99 without (goal: at most 1.5 times).
void ApiPolling(const Options& o, uint64_t file_limit) {
  constexpr uint64_t kSpareFiles = 400;
  size_t idle = static_cast<size_t>(o.Get("api-conns", 14000));
  if (file_limit > kSpareFiles + 200) idle = std::min<size_t>(idle, file_limit - kSpareFiles - 200);
  const size_t pairs = static_cast<size_t>(o.Get("api-pairs", 100));
  const std::string token = "bench-api-token";
  char dir_name[] = "/tmp/imnode-bench-api-XXXXXX";
  if (::mkdtemp(dir_name) == nullptr) return Note("api: no temporary directory");
  const std::string dir = dir_name;
  Json::Value extra(Json::objectValue);
  extra["api_cert"] = dir + "/cert.pem";
  extra["api_key"] = dir + "/key.pem";
  extra["api_token_sha256"] = testsupport::Sha256Hex(token);
  if (!testsupport::MakeTestCertificate(dir + "/cert.pem", dir + "/key.pem")) {
    return Note("api: cannot make the test certificate");
  }
  std::string error;
  auto node = StartNode(o.node_bin, &error, extra);
  if (!node) return Note("api: node did not start: " + error);
  // The pairs log in first: the idle clients then take what the online
  // listener's share of the connection budget leaves (with the open-file
  // limit of a small machine, fewer than asked for), and the figure says
  // how many were listed.
  const size_t size = static_cast<size_t>(o.Get("size", 200));
  Endpoints eps = NodePairs(*node, pairs, size, &error);
  if (eps.empty()) return Note("api: pairs: " + error);
  std::vector<uint32_t> uids(idle);
  for (size_t i = 0; i < idle; ++i) uids[i] = kFirstBenchUid + 200000 + static_cast<uint32_t>(i);
  double seconds = 0;
  std::vector<int> idle_fds = BindClients(*node, uids, &error, &seconds);
  if (!error.empty()) Note("api: idle clients stopped at " + std::to_string(idle_fds.size()) + ": " + error);
  node->center->SendKeepalive();
  PhaseOptions base;
  base.measure_s = static_cast<double>(o.Get("measure-ms", 3000)) / 1000.0;
  base.window = static_cast<uint32_t>(o.Get("window", 64));
  Delivered delivered(eps.size());
  const PhaseResult peak = RunPhase(eps, Wire::kNode, delivered, true, base);
  PhaseOptions paced = base;
  paced.rate = peak.frames_per_s / 2;
  const PhaseResult quiet = RunPhase(eps, Wire::kNode, delivered, true, paced);

  // The poller: a new TLS connection per request, as a script would.
  std::atomic<bool> stop{false};
  std::vector<double> poll_ms;
  size_t polls_failed = 0;
  uint64_t listed = 0;
  std::thread poller([&] {
    testsupport::HttpsCall call;
    call.path = "/v1/connections?limit=1000&sort=bytes_in";
    call.token = token;
    auto next = std::chrono::steady_clock::now();
    while (!stop.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      auto reply = testsupport::HttpsRequest(node->host, node->process->options().port_api, call);
      const auto t1 = std::chrono::steady_clock::now();
      if (reply && reply->status == 200) {
        poll_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        const size_t at = reply->body.find("\"total\":");
        if (at != std::string::npos) listed = std::strtoull(reply->body.c_str() + at + 8, nullptr, 10);
      } else {
        ++polls_failed;
      }
      next += std::chrono::milliseconds(100);
      std::this_thread::sleep_until(next);
    }
  });
  node->center->SendKeepalive();
  const PhaseResult polled = RunPhase(eps, Wire::kNode, delivered, true, paced);
  stop.store(true);
  poller.join();
  std::sort(poll_ms.begin(), poll_ms.end());
  char line[320];
  std::snprintf(line, sizeof line,
                "api: %zu idle + %zu pairs, paced at %.0f/s: p99 %.1f us quiet, %.1f us polled; "
                "%zu polls (%zu failed) listing %llu connections, median %.1f ms %s%s%s",
                idle_fds.size(), pairs, paced.rate, quiet.p99_us, polled.p99_us, poll_ms.size(),
                polls_failed, static_cast<unsigned long long>(listed),
                poll_ms.empty() ? 0.0 : poll_ms[poll_ms.size() / 2], peak.error.c_str(),
                quiet.error.c_str(), polled.error.c_str());
  Note(line);
  Row("5 routing p99 us N=" + std::to_string(pairs) + " polling the API", polled.p99_us,
      "no polling", quiet.p99_us);
  for (int fd : idle_fds) ::close(fd);
  node.reset();
  std::system(("rm -rf '" + dir + "'").c_str());
}

// Figure 6: routed chat between 100 pairs paced at half the node's peak
// while 4 clients upload and 4 download files on the same node without
// pause; chat p50 and p99 with the files against without (goal: p99 at most
// twice), and the file rates with the chat against without.
void MixedLoad(const Options& o) {
  MixedOptions m;
  m.pairs = static_cast<size_t>(o.Get("mixed-pairs", 100));
  m.size = static_cast<size_t>(o.Get("size", 200));
  m.file_mib = static_cast<size_t>(std::max(1L, o.Get("mixed-file-mib", 256)));
  m.rounds = static_cast<int>(std::clamp(o.Get("mixed-rounds", 3), 1L, 10L));
  m.chat.measure_s = static_cast<double>(o.Get("measure-ms", 3000)) / 1000.0;
  m.chat.window = static_cast<uint32_t>(o.Get("window", 64));
  m.dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  m.profile = o.Get("perf", 0) != 0;
  const MixedFigures f = MeasureMixedLoad(o.node_bin, m);
  if (!f.error.empty()) Note("mixed: " + f.error);
  if (f.loaded.empty()) return;
  std::vector<double> p50, p99, rates;
  std::string rounds;
  for (size_t r = 0; r < f.loaded.size(); ++r) {
    const PhaseResult& l = f.loaded[r];
    p50.push_back(l.p50_us);
    p99.push_back(l.p99_us);
    rates.push_back(l.frames_per_s);
    char line[200];
    std::snprintf(line, sizeof line,
                  "%s%.0f frames/s p50 %.1f p99 %.1f us, up %.0f / %.0f, down %.0f / %.0f MiB/s",
                  r ? "; " : "", l.frames_per_s, l.p50_us, l.p99_us, f.upload_with_chat[r],
                  f.upload_alone[r], f.download_with_chat[r], f.download_alone[r]);
    rounds += line;
  }
  char line[400];
  std::snprintf(line, sizeof line,
                "mixed N=%zu, %zu up + %zu down x %zu MiB: chat peak %.0f frames/s, paced at %.0f/s: "
                "quiet %.0f frames/s p50 %.1f p99 %.1f us; %llu uploads and %llu downloads done",
                m.pairs, m.uploaders, m.downloaders, m.file_mib, f.peak.frames_per_s, f.rate,
                f.quiet.frames_per_s, f.quiet.p50_us, f.quiet.p99_us,
                static_cast<unsigned long long>(f.uploads_done),
                static_cast<unsigned long long>(f.downloads_done));
  Note(line);
  Note("mixed rounds (with chat / alone): " + rounds);
  const std::string n = " N=" + std::to_string(m.pairs);
  const std::string x = " x" + std::to_string(m.uploaders);
  Row("6 chat p50 us with files" + n, Median(p50), "no files", f.quiet.p50_us);
  Row("6 chat p99 us with files" + n, Median(p99), "no files", f.quiet.p99_us);
  Row("6 chat frames/s with files" + n, Median(rates), "no files", f.quiet.frames_per_s);
  Row("6 upload MiB/s with chat" + x, Median(f.upload_with_chat), "no chat",
      Median(f.upload_alone));
  Row("6 download MiB/s with chat" + x, Median(f.download_with_chat), "no chat",
      Median(f.download_alone));
}

int Main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Options o = ParseArgs(argc, argv);
  uint64_t files = RaiseFileLimit(kWantedFiles);
  Note("open-file limit " + std::to_string(files));
  PhaseOptions base;
  base.measure_s = static_cast<double>(o.Get("measure-ms", 3000)) / 1000.0;
  base.window = static_cast<uint32_t>(o.Get("window", 64));
  std::printf("%-44s | %12s | %-10s | %12s | %6s\n", "figure", "node", "peer", "peer value",
              "ratio");
  if (o.only == "files") {
    FileTransfer(o);
    return 0;
  }
  if (o.only == "api") {
    ApiPolling(o, files);
    return 0;
  }
  if (o.only == "idle") {
    ConnectionScale(o, files);
    return 0;
  }
  if (o.only == "mixed") {
    MixedLoad(o);
    return 0;
  }
  {
    std::string error;
    auto node = StartNode(o.node_bin, &error);
    if (!node) {
      Note("node did not start: " + error);
      return 1;
    }
    for (size_t pairs : {size_t{1}, size_t{100}}) RoutingAndForwarding(*node, o, pairs, base);
  }
  ConnectionScale(o, files);
  FileTransfer(o);
  ApiPolling(o, files);
  MixedLoad(o);
  return 0;
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) { return bench::Main(argc, argv); }
