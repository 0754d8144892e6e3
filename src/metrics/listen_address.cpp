// Parsing of "HOST:PORT" listen addresses.
#include "metrics/listen_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace {

constexpr unsigned kMaxPort = 65535;
constexpr size_t kMaxPortDigits = 5;

bool ParsePort(std::string_view text, uint16_t& port) {
  // Checking the length before accumulating caps value at 99999, so the loop cannot overflow
  // unsigned.
  if (text.empty() || text.size() > kMaxPortDigits) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Port 0 is refused. "70000" passes the digit check but fails here for being above 65535.
  if (value == 0 || value > kMaxPort) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// Splits "HOST:PORT" or "[HOST]:PORT"; false when neither form fits.
bool Split(std::string_view text, std::string& host, std::string_view& port, bool& bracketed) {
  bracketed = !text.empty() && text.front() == '[';
  if (bracketed) {
    const size_t close = text.find(']');
    // "[::1]" fails because nothing follows the bracket. "[::1]:" passes the split with an empty
    // port, which ParsePort then refuses.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    return true;
  }
  const size_t colon = text.rfind(':');
  // Unbracketed text must hold exactly one colon. A bare IPv6 address such as "::1:80" is
  // therefore refused, and the caller's message points to brackets.
  if (colon == std::string_view::npos || text.find(':') != colon) return false;
  host = std::string(text.substr(0, colon));
  port = text.substr(colon + 1);
  return true;
}

}  // namespace

bool ParseListenAddress(std::string_view text, ListenAddress& out, std::string& error) {
  // The input is quoted once here and reused in each error message.
  const std::string quoted = "\"" + std::string(text) + "\"";
  std::string host;
  std::string_view port_text;
  bool bracketed = false;
  uint16_t port = 0;
  if (!Split(text, host, port_text, bracketed) || !ParsePort(port_text, port)) {
    error = quoted + " is not HOST:PORT with a port from 1 to 65535";
    return false;
  }
  // The address is built in a zeroed temporary and copied to `out` only on success, so `out` is
  // left untouched on any failure.
  ListenAddress parsed;
  if (bracketed) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&parsed.addr);
    // inet_pton accepts only numeric forms, so a host name such as "localhost" fails here.
    if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) != 1) {
      error = quoted + " does not hold a numeric IPv6 address in brackets";
      return false;
    }
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    parsed.len = sizeof(sockaddr_in6);
    parsed.ipv6 = true;
  } else {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&parsed.addr);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) != 1) {
      error = quoted + " does not hold a numeric IPv4 address (IPv6 goes in brackets)";
      return false;
    }
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    parsed.len = sizeof(sockaddr_in);
  }
  out = parsed;
  return true;
}
