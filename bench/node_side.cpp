// Node side of the benchmarks: node start, center login and bulk online
// logins answered by the scripted center.
#include "bench/node_side.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "devkit/packets.h"
#include "devkit/pc_client.h"
#include "oxlib/address.h"
#include "protocol/pkg_session_records.h"

namespace bench {
namespace {

using devkit::Bytes;

constexpr uint32_t kFarUidOffset = 5000000;  // users that no client of this node is
// Within the listen backlog and within the node's bound of 256 connections
// per address that have not logged in yet (every client here comes from
// 127.0.0.1; a batch is bound before the next one connects).
constexpr size_t kLoginBatch = 200;
constexpr int kLoginWaitMs = 15000;
// Loopback addresses tried for the node, away from the ones the integration
// and tool tests use; a start that loses a race for an address is retried.
constexpr uint8_t kFirstOctet = 200;
constexpr uint8_t kLastOctet = 250;
constexpr int kStartAttempts = 3;
// A node run under a heap profiler (BENCH_NODE_BIN naming a wrapper) takes
// many seconds to open its ports.
constexpr int kStartWaitMs = 60000;

std::string LocalIp(int fd) {
  sockaddr_in local{};
  socklen_t len = sizeof local;
  char text[INET_ADDRSTRLEN] = "127.0.0.1";
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
  return text;
}

std::string OnlineLogin(uint32_t uid, int fd) {
  PcsPkg_Online_Login pkg;
  pkg.h.r = devkit::kOnlineService;
  pkg.h.s = uid;
  pkg.f2 = uid;
  TextToAddr(LocalIp(fd), pkg.addr);
  Bytes frame = devkit::PackFrame(pkg);
  return std::string(frame.begin(), frame.end());
}

// True once `buffer` holds a whole frame with the login command.
bool HasLoginAnswer(const std::string& buffer) {
  size_t at = 0;
  for (;;) {
    const auto* data = reinterpret_cast<const uint8_t*>(buffer.data()) + at;
    int n = PkgNextFrame(data, static_cast<int>(buffer.size() - at));
    if (n <= 0) return false;
    Bytes frame(data, data + n);
    if (devkit::PeekHeader(frame).cmd == kCmdLogin) return true;
    at += static_cast<size_t>(n);
  }
}

// Answers forwarded online logins at the center until `count` were accepted.
bool AcceptLogins(devkit::TestCenter& center, size_t count, std::string* error) {
  devkit::Deadline deadline{devkit::Millis(kLoginWaitMs)};
  size_t accepted = 0;
  while (accepted < count) {
    auto frame = center.conn().ReceiveFrame(devkit::Millis(deadline.RemainingMs()));
    if (!frame) {
      *error = "the center got " + std::to_string(accepted) + " of " + std::to_string(count) +
               " forwarded logins";
      return false;
    }
    auto route = devkit::LastRoute(*frame);
    if (devkit::PeekHeader(*frame).cmd != kCmdLogin || !route ||
        route->kind != kRouteOnline)
      continue;
    if (!center.AcceptOnlineLogin(*frame, devkit::TextBytes("welcome"))) {
      *error = "the center link is gone";
      return false;
    }
    ++accepted;
  }
  return true;
}

// One batch of online logins; appends the answered clients to `fds`.
bool BindBatch(NodeUnderTest& node, const uint32_t* uids, size_t count, std::vector<int>& fds,
               std::string* error) {
  size_t first = fds.size();
  for (size_t i = 0; i < count; ++i) {
    int fd = ConnectTcp(node.host, devkit::kOnlinePort);
    if (fd < 0) {
      *error = "online port refused client " + std::to_string(first + i);
      return false;
    }
    fds.push_back(fd);
    if (!WriteAll(fd, OnlineLogin(uids[i], fd), kLoginWaitMs)) {
      *error = "cannot send an online login";
      return false;
    }
  }
  if (!AcceptLogins(*node.center, count, error)) return false;
  for (size_t i = first; i < fds.size(); ++i) {
    std::string got;
    if (!ReadUntil(fds[i], got, kLoginWaitMs, HasLoginAnswer)) {
      *error = "client " + std::to_string(i) + " got no login answer";
      return false;
    }
  }
  return true;
}

std::vector<uint32_t> BenchUids(size_t count) {
  std::vector<uint32_t> uids(count);
  for (size_t i = 0; i < count; ++i) uids[i] = kFirstBenchUid + static_cast<uint32_t>(i);
  return uids;
}

// Endpoints over bound sockets; each sends to `to(i)`.
Endpoints Wrap(std::vector<int>& fds, size_t size, const std::function<uint32_t(size_t)>& to,
               const std::function<size_t(size_t)>& partner) {
  Endpoints eps;
  for (size_t i = 0; i < fds.size(); ++i) {
    auto e = std::make_unique<Endpoint>();
    e->send_fd = e->recv_fd = fds[i];
    e->partner = partner(i);
    MakeChatMessage(kFirstBenchUid + static_cast<uint32_t>(i), to(i), size, *e);
    eps.push_back(std::move(e));
  }
  fds.clear();
  return eps;
}

void CloseAll(std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
  fds.clear();
}

}  // namespace

std::unique_ptr<testsupport::NodeProcess> LaunchNode(const std::string& binary,
                                                     std::string* error, const Json::Value& extra) {
  testsupport::NodeOptions options;
  options.binary = binary;
  options.debug = false;
  options.extra = extra;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    auto spread = static_cast<uint8_t>((::getpid() + attempt * 7) % (kLastOctet - kFirstOctet + 1));
    options.listen_ip = devkit::LoopbackHostOrder(
        testsupport::QuietLoopbackOctet(kFirstOctet, kLastOctet, kFirstOctet + spread));
    if (auto node = testsupport::NodeProcess::Start(options, error, testsupport::Millis(kStartWaitMs)))
      return node;
  }
  return nullptr;
}

std::unique_ptr<NodeUnderTest> StartNode(const std::string& binary, std::string* error,
                                         const Json::Value& extra) {
  auto node = std::make_unique<NodeUnderTest>();
  node->process = LaunchNode(binary, error, extra);
  if (!node->process) return nullptr;
  const testsupport::NodeOptions& options = node->process->options();
  node->host = node->process->host();
  node->center = devkit::TestCenter::Connect(node->host, options.port_node);
  if (!node->center) {
    *error = "center port refused";
    return nullptr;
  }
  devkit::CenterLogin login;
  login.node_gid = node->process->node_gid();
  login.password = options.center_pwd;
  if (!node->center->Login(login, error) || !node->center->SendDirectory()) return nullptr;
  std::string host = node->host;
  if (!devkit::WaitUntil(
          [&] { return testsupport::PortAccepts(host, devkit::kOnlinePort); },
          devkit::Millis(10000))) {
    *error = "the online port did not open";
    return nullptr;
  }
  return node;
}

std::vector<int> BindClients(NodeUnderTest& node, const std::vector<uint32_t>& uids,
                             std::string* error, double* seconds) {
  std::vector<int> fds;
  auto start = std::chrono::steady_clock::now();
  for (size_t first = 0; first < uids.size(); first += kLoginBatch) {
    size_t count = std::min(kLoginBatch, uids.size() - first);
    if (!BindBatch(node, uids.data() + first, count, fds, error)) {
      // Keeps only the fully answered batches.
      size_t keep = first;
      for (size_t i = keep; i < fds.size(); ++i) ::close(fds[i]);
      fds.resize(keep);
      break;
    }
  }
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return fds;
}

Endpoints NodePairs(NodeUnderTest& node, size_t pairs, size_t size, std::string* error) {
  double seconds = 0;
  std::vector<int> fds = BindClients(node, BenchUids(pairs * 2), error, &seconds);
  if (fds.size() != pairs * 2) {
    CloseAll(fds);
    return {};
  }
  return Wrap(
      fds, size, [](size_t i) { return kFirstBenchUid + static_cast<uint32_t>(i ^ 1); },
      [](size_t i) { return i ^ 1; });
}

Endpoints NodeForwarders(NodeUnderTest& node, size_t senders, size_t size, std::string* error) {
  double seconds = 0;
  std::vector<int> fds = BindClients(node, BenchUids(senders), error, &seconds);
  if (fds.size() != senders) {
    CloseAll(fds);
    return {};
  }
  return Wrap(
      fds, size, [](size_t i) { return kFirstBenchUid + kFarUidOffset + static_cast<uint32_t>(i); },
      [](size_t i) { return i; });
}

CenterCounter::CenterCounter(devkit::TestCenter& center, Delivered& delivered,
                             size_t senders) {
  thread_ = std::thread([this, &center, &delivered, senders] {
    while (!stop_.load()) {
      auto frame = center.conn().ReceiveFrameView(devkit::Millis(50));
      if (!frame) {
        if (center.conn().closed() || center.conn().broken()) return;
        continue;
      }
      PkgHeader h;
      const bool ours = PkgPeekHeader(frame->data, static_cast<int>(frame->size), h) &&
                        h.cmd == kCmdMsg && h.s >= kFirstBenchUid &&
                        h.s - kFirstBenchUid < senders;
      if (ours) delivered.AddOutside(h.s - kFirstBenchUid);
      // Everything read is counted: the next frame needs another read.
      if (!center.conn().HasWholeFrame()) delivered.WakeLoop();
    }
  });
}

CenterCounter::~CenterCounter() {
  stop_ = true;
  thread_.join();
}

}  // namespace bench
