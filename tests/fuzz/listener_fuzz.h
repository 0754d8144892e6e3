// The whole read path of every listener under arbitrary bytes. One socket
// context (everything the socket thread owns) runs on a private loop in the
// calling thread with its listeners on a loopback address; a scripted center
// is logged in on the node port; each input is written on a real connection
// to the listener it names, in pieces of the size it names, so that frame
// walking, the login rules, the binding of users and administrators, mobile
// trailer reading and everything the center link decodes see exactly what a
// peer can send. A file service runs on its own thread with its stores under
// a private temporary data root, so that file-control packets, stores, data
// pieces, cancels and removals (long and deep names among them) go the whole
// way to the disk.
//
// Shared by the libFuzzer target and the unit test that replays the seed
// corpus (tests/data/listeners) on every run. Everything here runs on the
// thread that built the rig, which is the rig's socket thread.
//
// Input layout: byte 0 picks the target (Target below), byte 1 the piece
// size (kPieceSizes), the rest is the byte stream; for UDP every piece is one
// datagram. Bound targets first log in and are bound by the scripted center,
// as user kUser (PC and mobile), administrator kAdmin or relay user kUser.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "node/file/file_thread.h"
#include "node/settings/node_context.h"
#include "node/socket/route_ids.h"
#include "node/socket/socket_context.h"
#include "oxlib/digest.h"
#include "oxlib/keys.h"
#include "oxlib/message.h"
#include "oxlib/text.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"

namespace listener_fuzz {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kNodeId = 1100;
constexpr uint32_t kCenterId = 1024;
constexpr uint32_t kUser = 10001;
constexpr uint32_t kAdmin = route::kAdminIdFirst;
constexpr uint32_t kRelayNo = 7;
constexpr uint8_t kRelayKind = 1;
// As in the center login of the frame seeds, so that a seed can take over
// the center link.
constexpr char kNodeGid[] = "FEDCBA9876543210FEDCBA9876543210";
constexpr char kCenterPassword[] = "pw";

enum Target : uint8_t {
  kLogin,
  kOnline,
  kOnlineBound,
  kMobile,
  kMobileBound,
  kAdminPort,
  kAdminBound,
  kRelay,
  kRelayBound,
  kCenterNew,   // a second connection on the node port
  kCenterLink,  // the logged-in center's own connection
  kApi,
  kUdp,
  kTargetCount,
};

// 0 writes the stream at once.
constexpr size_t kPieceSizes[] = {0, 1, 3, 7, 20, 64, 512, 4096};
constexpr size_t kMaxStream = 140000;  // two frames of the largest size
// Loop turns a wait may take; a turn lasts at most the engine's 1 ms tick.
constexpr int kSettleTurns = 3000;
constexpr int kTurnsPerPiece = 2;

// The rig's fixed loopback address: 127.250.<pid-derived>.1, apart from the
// unit tests' and integration nodes' addresses, so a campaign and a test run
// can share the machine.
inline uint32_t RigHostOrder() {
  const uint32_t n = static_cast<uint32_t>(getpid());
  return (127u << 24) | (250u << 16) | ((n % 250u + 1u) << 8) | 1u;
}

inline NodePorts RigPorts() {
  NodePorts p;
  p.udp = p.login = 19055;
  p.online = 19056;
  p.relay = 19057;
  p.mobile = 19058;
  p.node = 19065;
  p.admin = 19085;
  p.api = 19086;
  return p;
}

inline Bytes Pack(PPkg& pkg, const AesKey* key = nullptr) {
  Bytes out(kMaxSendFrame);
  const int n = pkg.PackTcp(out.data(), static_cast<int>(out.size()), key);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

inline Bytes LoginFrame(uint32_t service, uint32_t sender) {
  PPkg_Unknown pkg;
  pkg.h.cmd = kCmdLogin;
  pkg.h.r = service;
  pkg.h.s = sender;
  pkg.body = {'l', 'o', 'g', 'i', 'n'};
  return Pack(pkg);
}

// A non-blocking loopback socket of the test side.
class Socket {
 public:
  Socket(int type, uint32_t host, uint16_t port) {
    fd_ = socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(host);
    sa.sin_port = htons(port);
    ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 &&
          fcntl(fd_, F_SETFL, O_NONBLOCK) == 0;
  }
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool ok() const { return ok_; }
  bool closed() const { return closed_; }
  // Sends what the kernel takes now; the rest is returned by count.
  size_t SendSome(const uint8_t* p, size_t n) {
    const ssize_t sent = send(fd_, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) closed_ = true;
      return 0;
    }
    return static_cast<size_t>(sent);
  }
  // Reads and drops everything that arrived; notes an orderly close.
  void Drain() {
    uint8_t chunk[16384];
    for (;;) {
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n > 0) continue;
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      return;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

class Rig {
 public:
  Rig() {
    // The node's writes to a peer that went away must fail, not kill.
    signal(SIGPIPE, SIG_IGN);
    GuidFromText(node_.settings.node_gid, std::string_view(kNodeGid));
    tid_ = static_cast<uint64_t>(syscall(SYS_gettid));
    OpenThreadQueue(tid_);
    plan_.addr = AddrFromIPv4(RigHostOrder());
    plan_.ports = RigPorts();
    const Sha256Digest d = Sha256(std::string_view(kCenterPassword));
    plan_.center_pwd_digest.assign(d.begin(), d.end());
    ok_ = MakeDataRoot();
    file_ = std::make_unique<FileThread>(node_);
    ok_ = ok_ && file_->Start();
    ctx_ = std::make_unique<SocketContext>(engine_, node_, file_.get());
    ok_ = ok_ && ctx_->Init(tid_) && ctx_->StartListeners(plan_);
  }
  ~Rig() {
    center_.reset();
    udp_.reset();
    ctx_.reset();
    file_->StopAndJoin();
    file_.reset();
    CloseThreadQueue(tid_);
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  bool ok() const { return ok_; }
  SocketContext& context() const { return *ctx_; }

  // Runs one input; returns what went wrong with the node ("" when nothing).
  std::string Run(const uint8_t* data, size_t size) {
    if (!ok_) return "the listeners did not open";
    if (size < 2 || size - 2 > kMaxStream) return {};
    if (!EnsureCenter()) return "the scripted center cannot log in";
    KeepCenterAlive();
    const auto target = static_cast<Target>(data[0] % kTargetCount);
    const size_t piece = kPieceSizes[data[1] % std::size(kPieceSizes)];
    const uint8_t* stream = data + 2;
    const size_t len = size - 2;
    if (target == kUdp) {
      SendDatagrams(stream, len, piece);
    } else if (target == kCenterLink) {
      Write(*center_, stream, len, piece);
      // The stream may end inside a frame, which would swallow the next
      // input's center frames: the next input gets a fresh center link.
      center_.reset();
    } else {
      std::unique_ptr<Socket> client = Open(target);
      if (client == nullptr) return "no connection (or no binding) on the listener of target " + std::to_string(target);
      Write(*client, stream, len, piece);
    }
    Settle();
    if (ClientTarget(target) && !CenterUp()) {
      return "a client's bytes took the center link down (target " + std::to_string(target) +
             (center_ != nullptr && center_->closed() ? ", closed by the node" : "") +
             (ctx_->router().CenterUp() ? "" : ", no center logged in") + ")";
    }
    return {};
  }

 private:
  bool CenterUp() { return center_ != nullptr && !center_->closed() && ctx_->router().CenterUp(); }
  bool ClientTarget(Target t) const { return t != kCenterNew && t != kCenterLink; }

  void Turn(uv_run_mode mode) {
    uv_run(ctx_->loop(), mode);
    if (center_) center_->Drain();
    if (udp_) udp_->Drain();
  }
  bool TurnUntil(const std::function<bool()>& done) {
    for (int i = 0; i < kSettleTurns; ++i) {
      if (done()) return true;
      Turn(UV_RUN_ONCE);
    }
    return done();
  }

  // Logs the scripted center in (again) and reopens the online listener the
  // way the center does: with an organisation list.
  bool EnsureCenter() {
    if (CenterUp()) return true;
    center_.reset();
    TurnUntil([this] { return !ctx_->router().CenterUp(); });
    center_ = std::make_unique<Socket>(SOCK_STREAM, RigHostOrder(), plan_.ports.node);
    if (!center_->ok()) return false;
    PnsPkg_Login login;
    login.h.r = kCenterId;
    login.center_ver = TcpSrvCenter::kMinCenterVersion;
    login.node_id = kNodeId;
    login.node_guid = node_.settings.node_gid;
    login.password = plan_.center_pwd_digest;
    login.echo = "fuzz";
    if (!SendAll(*center_, Pack(login, &node_.keys.packet_key))) return false;
    if (!TurnUntil([this] { return ctx_->router().CenterUp(); })) return false;
    PcsPkg_OrgList orgs;
    orgs.h.r = kNodeId;
    orgs.h.s = kCenterId;
    if (!SendAll(*center_, Pack(orgs))) return false;
    return TurnUntil([this] { return ctx_->online().IsListening(); });
  }

  // The node closes a connection that exchanged nothing for 45 seconds: a
  // campaign may go that long without an input for the center link (a
  // slow machine, inputs that take seconds), so the scripted center sends
  // a keep-alive every 10 seconds, as a real one does.
  void KeepCenterAlive() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_keepalive_ < std::chrono::seconds(10)) return;
    last_keepalive_ = now;
    PnsPkg_Keeplive keepalive;
    keepalive.h.r = kNodeId;
    keepalive.h.s = kCenterId;
    SendAll(*center_, Pack(keepalive));
  }

  bool SendAll(Socket& s, const Bytes& b) { return Write(s, b.data(), b.size(), 0); }

  // Writes `len` bytes in pieces of `piece` (0: all at once), letting the
  // node read after each piece. False when the node closed the connection.
  bool Write(Socket& s, const uint8_t* p, size_t len, size_t piece) {
    size_t done = 0;
    for (int turns = 0; done < len && !s.closed() && turns < kSettleTurns; ++turns) {
      const size_t want = piece == 0 ? len - done : std::min(piece, len - done);
      done += s.SendSome(p + done, want);
      for (int i = 0; i < kTurnsPerPiece; ++i) Turn(UV_RUN_NOWAIT);
      s.Drain();
    }
    return !s.closed();
  }

  void SendDatagrams(const uint8_t* p, size_t len, size_t piece) {
    if (!udp_) udp_ = std::make_unique<Socket>(SOCK_DGRAM, RigHostOrder(), plan_.ports.udp);
    const size_t step = piece == 0 ? len : piece;
    for (size_t at = 0; at < len; at += step) {
      udp_->SendSome(p + at, std::min(step, len - at));
      for (int i = 0; i < kTurnsPerPiece; ++i) Turn(UV_RUN_NOWAIT);
    }
  }

  uint16_t PortOf(Target t) const {
    const NodePorts& p = plan_.ports;
    switch (t) {
      case kLogin: return p.login;
      case kOnline: case kOnlineBound: return p.online;
      case kMobile: case kMobileBound: return p.mobile;
      case kAdminPort: case kAdminBound: return p.admin;
      case kRelay: case kRelayBound: return p.relay;
      case kCenterNew: return p.node;
      case kApi: return p.api;
      default: return 0;
    }
  }
  UVTcpSrv* ServerOf(Target t) const {
    SocketContext& c = *ctx_;
    switch (t) {
      case kLogin: return &c.login();
      case kOnline: case kOnlineBound: return &c.online();
      case kMobile: case kMobileBound: return &c.mobile();
      case kAdminPort: case kAdminBound: return &c.admin();
      case kRelay: case kRelayBound: return &c.relay();
      case kCenterNew: return &c.center();
      case kApi: return &c.api();
      default: return nullptr;
    }
  }

  // A connection to the target's listener, accepted, logged in and bound
  // when the target asks for it; null when that fails.
  std::unique_ptr<Socket> Open(Target t) {
    UVTcpSrv* srv = ServerOf(t);
    const size_t before = srv->ConnectionCount();
    auto s = std::make_unique<Socket>(SOCK_STREAM, RigHostOrder(), PortOf(t));
    if (!s->ok() || !TurnUntil([&] { return srv->ConnectionCount() > before; })) return nullptr;
    const uint64_t conn = srv->Connections().rbegin()->first;  // ids only grow
    switch (t) {
      case kOnlineBound: return Bind(std::move(s), route::kOnlineService, kUser, conn, false);
      case kMobileBound: return Bind(std::move(s), route::kMobileService, kUser, conn, true);
      case kAdminBound: return Bind(std::move(s), route::kAdminService, kAdmin, conn, false);
      case kRelayBound: return RelayLogin(std::move(s));
      default: return s;
    }
  }

  // The login the client sends, then the center's user change that binds it.
  std::unique_ptr<Socket> Bind(std::unique_ptr<Socket> s, uint32_t service, uint32_t id,
                               uint64_t conn, bool mobile) {
    if (!SendAll(*s, LoginFrame(service, id))) return nullptr;
    PnsPkg_UserChg chg;
    chg.h.r = kNodeId;
    chg.h.s = kCenterId;
    chg.action = kUserChgOnline;
    chg.uid = id;
    chg.user.uid = id;
    (mobile ? chg.user.mobile_status : chg.user.pc_status) = 1;
    (mobile ? chg.mobile_conn : chg.pc_conn) = conn;
    if (!SendAll(*center_, Pack(chg))) return nullptr;
    SocketContext& c = *ctx_;
    const bool bound = TurnUntil([&] {
      if (service == route::kAdminService) return c.registry().FindAdmin(id) == conn;
      return mobile ? c.mobile().UserConnection(id) != nullptr
                    : c.online().UserConnection(id) != nullptr;
    });
    return bound ? std::move(s) : nullptr;
  }

  std::unique_ptr<Socket> RelayLogin(std::unique_ptr<Socket> s) {
    PcsRelay_Login login;
    login.h.r = route::kRelayService;
    login.h.s = kUser;
    login.kind = kRelayKind;
    login.relay_no = kRelayNo;
    login.SetCredential();
    return SendAll(*s, Pack(login, &node_.keys.packet_key)) ? std::move(s) : nullptr;
  }

  // Lets the node read what is left, then closes every client connection
  // (the center's stays) and waits until the listeners have let them go.
  void Settle() {
    for (int i = 0; i < kTurnsPerPiece; ++i) Turn(UV_RUN_NOWAIT);
    SocketContext& c = *ctx_;
    const uint64_t center_conn = c.router().CenterConnectionId();
    UVTcpSrv* clients[] = {&c.login(), &c.online(), &c.mobile(),
                           &c.admin(), &c.relay(), &c.api()};
    for (UVTcpSrv* srv : clients) srv->CloseAllConnections();
    for (const auto& [id, conn] : c.center().Connections()) {
      if (id != center_conn) conn->Close();
    }
    TurnUntil([&] {
      size_t open = 0;
      for (const UVTcpSrv* srv : clients) open += srv->ConnectionCount();
      return open == 0 && c.center().ConnectionCount() <= 1;
    });
  }

  // A private data root under the temporary directory, with the stores.
  bool MakeDataRoot() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") +
                          "/listener_fuzz_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    root_ = pattern;
    return node_.settings.SetDataRoot(ToWide(root_ + "/"));
  }

  NodeContext node_;
  std::string root_;
  std::unique_ptr<FileThread> file_;
  SocketEngine engine_;
  std::unique_ptr<SocketContext> ctx_;
  ListenPlan plan_;
  uint64_t tid_ = 0;
  bool ok_ = false;
  std::unique_ptr<Socket> center_;
  std::unique_ptr<Socket> udp_;
  std::chrono::steady_clock::time_point last_keepalive_ = std::chrono::steady_clock::now();
};

}  // namespace listener_fuzz
