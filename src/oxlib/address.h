// The address record the sockets, the wire codec and the configuration share
// (16 address bytes in network order and a family byte) and its text forms.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline constexpr uint8_t kAddrFamilyNone = 0;
inline constexpr uint8_t kAddrFamilyIPv4 = 2;
inline constexpr uint8_t kAddrFamilyIPv6 = 10;

// 20 bytes: an IPv4 address occupies the first 4 bytes of `bytes`, an IPv6
// address all 16; `family` is one of the constants above.
struct OxAddr {
  uint8_t bytes[16] = {};
  uint8_t family = kAddrFamilyNone;
  uint8_t reserved[3] = {};

  bool operator==(const OxAddr& other) const = default;
};
static_assert(sizeof(OxAddr) == 20);

// IPv4 as "%u.%u.%u.%u", IPv6 in the standard text form; empty for any other
// family or when the IPv6 form cannot be made.
std::string AddrToText(const OxAddr& addr);
std::wstring AddrToTextW(const OxAddr& addr);

// Parses a numeric IPv4 or IPv6 text (never a name lookup). On failure `out`
// is cleared (family none) and false is returned.
bool TextToAddr(std::string_view text, OxAddr& out);

// Builds an IPv4 record from a host-order number (0x7F000001 is 127.0.0.1).
OxAddr AddrFromIPv4(uint32_t host_order);

// Family IPv4, address 0.0.0.0.
void SetAnyIPv4(OxAddr& addr);
