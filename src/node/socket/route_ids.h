// Address ranges of the receiver and sender ids and the route kinds that name
// the node's listeners. Every server decides where a frame goes by these
// ranges, so they are defined once here. Constants only: any thread.
#pragma once

#include <cstdint>

namespace route {

constexpr uint32_t kLoginService = 1;
constexpr uint32_t kOnlineService = 2;
constexpr uint32_t kRelayService = 3;
constexpr uint32_t kMobileService = 6;
constexpr uint32_t kAdminService = 8;
// In a client's frame: the node that receives it; towards the center: the center.
constexpr uint32_t kServingSide = 256;
constexpr uint32_t kCenterIdFirst = 256;
constexpr uint32_t kCenterIdLast = 1023;
constexpr uint32_t kServerIdFirst = 1024;
constexpr uint32_t kServerIdLast = 6144;
constexpr uint32_t kUserIdFirst = 10000;
constexpr uint32_t kUserIdLast = 4294957295u;
constexpr uint32_t kAdminIdFirst = 4294957296u;
constexpr uint32_t kAdminIdLast = 4294967293u;
constexpr uint32_t kAllUsers = 4294967295u;

// Route kind 7 (UDP) names no route-entry listener; packets posted with it
// are destroyed by the socket engine. The other kinds are kRoute* of pkg.h.
constexpr uint8_t kKindUdp = 7;

constexpr bool IsUserId(uint32_t id) { return id >= kUserIdFirst && id <= kUserIdLast; }
constexpr bool IsAdminId(uint32_t id) { return id >= kAdminIdFirst && id <= kAdminIdLast; }
constexpr bool IsServerId(uint32_t id) { return id >= kServerIdFirst && id <= kServerIdLast; }
// Ids the center serves: its own ids (256 to 1023) and the server ids.
constexpr bool IsCenterServed(uint32_t id) { return id >= kCenterIdFirst && id <= kServerIdLast; }

}  // namespace route
