// Server list: see server_list.h.
#include "node/socket/server_list.h"

#include <utility>

void ServerList::ApplyServerList(PnsPkg_ServerList& list) {
  ApplyListPart<PkgServer>(servers_, list.method, list.offset, list.servers);
  // The records are cleared here, so the incoming list is emptied for every method.
  list.servers.clear();
}

uint32_t ServerList::KeeperNodeId(const OxGuid& keeper) const {
  const PkgServer* s = Find(keeper);
  // An unknown keeper yields kAnyNodeId, which leaves the choice of node to the center.
  return s == nullptr ? kAnyNodeId : s->id;
}

const PkgServer* ServerList::Find(const OxGuid& guid) const {
  auto it = servers_.find(guid);
  // The pointer is owned by the map's unique_ptr and is valid only while that record stays in the
  // list.
  return it == servers_.end() ? nullptr : it->second.get();
}
