// Online-user registry: see online_registry.h.
#include "node/socket/online_registry.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "node/socket/route_ids.h"

namespace {

constexpr LinkSide kUserSides[] = {LinkSide::Pc, LinkSide::Mobile};

LinkSide OtherSide(LinkSide side) {
  return side == LinkSide::Pc ? LinkSide::Mobile : LinkSide::Pc;
}

// Resets what a record says about one side being online.
void ClearSidePresence(StoredOnlineUser& r, LinkSide side) {
  if (side == LinkSide::Pc) {
    r.pc_status = kStatusOffline;
    r.pc_data = 0;
  } else {
    r.mobile_status = kStatusOffline;
    r.mobile_data = 0;
  }
  r.ClearEndpoints(side == LinkSide::Pc);
}

// An update of a known user takes the presence fields; the data words stay
// those of the connections already bound.
void CopyUpdate(StoredOnlineUser& to, const PkgOnlineUser& from) {
  std::copy(std::begin(from.ticket), std::end(from.ticket), std::begin(to.ticket));
  to.pc_status = from.pc_status;
  to.mobile_status = from.mobile_status;
  to.flags = from.flags;
  to.SetEndpoints(from.pc_endpoints, from.mobile_endpoints);
}

bool Empty(const PkgEndpointSet& set) { return (set.mask & PkgEndpointSet::kBits) == 0; }

}  // namespace

void StoredOnlineUser::Assign(const PkgOnlineUser& r) {
  uid = r.uid;
  pc_data = r.pc_data;
  mobile_data = r.mobile_data;
  std::copy(std::begin(r.ticket), std::end(r.ticket), std::begin(ticket));
  pc_status = r.pc_status;
  mobile_status = r.mobile_status;
  flags = r.flags;
  SetEndpoints(r.pc_endpoints, r.mobile_endpoints);
}

void StoredOnlineUser::SetEndpoints(const PkgEndpointSet& pc, const PkgEndpointSet& mobile) {
  if (Empty(pc) && Empty(mobile)) {
    endpoints_.reset();
    return;
  }
  if (!endpoints_) endpoints_ = std::make_unique<PkgEndpointSet[]>(2);
  endpoints_[0] = pc;
  endpoints_[1] = mobile;
}

void StoredOnlineUser::ClearEndpoints(bool pc_side) {
  if (!endpoints_) return;
  endpoints_[pc_side ? 0 : 1].Clear();
  if (Empty(endpoints_[0]) && Empty(endpoints_[1])) endpoints_.reset();
}

PkgOnlineUser StoredOnlineUser::Expand() const {
  PkgOnlineUser r;
  r.uid = uid;
  std::copy(std::begin(ticket), std::end(ticket), std::begin(r.ticket));
  r.pc_status = pc_status;
  r.mobile_status = mobile_status;
  r.flags = flags;
  r.pc_data = pc_data;
  r.mobile_data = mobile_data;
  if (endpoints_) {
    r.pc_endpoints = endpoints_[0];
    r.mobile_endpoints = endpoints_[1];
  }
  return r;
}

uint64_t& OnlineRegistry::connOf(OnlineEntry& e, LinkSide side) {
  return side == LinkSide::Pc ? e.pc_conn : e.mobile_conn;
}

int64_t& OnlineRegistry::boundAtOf(OnlineEntry& e, LinkSide side) {
  return side == LinkSide::Pc ? e.pc_bound_at : e.mobile_bound_at;
}

OnlineEntry* OnlineRegistry::find(uint32_t uid) {
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

const OnlineEntry* OnlineRegistry::findUser(uint32_t uid) const {
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

uint64_t OnlineRegistry::findAdmin(uint32_t admin_id) const {
  auto it = admins_.find(admin_id);
  return it == admins_.end() ? 0 : it->second;
}

void OnlineRegistry::clear() {
  for (auto& [uid, e] : users_) {
    for (LinkSide side : kUserSides) {
      if (uint64_t conn = connOf(*e, side)) links_.bindConnection(side, conn, 0);
    }
  }
  users_.clear();
  for (auto& [id, conn] : admins_) links_.bindConnection(LinkSide::Admin, conn, 0);
  admins_.clear();
  admin_ids_.clear();
}

void OnlineRegistry::applyUserChange(const PnsPkg_UserChg& chg) {
  if (chg.kind != kUserChgKindOnline) return;
  const bool online = chg.action == kUserChgOnline;
  if (!online && chg.action != kUserChgOffline) return;
  if (route::IsUserId(chg.uid)) {
    if (online) {
      userOnline(chg.uid, chg.user, chg.pc_conn, chg.mobile_conn);
    } else {
      userOffline(chg.uid);
    }
  } else if (route::IsAdminId(chg.uid)) {
    if (online) {
      adminOnline(chg.uid, chg.pc_conn);
    } else {
      adminOffline(chg.uid);
    }
  }
}

void OnlineRegistry::userOnline(uint32_t uid, const PkgOnlineUser& rec, uint64_t pc_conn,
                                uint64_t mobile_conn) {
  OnlineEntry* e = find(uid);
  if (e == nullptr) {
    auto fresh = std::make_unique<OnlineEntry>();
    fresh->record.Assign(rec);
    fresh->record.uid = uid;  // the map key and the record never disagree
    e = fresh.get();
    users_.emplace(uid, std::move(fresh));
    bindSide(*e, LinkSide::Pc, pc_conn);
    bindSide(*e, LinkSide::Mobile, mobile_conn);
  } else {
    CopyUpdate(e->record, rec);
    if (pc_conn != 0) bindSide(*e, LinkSide::Pc, pc_conn);
    if (mobile_conn != 0) bindSide(*e, LinkSide::Mobile, mobile_conn);
  }
  // The center believes the user online; it must learn that no connection
  // here carries him, or it would keep routing his traffic to this node.
  if (!e->online()) {
    userGone(*e);
    users_.erase(uid);
  }
}

void OnlineRegistry::userOffline(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return;
  for (LinkSide side : kUserSides) dropSide(*node.mapped(), side, nullptr);
}

void OnlineRegistry::logoffUser(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return;
  OnlineEntry& e = *node.mapped();
  logoffPc(e);
  dropSide(e, LinkSide::Mobile, nullptr);
}

int OnlineRegistry::disconnectUser(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return 0;
  OnlineEntry& e = *node.mapped();
  const int closed = (e.pc_conn != 0 ? 1 : 0) + (e.mobile_conn != 0 ? 1 : 0);
  logoffPc(e);
  userGone(e);  // the mobile side, and the offline change
  return closed;
}

void OnlineRegistry::logoffPc(OnlineEntry& e) {
  if (e.pc_conn == 0) return;
  auto notice = std::make_unique<PPkg_Logoff>(e.uid(), kLogoffReplaced);
  notice->h.s = links_.nodeId();
  notice->h.r = e.uid();
  dropSide(e, LinkSide::Pc, std::move(notice));
}

void OnlineRegistry::bindSide(OnlineEntry& e, LinkSide side, uint64_t conn) {
  const uint64_t old = connOf(e, side);
  if (old != 0 && old != conn) dropSide(e, side, nullptr);
  if (conn == 0) return;
  // A connection serves one user: if the center hands another user's
  // connection to this one, that user loses this side.
  uint32_t previous = links_.boundId(side, conn);
  if (previous == e.uid()) previous = 0;
  if (!links_.bindConnection(side, conn, e.uid())) {
    if (old == conn) forgetSide(e, side);  // it went away unnoticed
    return;
  }
  connOf(e, side) = conn;
  boundAtOf(e, side) = links_.now();
  if (previous == 0) return;
  OnlineEntry* p = find(previous);
  if (p != nullptr && connOf(*p, side) == conn) {
    forgetSide(*p, side);
    sideLost(previous, side);
  }
}

void OnlineRegistry::forgetSide(OnlineEntry& e, LinkSide side) {
  uint64_t& conn = connOf(e, side);
  if (conn == 0) return;
  conn = 0;
  boundAtOf(e, side) = 0;
}

void OnlineRegistry::dropSide(OnlineEntry& e, LinkSide side, std::unique_ptr<PPkg> last) {
  const uint64_t conn = connOf(e, side);
  if (conn == 0) return;
  forgetSide(e, side);
  links_.closeConnection(side, conn, std::move(last));
}

bool OnlineRegistry::sideLost(uint32_t uid, LinkSide side) {
  OnlineEntry* e = find(uid);
  if (e == nullptr) return false;
  if (connOf(*e, OtherSide(side)) != 0) {
    ClearSidePresence(e->record, side);
    announce(*e);
    return true;
  }
  userGone(*e);
  users_.erase(uid);
  return false;
}

bool OnlineRegistry::connClosed(LinkSide side, uint32_t uid, uint64_t conn) {
  OnlineEntry* e = find(uid);
  if (e == nullptr) return false;
  // A late close of a connection the user no longer uses must not tear down
  // the binding that replaced it.
  if (connOf(*e, side) != conn) return e->online();
  forgetSide(*e, side);
  return sideLost(uid, side);
}

bool OnlineRegistry::pcClosed(uint32_t uid, uint64_t conn) {
  return connClosed(LinkSide::Pc, uid, conn);
}

bool OnlineRegistry::mobileClosed(uint32_t uid, uint64_t conn) {
  return connClosed(LinkSide::Mobile, uid, conn);
}

void OnlineRegistry::setStatus(LinkSide side, uint32_t uid, uint8_t status) {
  if (!PkgStatusOnline(status)) return;
  OnlineEntry* e = find(uid);
  if (e == nullptr) return;
  uint8_t& stored = side == LinkSide::Pc ? e->record.pc_status : e->record.mobile_status;
  if (stored == status) return;
  stored = status;
  announce(*e);
}

void OnlineRegistry::pcStatus(uint32_t uid, uint8_t status) { setStatus(LinkSide::Pc, uid, status); }

void OnlineRegistry::mobileStatus(uint32_t uid, uint8_t status) {
  setStatus(LinkSide::Mobile, uid, status);
}

void OnlineRegistry::announce(const OnlineEntry& e) {
  sendChange(e.record.Expand(), kUserChgPresence);
}

void OnlineRegistry::userGone(OnlineEntry& e) {
  for (LinkSide side : kUserSides) dropSide(e, side, nullptr);
  StoredOnlineUser& r = e.record;
  r.ticket[0] = 0;
  r.ClearEndpoints();
  r.pc_status = kStatusOffline;
  r.mobile_status = kStatusOffline;
  r.flags = 0;
  sendChange(r.Expand(), kUserChgOffline);
}

void OnlineRegistry::sendChange(const PkgOnlineUser& rec, uint8_t action) {
  PnsPkg_UserChg chg;
  chg.h.s = links_.nodeId();
  chg.scope = kUserChgScopeNode;
  chg.kind = kUserChgKindOnline;
  chg.action = action;
  chg.mask = 0;
  chg.uid = rec.uid;
  chg.user = rec;
  chg.pc_conn = 0;
  chg.mobile_conn = 0;
  links_.sendToCenter(chg);
}

void OnlineRegistry::adminOnline(uint32_t admin_id, uint64_t conn) {
  if (!links_.bindConnection(LinkSide::Admin, conn, admin_id)) return;
  // The connection's earlier id would otherwise still find it.
  auto by_conn = admin_ids_.find(conn);
  if (by_conn != admin_ids_.end() && by_conn->second != admin_id) admins_.erase(by_conn->second);
  // An earlier connection of this id keeps running, unbound: its later close
  // must not remove the new binding.
  auto by_id = admins_.find(admin_id);
  if (by_id != admins_.end() && by_id->second != conn) {
    links_.bindConnection(LinkSide::Admin, by_id->second, 0);
    admin_ids_.erase(by_id->second);
  }
  admins_[admin_id] = conn;
  admin_ids_[conn] = admin_id;
}

void OnlineRegistry::eraseAdmin(uint32_t admin_id) {
  auto it = admins_.find(admin_id);
  if (it == admins_.end()) return;
  admin_ids_.erase(it->second);
  admins_.erase(it);
}

void OnlineRegistry::adminOffline(uint32_t admin_id) {
  const uint64_t conn = findAdmin(admin_id);
  if (conn == 0) return;
  eraseAdmin(admin_id);
  links_.bindConnection(LinkSide::Admin, conn, 0);
}

void OnlineRegistry::logoffAdmin(uint32_t admin_id) {
  const uint64_t conn = findAdmin(admin_id);
  if (conn == 0) return;
  eraseAdmin(admin_id);
  links_.closeConnection(LinkSide::Admin, conn, nullptr);
}

void OnlineRegistry::adminClosed(uint64_t conn) {
  auto it = admin_ids_.find(conn);
  if (it == admin_ids_.end()) return;
  eraseAdmin(it->second);
}

int OnlineRegistry::sendToUsers(PPkg& pkg, const std::set<uint32_t>& uids) {
  if ((pkg.h.mark & kMarkToDesktop) == 0) return 0;
  int sent = 0;
  for (uint32_t uid : uids) {
    const OnlineEntry* e = findUser(uid);
    if (e != nullptr && e->pc_conn != 0 && links_.sendToConnection(LinkSide::Pc, e->pc_conn, pkg)) {
      ++sent;
    }
  }
  return sent;
}
