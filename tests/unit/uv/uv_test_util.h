// Shared helpers of the networking tests: a private event loop per test that
// runs in bounded steps, and a plain loopback TCP client on that loop.
#pragma once

#include <gtest/gtest.h>
#include <uv.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "oxlib/address.h"

inline OxAddr Loopback() { return AddrFromIPv4(0x7F000001); }

// Port the kernel gave to a bound TCP handle.
inline uint16_t BoundTcpPort(uv_tcp_t* handle) {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  uv_tcp_getsockname(handle, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

// A loop of its own with a heartbeat timer, so that RunUntil can poll a
// condition without spinning and always ends by its deadline.
class TestLoop {
 public:
  TestLoop() {
    uv_loop_init(&loop_);
    uv_timer_init(&loop_, &beat_);
    uv_timer_start(&beat_, [](uv_timer_t*) {}, 2, 2);
    uv_unref(reinterpret_cast<uv_handle_t*>(&beat_));
  }
  ~TestLoop() {
    uv_close(reinterpret_cast<uv_handle_t*>(&beat_), nullptr);
    // Let pending closes finish; every handle of the test must be gone.
    Drain();
    EXPECT_EQ(uv_loop_close(&loop_), 0) << "a handle outlived its test";
  }
  uv_loop_t* get() { return &loop_; }

  // Runs the loop until `done` holds or `timeout_ms` passed; returns done().
  bool RunUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uv_ref(reinterpret_cast<uv_handle_t*>(&beat_));
    while (!done() && std::chrono::steady_clock::now() < deadline) uv_run(&loop_, UV_RUN_ONCE);
    uv_unref(reinterpret_cast<uv_handle_t*>(&beat_));
    return done();
  }
  // Runs the loop for about `ms` milliseconds.
  void RunFor(int ms) {
    RunUntil([] { return false; }, ms);
  }
  // Runs until no active handle is left (bounded).
  void Drain() {
    for (int i = 0; i < 1000 && uv_run(&loop_, UV_RUN_NOWAIT) != 0; ++i) {
    }
    uv_run(&loop_, UV_RUN_NOWAIT);
  }

 private:
  uv_loop_t loop_{};
  uv_timer_t beat_{};
};

// A loopback TCP client on the test loop that collects what it receives. Its
// handle lives on the heap until the loop has closed it, so the object itself
// may go away right after Close().
class TestClient {
 public:
  explicit TestClient(uv_loop_t* loop) : io_(new Io) {
    uv_tcp_init(loop, &io_->tcp);
    io_->tcp.data = io_;
    io_->owner = this;
  }
  ~TestClient() { Close(); }

  // Connects to 127.0.0.1:port, or to ::1 with `ipv6`.
  void Connect(uint16_t port, bool ipv6 = false) {
    sockaddr_storage sa{};
    if (ipv6) {
      uv_ip6_addr("::1", port, reinterpret_cast<sockaddr_in6*>(&sa));
    } else {
      uv_ip4_addr("127.0.0.1", port, reinterpret_cast<sockaddr_in*>(&sa));
    }
    io_->connect.data = io_;
    uv_tcp_connect(&io_->connect, &io_->tcp, reinterpret_cast<sockaddr*>(&sa),
                   [](uv_connect_t* req, int status) {
                     auto* io = static_cast<Io*>(req->data);
                     if (io->owner == nullptr) return;
                     io->owner->connected = status == 0;
                     io->owner->failed = status != 0;
                     if (status == 0) io->StartReading();
                   });
  }

  // Writes a copy of `bytes`.
  void Write(const std::string& bytes) {
    auto* req = new WriteReq{{}, bytes};
    req->req.data = req;
    uv_buf_t buf = uv_buf_init(req->data.data(), static_cast<unsigned>(req->data.size()));
    uv_write(&req->req, reinterpret_cast<uv_stream_t*>(&io_->tcp), &buf, 1,
             [](uv_write_t* w, int) { delete static_cast<WriteReq*>(w->data); });
  }
  // Stops taking bytes in, so that the peer's writes back up; ResumeReading
  // takes them again.
  void PauseReading() {
    if (io_ != nullptr) uv_read_stop(reinterpret_cast<uv_stream_t*>(&io_->tcp));
  }
  void ResumeReading() {
    if (io_ != nullptr) io_->StartReading();
  }
  // Closes with a reset instead of an orderly shutdown.
  void Reset() {
    if (io_ == nullptr) return;
    io_->owner = nullptr;
    uv_tcp_close_reset(&io_->tcp, &Io::Closed);
    io_ = nullptr;
  }
  void Close() {
    if (io_ == nullptr) return;
    io_->owner = nullptr;
    uv_close(reinterpret_cast<uv_handle_t*>(&io_->tcp), &Io::Closed);
    io_ = nullptr;
  }

  bool connected = false;
  bool failed = false;
  bool eof = false;
  std::string received;

 private:
  struct WriteReq {
    uv_write_t req;
    std::string data;
  };
  struct Io {
    uv_tcp_t tcp{};
    uv_connect_t connect{};
    TestClient* owner = nullptr;
    char chunk[65536];

    static void Closed(uv_handle_t* h) { delete static_cast<Io*>(h->data); }
    void StartReading() {
      uv_read_start(
          reinterpret_cast<uv_stream_t*>(&tcp),
          [](uv_handle_t* h, size_t, uv_buf_t* out) {
            auto* io = static_cast<Io*>(h->data);
            *out = uv_buf_init(io->chunk, sizeof(io->chunk));
          },
          [](uv_stream_t* s, ssize_t n, const uv_buf_t*) {
            auto* io = static_cast<Io*>(s->data);
            if (io->owner == nullptr) return;
            if (n > 0) io->owner->received.append(io->chunk, static_cast<size_t>(n));
            if (n < 0) io->owner->eof = true;
          });
    }
  };

  Io* io_;
};
