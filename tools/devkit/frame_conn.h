// A blocking TCP connection for the development peers that speaks in whole
// frames: bytes go out as given, and what comes in is cut into frames by the
// 16-bit length at the start of every frame. Every receive is bounded by a deadline. Reads
// start small and grow while they come back full, so that a bulk stream (a
// download) costs few system calls and an idle connection little memory.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devkit/deadline.h"

namespace devkit {

using Bytes = std::vector<uint8_t>;

class FrameConn {
 public:
  // Connects to host:port (IPv4 dotted text); null when refused or not
  // connected within `timeout`.
  static std::unique_ptr<FrameConn> Connect(const std::string& host, uint16_t port,
                                            Millis timeout = Millis(3000));
  // As Connect, from the local address `source` (IPv4 dotted text, any port).
  static std::unique_ptr<FrameConn> ConnectFrom(const std::string& source, const std::string& host,
                                                uint16_t port, Millis timeout = Millis(3000));
  // Takes over `fd`, a connected TCP socket (blocking or not) that nothing
  // has read a partial frame from; null when `fd` is negative.
  static std::unique_ptr<FrameConn> Adopt(int fd);
  ~FrameConn();
  FrameConn(const FrameConn&) = delete;
  FrameConn& operator=(const FrameConn&) = delete;

  // Writes all bytes; false when the connection is gone.
  bool SendBytes(const Bytes& bytes);
  bool SendBytes(const uint8_t* data, size_t size);
  // Writes the bytes of `count` pieces in order, with as few system calls as
  // the socket takes them; `iov` is used up. False when the connection is gone.
  bool SendVec(struct iovec* iov, int count);

  // The next whole frame received, or nothing when `timeout` passes, the peer
  // closed before a whole frame arrived, or the stream carries a length below
  // the header size (then broken() turns true).
  std::optional<Bytes> ReceiveFrame(Millis timeout);

  // As ReceiveFrame, without the copy: the frame stays in the connection's
  // buffer and the view is valid until the next call on this connection.
  struct FrameView {
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  std::optional<FrameView> ReceiveFrameView(Millis timeout);

  // Reads until the peer closes the connection; true when it did within
  // `timeout`. Frames that arrive before the close stay available to
  // ReceiveFrame.
  bool WaitClosed(Millis timeout);

  // True once no frame arrived within `quiet` and the peer did not close:
  // used to show that nothing is delivered. Frames received are kept.
  bool StaysQuiet(Millis quiet);

  // Number of whole frames already buffered.
  size_t BufferedFrames() const;
  // True when a whole frame is buffered: the next receive reads nothing, so
  // the views taken so far stay valid.
  bool HasWholeFrame() const;

  bool closed() const { return closed_; }
  bool broken() const { return broken_; }
  // This side's address and port as the node sees them.
  const std::string& local_ip() const { return local_ip_; }
  uint16_t local_port() const { return local_port_; }

  // Closes the socket at once (the peer sees an orderly close).
  void Close();

 private:
  explicit FrameConn(int fd);
  // Makes the socket blocking, turns TCP_NODELAY on, notes the local address.
  void Prepare();
  // Waits up to `deadline` for bytes and appends them; false on timeout or close.
  bool ReadSome(const Deadline& deadline);
  // Length of the first buffered frame when it is complete, else 0.
  size_t CompleteFrameLength();

  // Bytes received and not yet taken as frames: in_[head_, tail_). The
  // buffer only grows (to the unread bytes plus one read).
  const uint8_t* Unread() const { return in_.data() + head_; }
  size_t UnreadSize() const { return tail_ - head_; }

  int fd_ = -1;
  Bytes in_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t read_size_;
  bool closed_ = false;
  bool broken_ = false;
  std::string local_ip_;
  uint16_t local_port_ = 0;
};

// Big-endian helpers for reading and patching frame bytes in tests.
uint16_t ReadBe16(const uint8_t* p);
uint32_t ReadBe32(const uint8_t* p);
void WriteBe16(uint8_t* p, uint16_t value);
void WriteBe32(uint8_t* p, uint32_t value);

}  // namespace devkit
