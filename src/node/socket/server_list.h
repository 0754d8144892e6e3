// The server list: every node and server of the service as the center last
// described it (PnsPkg_ServerList), keyed by the server's identifier. The
// servers that forward file requests use it to find the node id of the node
// that keeps a file. Socket thread only; no locks.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "oxlib/guid.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session_records.h"

// The node id that means "any node": the center routes the request.
inline constexpr uint32_t kAnyNodeId = 256;

class ServerList {
 public:
  ServerList() = default;
  ServerList(const ServerList&) = delete;
  ServerList& operator=(const ServerList&) = delete;

  // Applies a list from the center by its method: 1 adds the servers whose
  // identifiers are new (a first page, offset 0, first empties the list), 0
  // removes the listed identifiers, 9 empties the list. The list's records
  // are consumed whatever the method.
  void ApplyServerList(PnsPkg_ServerList& list);

  // The node id of the server with identifier `keeper`, or kAnyNodeId when
  // the list has none.
  uint32_t KeeperNodeId(const OxGuid& keeper) const;

  // The server with that identifier, or null (valid until the next change).
  const PkgServer* Find(const OxGuid& guid) const;
  size_t Size() const { return servers_.size(); }

  // Destroys every record.
  void ClearServers() { servers_.clear(); }

 private:
  std::map<OxGuid, std::unique_ptr<PkgServer>> servers_;
};
