// Online-user registry: walks through logins, replacements, closes, status
// changes and log-offs against fake servers, checking after every step what
// reached the center, which connections were closed, and that registry and
// servers agree on every binding.
#include "node/socket/online_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Ordinary user ids; kAdminA is one the registry files as an administrator, while 5000 in the
// ignored-changes walk is in neither class.
constexpr uint32_t kUserA = 10001;
constexpr uint32_t kUserB = 10002;
constexpr uint32_t kAdminA = 4294957300u;
constexpr uint64_t kPc1 = 101, kPc2 = 102, kMob1 = 201, kMob2 = 202, kAdm1 = 301, kAdm2 = 302;
constexpr uint64_t kDeadConn = 999;  // names no connection
constexpr uint32_t kNodeId = 4321;

// LinkSide values index the three per-side arrays of FakeLinks; the check after Clear reads
// indices 0 to 2 as the three sides.
size_t Idx(LinkSide s) { return static_cast<size_t>(s); }

// What the center received, reduced to what the tests look at.
struct CenterChange {
  uint8_t action;
  uint32_t uid;
  uint8_t pc_status;
  uint8_t mobile_status;
  // Defaulted equality lets EXPECT_EQ compare whole vectors of expected and recorded changes.
  bool operator==(const CenterChange&) const = default;
};

// A connection the registry closed; `cmd` of the last packet, -1 for none.
struct ClosedConn {
  LinkSide side;
  uint64_t conn;
  int cmd;
  bool operator==(const ClosedConn&) const = default;
};

// These printers make gtest show a mismatching change or close by its fields.
std::ostream& operator<<(std::ostream& os, const CenterChange& c) {
  return os << "{action " << int(c.action) << " uid " << c.uid << " pc " << int(c.pc_status)
            << " mob " << int(c.mobile_status) << "}";
}
std::ostream& operator<<(std::ostream& os, const ClosedConn& c) {
  return os << "{side " << int(c.side) << " conn " << c.conn << " cmd " << c.cmd << "}";
}

// Plays the online, mobile and administrator servers and the center link.
class FakeLinks : public RegistryLinks {
 public:
  // Binding fails on a connection that is not live, so a login naming kDeadConn cannot be bound;
  // id 0 removes the binding.
  bool BindConnection(LinkSide side, uint64_t conn, uint32_t id) override {
    if (live[Idx(side)].count(conn) == 0) return false;
    if (id == 0) {
      bound[Idx(side)].erase(conn);
    } else {
      bound[Idx(side)][conn] = id;
    }
    return true;
  }
  uint32_t BoundId(LinkSide side, uint64_t conn) const override {
    auto it = bound[Idx(side)].find(conn);
    return it == bound[Idx(side)].end() ? 0 : it->second;
  }
  // Any notice sent on close must carry the node as sender; closing a connection that is already
  // gone records nothing, so a close the peer beat is not expected in a step.
  void CloseConnection(LinkSide side, uint64_t conn, std::unique_ptr<PPkg> last) override {
    if (last) {
      EXPECT_EQ(last->h.s, kNodeId) << "the node is the notice's sender";
    }
    if (live[Idx(side)].erase(conn) == 0) return;
    bound[Idx(side)].erase(conn);
    closed.push_back({side, conn, last ? int(last->h.cmd) : -1});
  }
  // Only the connection id is kept; delivery fails when that connection is not live.
  bool SendToConnection(LinkSide side, uint64_t conn, PPkg& pkg) override {
    if (live[Idx(side)].count(conn) == 0) return false;
    sent.push_back(conn);
    return true;
  }
  bool SendToCenter(PPkg& pkg) override {
    // The reference cast throws on any other packet type, failing the test; every change the
    // registry sends must be node-scoped and of online kind, with no mask or connection ids, and
    // with chg.uid equal to the record's uid.
    auto& chg = dynamic_cast<PnsPkg_UserChg&>(pkg);
    EXPECT_EQ(chg.h.s, kNodeId) << "the node is the change's sender";
    EXPECT_EQ(chg.kind, kUserChgKindOnline);
    EXPECT_EQ(chg.scope, kUserChgScopeNode);
    EXPECT_EQ(chg.mask, 0u);
    EXPECT_EQ(chg.pc_conn, 0u);
    EXPECT_EQ(chg.mobile_conn, 0u);
    EXPECT_EQ(chg.uid, chg.user.uid);
    center.push_back({chg.action, chg.uid, chg.user.pc_status, chg.user.mobile_status});
    records.push_back(chg.user);
    // With center_up false every send reports failure, for the walk that checks the registry's
    // state is updated regardless.
    return center_up;
  }
  int64_t Now() const override { return clock; }
  uint32_t NodeId() const override { return kNodeId; }

  // Connections open on each side and their current bindings to a user or admin id, indexed by
  // LinkSide.
  std::set<uint64_t> live[3];
  std::map<uint64_t, uint32_t> bound[3];
  std::vector<ClosedConn> closed;
  std::vector<CenterChange> center;
  std::vector<PkgOnlineUser> records;  // the whole record of each change
  std::vector<uint64_t> sent;
  // Start time returned by Now; tests that check bind times set it directly.
  int64_t clock = 5000;
  bool center_up = true;
};

class Harness {
 public:
  // Two live, unbound connections per side; kDeadConn is never among them.
  Harness() {
    for (uint64_t c : {kPc1, kPc2}) links.live[Idx(LinkSide::Pc)].insert(c);
    for (uint64_t c : {kMob1, kMob2}) links.live[Idx(LinkSide::Mobile)].insert(c);
    for (uint64_t c : {kAdm1, kAdm2}) links.live[Idx(LinkSide::Admin)].insert(c);
  }

  // The center's user change, as the center link hands it over.
  void change(uint32_t uid, uint8_t action, uint64_t pc, uint64_t mob, uint8_t pc_status = 1,
              uint8_t mob_status = 0, uint8_t kind = kUserChgKindOnline) {
    PnsPkg_UserChg chg;
    chg.kind = kind;
    chg.action = action;
    chg.uid = uid;
    chg.user.uid = uid;
    chg.user.pc_status = pc_status;
    chg.user.mobile_status = mob_status;
    chg.user.pc_data = 77;
    chg.pc_conn = pc;
    chg.mobile_conn = mob;
    reg.ApplyUserChange(chg);
  }
  void online(uint32_t uid, uint64_t pc, uint64_t mob, uint8_t pc_status = 1, uint8_t mob_status = 0) {
    change(uid, kUserChgOnline, pc, mob, pc_status, mob_status);
  }

  // The peer ends the connection; the server unbinds it and tells the
  // registry as its close hook does.
  void peerClose(LinkSide side, uint64_t conn) {
    // Connection and binding are dropped first, so anything the registry then does on that
    // connection finds it gone; an admin close is always reported, while a user close is reported
    // only when the connection was bound, with the id it was bound to.
    links.live[Idx(side)].erase(conn);
    auto it = links.bound[Idx(side)].find(conn);
    uint32_t id = it == links.bound[Idx(side)].end() ? 0 : it->second;
    if (it != links.bound[Idx(side)].end()) links.bound[Idx(side)].erase(it);
    if (side == LinkSide::Admin) {
      reg.AdminClosed(conn);
    } else if (id != 0) {
      side == LinkSide::Pc ? reg.PcClosed(id, conn) : reg.MobileClosed(id, conn);
    }
  }

  // Registry and servers agree: every entry has a live bound connection that
  // names it, and every server binding names an entry (or admin) that names
  // the connection back.
  void checkInvariants() const {
    // Entry side: the key matches the uid, each entry still has a connection, and each nonzero
    // connection is live and bound back to that uid.
    for (const auto& [uid, e] : reg.Users()) {
      EXPECT_EQ(uid, e->Uid());
      EXPECT_TRUE(e->Online()) << "entry without connection: " << uid;
      for (auto [side, conn] : {std::pair{LinkSide::Pc, e->pc_conn}, {LinkSide::Mobile, e->mobile_conn}}) {
        if (conn == 0) continue;
        EXPECT_EQ(links.live[Idx(side)].count(conn), 1u) << "dangling connection " << conn;
        auto it = links.bound[Idx(side)].find(conn);
        EXPECT_TRUE(it != links.bound[Idx(side)].end() && it->second == uid)
            << "connection " << conn << " not bound back to " << uid;
      }
    }
    // Server side: each PC or mobile binding names a present entry that holds that connection.
    for (LinkSide side : {LinkSide::Pc, LinkSide::Mobile}) {
      for (const auto& [conn, uid] : links.bound[Idx(side)]) {
        const OnlineEntry* e = reg.FindUser(uid);
        // ASSERT here returns only from this helper, so the remaining checks are skipped but the
        // test goes on.
        ASSERT_NE(e, nullptr) << "connection " << conn << " bound to absent user " << uid;
        EXPECT_EQ(side == LinkSide::Pc ? e->pc_conn : e->mobile_conn, conn);
      }
    }
    // Each admin binding resolves back through FindAdmin, and the counts match, so the registry
    // keeps no admin without a binding.
    for (const auto& [conn, id] : links.bound[Idx(LinkSide::Admin)]) {
      EXPECT_EQ(reg.FindAdmin(id), conn) << "admin connection " << conn;
    }
    EXPECT_EQ(reg.AdminCount(), links.bound[Idx(LinkSide::Admin)].size());
  }

  FakeLinks links;
  // Declared after links, so links is built first and outlives the registry that is handed it.
  OnlineRegistry reg{links};
};

// Where a user stands after a step: absent, or online on these connections.
struct Presence {
  uint32_t uid;
  bool present;
  uint64_t pc;
  uint64_t mob;
  uint8_t pc_status;
};

// One step of a walk: the center changes and closes listed are only those this step causes,
// compared in order.
struct Step {
  const char* what;
  std::function<void(Harness&)> act;
  std::vector<CenterChange> center;  // changes sent during this step
  std::vector<ClosedConn> closed;    // connections closed during this step
  std::vector<Presence> expect;
};

struct Walk {
  const char* name;
  std::vector<Step> steps;
};

void PrintTo(const Walk& w, std::ostream* os) { *os << w.name; }

class RegistryWalk : public ::testing::TestWithParam<Walk> {};

// Each walk runs on one Harness; the records of center changes and closes are cleared before every
// step, so each step is compared on its own, and then the bindings are checked both ways.
TEST_P(RegistryWalk, EveryStep) {
  Harness h;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(step.what);
    h.links.center.clear();
    h.links.closed.clear();
    step.act(h);
    EXPECT_EQ(h.links.center, step.center);
    EXPECT_EQ(h.links.closed, step.closed);
    for (const Presence& p : step.expect) {
      const OnlineEntry* e = h.reg.FindUser(p.uid);
      // Stops the walk on a presence mismatch, since later steps build on it.
      ASSERT_EQ(e != nullptr, p.present) << "user " << p.uid;
      if (e == nullptr) continue;
      EXPECT_EQ(e->pc_conn, p.pc);
      EXPECT_EQ(e->mobile_conn, p.mob);
      EXPECT_EQ(e->record.pc_status, p.pc_status);
    }
    h.checkInvariants();
  }
}

constexpr uint8_t kOff = kUserChgOffline;
constexpr uint8_t kPres = kUserChgPresence;
constexpr int kNoPkg = -1;
// The cmd the walks expect in the notice sent to the PC side on log-off; the mobile side is closed
// with no packet.
constexpr int kLogoffCmd = 2;
constexpr LinkSide kPcSide = LinkSide::Pc;
constexpr LinkSide kMobSide = LinkSide::Mobile;

Presence Absent(uint32_t uid) { return {uid, false, 0, 0, 0}; }
// pc_status defaults to 1, the status Harness::online logs in with.
Presence On(uint32_t uid, uint64_t pc, uint64_t mob, uint8_t pc_status = 1) {
  return {uid, true, pc, mob, pc_status};
}

// Reading the table: replacing a connection closes the old one silently and tells the center
// nothing; when one side of a user closes, the center gets a presence change with that side's
// status 0, and when the last side goes, it gets an offline change with both 0. For example,
// PcThenMobileClose logs in with statuses 2 and 1; the PC close sends {presence, 0, 1} and the
// mobile close sends {offline, 0, 0}.
const Walk kWalks[] = {
    {"SecondPcLoginReplacesFirst",
     {{"first login", [](Harness& h) { h.online(kUserA, kPc1, 0); }, {}, {}, {On(kUserA, kPc1, 0)}},
      {"second login", [](Harness& h) { h.online(kUserA, kPc2, 0); }, {},
       {{kPcSide, kPc1, kNoPkg}}, {On(kUserA, kPc2, 0)}},
      {"late close of the first is ignored",
       [](Harness& h) { EXPECT_TRUE(h.reg.PcClosed(kUserA, kPc1)); }, {}, {}, {On(kUserA, kPc2, 0)}}}},
    {"PcThenMobileClose",
     {{"login on both", [](Harness& h) { h.online(kUserA, kPc1, kMob1, 2, 1); }, {}, {},
       {On(kUserA, kPc1, kMob1, 2)}},
      {"pc closes", [](Harness& h) { h.peerClose(kPcSide, kPc1); }, {{kPres, kUserA, 0, 1}}, {},
       {On(kUserA, 0, kMob1, 0)}},
      {"mobile closes", [](Harness& h) { h.peerClose(kMobSide, kMob1); }, {{kOff, kUserA, 0, 0}}, {},
       {Absent(kUserA)}}}},
    {"MobileThenPcClose",
     {{"login on both", [](Harness& h) { h.online(kUserA, kPc1, kMob1, 2, 1); }, {}, {}, {}},
      {"mobile closes", [](Harness& h) { h.peerClose(kMobSide, kMob1); }, {{kPres, kUserA, 2, 0}}, {},
       {On(kUserA, kPc1, 0, 2)}},
      {"pc closes", [](Harness& h) { h.peerClose(kPcSide, kPc1); }, {{kOff, kUserA, 0, 0}}, {},
       {Absent(kUserA)}}}},
    {"KeepAliveStatus",
     {{"login", [](Harness& h) { h.online(kUserA, kPc1, 0, 1); }, {}, {}, {}},
      {"same status", [](Harness& h) { h.reg.PcStatus(kUserA, 1); }, {}, {}, {On(kUserA, kPc1, 0, 1)}},
      {"invalid statuses", [](Harness& h) { h.reg.PcStatus(kUserA, 0), h.reg.PcStatus(kUserA, 6); },
       {}, {}, {On(kUserA, kPc1, 0, 1)}},
      {"changed status", [](Harness& h) { h.reg.PcStatus(kUserA, 3); }, {{kPres, kUserA, 3, 0}}, {},
       {On(kUserA, kPc1, 0, 3)}},
      {"mobile status", [](Harness& h) { h.reg.MobileStatus(kUserA, 4); }, {{kPres, kUserA, 3, 4}}, {}, {}},
      {"unknown user", [](Harness& h) { h.reg.PcStatus(kUserB, 2); }, {}, {}, {Absent(kUserB)}}}},
    {"LogoffClosesBothSilently",
     {{"login on both", [](Harness& h) { h.online(kUserA, kPc1, kMob1); }, {}, {}, {}},
      {"log off", [](Harness& h) { h.reg.LogoffUser(kUserA); }, {},
       {{kPcSide, kPc1, kLogoffCmd}, {kMobSide, kMob1, kNoPkg}}, {Absent(kUserA)}},
      {"log off again", [](Harness& h) { h.reg.LogoffUser(kUserA); }, {}, {}, {Absent(kUserA)}}}},
    {"OperatorDisconnectLogsOffAndTellsTheCenter",
     {{"login on both", [](Harness& h) { h.online(kUserA, kPc1, kMob1); }, {}, {}, {}},
      {"disconnect", [](Harness& h) { EXPECT_EQ(h.reg.DisconnectUser(kUserA), 2); },
       {{kOff, kUserA, 0, 0}}, {{kPcSide, kPc1, kLogoffCmd}, {kMobSide, kMob1, kNoPkg}},
       {Absent(kUserA)}},
      {"again", [](Harness& h) { EXPECT_EQ(h.reg.DisconnectUser(kUserA), 0); }, {}, {},
       {Absent(kUserA)}},
      {"mobile only", [](Harness& h) { h.online(kUserB, 0, kMob2); }, {}, {}, {On(kUserB, 0, kMob2)}},
      {"disconnect mobile", [](Harness& h) { EXPECT_EQ(h.reg.DisconnectUser(kUserB), 1); },
       {{kOff, kUserB, 0, 0}}, {{kMobSide, kMob2, kNoPkg}}, {Absent(kUserB)}}}},
    {"OfflineClosesBothSilently",
     {{"login on both", [](Harness& h) { h.online(kUserA, kPc1, kMob1); }, {}, {}, {}},
      {"offline", [](Harness& h) { h.change(kUserA, kUserChgOffline, 0, 0); }, {},
       {{kPcSide, kPc1, kNoPkg}, {kMobSide, kMob1, kNoPkg}}, {Absent(kUserA)}}}},
    {"UnknownUserWithoutLiveConnection",
     {{"login names a dead connection", [](Harness& h) { h.online(kUserA, kDeadConn, 0); },
       {{kOff, kUserA, 0, 0}}, {}, {Absent(kUserA)}},
      {"login names no connection", [](Harness& h) { h.online(kUserA, 0, 0); }, {{kOff, kUserA, 0, 0}},
       {}, {Absent(kUserA)}},
      {"center down: state still updated",
       [](Harness& h) { h.links.center_up = false, h.online(kUserA, kDeadConn, 0); },
       {{kOff, kUserA, 0, 0}}, {}, {Absent(kUserA)}}}},
    {"KnownUserMovedToDeadConnection",
     {{"login", [](Harness& h) { h.online(kUserA, kPc1, 0); }, {}, {}, {}},
      {"update names a dead connection", [](Harness& h) { h.online(kUserA, kDeadConn, 0); },
       {{kOff, kUserA, 0, 0}}, {{kPcSide, kPc1, kNoPkg}}, {Absent(kUserA)}}}},
    {"UpdateAddsMobileKeepsPc",
     {{"pc login", [](Harness& h) { h.online(kUserA, kPc1, 0); }, {}, {}, {}},
      {"mobile joins", [](Harness& h) { h.online(kUserA, 0, kMob1, 1, 2); }, {}, {},
       {On(kUserA, kPc1, kMob1)}},
      {"second mobile replaces first", [](Harness& h) { h.online(kUserA, 0, kMob2, 1, 2); }, {},
       {{kMobSide, kMob1, kNoPkg}}, {On(kUserA, kPc1, kMob2)}}}},
    {"ConnectionHandedToAnotherUser",
     {{"A on pc1", [](Harness& h) { h.online(kUserA, kPc1, 0); }, {}, {}, {}},
      {"B on pc1", [](Harness& h) { h.online(kUserB, kPc1, 0); }, {{kOff, kUserA, 0, 0}}, {},
       {Absent(kUserA), On(kUserB, kPc1, 0)}}}},
    {"ConnectionHandedToAnotherUserWhoKeepsMobile",
     {{"A on pc1 and mob1", [](Harness& h) { h.online(kUserA, kPc1, kMob1, 1, 1); }, {}, {}, {}},
      {"B on pc1", [](Harness& h) { h.online(kUserB, kPc1, 0); }, {{kPres, kUserA, 0, 1}}, {},
       {On(kUserA, 0, kMob1, 0), On(kUserB, kPc1, 0)}}}},
    {"ChangesThatAreIgnored",
     {{"other kind", [](Harness& h) { h.change(kUserA, kUserChgOnline, kPc1, 0, 1, 0, 4); }, {}, {},
       {Absent(kUserA)}},
      {"presence action from the center", [](Harness& h) { h.change(kUserA, kUserChgPresence, kPc1, 0); },
       {}, {}, {Absent(kUserA)}},
      {"id outside both classes", [](Harness& h) { h.change(5000, kUserChgOnline, kPc1, 0); }, {}, {},
       {Absent(5000)}},
      {"offline for unknown user", [](Harness& h) { h.change(kUserA, kUserChgOffline, 0, 0); }, {}, {},
       {Absent(kUserA)}}}},
    {"ClearUnbindsWithoutClosing",
     {{"two users", [](Harness& h) { h.online(kUserA, kPc1, kMob1), h.online(kUserB, kPc2, 0); }, {}, {},
       {}},
      {"admin", [](Harness& h) { h.change(kAdminA, kUserChgOnline, kAdm1, 0); }, {}, {}, {}},
      {"clear",
       [](Harness& h) {
         // Clear unbinds every side, admins included, yet closes nothing and tells the center
         // nothing, as the step's empty lists require.
         h.reg.Clear();
         EXPECT_TRUE(h.links.bound[0].empty() && h.links.bound[1].empty() && h.links.bound[2].empty());
         EXPECT_EQ(h.reg.FindAdmin(kAdminA), 0u);
       },
       {}, {}, {Absent(kUserA), Absent(kUserB)}}}},
};

// The walk's name becomes the test name, so names must be unique and made only of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Registry, RegistryWalk, ::testing::ValuesIn(kWalks),
                         [](const auto& p) { return std::string(p.param.name); });

// Administrator bindings, each case from a fresh registry.
TEST(RegistryAdmin, BindReplaceOfflineLogoffClose) {
  struct Case {
    const char* name;
    std::function<void(Harness&)> act;
    uint64_t found;  // FindAdmin(kAdminA) afterwards
    std::vector<ClosedConn> closed;
  };
  const Case cases[] = {
      {"bound", [](Harness& h) { h.reg.AdminOnline(kAdminA, kAdm1); }, kAdm1, {}},
      {"dead connection", [](Harness& h) { h.reg.AdminOnline(kAdminA, kDeadConn); }, 0, {}},
      {"logged off cannot be found",
       [](Harness& h) { h.reg.AdminOnline(kAdminA, kAdm1), h.reg.LogoffAdmin(kAdminA); }, 0,
       {{LinkSide::Admin, kAdm1, kNoPkg}}},
      {"offline keeps the connection open",
       [](Harness& h) { h.reg.AdminOnline(kAdminA, kAdm1), h.change(kAdminA, kUserChgOffline, 0, 0); }, 0,
       {}},
      {"connection closed",
       [](Harness& h) { h.reg.AdminOnline(kAdminA, kAdm1), h.peerClose(LinkSide::Admin, kAdm1); }, 0, {}},
      {"replaced, then the old connection closes",
       [](Harness& h) {
         // The comma operator runs both bindings in order; closing the replaced kAdm1 afterwards
         // must leave kAdm2 found.
         h.reg.AdminOnline(kAdminA, kAdm1), h.reg.AdminOnline(kAdminA, kAdm2);
         h.peerClose(LinkSide::Admin, kAdm1);
       },
       kAdm2, {}},
      {"connection takes a new id, then the old id goes offline",
       [](Harness& h) {
         // Moving kAdm1 to a new id and then taking the old id offline must neither close kAdm1
         // nor unbind the new id.
         h.reg.AdminOnline(kAdminA, kAdm1), h.reg.AdminOnline(kAdminA + 1, kAdm1);
         h.reg.AdminOffline(kAdminA);
         EXPECT_EQ(h.reg.FindAdmin(kAdminA + 1), kAdm1);
       },
       0, {}},
  };
  // A fresh Harness per case, so no binding carries over between cases.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    c.act(h);
    EXPECT_EQ(h.reg.FindAdmin(kAdminA), c.found);
    EXPECT_EQ(h.links.closed, c.closed);
    // No admin action here reaches the center, not even an admin going offline.
    EXPECT_TRUE(h.links.center.empty());
    h.checkInvariants();
  }
}

TEST(RegistryBind, BindTimeIsTheEnginesSecond) {
  Harness h;
  // Bind times come from the links' Now; each side keeps the second it was bound, so the later
  // mobile bind at 1240 leaves the PC's 1234.
  h.links.clock = 1234;
  h.online(kUserA, kPc1, 0);
  h.links.clock = 1240;
  h.online(kUserA, 0, kMob1);
  const OnlineEntry* e = h.reg.FindUser(kUserA);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->pc_bound_at, 1234);
  EXPECT_EQ(e->mobile_bound_at, 1240);
  // The PC side keeps the entry, and the test reads it through the same pointer; only the closed
  // side's time resets to 0.
  h.peerClose(LinkSide::Mobile, kMob1);
  EXPECT_EQ(e->mobile_bound_at, 0);
}

TEST(RegistrySend, OrganisationChangeReachesPcConnectionsOnly) {
  Harness h;
  h.online(kUserA, kPc1, 0);
  h.online(kUserB, 0, kMob1);  // mobile only: not served here
  const std::set<uint32_t> members = {kUserA, kUserB, 10003};

  PPkg_Logoff pkg;  // any packet will do
  // 10003 is not online and kUserB has only a mobile connection, so of three members only kUserA's
  // PC connection is sent to, and the return is that count.
  EXPECT_EQ(h.reg.SendToUsers(pkg, members), 1);
  EXPECT_EQ(h.links.sent, std::vector<uint64_t>{kPc1});

  // With the desktop mark cleared, the packet goes to no connection and nothing more is sent.
  pkg.h.mark &= static_cast<uint16_t>(~kMarkToDesktop);
  EXPECT_EQ(h.reg.SendToUsers(pkg, members), 0);
  EXPECT_EQ(h.links.sent.size(), 1u);
}

// The registry keeps the center's record, endpoint sets included, and sends
// it back whole in a presence change; a side that goes loses its endpoints,
// and the offline change carries neither ticket nor endpoints.
TEST(RegistryRecord, TheCentersRecordComesBackWholeAndLosesWhatALeavingSideHad) {
  Harness h;
  PnsPkg_UserChg chg;
  chg.kind = kUserChgKindOnline;
  chg.action = kUserChgOnline;
  chg.uid = kUserA;
  PkgOnlineUser& r = chg.user;
  r.uid = kUserA;
  std::copy_n("0123456789abcdef", PkgOnlineUser::kTicketLen, r.ticket);
  r.pc_status = 1;
  r.mobile_status = 2;
  r.flags = 3;
  r.pc_data = 77;
  r.mobile_data = 88;
  // Bits 0 and 2 mark the two filled endpoint slots; the mobile set uses slot 0 only.
  r.pc_endpoints.mask = 0b0101;
  r.pc_endpoints.ep[0] = PkgEndpoint{OxAddr{}, 4000, 4001};
  r.pc_endpoints.ep[2] = PkgEndpoint{OxAddr{}, 4002, 0};
  r.mobile_endpoints.mask = 0b0001;
  r.mobile_endpoints.ep[0] = PkgEndpoint{OxAddr{}, 5000, 5001};
  chg.pc_conn = kPc1;
  chg.mobile_conn = kMob1;
  h.reg.ApplyUserChange(chg);

  // Announcing the changed status sends the first change, and its record must equal the center's
  // in every field but pc_status.
  h.reg.PcStatus(kUserA, 4);  // a changed status is announced with the record
  ASSERT_EQ(h.links.records.size(), 1u);
  PkgOnlineUser expected = r;
  expected.pc_status = 4;
  EXPECT_TRUE(h.links.records[0] == expected) << "the announced record differs from the center's";

  // The presence change for the PC close must clear that side's status, data and endpoints while
  // keeping the mobile side's.
  h.peerClose(LinkSide::Pc, kPc1);  // the mobile side stays
  ASSERT_EQ(h.links.records.size(), 2u);
  expected.pc_status = kStatusOffline;
  expected.pc_data = 0;
  expected.pc_endpoints.Clear();
  EXPECT_TRUE(h.links.records[1] == expected) << "the PC side's presence outlived its connection";

  h.peerClose(LinkSide::Mobile, kMob1);
  ASSERT_EQ(h.links.records.size(), 3u);
  const PkgOnlineUser& gone = h.links.records[2];
  // The offline change carries an emptied ticket and no endpoints on either side, and the entry is
  // then gone.
  EXPECT_EQ(gone.ticket[0], 0);
  EXPECT_EQ(gone.mobile_endpoints.mask, 0);
  EXPECT_EQ(gone.pc_endpoints.mask, 0);
  EXPECT_EQ(h.reg.FindUser(kUserA), nullptr);
}

}  // namespace
