// Frame connection: blocking socket plus poll() with deadlines; frames are cut
// from the byte stream by the length field in the first two bytes.
#include "devkit/frame_conn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "oxlib/fs.h"
#include "protocol/pkg.h"

namespace devkit {
namespace {

// A read takes this much at first, doubling up to the maximum while reads
// fill it.
constexpr size_t kReadFirst = 16384;
constexpr size_t kReadMax = 256 * 1024;

// True only when poll reports the descriptor writable before the deadline; a timeout, a poll
// error, or readiness with only error or hang-up flags all give false.
bool WaitWritable(int fd, const Deadline& deadline) {
  pollfd p{fd, POLLOUT, 0};
  return ::poll(&p, 1, deadline.RemainingMs()) == 1 && (p.revents & POLLOUT);
}

}  // namespace

// Most significant byte first: the bytes 0x12 0x34 give 0x1234.
uint16_t ReadBe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t ReadBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
void WriteBe16(uint8_t* p, uint16_t value) {
  p[0] = static_cast<uint8_t>(value >> 8);
  p[1] = static_cast<uint8_t>(value);
}
// The high 16 bits go first, so 0x01020304 is written as 01 02 03 04.
void WriteBe32(uint8_t* p, uint32_t value) {
  WriteBe16(p, static_cast<uint16_t>(value >> 16));
  WriteBe16(p + 2, static_cast<uint16_t>(value));
}

std::unique_ptr<FrameConn> FrameConn::Connect(const std::string& host, uint16_t port, Millis timeout) {
  return ConnectFrom("", host, port, timeout);
}

std::unique_ptr<FrameConn> FrameConn::ConnectFrom(const std::string& source, const std::string& host,
                                                  uint16_t port, Millis timeout) {
  // The socket starts non-blocking so that connect can be bounded by `timeout`; Prepare makes it
  // blocking once connected.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return nullptr;
  // The connection owns the descriptor from here, so every early null return closes the socket
  // through the destructor.
  std::unique_ptr<FrameConn> conn(new FrameConn(fd));
  // With an empty source the kernel picks the local address; the zeroed port in `from` lets it
  // pick any port.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      return nullptr;
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) return nullptr;
  // A non-blocking connect normally fails with EINPROGRESS, but it may also succeed at once and
  // skip the wait. Writability alone does not mean success, because a failed connect also wakes
  // poll. SO_ERROR is what tells the two apart.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS || !WaitWritable(fd, Deadline(timeout))) return nullptr;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return nullptr;
  }
  conn->Prepare();
  return conn;
}

std::unique_ptr<FrameConn> FrameConn::Adopt(int fd) {
  if (fd < 0) return nullptr;
  std::unique_ptr<FrameConn> conn(new FrameConn(fd));
  conn->Prepare();
  return conn;
}

void FrameConn::Prepare() {
  // Blocking from here on: sends are small and loopback; receives use poll().
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in local{};
  socklen_t local_len = sizeof local;
  // When getsockname fails, local_ip_ stays empty and local_port_ stays 0. PcClient sends local_ip
  // in its online login and matches the forwarded login by local_port.
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    local_ip_ = text;
    local_port_ = ntohs(local.sin_port);
  }
}

// read_size_ starts at kReadFirst and only grows, in ReadSome.
FrameConn::FrameConn(int fd) : fd_(fd), read_size_(kReadFirst) {}

FrameConn::~FrameConn() { Close(); }

// Repeated calls are harmless. Afterwards ReadSome returns false at once, and SendVec returns
// false for any non-empty send because its loop no longer runs.
void FrameConn::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

bool FrameConn::SendBytes(const Bytes& bytes) { return SendBytes(bytes.data(), bytes.size()); }

bool FrameConn::SendBytes(const uint8_t* data, size_t size) {
  struct iovec one = {const_cast<uint8_t*>(data), size};
  // A zero size passes zero pieces, so SendVec returns true without a system call.
  return SendVec(&one, size > 0 ? 1 : 0);
}

// sendmsg may take only part of the pieces. SkipVecDone moves `iov` past the `n` bytes sent and
// returns how many pieces remain. IOV_MAX bounds each call. MSG_NOSIGNAL turns a write to a closed
// peer into an error return instead of SIGPIPE.
bool FrameConn::SendVec(struct iovec* iov, int count) {
  while (count > 0 && fd_ >= 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(std::min(count, IOV_MAX));
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    count = SkipVecDone(iov, count, static_cast<size_t>(n));
  }
  return count == 0;
}

bool FrameConn::ReadSome(const Deadline& deadline) {
  if (closed_ || fd_ < 0) return false;
  // Taken frames are dropped from the front only now, so cutting frames
  // moves no bytes.
  if (head_ > 0) {
    // Moves the unread bytes to the front, e.g. head_ 100 and tail_ 130 leave 30 bytes at offset 0
    // with tail_ 30. This move is why a FrameView is valid only until the next call.
    std::memmove(in_.data(), Unread(), UnreadSize());
    tail_ -= head_;
    head_ = 0;
  }
  // Room for the unread bytes plus one full read; the vector only grows.
  if (in_.size() < tail_ + read_size_) in_.resize(tail_ + read_size_);
  uint8_t* at = in_.data() + tail_;
  // Data usually waits already while a stream flows: poll only when not.
  ssize_t n = ::recv(fd_, at, read_size_, MSG_DONTWAIT);
  if (n < 0 && errno == EAGAIN) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or poll error returns false without setting closed_, so the caller may read again
    // later.
    if (::poll(&p, 1, deadline.RemainingMs()) <= 0) return false;
    n = ::recv(fd_, at, read_size_, 0);
  }
  // An interrupted or spurious wake-up appends nothing but returns true, so the caller's loop
  // tries again within the same deadline.
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    // Orderly close or reset: both mean the node dropped us.
    closed_ = true;
    return false;
  }
  tail_ += static_cast<size_t>(n);
  // Only a read that fills the whole request doubles it: 16384, 32768, 65536, 131072, then the
  // 262144 cap after four full reads.
  if (static_cast<size_t>(n) == read_size_) read_size_ = std::min(read_size_ * 2, kReadMax);
  return true;
}

size_t FrameConn::CompleteFrameLength() {
  // A positive result is the length of a complete frame. kFrameError sets the sticky broken_ flag.
  // Any other non-positive result (an incomplete frame) gives 0.
  int n = PkgNextFrame(Unread(), static_cast<int>(UnreadSize()));
  if (n == kFrameError) broken_ = true;
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::optional<FrameConn::FrameView> FrameConn::ReceiveFrameView(Millis timeout) {
  Deadline deadline(timeout);
  // Frames already buffered are returned before any read, even with a zero timeout. All reads in
  // the loop share one deadline.
  for (;;) {
    size_t length = CompleteFrameLength();
    if (length > 0) {
      FrameView view{Unread(), length};
      // Only head_ advances; the frame's bytes stay in place until the next ReadSome compacts the
      // buffer.
      head_ += length;
      return view;
    }
    // Once broken_ is set, no further reads happen, because a frame boundary can no longer be
    // found.
    if (broken_ || !ReadSome(deadline)) return std::nullopt;
  }
}

std::optional<Bytes> FrameConn::ReceiveFrame(Millis timeout) {
  auto view = ReceiveFrameView(timeout);
  if (!view) return std::nullopt;
  return Bytes(view->data, view->data + view->size);
}

bool FrameConn::WaitClosed(Millis timeout) {
  Deadline deadline(timeout);
  while (!closed_ && !deadline.Expired()) ReadSome(deadline);
  return closed_;
}

bool FrameConn::StaysQuiet(Millis quiet) {
  // Counts whole frames before and after, so bytes of a partial frame arriving do not break the
  // quiet. The wait always lasts the full `quiet` time unless the peer closes.
  size_t before = BufferedFrames();
  Deadline deadline(quiet);
  while (!closed_ && !deadline.Expired()) ReadSome(deadline);
  return !closed_ && BufferedFrames() == before;
}

bool FrameConn::HasWholeFrame() const {
  return PkgNextFrame(Unread(), static_cast<int>(UnreadSize())) > 0;
}

// Walks the buffered frames without taking them, stopping at the first incomplete or bad one.
size_t FrameConn::BufferedFrames() const {
  size_t count = 0;
  size_t at = 0;
  for (;;) {
    int n = PkgNextFrame(Unread() + at, static_cast<int>(UnreadSize() - at));
    if (n <= 0) return count;
    at += static_cast<size_t>(n);
    ++count;
  }
}

}  // namespace devkit
