// The "metrics_addr" setting: "HOST:PORT" with a numeric IPv4 host or a
// bracketed IPv6 host ("[::1]:9105"), port 1 to 65535. Host names are not
// resolved: the endpoint binds exactly the address an operator wrote. Used on
// the main thread while the configuration is checked and the node starts.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

struct ListenAddress {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool ipv6 = false;
};

// False with a one-line reason in `error` when `text` is not such an address.
bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error);
