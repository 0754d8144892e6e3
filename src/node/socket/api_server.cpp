// HTTPS API listener: accepts and discards.
#include "node/socket/api_server.h"

#include "uv/clock.h"

namespace {
constexpr uint32_t kKib = 1024;
}  // namespace

bool OaSrv::Listen(const OxAddr& addr, uint16_t port, uint32_t size_kib) {
  // Kept in bytes, so a size_kib of 200 gives 204800.
  size_limit_ = size_kib * kKib;
  started_at_ = CurrentSecond();
  return UVTcpSrv::Listen(addr, port);
}

void OaSrv::Stop() {
  FramedListener::Stop();
  // Back to 0, the value started_at reports before any Listen.
  started_at_ = 0;
}
