// Loopback addresses of the development peers: the node's fixed PC-client
// ports and the 127.N.0.x addresses the tools and the tests give a node and
// its peers.
#pragma once

#include <cstdint>
#include <string>

namespace devkit {

// The fixed PC-client ports the node opens whatever its configuration says.
constexpr uint16_t kOnlinePort = 5056;
constexpr uint16_t kRelayPort = 5057;

// The second octet of every loopback address the peers use: 0, or the number
// in IMNODE_TEST_NET (1..29), so that several checkouts can run their tests on
// one machine at the same time without sharing the fixed ports.
uint32_t TestNetOctet();

// 127.<TestNetOctet()>.0.n as the host-order number the "listen_ip" key expects.
inline uint32_t LoopbackHostOrder(uint8_t last_octet) {
  return (127u << 24) | (TestNetOctet() << 16) | last_octet;
}

// Dotted text of a host-order IPv4 number.
std::string HostOrderToText(uint32_t address);

}  // namespace devkit
