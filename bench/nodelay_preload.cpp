// Experiment shim for the benchmarks, loaded with LD_PRELOAD into a process:
// every accepted TCP connection gets TCP_NODELAY. It shows how much of a
// server's small-frame latency comes from Nagle's algorithm meeting delayed
// acknowledgements, without changing the server. Never part of the product.
#include <dlfcn.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace {

using Accept4Fn = int (*)(int, sockaddr*, socklen_t*, int);

void NoDelay(int fd) {
  if (fd < 0) return;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP
}

}  // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
  static auto real = reinterpret_cast<Accept4Fn>(::dlsym(RTLD_NEXT, "accept4"));
  int accepted = real(fd, addr, len, flags);
  NoDelay(accepted);
  return accepted;
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
  return accept4(fd, addr, len, 0);
}
