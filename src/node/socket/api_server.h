// The HTTPS API listener: it holds its port and accepts connections but
// speaks no protocol on them; every byte received is consumed and nothing is
// ever sent. Idle connections are closed like on every other listener, and
// its connections never log in, so each counts against its address in the
// connection budget. Socket thread only.
#pragma once

#include <cstdint>

#include "node/socket/framed_listener.h"

class OaSrv : public FramedListener {
 public:
  static constexpr uint32_t kDefaultSizeLimit = 200;

  using FramedListener::FramedListener;

  // Keeps the size limit (`size_kib` KiB) and the start time, then listens.
  bool Listen(const OxAddr& addr, uint16_t port, uint32_t size_kib);
  void Stop() override;

  uint32_t size_limit() const { return size_limit_; }
  int64_t started_at() const { return started_at_; }

 protected:
  // Bytes are not frames here: the frame rule does not apply.
  int Read(UVTcpSrvClient* conn) override {
    return static_cast<int>(conn->read_buf()->ReadLen());
  }

 private:
  uint32_t size_limit_ = kDefaultSizeLimit;
  int64_t started_at_ = 0;
};
