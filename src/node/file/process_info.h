// The process record that travels with every file-transfer packet between the
// socket thread and the file thread: which listener (route kind) and which
// connection a packet came from, and for whom. It rides as the packet's
// attachment, so it is destroyed with the packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxlib/address.h"
#include "protocol/pkg.h"

// The general record; the members after the user id are not used by this
// node and stay empty.
class PPkg_ProcessInfo : public PkgAttachment {
 public:
  uint32_t kind = 0;  // route kind of the listener (kRouteOnline, ...)
  uint64_t conn_id = 0;
  uint32_t uid = 0;
  OxAddr peer{};
  uint16_t port1 = 0;
  uint16_t port2 = 0;
  std::string text;
  uint64_t value1 = 0;
  uint64_t value2 = 0;
};

class PkgProcessInfo : public PPkg_ProcessInfo {
 public:
  PkgProcessInfo() = default;
  PkgProcessInfo(uint32_t k, uint64_t conn, uint32_t user) {
    kind = k;
    conn_id = conn;
    uid = user;
  }
};

// The packet's process record, or null when it has none.
inline PkgProcessInfo* ProcessInfoOf(const PPkg& pkg) {
  return dynamic_cast<PkgProcessInfo*>(pkg.attached.get());
}

// Gives the packet a process record with these values, replacing any
// attachment it had. Returns the record.
inline PkgProcessInfo& SetProcessInfo(PPkg& pkg, uint32_t kind, uint64_t conn_id, uint32_t uid) {
  auto info = std::make_unique<PkgProcessInfo>(kind, conn_id, uid);
  PkgProcessInfo& ref = *info;
  pkg.attached = std::move(info);
  return ref;
}
