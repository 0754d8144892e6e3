// The online-user registry: which users are online through this node and on
// which PC and mobile connections, and which administrator ids are bound to
// which administrator connections. The center decides who is online (user
// changes on the center link); the registry binds the connections it names
// and turns local events (a connection closed, a status change in a
// keep-alive) into user changes for the center.
//
// Connections are named by their 64-bit connection id only. The registry
// reaches the servers and the center link through the narrow RegistryLinks
// interface, so it holds no socket and no pointer into a server, and the
// invariants can be tested with a fake:
//  - an entry exists only while at least one of its connections is bound;
//  - a connection bound here is bound to the same user in its server, and
//    every path that lets go of a connection unbinds it in the server first
//    (so its close is not reported back), then closes it if asked.
// Socket thread only; no locks.
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>

#include "protocol/pkg.h"
#include "protocol/pkg_directory.h"
#include "protocol/pkg_session_records.h"

// The servers a registry binding lives on.
enum class LinkSide : uint8_t { Pc = 0, Mobile = 1, Admin = 2 };
inline constexpr size_t kLinkSides = 3;

// What the registry needs from the servers and the center link. The router
// implements it over the online, mobile and administrator listeners.
class RegistryLinks {
 public:
  virtual ~RegistryLinks() = default;

  // Binds the live connection `conn` of `side` to `id` (a user id, or an
  // administrator id on the administrator side), replacing any binding that
  // connection had; `id` 0 only clears the connection's binding. False, and
  // nothing changes, when the server has no such connection.
  virtual bool BindConnection(LinkSide side, uint64_t conn, uint32_t id) = 0;
  // The id the live connection `conn` of `side` is bound to; 0 when it is
  // bound to none or there is no such connection. (The registry asks the
  // servers rather than keep a second map of its own: see the invariants.)
  virtual uint32_t BoundId(LinkSide side, uint64_t conn) const = 0;

  // Clears the connection's binding (its close is then not reported back to
  // the registry) and ends it: `last`, when given, is sent first and the
  // connection closes once its writes are done. No such connection: nothing.
  virtual void CloseConnection(LinkSide side, uint64_t conn, std::unique_ptr<PPkg> last) = 0;

  // Queues a copy of `pkg` on the connection; false when there is no such
  // connection or the send could not be queued.
  virtual bool SendToConnection(LinkSide side, uint64_t conn, PPkg& pkg) = 0;

  // Sends `pkg` on the center connection; false when the center link is
  // down (the change is then lost).
  virtual bool SendToCenter(PPkg& pkg) = 0;

  // The socket engine's current second (bind times).
  virtual int64_t Now() const = 0;

  // The node's own id: the sender of the packets the registry builds.
  virtual uint32_t NodeId() const = 0;
};

// What the registry keeps of the center's record of a user: the fields of a
// PkgOnlineUser, with the two endpoint sets out of line and held only while
// one of them has an endpoint. Most users have none, and the record is then
// 40 bytes instead of 232.
struct StoredOnlineUser {
  uint32_t uid = 0;
  uint32_t pc_data = 0;
  uint32_t mobile_data = 0;
  char ticket[PkgOnlineUser::kTicketLen + 1] = {};
  uint8_t pc_status = 0;
  uint8_t mobile_status = 0;
  uint8_t flags = 0;

  // Takes every field of `r`.
  void Assign(const PkgOnlineUser& r);
  // Takes both endpoint sets (holding nothing when both are empty).
  void SetEndpoints(const PkgEndpointSet& pc, const PkgEndpointSet& mobile);
  // Empties one side's set, or both.
  void ClearEndpoints(bool pc_side);
  void ClearEndpoints() { endpoints_.reset(); }
  // The whole record, as it goes to the center.
  PkgOnlineUser Expand() const;

 private:
  std::unique_ptr<PkgEndpointSet[]> endpoints_;  // [PC, mobile]; null while both are empty
};

// One online user.
struct OnlineEntry {
  StoredOnlineUser record;  // copy of what the center sent; record.uid is the key
  uint64_t pc_conn = 0;  // 0 = no PC connection
  int64_t pc_bound_at = 0;
  uint64_t mobile_conn = 0;
  int64_t mobile_bound_at = 0;

  uint32_t Uid() const { return record.uid; }
  bool Online() const { return pc_conn != 0 || mobile_conn != 0; }
};

class OnlineRegistry {
 public:
  // Hashed: every routed frame looks up its sender and its receiver here,
  // and nothing depends on the order of the users.
  using UserMap = absl::flat_hash_map<uint32_t, std::unique_ptr<OnlineEntry>>;

  // `links` must outlive the registry.
  explicit OnlineRegistry(RegistryLinks& links) : links_(links) {}
  OnlineRegistry(const OnlineRegistry&) = delete;
  OnlineRegistry& operator=(const OnlineRegistry&) = delete;

  // Unbinds every connection the registry knows (without closing it) and
  // empties both maps; nothing is sent to the center.
  void Clear();

  // The user's entry, or null. Valid until the next registry operation.
  const OnlineEntry* FindUser(uint32_t uid) const;
  // The connection id bound to the administrator id, or 0.
  uint64_t FindAdmin(uint32_t admin_id) const;
  // Every online user, in no particular order.
  const UserMap& Users() const { return users_; }
  size_t AdminCount() const { return admins_.size(); }

  // A user change from the center: kind 5 only; action 1/0 on a user id goes
  // to UserOnline/UserOffline, on an administrator id to AdminOnline/
  // AdminOffline; anything else is ignored.
  void ApplyUserChange(const PnsPkg_UserChg& chg);

  // The center reports the user online with the given connections (0 =
  // none). A new user whose connections are all unknown is answered at once
  // with an offline change; a known user left without a connection is
  // removed and the center told likewise.
  void UserOnline(uint32_t uid, const PkgOnlineUser& rec, uint64_t pc_conn, uint64_t mobile_conn);
  // Removes the user and closes his connections; nothing goes to the center.
  void UserOffline(uint32_t uid);
  // The center logs the user off: the PC connection gets a log-off notice
  // and closes after it, the mobile connection closes; nothing goes to the
  // center.
  void LogoffUser(uint32_t uid);
  // The operator disconnects the user here: his connections end as in
  // LogoffUser, and the center is told he went offline, as for any close.
  // Returns how many connections were closed (0: not online here).
  int DisconnectUser(uint32_t uid);

  // Binds the administrator connection `conn` to `admin_id`; an earlier
  // connection of that id, or an earlier id of that connection, is unbound.
  void AdminOnline(uint32_t admin_id, uint64_t conn);
  // Unbinds the administrator id (the connection stays open).
  void AdminOffline(uint32_t admin_id);
  // Unbinds the administrator id and closes its connection.
  void LogoffAdmin(uint32_t admin_id);
  // The administrator connection closed: forget its binding.
  void AdminClosed(uint64_t conn);

  // The user's bound PC (mobile) connection closed; the server has already
  // unbound it. True when the user stays online through the other side; the
  // center gets a presence change then, else an offline change. A close of a
  // connection that is not the user's current one changes nothing.
  bool PcClosed(uint32_t uid, uint64_t conn);
  bool MobileClosed(uint32_t uid, uint64_t conn);

  // A keep-alive from the user's PC (mobile) connection carried `status`: a
  // changed online status (1..5) is stored and announced to the center.
  void PcStatus(uint32_t uid, uint8_t status);
  void MobileStatus(uint32_t uid, uint8_t status);

  // Sends `pkg` to the PC connection of each listed user online here, when
  // its mark has the to-desktop bit. Returns the number of sends queued.
  int SendToUsers(PPkg& pkg, const std::set<uint32_t>& uids);

 private:
  OnlineEntry* Find(uint32_t uid);
  static uint64_t& ConnOf(OnlineEntry& e, LinkSide side);
  static int64_t& BoundAtOf(OnlineEntry& e, LinkSide side);

  // Points the entry's side at `conn` (0: none), closing a different
  // connection it had; a connection taken from another user costs that user
  // this side.
  void BindSide(OnlineEntry& e, LinkSide side, uint64_t conn);
  // Forgets the entry's side here only (the server side is the caller's).
  void ForgetSide(OnlineEntry& e, LinkSide side);
  // Unbinds and closes the entry's side, sending `last` first when given.
  void DropSide(OnlineEntry& e, LinkSide side, std::unique_ptr<PPkg> last);
  // Drops the PC side with the log-off notice a client shows.
  void LogoffPc(OnlineEntry& e);
  // The entry lost its connection on `side`: presence change while the other
  // side is bound (true), else the user is gone and removed (false).
  bool SideLost(uint32_t uid, LinkSide side);
  bool ConnClosed(LinkSide side, uint32_t uid, uint64_t conn);
  void SetStatus(LinkSide side, uint32_t uid, uint8_t status);

  void Announce(const OnlineEntry& e);
  void UserGone(OnlineEntry& e);
  void SendChange(const PkgOnlineUser& rec, uint8_t action);
  void EraseAdmin(uint32_t admin_id);

  RegistryLinks& links_;
  UserMap users_;
  std::map<uint32_t, uint64_t> admins_;      // administrator id -> connection
  std::map<uint64_t, uint32_t> admin_ids_;   // connection -> administrator id
};
