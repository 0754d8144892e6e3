// Online-user registry: see online_registry.h.
#include "node/socket/online_registry.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "node/socket/route_ids.h"

namespace {

// The two sides a user can be bound on; every loop over it handles PC first, then mobile.
// Administrators use LinkSide::Admin and are kept apart, in admins_.
constexpr LinkSide kUserSides[] = {LinkSide::Pc, LinkSide::Mobile};

// Any side other than Pc maps to Pc, so Admin also maps to Pc.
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
  // uid, pc_data and mobile_data are not copied: they stay as they are in the stored record.
  std::copy(std::begin(from.ticket), std::end(from.ticket), std::begin(to.ticket));
  to.pc_status = from.pc_status;
  to.mobile_status = from.mobile_status;
  to.flags = from.flags;
  to.SetEndpoints(from.pc_endpoints, from.mobile_endpoints);
}

// Only the bits in kBits count; other bits of the mask do not make a set non-empty.
bool Empty(const PkgEndpointSet& set) { return (set.mask & PkgEndpointSet::kBits) == 0; }

}  // namespace

// Copies every field, the data words included. UserOnline then overwrites uid with its map key.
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

// endpoints_ is created only when needed: two sets, PC at index 0 and mobile at index 1. An
// existing array is reused, and it is released when both sets are empty, so a record with no
// endpoints holds no array.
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

// When the record holds no endpoint array, both endpoint sets of the result keep their default
// value.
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

// Any side other than Pc selects the mobile field.
uint64_t& OnlineRegistry::ConnOf(OnlineEntry& e, LinkSide side) {
  return side == LinkSide::Pc ? e.pc_conn : e.mobile_conn;
}

int64_t& OnlineRegistry::BoundAtOf(OnlineEntry& e, LinkSide side) {
  return side == LinkSide::Pc ? e.pc_bound_at : e.mobile_bound_at;
}

OnlineEntry* OnlineRegistry::Find(uint32_t uid) {
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

const OnlineEntry* OnlineRegistry::FindUser(uint32_t uid) const {
  auto it = users_.find(uid);
  return it == users_.end() ? nullptr : it->second.get();
}

uint64_t OnlineRegistry::FindAdmin(uint32_t admin_id) const {
  auto it = admins_.find(admin_id);
  return it == admins_.end() ? 0 : it->second;
}

// Sets every bound connection's id back to 0 without closing it and sends nothing to the center,
// then empties all three maps.
void OnlineRegistry::Clear() {
  for (auto& [uid, e] : users_) {
    for (LinkSide side : kUserSides) {
      if (uint64_t conn = ConnOf(*e, side)) links_.BindConnection(side, conn, 0);
    }
  }
  users_.clear();
  for (auto& [id, conn] : admins_) links_.BindConnection(LinkSide::Admin, conn, 0);
  admins_.clear();
  admin_ids_.clear();
}

// Only online-kind changes with an online or offline action are applied. Ids that are neither user
// nor admin ids are ignored. An administrator is bound through pc_conn.
void OnlineRegistry::ApplyUserChange(const PnsPkg_UserChg& chg) {
  if (chg.kind != kUserChgKindOnline) return;
  const bool online = chg.action == kUserChgOnline;
  if (!online && chg.action != kUserChgOffline) return;
  if (route::IsUserId(chg.uid)) {
    if (online) {
      UserOnline(chg.uid, chg.user, chg.pc_conn, chg.mobile_conn);
    } else {
      UserOffline(chg.uid);
    }
  } else if (route::IsAdminId(chg.uid)) {
    if (online) {
      AdminOnline(chg.uid, chg.pc_conn);
    } else {
      AdminOffline(chg.uid);
    }
  }
}

// A new entry binds both sides as given. For a known user, a 0 keeps the current binding: with
// pc_conn 7 bound, an update carrying pc 0 and mobile 9 keeps PC at 7 and binds mobile to 9.
void OnlineRegistry::UserOnline(uint32_t uid, const PkgOnlineUser& rec, uint64_t pc_conn,
                                uint64_t mobile_conn) {
  OnlineEntry* e = Find(uid);
  if (e == nullptr) {
    auto fresh = std::make_unique<OnlineEntry>();
    fresh->record.Assign(rec);
    fresh->record.uid = uid;  // the map key and the record never disagree
    e = fresh.get();
    users_.emplace(uid, std::move(fresh));
    BindSide(*e, LinkSide::Pc, pc_conn);
    BindSide(*e, LinkSide::Mobile, mobile_conn);
  } else {
    CopyUpdate(e->record, rec);
    if (pc_conn != 0) BindSide(*e, LinkSide::Pc, pc_conn);
    if (mobile_conn != 0) BindSide(*e, LinkSide::Mobile, mobile_conn);
  }
  // The center believes the user online; it must learn that no connection
  // here carries him, or it would keep routing his traffic to this node.
  if (!e->Online()) {
    UserGone(*e);
    users_.erase(uid);
  }
}

// The entry leaves the map before its connections are closed, so a close reported back finds no
// user. Nothing is sent to the center.
void OnlineRegistry::UserOffline(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return;
  for (LinkSide side : kUserSides) DropSide(*node.mapped(), side, nullptr);
}

// The PC connection gets a logoff notice as its last packet, while the mobile one is closed
// without one. No change is sent to the center.
void OnlineRegistry::LogoffUser(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return;
  OnlineEntry& e = *node.mapped();
  LogoffPc(e);
  DropSide(e, LinkSide::Mobile, nullptr);
}

// Returns how many sides, 0 to 2, were bound before the closing. LogoffPc has already emptied the
// PC side, so UserGone closes only the mobile side, then sends the offline change.
int OnlineRegistry::DisconnectUser(uint32_t uid) {
  auto node = users_.extract(uid);
  if (node.empty()) return 0;
  OnlineEntry& e = *node.mapped();
  const int closed = (e.pc_conn != 0 ? 1 : 0) + (e.mobile_conn != 0 ? 1 : 0);
  LogoffPc(e);
  UserGone(e);  // the mobile side, and the offline change
  return closed;
}

// The notice goes from the node to the user and is handed to CloseConnection as the connection's
// last packet.
void OnlineRegistry::LogoffPc(OnlineEntry& e) {
  if (e.pc_conn == 0) return;
  auto notice = std::make_unique<PPkg_Logoff>(e.Uid(), kLogoffReplaced);
  notice->h.s = links_.NodeId();
  notice->h.r = e.Uid();
  DropSide(e, LinkSide::Pc, std::move(notice));
}

// The previous owner is read before BindConnection replaces it. If the bind fails for the
// connection already held, the side is forgotten without a close. Example: A holds PC conn 5 and
// the center gives 5 to B. A's PC side is then forgotten and SideLost runs for A: it announces A
// if A still has mobile, else sends A's offline change and erases A.
void OnlineRegistry::BindSide(OnlineEntry& e, LinkSide side, uint64_t conn) {
  const uint64_t old = ConnOf(e, side);
  if (old != 0 && old != conn) DropSide(e, side, nullptr);
  if (conn == 0) return;
  // A connection serves one user: if the center hands another user's
  // connection to this one, that user loses this side.
  uint32_t previous = links_.BoundId(side, conn);
  if (previous == e.Uid()) previous = 0;
  if (!links_.BindConnection(side, conn, e.Uid())) {
    if (old == conn) ForgetSide(e, side);  // it went away unnoticed
    return;
  }
  ConnOf(e, side) = conn;
  BoundAtOf(e, side) = links_.Now();
  if (previous == 0) return;
  OnlineEntry* p = Find(previous);
  if (p != nullptr && ConnOf(*p, side) == conn) {
    ForgetSide(*p, side);
    SideLost(previous, side);
  }
}

// Clears the binding without closing the connection.
void OnlineRegistry::ForgetSide(OnlineEntry& e, LinkSide side) {
  uint64_t& conn = ConnOf(e, side);
  if (conn == 0) return;
  conn = 0;
  BoundAtOf(e, side) = 0;
}

// The side is forgotten before the close, so a ConnClosed for this connection sees a different
// connection and leaves the entry alone.
void OnlineRegistry::DropSide(OnlineEntry& e, LinkSide side, std::unique_ptr<PPkg> last) {
  const uint64_t conn = ConnOf(e, side);
  if (conn == 0) return;
  ForgetSide(e, side);
  links_.CloseConnection(side, conn, std::move(last));
}

// Returns true when the user stays online through the other side, after announcing the presence
// change. Otherwise it sends the offline change and erases the entry, which invalidates `e`.
bool OnlineRegistry::SideLost(uint32_t uid, LinkSide side) {
  OnlineEntry* e = Find(uid);
  if (e == nullptr) return false;
  if (ConnOf(*e, OtherSide(side)) != 0) {
    ClearSidePresence(e->record, side);
    Announce(*e);
    return true;
  }
  UserGone(*e);
  users_.erase(uid);
  return false;
}

// Returns whether the user is still online on this node after the close.
bool OnlineRegistry::ConnClosed(LinkSide side, uint32_t uid, uint64_t conn) {
  OnlineEntry* e = Find(uid);
  if (e == nullptr) return false;
  // A late close of a connection the user no longer uses must not tear down
  // the binding that replaced it.
  if (ConnOf(*e, side) != conn) return e->Online();
  ForgetSide(*e, side);
  return SideLost(uid, side);
}

bool OnlineRegistry::PcClosed(uint32_t uid, uint64_t conn) {
  return ConnClosed(LinkSide::Pc, uid, conn);
}

bool OnlineRegistry::MobileClosed(uint32_t uid, uint64_t conn) {
  return ConnClosed(LinkSide::Mobile, uid, conn);
}

// Only online status values are stored; a side goes offline through its connection closing. An
// unchanged status is not announced.
void OnlineRegistry::SetStatus(LinkSide side, uint32_t uid, uint8_t status) {
  if (!PkgStatusOnline(status)) return;
  OnlineEntry* e = Find(uid);
  if (e == nullptr) return;
  uint8_t& stored = side == LinkSide::Pc ? e->record.pc_status : e->record.mobile_status;
  if (stored == status) return;
  stored = status;
  Announce(*e);
}

void OnlineRegistry::PcStatus(uint32_t uid, uint8_t status) {
  SetStatus(LinkSide::Pc, uid, status);
}

void OnlineRegistry::MobileStatus(uint32_t uid, uint8_t status) {
  SetStatus(LinkSide::Mobile, uid, status);
}

void OnlineRegistry::Announce(const OnlineEntry& e) {
  SendChange(e.record.Expand(), kUserChgPresence);
}

// Callers either erase the entry afterwards or have already taken it out of the map. The data
// words are kept; the ticket is emptied only through its first byte.
void OnlineRegistry::UserGone(OnlineEntry& e) {
  for (LinkSide side : kUserSides) DropSide(e, side, nullptr);
  StoredOnlineUser& r = e.record;
  r.ticket[0] = 0;
  r.ClearEndpoints();
  r.pc_status = kStatusOffline;
  r.mobile_status = kStatusOffline;
  r.flags = 0;
  SendChange(r.Expand(), kUserChgOffline);
}

// The change always has node scope, an empty mask and zero connection ids.
void OnlineRegistry::SendChange(const PkgOnlineUser& rec, uint8_t action) {
  PnsPkg_UserChg chg;
  chg.h.s = links_.NodeId();
  chg.scope = kUserChgScopeNode;
  chg.kind = kUserChgKindOnline;
  chg.action = action;
  chg.mask = 0;
  chg.uid = rec.uid;
  chg.user = rec;
  chg.pc_conn = 0;
  chg.mobile_conn = 0;
  links_.SendToCenter(chg);
}

// If binding fails, nothing is recorded. admins_ and admin_ids_ are kept as inverse maps. Example:
// conn 3 held by admin 10 now goes to admin 11, so admins_[10] is removed; if 11 held conn 4, conn
// 4 is unbound and its reverse entry dropped.
void OnlineRegistry::AdminOnline(uint32_t admin_id, uint64_t conn) {
  if (!links_.BindConnection(LinkSide::Admin, conn, admin_id)) return;
  // The connection's earlier id would otherwise still find it.
  auto by_conn = admin_ids_.find(conn);
  if (by_conn != admin_ids_.end() && by_conn->second != admin_id) admins_.erase(by_conn->second);
  // An earlier connection of this id keeps running, unbound: its later close
  // must not remove the new binding.
  auto by_id = admins_.find(admin_id);
  if (by_id != admins_.end() && by_id->second != conn) {
    links_.BindConnection(LinkSide::Admin, by_id->second, 0);
    admin_ids_.erase(by_id->second);
  }
  admins_[admin_id] = conn;
  admin_ids_[conn] = admin_id;
}

// Removes the binding from both maps together.
void OnlineRegistry::EraseAdmin(uint32_t admin_id) {
  auto it = admins_.find(admin_id);
  if (it == admins_.end()) return;
  admin_ids_.erase(it->second);
  admins_.erase(it);
}

// Unbinds the connection but leaves it open; LogoffAdmin closes it instead.
void OnlineRegistry::AdminOffline(uint32_t admin_id) {
  const uint64_t conn = FindAdmin(admin_id);
  if (conn == 0) return;
  EraseAdmin(admin_id);
  links_.BindConnection(LinkSide::Admin, conn, 0);
}

void OnlineRegistry::LogoffAdmin(uint32_t admin_id) {
  const uint64_t conn = FindAdmin(admin_id);
  if (conn == 0) return;
  EraseAdmin(admin_id);
  links_.CloseConnection(LinkSide::Admin, conn, nullptr);
}

// A connection with no admin binding changes nothing.
void OnlineRegistry::AdminClosed(uint64_t conn) {
  auto it = admin_ids_.find(conn);
  if (it == admin_ids_.end()) return;
  EraseAdmin(it->second);
}

// Only packets marked for the desktop are sent, and only on PC connections. Users not here or
// without a PC connection are skipped. Returns how many sends were queued.
int OnlineRegistry::SendToUsers(PPkg& pkg, const std::set<uint32_t>& uids) {
  if ((pkg.h.mark & kMarkToDesktop) == 0) return 0;
  int sent = 0;
  for (uint32_t uid : uids) {
    const OnlineEntry* e = FindUser(uid);
    if (e != nullptr && e->pc_conn != 0 && links_.SendToConnection(LinkSide::Pc, e->pc_conn, pkg)) {
      ++sent;
    }
  }
  return sent;
}
