// Server list: see server_list.h.
#include "node/socket/server_list.h"

#include <utility>

void ServerList::ApplyServerList(PnsPkg_ServerList& list) {
  switch (list.method) {
    case kListSet:
      if (list.offset == 0) servers_.clear();
      for (PkgServer& s : list.servers) {
        auto [it, inserted] = servers_.try_emplace(s.guid);
        if (inserted) it->second = std::make_unique<PkgServer>(std::move(s));
      }
      break;
    case kListRemove:
      for (const PkgServer& s : list.servers) servers_.erase(s.guid);
      break;
    case kListClear:
      servers_.clear();
      break;
    default:
      break;
  }
  list.servers.clear();
}

uint32_t ServerList::KeeperNodeId(const OxGuid& keeper) const {
  const PkgServer* s = Find(keeper);
  return s == nullptr ? kAnyNodeId : s->id;
}

const PkgServer* ServerList::Find(const OxGuid& guid) const {
  auto it = servers_.find(guid);
  return it == servers_.end() ? nullptr : it->second.get();
}
