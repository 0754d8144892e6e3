// Text forms of the address record.
#include "oxlib/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

#include "oxlib/text.h"

std::string AddrToText(const OxAddr& addr) {
  if (addr.family == kAddrFamilyIPv4) {
    char buf[16];
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", addr.bytes[0], addr.bytes[1], addr.bytes[2],
             addr.bytes[3]);
    return buf;
  }
  if (addr.family == kAddrFamilyIPv6) {
    char buf[INET6_ADDRSTRLEN];
    // inet_ntop reads all 16 bytes. If it fails, the empty text comes back, the same as for an
    // unknown family.
    if (inet_ntop(AF_INET6, addr.bytes, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  return {};
}

std::wstring AddrToTextW(const OxAddr& addr) { return ToWide(AddrToText(addr)); }

bool TextToAddr(std::string_view text, OxAddr& out) {
  // Clearing first leaves family none on every false return.
  out = OxAddr{};
  std::string host(text);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // AI_NUMERICHOST stops getaddrinfo from looking anything up, so a host name fails instead of
  // being resolved.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  // The std::string copy gives getaddrinfo the terminated text that a string_view may lack.
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return false;
  bool ok = true;
  if (found->ai_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    memcpy(out.bytes, &sin->sin_addr, sizeof sin->sin_addr);
    out.family = kAddrFamilyIPv4;
  } else if (found->ai_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    memcpy(out.bytes, &sin6->sin6_addr, sizeof sin6->sin6_addr);
    out.family = kAddrFamilyIPv6;
  } else {
    ok = false;
  }
  // found is freed on both the success path and the unknown-family path.
  freeaddrinfo(found);
  return ok;
}

OxAddr AddrFromIPv4(uint32_t host_order) {
  OxAddr addr;
  // htonl stores the most significant byte first, which is the record's network order.
  uint32_t net = htonl(host_order);
  memcpy(addr.bytes, &net, sizeof net);
  addr.family = kAddrFamilyIPv4;
  return addr;
}

void SetAnyIPv4(OxAddr& addr) { addr = AddrFromIPv4(0); }
