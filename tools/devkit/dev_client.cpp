// Development client: the login road, messages, keep-alives, UDP query.
#include "devkit/dev_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include "node/file/file_store.h"
#include "oxlib/address.h"
#include "oxlib/fs.h"
#include "oxlib/guid.h"
#include "oxlib/text.h"
#include "node/socket/route_ids.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session_records.h"
#include "devkit/dev_directory.h"
#include "devkit/dev_wire.h"
#include "devkit/packets.h"
#include "devkit/pc_client.h"

namespace devkit {
namespace {

int64_t NowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

MsgIdGenerator& MsgIds() {
  static MsgIdGenerator ids;
  return ids;
}

// The next frame with command `cmd` within `timeout`; other frames are skipped.
std::optional<Bytes> AwaitCmd(FrameConn& conn, uint8_t cmd, Millis timeout) {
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

struct Account {
  uint32_t uid = 0;
  std::string ticket;
  OxGuid node_gid;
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
  Sha256Digest digest = PasswordDigest(o.password);
  std::memcpy(login.f10, digest.data(), digest.size());
  PcsPkg_UserLoginR answer;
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
  return Account{answer.f5, std::string(reinterpret_cast<const char*>(answer.f21), kTicketBytes),
                 answer.f6};
}

}  // namespace

DevClient::DevClient(std::unique_ptr<FrameConn> conn, uint32_t uid, uint32_t node_id,
                     const OxGuid& node_gid)
    : conn_(std::move(conn)), uid_(uid), node_id_(node_id), node_gid_(node_gid),
      next_keepalive_(NowSeconds() + kKeepaliveSeconds) {}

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
  return std::unique_ptr<DevClient>(
      new DevClient(std::move(conn), account->uid, answer.f3, account->node_gid));
}

std::unique_ptr<DevClient> DevClient::Adopt(std::unique_ptr<FrameConn> conn, uint32_t uid,
                                            uint32_t node_id, const OxGuid& node_gid) {
  if (!conn) return nullptr;
  return std::unique_ptr<DevClient>(new DevClient(std::move(conn), uid, node_id, node_gid));
}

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
    if (now >= next_keepalive_) {
      next_keepalive_ = now + kKeepaliveSeconds;
      if (!SendKeepalive()) return std::nullopt;
    }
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

// ---- files ----

namespace {

constexpr size_t kPiece = 4096;            // bytes per data frame, as the node sends them
constexpr Millis kTransferIdle(10000);     // a transfer that makes no progress this long fails
// The node writes a store's last pieces after it took them: the check that
// the file is there asks again soon, then less often.
constexpr Millis kStoreCheckFirst(1);
constexpr Millis kStoreCheckMax(200);
// An upload packs this many pieces into one send; a download writes this
// many received pieces to its file with one call.
constexpr size_t kSendPieces = 16;
constexpr size_t kWritePieces = 64;

// The data of received pieces waiting to be written to the download's file,
// as views into the connection's buffer: written with one call once the run
// is full, before the connection reads again (which moves its buffer), or
// when the download ends.
class PieceRun {
 public:
  explicit PieceRun(int fd) : fd_(fd) {}
  void Keep(const uint8_t* data, size_t size) {
    iov_[count_++] = {const_cast<uint8_t*>(data), size};
  }
  bool Full() const { return count_ == kWritePieces; }
  bool Flush() {
    const bool ok = count_ == 0 || WriteVecFull(fd_, iov_, static_cast<int>(count_));
    count_ = 0;
    return ok;
  }

 private:
  int fd_;
  struct iovec iov_[kWritePieces];
  size_t count_ = 0;
};

// The fields of a data piece's frame and where its data lies in it, read in
// place; false when the frame is not a whole, readable data piece.
struct PieceView {
  OxGuid tid;
  uint64_t offset = 0;
  const uint8_t* data = nullptr;
  uint16_t size = 0;
};
bool ReadPieceView(const FrameConn::FrameView& frame, PieceView& piece) {
  PkgHeader h;
  if (!PkgPeekHeader(frame.data, static_cast<int>(frame.size), h) || h.cmd != kCmdTransData ||
      h.len != frame.size) {
    return false;
  }
  const int at = kPkgHeaderSize + ((h.mark & kMarkExt) != 0 ? kPkgExtSize : 0);
  const int body = static_cast<int>(h.len) - at - static_cast<int>(h.tail_len);
  if (body < PcsPkg_TransData::kFixedBody) return false;
  PkgCursor c(frame.data + at, body);
  uint8_t method = 0;
  uint32_t index = 0;
  c.GetId32(piece.tid).GetU8(method).GetU32(index).GetU64(piece.offset).GetU16(piece.size);
  if (!c.ok() || piece.size > body - PcsPkg_TransData::kFixedBody) return false;
  piece.data = frame.data + at + PcsPkg_TransData::kFixedBody;
  return true;
}

// Writes the frame of a piece without its data into `out`: header and fields
// for `size` bytes of data, which follow it on the wire (a piece of the
// client carries no trailer, so its data ends the frame). Returns the bytes
// written, 0 when it does not fit.
size_t PackPiecePrefix(PcsPkg_TransData& piece, uint16_t size, uint8_t* out, size_t room) {
  piece.fLength = 0;
  const int packed = piece.PackTcp(out, static_cast<int>(room));
  if (packed < kPkgHeaderSize + PcsPkg_TransData::kFixedBody || piece.h.tail_len != 0) return 0;
  piece.h.len = static_cast<uint16_t>(packed + size);
  PkgCursor header(out, kPkgHeaderSize);
  piece.h.Write(header);
  PkgCursor length(out + packed - 2, 2);
  length.PutU16(size);
  return static_cast<size_t>(packed);
}

// "KEEPER:NAME" <-> its parts.
std::string FileIdText(const OxGuid& keeper, const std::string& name) {
  return GuidToText(keeper) + ":" + name;
}
bool ParseFileId(const std::string& id, OxGuid* keeper, std::string* name) {
  size_t colon = id.find(':');
  if (colon == std::string::npos || !GuidFromText(*keeper, id.substr(0, colon))) return false;
  *name = id.substr(colon + 1);
  return name->size() >= 2;
}

}  // namespace

void DevClient::PrepareTransfer(PcsPkg_TransFile& t, uint8_t method, const OxGuid& keeper,
                                const std::string& name) {
  t.h.r = node_id_;
  t.h.s = uid_;
  t.tMethod = method;
  t.tType = kTransTypeFile;
  t.tId = NewGuid();
  t.tKeeper = keeper;
  t.fName = ToWide(name);
  t.tName = t.fName;
}

std::optional<Bytes> DevClient::AwaitTransfer(uint8_t cmd, const OxGuid& tid, Millis timeout) {
  Deadline deadline(timeout);
  do {
    auto frame = conn_->ReceiveFrame(Millis(std::min(deadline.RemainingMs(), 1000)));
    if (!frame) {
      if (closed()) return std::nullopt;
    } else if (PeekHeader(*frame).cmd == cmd) {
      // Both kinds start with their transfer id at a known place; decoding
      // tells which transfer a frame belongs to.
      if (cmd == kCmdTransFile) {
        PcsPkg_TransFile t;
        if (DecodeFrame(*frame, t) && t.tId == tid) return frame;
      } else {
        PcsPkg_TransData d;
        if (DecodeFrame(*frame, d) && d.tId == tid) return frame;
      }
    }
    MaybeKeepalive();
  } while (!deadline.Expired());
  return std::nullopt;
}

void DevClient::MaybeKeepalive() {
  if (NowSeconds() < next_keepalive_) return;
  next_keepalive_ = NowSeconds() + kKeepaliveSeconds;
  SendKeepalive();
}

bool DevClient::SendPieces(int fd, const OxGuid& tid, uint64_t size, std::string* error) {
  PcsPkg_TransData piece;
  piece.h.r = node_id_;
  piece.h.s = uid_;
  piece.tId = tid;
  piece.method = kTransStore;
  // A send's data is read with one call, and goes out from where it was
  // read, each piece behind the header and fields of its frame.
  constexpr size_t kPrefixRoom = 256;
  Bytes data(kSendPieces * kPiece);
  Bytes prefixes(kSendPieces * kPrefixRoom);
  for (uint64_t off = 0; off < size;) {
    const auto want = static_cast<size_t>(std::min<uint64_t>(data.size(), size - off));
    if (ReadFdFull(fd, data.data(), want) != want) {
      *error = "the file changed while it was uploaded";
      return false;
    }
    struct iovec iov[2 * kSendPieces];
    int count = 0;
    for (size_t at = 0, i = 0; at < want; at += kPiece, ++i) {
      const auto n = static_cast<uint16_t>(std::min(kPiece, want - at));
      piece.fOffset = off + at;
      uint8_t* prefix = prefixes.data() + i * kPrefixRoom;
      const size_t packed = PackPiecePrefix(piece, n, prefix, kPrefixRoom);
      if (packed == 0) {
        *error = "cannot pack a piece of the upload";
        return false;
      }
      iov[count++] = {prefix, packed};
      iov[count++] = {data.data() + at, n};
    }
    if (!conn_->SendVec(iov, count)) {
      *error = "the node closed the connection during the upload";
      return false;
    }
    off += want;
    if (progress_ && !progress_(want)) {
      *error = "stopped";
      return false;
    }
  }
  return true;
}

bool DevClient::Upload(const std::string& path, std::string* file_id, std::string* error) {
  int fd = OpenFile(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    *error = "cannot read the file " + path;
    return false;
  }
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size == 0) {
    ::close(fd);
    *error = "the node does not store empty files: " + path;
    return false;
  }
  PcsPkg_TransFile store;
  // The stored name is the transfer id: 32 letters and digits, so the node's
  // fan-out directories for it exist.
  OxGuid tid = NewGuid();
  PrepareTransfer(store, kTransStore, node_gid_, GuidToText(tid));
  store.tId = tid;
  store.tSize = store.fSize = size;
  store.fTime = static_cast<uint64_t>(st.st_mtime);
  bool sent = SendPkg(*conn_, store);
  if (!sent) *error = "the node closed the connection";
  sent = sent && SendPieces(fd, tid, size, error);
  ::close(fd);
  if (!sent) return false;
  // The node confirms nothing on success; asking for the file with its size
  // and time shows whether it is stored whole (the answer then keeps the
  // fetch method and names the size), which may take a moment.
  const std::string name = GuidToText(tid);
  Deadline deadline(kTransferIdle);
  for (Millis step = kStoreCheckFirst; !deadline.Expired(); step = std::min(step * 2, kStoreCheckMax)) {
    PcsPkg_TransFile check;
    PrepareTransfer(check, kTransFetch, node_gid_, name);
    check.fSize = size;
    check.fTime = store.fTime;
    auto frame = SendPkg(*conn_, check) ? AwaitTransfer(kCmdTransFile, check.tId, kTransferIdle)
                                        : std::nullopt;
    PcsPkg_TransFile answer;
    if (!frame || !DecodeFrame(*frame, answer)) break;
    if (answer.tMethod == kTransFetch && answer.fSize == size) {
      *file_id = FileIdText(node_gid_, name);
      return true;
    }
    std::this_thread::sleep_for(step);
  }
  *error = "the node did not confirm the stored file";
  return false;
}

bool DevClient::ReceivePieces(const OxGuid& tid, uint64_t size, int fd, uint64_t* got) {
  PieceRun run(fd);
  uint64_t expected = 0;  // received, written or waiting in the run
  Deadline idle(kTransferIdle);
  bool ok = true;
  while (ok && expected < size) {
    // The data waiting in the run lies in the connection's buffer: written
    // before a receive that reads, which may move that buffer.
    if (!conn_->HasWholeFrame() && !run.Flush()) return false;
    auto frame = conn_->ReceiveFrameView(Millis(std::min(idle.RemainingMs(), 1000)));
    MaybeKeepalive();
    if (!frame) {
      if (closed() || idle.Expired()) break;
      continue;
    }
    PieceView piece;
    if (!ReadPieceView(*frame, piece) || !(piece.tid == tid)) continue;
    // Pieces arrive in order; anything else means the stream lost a piece.
    if (piece.offset != expected || expected + piece.size > size) break;
    expected += piece.size;
    if (progress_ && !progress_(piece.size)) break;
    run.Keep(piece.data, piece.size);
    if (run.Full()) ok = run.Flush();
    idle = Deadline(kTransferIdle);
  }
  const bool whole = ok && expected == size && run.Flush();
  *got = whole ? expected : 0;
  return whole;
}

bool DevClient::Download(const std::string& file_id, const std::string& out_path, uint64_t* size,
                         std::string* error) {
  OxGuid keeper;
  std::string name;
  if (!ParseFileId(file_id, &keeper, &name)) {
    *error = "not a file id (KEEPER:NAME): " + file_id;
    return false;
  }
  PcsPkg_TransFile fetch;
  PrepareTransfer(fetch, kTransFetch, keeper, name);
  PcsPkg_TransFile answer;
  auto frame = SendPkg(*conn_, fetch) ? AwaitTransfer(kCmdTransFile, fetch.tId, kTransferIdle)
                                      : std::nullopt;
  if (!frame || !DecodeFrame(*frame, answer)) {
    *error = "no answer to the download request";
    return false;
  }
  // The node stores no empty files; a keeper that cannot open the file
  // answers with the fetch method but no size.
  if (answer.tMethod != kTransFetch || answer.fSize == 0) {
    *error = "the file " + file_id + " is not available";
    return false;
  }
  const std::string tmp = out_path + ".part";
  int fd = OpenFile(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot write " + tmp;
    return false;
  }
  uint64_t got = 0;
  bool ok = ReceivePieces(fetch.tId, answer.fSize, fd, &got);
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), out_path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    *error = "the download of " + file_id + " broke off after " + std::to_string(got) + " of " +
             std::to_string(answer.fSize) + " bytes";
    return false;
  }
  *size = got;
  return true;
}

std::optional<uint32_t> AdminLogIn(const ClientOptions& o, std::string* error, Millis timeout) {
  auto conn = FrameConn::Connect(o.host, o.admin_port, timeout);
  if (!conn) {
    *error = "cannot connect to the administrator port " + Where(o.host, o.admin_port);
    return std::nullopt;
  }
  PcsPkg_Admin_Login login;
  login.h.r = route::kAdminService;
  login.account = o.account;
  Sha256Digest digest = PasswordDigest(o.password);
  std::memcpy(login.pwd, digest.data(), digest.size());
  login.time = static_cast<uint64_t>(NowSeconds());
  PcsPkg_Admin_LoginR answer;
  auto frame = SendPkg(*conn, login) ? AwaitCmd(*conn, login.h.cmd, timeout) : std::nullopt;
  if (!frame || !DecodeFrame(*frame, answer)) {
    *error = "no answer to the administrator login from " + Where(o.host, o.admin_port);
    return std::nullopt;
  }
  if (answer.ret != kDevOk) {
    *error = "administrator login refused: " + answer.str;
    return std::nullopt;
  }
  // A console the node has not bound would be closed by this keep-alive.
  PcsPkg_Admin_Keeplive ka;
  ka.h.r = answer.center;
  ka.h.s = answer.uid;
  ka.uid = answer.uid;
  if (!SendPkg(*conn, ka) || !conn->StaysQuiet(Millis(500))) {
    *error = "the node did not keep the administrator session";
    return std::nullopt;
  }
  return answer.uid;
}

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
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace devkit
