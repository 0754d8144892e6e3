// Shared by the in-process listener tests: a loopback client socket that
// connects blocking and then reads and writes without blocking, so that the
// test thread can run the node's loop between its steps, and the packing of
// a packet into one TCP frame.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <uv.h>

#include "oxlib/keys.h"
#include "protocol/pkg.h"

// One packet as the bytes of one TCP frame, sealed with `key` when given;
// empty when it does not pack.
inline std::vector<uint8_t> PackFrame(PPkg& pkg, const AesKey* key = nullptr) {
  std::vector<uint8_t> out(70000);
  const int n = pkg.PackTcp(out.data(), static_cast<int>(out.size()), key);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

class LoopPeer {
 public:
  using Bytes = std::vector<uint8_t>;

  // Connects to host:port (host-order addresses); with `source` not 0 the
  // socket is bound to that address first, so that the node sees a known
  // peer address.
  LoopPeer(uint32_t host, uint16_t port, uint32_t source = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    if (source != 0) {
      sa.sin_addr.s_addr = htonl(source);
      bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
    }
    sa.sin_addr.s_addr = htonl(host);
    sa.sin_port = htons(port);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~LoopPeer() { Close(); }
  LoopPeer(const LoopPeer&) = delete;
  LoopPeer& operator=(const LoopPeer&) = delete;

  bool connected() const { return connected_; }
  // Sends what the socket takes now; the rest with later calls.
  void Send(const Bytes& b) {
    out_.insert(out_.end(), b.begin(), b.end());
    Flush();
  }
  // Sends `b` in one call; false when the socket did not take all of it.
  bool SendWhole(const Bytes& b) {
    return send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
  }
  void Flush() {
    while (!out_.empty()) {
      const ssize_t n = send(fd_, out_.data(), out_.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      out_.erase(out_.begin(), out_.begin() + n);
    }
  }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Takes what arrived; false once the node closed the connection.
  bool Poll() {
    Flush();
    uint8_t chunk[16384];
    for (;;) {
      const ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n > 0) {
        in_.insert(in_.end(), chunk, chunk + n);
        continue;
      }
      if (n == 0) closed_ = true;
      return !closed_;
    }
  }
  // The next whole frame received, if any.
  std::optional<Bytes> NextFrame() {
    Poll();
    const int n = PkgNextFrame(in_.data(), static_cast<int>(in_.size()));
    if (n <= 0) return std::nullopt;
    Bytes f(in_.begin(), in_.begin() + n);
    in_.erase(in_.begin(), in_.begin() + n);
    return f;
  }
  bool closed() {
    Poll();
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  Bytes in_;
  Bytes out_;
};

// Runs `loop` without blocking, `step` microseconds apart, until `done`
// holds; false after 5 s.
inline bool PumpLoopUntil(uv_loop_t* loop, const std::function<bool()>& done, useconds_t step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    uv_run(loop, UV_RUN_NOWAIT);
    if (done()) return true;
    usleep(step);
  }
  return false;
}

// The next whole frame `peer` receives while `loop` runs; none after 5 s.
inline std::optional<LoopPeer::Bytes> ExpectFrame(uv_loop_t* loop, LoopPeer& peer,
                                                  useconds_t step) {
  std::optional<LoopPeer::Bytes> got;
  PumpLoopUntil(loop, [&] { return (got = peer.NextFrame()).has_value(); }, step);
  return got;
}
