// Development client: the login road, messages, keep-alives, UDP query.
#include "support/dev_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "oxlib/address.h"
#include "oxlib/guid.h"
#include "oxlib/text.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session_records.h"
#include "support/dev_directory.h"
#include "support/dev_wire.h"
#include "support/packets.h"
#include "support/pc_client.h"

namespace testsupport {
namespace {

// Implements a development client that logs in over two TCP connections and then exchanges frames
// on the second. AccountLogin checks the account on the login port and yields a uid and a ticket.
// LogIn presents that ticket on the online port and learns the node id, which it stores with the
// connection in a new DevClient. Next is the receive loop: it sends keepalives on schedule, and
// Decode classifies each frame and acknowledges incoming messages. QueryUdpServer is independent
// of any client and asks the UDP service for its server entries.
int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The function-local static means every DevClient in the process draws message ids from one
// generator, created on first use.
MsgIdGenerator& MsgIds() {
  static MsgIdGenerator ids;
  return ids;
}

// The next frame with command `cmd` within `timeout`; other frames are skipped.
std::optional<Bytes> AwaitCmd(FrameConn& conn, uint8_t cmd, Millis timeout) {
  // Each receive gets only the time left, so skipping unwanted frames never runs past the
  // deadline. The first empty receive ends the wait.
  Deadline deadline(timeout);
  do {
    auto frame = conn.ReceiveFrame(Millis(deadline.RemainingMs()));
    if (!frame) return std::nullopt;
    if (PeekHeader(*frame).cmd == cmd) return frame;
  } while (!deadline.Expired());
  return std::nullopt;
}

std::string Where(const std::string& host, uint16_t port) {
  return host + ":" + std::to_string(port);
}

// Carries the result of the account check into the online login.
struct Account {
  uint32_t uid = 0;
  std::string ticket;
};

// Step one: the account check through the login port.
std::optional<Account> AccountLogin(const ClientOptions& o, std::string* error, Millis timeout) {
  auto conn = FrameConn::Connect(o.host, o.login_port, timeout);
  if (!conn) {
    *error = "cannot connect to the login port " + Where(o.host, o.login_port);
    return std::nullopt;
  }
  PcsPkg_UserLogin login;
  login.h.r = kLoginService;
  login.f3 = o.account;
  // Copies exactly digest.size() bytes, so f10 must hold at least that many.
  Sha256Digest digest = PasswordDigest(o.password);
  std::memcpy(login.f10, digest.data(), digest.size());
  PcsPkg_UserLoginR answer;
  // The answer is the first frame with the same command as the request. A failed send becomes "no
  // frame" and is reported as no answer.
  auto frame = SendPkg(*conn, login) ? AwaitCmd(*conn, login.h.cmd, timeout) : std::nullopt;
  if (!frame || !DecodeFrame(*frame, answer)) {
    *error = "no login answer from " + Where(o.host, o.login_port) +
             " (is the center connected to the node?)";
    return std::nullopt;
  }
  if (answer.result != kDevOk) {
    *error = "login refused: " + (answer.f3.empty() ? "result " + std::to_string(answer.result)
                                                    : answer.f3);
    return std::nullopt;
  }
  // The ticket is exactly kTicketBytes raw bytes from f21, taken by length, so zero bytes inside
  // it are kept.
  return Account{answer.f5, std::string(reinterpret_cast<const char*>(answer.f21), kTicketBytes)};
}

}  // namespace

// The first keepalive is due kKeepaliveSeconds after construction.
DevClient::DevClient(std::unique_ptr<FrameConn> conn, uint32_t uid, uint32_t node_id)
    : conn_(std::move(conn)), uid_(uid), node_id_(node_id),
      next_keepalive_(NowSeconds() + kKeepaliveSeconds) {}

// Returns nullptr with *error set on any failure, so error must not be null. The login-port
// connection belongs only to AccountLogin's scope.
std::unique_ptr<DevClient> DevClient::LogIn(const ClientOptions& o, std::string* error,
                                            Millis timeout) {
  auto account = AccountLogin(o, error, timeout);
  if (!account) return nullptr;
  auto conn = FrameConn::Connect(o.host, o.online_port, timeout);
  if (!conn) {
    *error = "cannot connect to the online port " + Where(o.host, o.online_port);
    return nullptr;
  }
  PcsPkg_Online_Login login;
  login.h.r = kOnlineService;
  login.h.s = account->uid;
  login.f2 = account->uid;
  std::memcpy(login.f6, account->ticket.data(), kTicketBytes);
  // Reports the client's own IP as seen on the local end of this connection.
  TextToAddr(conn->local_ip(), login.addr);
  PcsPkg_Online_LoginR answer;
  auto frame = SendPkg(*conn, login) ? AwaitCmd(*conn, login.h.cmd, timeout) : std::nullopt;
  if (!frame || !DecodeFrame(*frame, answer)) {
    *error = "no answer to the online login from " + Where(o.host, o.online_port);
    return nullptr;
  }
  if (answer.result != kDevOk) {
    *error = "online login refused (result " + std::to_string(answer.result) + ")";
    return nullptr;
  }
  // The node id comes from answer.f3, and later keepalives are addressed to it.
  return std::unique_ptr<DevClient>(new DevClient(std::move(conn), account->uid, answer.f3));
}

// Success means only that the frame was sent. Delivery shows up later from Next as a kAck carrying
// the same msg_id, which is written out only when the pointer is non-null.
bool DevClient::SendText(uint32_t to, const std::string& text, uint64_t* msg_id) {
  PPkg_Msg msg;
  msg.h.r = to;
  msg.h.s = uid_;
  msg.xid.SetPair(uid_, to);
  msg.id = MsgIds().Next(NowSeconds());
  msg.guid = NewGuid();
  MsgText body;
  body.text = ToWide(text);
  msg.SetContent(std::move(body));
  if (msg_id) *msg_id = msg.id;
  return SendPkg(*conn_, msg);
}

bool DevClient::SendKeepalive() {
  PcsPkg_Online_Keeplive ka;
  ka.h.r = node_id_;
  ka.h.s = uid_;
  ka.status = 1;
  return SendPkg(*conn_, ka);
}

// Frames of other commands return an Incoming with only cmd and from set. Next then drops them if
// their kind is kOther. A message or ack that fails to decode yields nullopt.
std::optional<Incoming> DevClient::Decode(const Bytes& frame) {
  Incoming in;
  PkgHeader h = PeekHeader(frame);
  in.cmd = h.cmd;
  in.from = h.s;
  if (h.cmd == kCmdMsg) {
    PPkg_Msg msg;
    if (!DecodeFrame(frame, msg)) return std::nullopt;
    in.kind = Incoming::kMessage;
    in.time = msg.send_time;
    in.msg_id = msg.id;
    in.text = ToNarrow(MsgSummary(msg));
    // Tell the sender the message arrived.
    PPkg_MsgR ack;
    ack.h.r = msg.h.s;
    ack.h.s = uid_;
    ack.result = kDevOk;
    ack.xid = msg.xid;
    ack.guid = msg.guid;
    ack.f4 = msg.id;
    SendPkg(*conn_, ack);
  } else if (h.cmd == kCmdMsgR) {
    PPkg_MsgR ack;
    if (!DecodeFrame(frame, ack)) return std::nullopt;
    in.kind = Incoming::kAck;
    in.msg_id = ack.f4;
    in.result = ack.result;
  } else if (h.cmd == PPkg_Logoff::kCmd) {
    PPkg_Logoff off;
    if (!DecodeFrame(frame, off)) return std::nullopt;
    in.kind = Incoming::kLogoff;
    in.result = off.reason;
  }
  return in;
}

std::optional<Incoming> DevClient::Next(Millis timeout) {
  Deadline deadline(timeout);
  do {
    int64_t now = NowSeconds();
    // A keepalive is sent whenever one is due, even mid-wait. A failed send ends Next.
    if (now >= next_keepalive_) {
      next_keepalive_ = now + kKeepaliveSeconds;
      if (!SendKeepalive()) return std::nullopt;
    }
    // The wait is cut at the next keepalive. For example, 5000 ms remaining with a keepalive due
    // in 2 s gives a 2000 ms receive, after which the loop sends it.
    int slice = std::min<int64_t>(deadline.RemainingMs(), (next_keepalive_ - now) * 1000);
    auto frame = conn_->ReceiveFrame(Millis(slice));
    if (frame) {
      auto in = Decode(*frame);
      if (in && in->kind != Incoming::kOther) return in;
    } else if (closed()) {
      return std::nullopt;
    }
  } while (!deadline.Expired());
  return std::nullopt;
}

// The target address is used both as the query's claimed address and as the packing peer. Each
// call uses a fresh unbound socket, so the kernel assigns a source port on sendto.
bool QueryUdpServer(const std::string& host, uint16_t port, uint8_t type,
                    std::vector<PkgServerEntry>* servers, std::string* error, Millis timeout) {
  OxAddr peer;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!TextToAddr(host, peer) || inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) {
    *error = "not an IPv4 address: " + host;
    return false;
  }
  PcsPkg_Server_Query query;
  query.type = type;
  query.addr = peer;
  uint8_t out[kUdpPackBuffer];
  int n = query.PackUdp(true, peer, port, out, sizeof(out));
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (n <= 0 || fd < 0 ||
      sendto(fd, out, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != n) {
    if (fd >= 0) close(fd);
    *error = "cannot send the query to " + Where(host, port);
    return false;
  }
  Deadline deadline(timeout);
  PcsPkg_Server_QueryR answer;
  bool ok = false;
  uint8_t in[65536];
  while (!ok && !deadline.Expired()) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, deadline.RemainingMs()) <= 0) break;
    ssize_t got = recv(fd, in, sizeof(in), 0);
    // Only a datagram that UnpackUdp consumes completely and that is not rejected counts. Anything
    // else is skipped while time remains.
    ok = got > 0 && answer.UnpackUdp(in, static_cast<int>(got)) == got && !answer.IsRejected();
  }
  close(fd);
  if (!ok) {
    *error = "no answer from the UDP service at " + Where(host, port);
    return false;
  }
  *servers = answer.servers;
  return true;
}

std::string LocalTimeText(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // localtime_r fills the caller's tm, so concurrent calls do not share a static result. The
  // format gives 19 characters, well within buf.
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace testsupport
