// The process record a packet carries when it crosses between the socket
// thread and the file service: which listener (route kind) and which
// connection it belongs to, for which user, and what one side tells the
// other about it. It rides as the packet's attachment, so it lives and dies
// with the packet and never goes on the wire. Made by the side that sends
// the packet; read by the side that takes it.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/pkg.h"

struct PkgProcessInfo : public PkgAttachment {
  // The family of process records (and of records derived from them).
  static constexpr char kFamily = 0;

  PkgProcessInfo() : PkgAttachment(&kFamily) {}
  PkgProcessInfo(uint8_t route_kind, uint64_t connection, uint32_t user,
                 std::wstring store_path = {}, std::wstring store_dir = {})
      : PkgAttachment(&kFamily),
        kind(route_kind),
        conn_id(connection),
        uid(user),
        path(std::move(store_path)),
        dir(std::move(store_dir)) {}
  PkgProcessInfo(const PkgProcessInfo&) = default;
  PkgProcessInfo& operator=(const PkgProcessInfo&) = default;

  uint8_t kind = 0;      // route kind of the listener (kRoute* of pkg.h, 7 UDP)
  uint64_t conn_id = 0;  // the connection the packet is for or came from
  uint32_t uid = 0;      // the user, 0 when none
  // Socket side to file service: the store path of a request or removal,
  // resolved (and allowed) by the socket side; empty when it may not be used.
  std::wstring path;
  // Socket side to file service: the directory a store needs made before it
  // can write (see StoreLayout::Resolve); empty when none. The socket side
  // never makes directories itself.
  std::wstring dir;
  // File service to socket side: how the service dealt with a request it
  // answers (kTransState* of pkg_trans.h).
  uint8_t state = 0;
  // File service to itself, through the socket side: on the last piece of a
  // batch, the service's number of the sending transfer; 0 on every other
  // piece and packet.
  uint64_t transfer = 0;
};

// The packet's process record, or null when it has none.
inline PkgProcessInfo* ProcessInfoOf(PkgAttachment* attached) {
  return attached != nullptr && attached->family() == &PkgProcessInfo::kFamily
             ? static_cast<PkgProcessInfo*>(attached)
             : nullptr;
}
inline const PkgProcessInfo* ProcessInfoOf(const PPkg& pkg) {
  return ProcessInfoOf(pkg.attached.get());
}
inline PkgProcessInfo* ProcessInfoOf(PPkg& pkg) { return ProcessInfoOf(pkg.attached.get()); }
