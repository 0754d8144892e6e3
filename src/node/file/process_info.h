// The process record a packet carries when it crosses between the socket
// thread and the file thread: which listener (route kind) and which
// connection it belongs to, and for which user. It rides as the packet's
// attachment, so it lives and dies with the packet.
#pragma once

#include <cstdint>

#include "protocol/pkg.h"

struct PkgProcessInfo : public PkgAttachment {
  PkgProcessInfo() = default;
  PkgProcessInfo(uint8_t route_kind, uint64_t connection, uint32_t user)
      : kind(route_kind), conn_id(connection), uid(user) {}

  uint8_t kind = 0;      // route kind of the listener (kRoute* of pkg.h, 7 UDP)
  uint64_t conn_id = 0;  // the connection the packet is for or came from
  uint32_t uid = 0;      // the user, 0 when none
};

// The packet's process record, or null when it has none.
inline const PkgProcessInfo* ProcessInfoOf(const PPkg& pkg) {
  return dynamic_cast<const PkgProcessInfo*>(pkg.attached.get());
}
