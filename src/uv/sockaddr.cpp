// Address record <-> socket address conversions of the networking layer.
#include "uv/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

// Zeroes the whole storage first, so fields not set below (padding, IPv6 flow and scope) are zero;
// htons puts the port in network order, e.g. 8080 becomes the bytes 0x1F 0x90.
bool ToSockaddr(const OxAddr& addr, uint16_t port, sockaddr_storage* out) {
  std::memset(out, 0, sizeof(*out));
  if (addr.family == kAddrFamilyIPv4) {
    auto* in4 = reinterpret_cast<sockaddr_in*>(out);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    std::memcpy(&in4->sin_addr, addr.bytes, 4);
    return true;
  }
  if (addr.family == kAddrFamilyIPv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(out);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    std::memcpy(&in6->sin6_addr, addr.bytes, 16);
    return true;
  }
  // Any other family still leaves `out` all zero.
  return false;
}

// The outputs are reset before any check, so a null address or another family gives an empty
// record and port 0.
void FromSockaddr(const sockaddr* sa, OxAddr* addr, uint16_t* port) {
  *addr = OxAddr{};
  *port = 0;
  if (sa == nullptr) return;
  if (sa->sa_family == AF_INET) {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(sa);
    std::memcpy(addr->bytes, &in4->sin_addr, 4);
    addr->family = kAddrFamilyIPv4;
    *port = ntohs(in4->sin_port);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::memcpy(addr->bytes, &in6->sin6_addr, 16);
    addr->family = kAddrFamilyIPv6;
    *port = ntohs(in6->sin6_port);
  }
}

// Adds nothing around the address text itself; port 443 appends ":443".
std::string AddrPortText(const OxAddr& addr, uint16_t port) {
  return AddrToText(addr) + ":" + std::to_string(port);
}
