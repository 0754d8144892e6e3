// Loopback addresses: the test network's octet and dotted text.
#include "devkit/loopback.h"

#include <cstdlib>
#include <sstream>

namespace devkit {

// Octets from the most significant down: 0x7F000001 prints as 127.0.0.1.
std::string HostOrderToText(uint32_t address) {
  std::ostringstream text;
  text << (address >> 24) << '.' << ((address >> 16) & 0xFF) << '.' << ((address >> 8) & 0xFF)
       << '.' << (address & 0xFF);
  return text.str();
}

uint32_t TestNetOctet() {
  // Read once, on the first call, and cached for the process. An unset variable, non-numeric text,
  // or a value outside 1..29 such as 30 gives 0.
  static const uint32_t octet = [] {
    const char* text = std::getenv("IMNODE_TEST_NET");
    if (text == nullptr) return 0u;
    const unsigned long n = std::strtoul(text, nullptr, 10);
    return n >= 1 && n <= 29 ? static_cast<uint32_t>(n) : 0u;
  }();
  return octet;
}

}  // namespace devkit
