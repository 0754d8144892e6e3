// Development center: links to the nodes, the directory feeds, the login
// decisions and the carrying of frames between nodes.
#include "devkit/dev_center.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "node/socket/route_ids.h"
#include "oxlib/address.h"
#include "oxlib/fs.h"
#include "oxlib/text.h"
#include "protocol/pkg_admin.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"
#include "devkit/loopback.h"
#include "devkit/pc_client.h"

namespace devkit {
namespace {

// Ports a node listens on when its configuration names none; they are the same as the NodeTarget
// defaults.
constexpr uint16_t kDefaultCenterPort = 5065;
constexpr uint16_t kDefaultLoginPort = 5055;
// Longest single wait of a reader thread's receive and of Pop, so both threads notice their stop
// flags and the dispatch loop gets back to Tick within about this long when nothing arrives.
constexpr Millis kReadSlice(200);

// Seconds of the steady clock, used only to compare retry and keep-alive times, so changes to the
// wall clock do not move them.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// A missing value, a negative or non-integer value, a string, 0, or anything above 65535 gives
// `fallback`: 70000 yields the default, 5066 is kept.
uint16_t PortOf(const Json::Value& v, uint16_t fallback) {
  uint32_t n = v.isUInt() ? v.asUInt() : 0;
  return n == 0 || n > 65535 ? fallback : static_cast<uint16_t>(n);
}

OxAddr AddrOf(const std::string& text) {
  OxAddr addr;
  TextToAddr(text, addr);
  return addr;
}

std::string NodeName(const NodeTarget& t) {
  return t.host + ":" + std::to_string(t.center_port);
}

// A packet as the undecoded form the answer helpers take.
std::optional<PPkg_Unknown> AsUnknown(PPkg& pkg) { return ReadUnknown(PackFrame(pkg)); }

// A user id to address an answer to when the login named none: the node
// delivers answers from the center only when they are addressed to a user.
uint32_t AnswerUid(uint32_t wanted) {
  // Example: a login from a connection that has no user id yet names a sender outside the user
  // range, so the answer goes to kUserIdFirst instead.
  return route::IsUserId(wanted) ? wanted : route::kUserIdFirst;
}

}  // namespace

// Fails before writing any field, so `target` is left as it was when the document is not an object
// or names no node_gid.
bool NodeTargetFromConfig(const Json::Value& doc, NodeTarget* target, std::string* error) {
  if (!doc.isObject() || !doc["node_gid"].isString() || doc["node_gid"].asString().empty()) {
    *error = "no \"node_gid\" in the node configuration";
    return false;
  }
  uint32_t ip = doc["listen_ip"].isUInt() ? doc["listen_ip"].asUInt() : 0;
  // "listen_ip" is a host-order 32-bit number; 0 or missing takes LoopbackHostOrder(1).
  target->host = HostOrderToText(ip == 0 ? LoopbackHostOrder(1) : ip);
  target->center_port = PortOf(doc["port_tcp_node"], kDefaultCenterPort);
  target->login_port = PortOf(doc["port_tcp_login"], kDefaultLoginPort);
  target->node_gid = doc["node_gid"].asString();
  // A non-string password leaves whatever `target` already held, normally the struct default.
  if (doc["center_pwd"].isString()) target->center_pwd = doc["center_pwd"].asString();
  return true;
}

bool NodeTargetFromConfigFile(const std::string& path, NodeTarget* target, std::string* error) {
  Json::Value doc;
  // LoadJsonFile takes a wide path, hence ToWide.
  if (!LoadJsonFile(doc, ToWide(path))) {
    *error = "cannot read the node configuration " + path;
    return false;
  }
  // The inner reason gets the path in front, e.g. "node.json: no "node_gid" in the node
  // configuration".
  if (!NodeTargetFromConfig(doc, target, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// `started_` is wall-clock time at construction; every organisation file served carries it as its
// file time.
DevCenter::DevCenter(Directory directory, DevLog log)
    : dir_(std::move(directory)), log_(std::move(log)), started_(std::time(nullptr)) {}

// `stopping_` is set first so a reader still running leaves its loop, and TakeDown joins each
// reader before dropping the TestCenter it reads from. After Run has already taken the links down,
// each call finds no reader to join and no center and returns at once.
DevCenter::~DevCenter() {
  stopping_ = true;
  for (size_t i = 0; i < links_.size(); ++i) TakeDown(i, "");
}

void DevCenter::AddNode(const NodeTarget& target) {
  auto link = std::make_unique<Link>();
  link->target = target;
  // Ids follow the order of AddNode: the first node is 1101, the second 1102; LinkOfNode turns an
  // id back into this position.
  link->node_id = kFirstNodeId + static_cast<uint32_t>(links_.size());
  links_.push_back(std::move(link));
}

// ---- links ----

bool DevCenter::BringUp(size_t i) {
  Link& l = *links_[i];
  auto center = TestCenter::Connect(l.target.host, l.target.center_port);
  // Only the first failed connect of an outage is logged (`waiting`); a node that stays down does
  // not add a line every kRetrySeconds, and the next outage logs again.
  if (!center) {
    if (!l.waiting) {
      log_("node " + NodeName(l.target) + " does not accept connections yet; retrying every " +
           std::to_string(kRetrySeconds) + " s");
    }
    l.waiting = true;
    return false;
  }
  l.waiting = false;
  CenterLogin login;
  login.node_id = l.node_id;
  login.node_gid = l.target.node_gid;
  login.password = l.target.center_pwd;
  std::string error;
  // On a refused login `center` is released at return and `waiting` stays false, so the next retry
  // after kRetrySeconds logs its outcome again.
  if (!center->Login(login, &error)) {
    log_("node " + NodeName(l.target) +
         " did not accept the center login (check its node_gid and center password): " + error);
    return false;
  }
  // The directory goes out before the reader starts, and the generation is raised first so that
  // the new reader's events carry the new value while stale events from an earlier link are
  // skipped in Run.
  l.center = std::move(center);
  SendDirectory(l);
  ++l.generation;
  l.reading = true;
  l.reader = std::thread(&DevCenter::ReadLoop, this, i, l.generation);
  log_("node " + NodeName(l.target) + " is up as node id " + std::to_string(l.node_id));
  return true;
}

void DevCenter::TakeDown(size_t i, const std::string& why) {
  Link& l = *links_[i];
  // The reader is stopped and joined before the center is reset, since it reads from l.center's
  // connection.
  l.reading = false;
  if (l.reader.joinable()) l.reader.join();
  // A link that is already down is left alone: nothing logged, no users touched.
  if (!l.center) return;
  l.center.reset();
  // Users bound through this node are forgotten, so frames for them count as offline instead of
  // going to a dead link.
  for (auto it = users_.begin(); it != users_.end();) {
    it = it->second.link == i ? users_.erase(it) : std::next(it);
  }
  if (!why.empty()) log_("node " + NodeName(l.target) + " is down: " + why);
}

// Each node receives the whole configured list, itself and nodes that are currently down included,
// each with kOnlinePort as its TCP port and its login port as its UDP port.
void DevCenter::SendDirectory(Link& link) {
  PnsPkg_ServerList servers;
  servers.method = kListSet;
  for (const auto& other : links_) {
    PkgServer s;
    GuidFromText(s.guid, other->target.node_gid);
    s.id = other->node_id;
    s.ip = AddrOf(other->target.host);
    s.tcp_port = kOnlinePort;
    s.udp_port = other->target.login_port;
    servers.servers.push_back(s);
  }
  servers.total = static_cast<uint16_t>(servers.servers.size());

  PcsPkg_OrgList orgs;
  orgs.method = kListSet;
  for (const DirOrg& o : dir_.orgs()) {
    PkgOrg rec;
    rec.guid = o.guid;
    rec.admin = o.admin;
    orgs.orgs.push_back(rec);
  }
  orgs.total = static_cast<uint16_t>(orgs.orgs.size());

  // The organisation list goes last: it reopens the node's online port.
  bool sent = link.center->SendSysCfg() && link.center->Send(servers) && link.center->Send(orgs);
  log_(sent ? "sent configuration, " + std::to_string(servers.servers.size()) + " server(s) and " +
                  std::to_string(orgs.orgs.size()) + " organisation(s) to node " +
                  std::to_string(link.node_id)
            : "could not send the directory to node " + std::to_string(link.node_id));
}

// Runs on the link's own thread and only receives and queues; every decision and send stays on the
// Run thread. A receive that times out on an open connection just loops to recheck the flags; a
// closed or broken one posts a single down event and ends the thread.
void DevCenter::ReadLoop(size_t i, uint64_t generation) {
  Link& l = *links_[i];
  FrameConn& conn = l.center->conn();
  while (!stopping_ && l.reading) {
    auto frame = conn.ReceiveFrame(kReadSlice);
    if (frame) {
      Post({.link = i, .generation = generation, .frame = std::move(*frame)});
    } else if (conn.closed() || conn.broken()) {
      Post({.link = i, .generation = generation, .down = true, .frame = {}});
      return;
    }
  }
}

void DevCenter::Post(Event event) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so the woken Run thread does not block on `mu_`.
  cv_.notify_one();
}

bool DevCenter::Pop(Event* event) {
  std::unique_lock<std::mutex> lock(mu_);
  // False when no event came within kReadSlice, which hands control back to Run for Tick and the
  // stop check.
  cv_.wait_for(lock, kReadSlice, [this] { return !events_.empty(); });
  if (events_.empty()) return false;
  *event = std::move(events_.front());
  events_.pop_front();
  return true;
}

void DevCenter::Tick(int64_t now) {
  for (size_t i = 0; i < links_.size(); ++i) {
    Link& l = *links_[i];
    if (!l.center) {
      // `next_try` is set before the attempt, so a failure waits kRetrySeconds: down at 100 s,
      // tried at 100, 102, 104. A link that comes up gets its first keep-alive 15 s later, well
      // inside the node's 45 s silence limit.
      if (now >= l.next_try) {
        l.next_try = now + kRetrySeconds;
        if (BringUp(i)) l.next_keepalive = now + kKeepaliveSeconds;
      }
    } else if (now >= l.next_keepalive) {
      l.next_keepalive = now + kKeepaliveSeconds;
      l.center->SendKeepalive();
    }
  }
}

void DevCenter::Run(const std::atomic<bool>& stop) {
  log_("development center serving " + std::to_string(links_.size()) + " node(s), " +
       std::to_string(dir_.user_count()) + " user(s)");
  while (!stop) {
    Tick(NowSeconds());
    Event e;
    while (!stop && Pop(&e)) {
      Link& l = *links_[e.link];
      // Drops events of an older generation or of a link that is down, e.g. a frame queued by
      // generation 1 after the node reconnected as generation 2.
      if (e.generation != l.generation || !l.center) continue;
      if (e.down) {
        TakeDown(e.link, "the node closed the link");
      } else {
        Dispatch(e.link, e.frame);
      }
      // Ticking after every event keeps retries and keep-alives going while frames arrive without
      // pause.
      Tick(NowSeconds());
    }
  }
  stopping_ = true;
  for (size_t i = 0; i < links_.size(); ++i) TakeDown(i, "");
  log_("development center stopped");
}

// ---- frames from the nodes ----

void DevCenter::Dispatch(size_t i, const Bytes& frame) {
  auto pkg = ReadUnknown(frame);
  if (!pkg) {
    log_("unreadable frame from node " + std::to_string(links_[i]->node_id) + " dropped");
    return;
  }
  const PkgHeader& h = pkg->h;
  // The last route entry is the hop nearest this center; its kind tells which node port the frame
  // came through.
  const PkgRoute* route = pkg->t.routes.empty() ? nullptr : &pkg->t.routes.back();
  if (h.cmd == kCmdLogin && route && !pkg->IsReply()) {
    switch (route->kind) {
      case kRouteLogin: return OnUserLogin(i, *pkg, frame);
      case kRouteOnline: return OnOnlineLogin(i, *pkg, frame);
      case kRouteAdmin: return OnAdminLogin(i, *pkg, frame);
      default: break;
    }
  }
  // A user-change notice from the node carries no route entry.
  if (h.cmd == PnsPkg_UserChg::kCmd && !route) return OnUserChange(i, frame);
  // An answer on its way back to the node that asked (a file another node keeps).
  if (route && pkg->IsReply() && LinkOfNode(route->node_id)) return PassOn(i, *pkg, route->node_id);
  // Checked before the org file and pass-on cases, so a routed frame addressed to a user id is
  // always carried to that user's node.
  if (route && route::IsUserId(h.r)) return OnUserFrame(i, *pkg);
  if (h.cmd == kCmdTransFile && !route && !pkg->IsReply()) return OnOrgFileRequest(i, frame);
  // A request for another node (a file it keeps): the route entry stays so
  // that the answer finds its way back.
  if (route && LinkOfNode(h.r) && SenderBound(i, *pkg)) return PassOn(i, *pkg, h.r);
  log_("node " + std::to_string(links_[i]->node_id) + ": cmd " + std::to_string(h.cmd) +
       " from " + std::to_string(h.s) + " to " + std::to_string(h.r) +
       " is not served by the development center");
}

void DevCenter::OnUserLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame) {
  PcsPkg_UserLogin login;
  if (!DecodeFrame(frame, login)) {
    log_("unreadable user login dropped");
    return;
  }
  const Link& l = *links_[i];
  const DirUser* user = dir_.CheckUser(login.f3, login.f10);
  PcsPkg_UserLoginR answer;
  answer.h.r = AnswerUid(user ? user->id : req.h.s);
  if (user) {
    // The ticket bytes go to the client in f21 and are kept under the user id; the online login
    // must echo them. A second login of the same user replaces the earlier ticket.
    std::string ticket = RandomString(kTicketBytes);
    std::memcpy(answer.f21, ticket.data(), kTicketBytes);
    tickets_[user->id] = ticket;
    answer.result = kDevOk;
    answer.f5 = user->id;
    answer.f3 = user->name;
    GuidFromText(answer.f6, l.target.node_gid);
    PkgServerEntry node;
    node.type = kServerTypeOnline;
    node.id = l.node_id;
    node.addr = AddrOf(l.target.host);
    node.port = kOnlinePort;
    node.port2 = l.target.login_port;
    answer.servers.push_back(node);
    log_("login of '" + login.f3 + "' accepted as user " + std::to_string(user->id) +
         " on node " + std::to_string(l.node_id));
  } else {
    answer.result = kDevRefused;
    answer.f3 = "wrong account or password";
    log_("login of '" + login.f3 + "' refused on node " + std::to_string(l.node_id) +
         ": wrong account or password");
  }
  auto out = AsUnknown(answer);
  // The answer is sent back along the request's route to the waiting connection.
  if (!out || !l.center->AnswerByRoute(req, *out)) log_("could not answer the login");
}

void DevCenter::OnOnlineLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame) {
  PcsPkg_Online_Login login;
  const Link& l = *links_[i];
  const uint64_t conn = req.t.routes.back().conn_id;
  const uint32_t uid = req.h.s;
  auto ticket = tickets_.find(uid);
  // Accepted only when the request decodes, names its header sender in f2, and a ticket from an
  // earlier login exists for that user and matches byte for byte.
  bool ok = DecodeFrame(frame, login) && login.f2 == uid && ticket != tickets_.end() &&
            std::memcmp(ticket->second.data(), login.f6, kTicketBytes) == 0;
  PcsPkg_Online_LoginR answer;
  answer.h.r = AnswerUid(uid);
  answer.result = ok ? kDevOk : kDevRefused;
  answer.f3 = l.node_id;
  if (ok) {
    auto old = users_.find(uid);
    // A user bound on another live node is logged off there; a repeat login on the same node just
    // rebinds.
    if (old != users_.end() && old->second.link != i && links_[old->second.link]->center) {
      // One desktop connection per user: a login on another node ends the older one.
      PPkg_Logoff logoff(uid, kLogoffReplaced);
      links_[old->second.link]->center->Send(logoff);
    }
    // Only a successful online login uses up the ticket; a refused attempt leaves it for a retry.
    tickets_.erase(ticket);  // one online login per account login
    // SenderBound later checks both the link and the node's connection id stored here.
    users_[uid] = Place{.link = i, .conn = conn};
    l.center->SendUserOnline(uid, conn);
    log_("user " + std::to_string(uid) + " is online on node " + std::to_string(l.node_id) +
         " (" + req.t.routes.back().text + ")");
  } else {
    log_("online login of user " + std::to_string(uid) + " refused on node " +
         std::to_string(l.node_id) + ": no valid ticket from a login");
  }
  auto out = AsUnknown(answer);
  if (!out || !l.center->AnswerByRoute(req, *out)) log_("could not answer the online login");
}

void DevCenter::OnAdminLogin(size_t i, const PPkg_Unknown& req, const Bytes& frame) {
  PcsPkg_Admin_Login login;
  const Link& l = *links_[i];
  // Administrators skip the ticket step: the directory checks account and password directly.
  const DirUser* admin = DecodeFrame(frame, login) ? dir_.CheckAdmin(login.account, login.pwd)
                                                   : nullptr;
  PcsPkg_Admin_LoginR answer;
  // Without an administrator id, a refusal is addressed to route::kAdminIdLast.
  answer.h.r = admin ? admin->id : route::kAdminIdLast;
  answer.ret = admin ? kDevOk : kDevRefused;
  if (admin) {
    answer.uid = admin->id;
    answer.center = l.node_id;  // the console's keep-alives go to the node
    // Bound first, so that the console's next frame already counts as logged in.
    PnsPkg_UserChg bind;
    bind.kind = kUserChgKindOnline;
    bind.action = kUserChgOnline;
    bind.mask = 0;
    bind.uid = admin->id;
    bind.pc_conn = req.t.routes.back().conn_id;
    l.center->Send(bind);
    log_("administrator '" + login.account + "' logged in on node " + std::to_string(l.node_id) +
         " (" + req.t.routes.back().text + ")");
  } else {
    answer.str = "wrong account or password";
    log_("administrator login of '" + login.account + "' refused on node " +
         std::to_string(l.node_id));
  }
  auto out = AsUnknown(answer);
  if (!out || !l.center->AnswerByRoute(req, *out)) log_("could not answer the administrator login");
}

void DevCenter::OnUserChange(size_t i, const Bytes& frame) {
  auto change = ReadUserChange(frame);
  if (!change) return;
  auto it = users_.find(change->uid);
  // An offline notice unbinds only when it comes from the link the user is bound to, so a late
  // notice from an older node does not undo a newer binding. Presence changes are only logged.
  if (change->action == kUserChgOffline && it != users_.end() && it->second.link == i) {
    users_.erase(it);
    log_("user " + std::to_string(change->uid) + " went offline on node " +
         std::to_string(links_[i]->node_id));
  } else if (change->action == kUserChgPresence) {
    log_("user " + std::to_string(change->uid) + " presence " +
         std::to_string(change->pc_status));
  }
}

std::optional<size_t> DevCenter::LinkOfNode(uint32_t node_id) const {
  // Ids below 1101 are refused before the subtraction, so it cannot wrap; with two links, 1101
  // gives 0, 1102 gives 1 and 1103 gives none.
  if (node_id < kFirstNodeId || node_id - kFirstNodeId >= links_.size()) return std::nullopt;
  return node_id - kFirstNodeId;
}

bool DevCenter::SenderBound(size_t i, const PPkg_Unknown& pkg) {
  const PkgRoute& route = pkg.t.routes.back();
  auto sender = users_.find(pkg.h.s);
  // The node checks senders on its own connections; checking again here keeps
  // a frame from a connection the center never bound from passing as a user.
  if (route.kind == kRouteOnline && sender != users_.end() && sender->second.link == i &&
      sender->second.conn == route.conn_id) {
    return true;
  }
  log_("frame cmd " + std::to_string(pkg.h.cmd) + " claiming sender " + std::to_string(pkg.h.s) +
       " dropped: not the user bound to that connection");
  return false;
}

void DevCenter::PassOn(size_t i, const PPkg_Unknown& pkg, uint32_t node_id) {
  // Callers have already checked that `node_id` belongs to one of this center's links.
  Link& out = *links_[*LinkOfNode(node_id)];
  PPkg_Unknown copy(pkg);
  if (!out.center || !out.center->Send(copy)) {
    log_("could not pass cmd " + std::to_string(pkg.h.cmd) + " on to node " +
         std::to_string(node_id) + " (down)");
    return;
  }
  if (pkg.h.cmd != kCmdTransData) {  // data pieces would flood the log
    log_("passed cmd " + std::to_string(pkg.h.cmd) + (pkg.IsReply() ? " (answer)" : "") +
         " from node " + std::to_string(links_[i]->node_id) + " to node " +
         std::to_string(node_id));
  }
}

void DevCenter::OnUserFrame(size_t i, PPkg_Unknown& pkg) {
  const uint32_t from = pkg.h.s;
  const uint32_t to = pkg.h.r;
  if (!SenderBound(i, pkg)) return;
  auto dest = users_.find(to);
  if (dest == users_.end() || !links_[dest->second.link]->center) {
    log_("user " + std::to_string(to) + " is not online: cmd " + std::to_string(pkg.h.cmd) +
         " from " + std::to_string(from) + " dropped");
    // Only chat messages get an offline acknowledgement back to their sender; other commands are
    // just logged and dropped.
    if (pkg.h.cmd == kCmdMsg) Acknowledge(i, pkg, kDevOffline);
    return;
  }
  Link& out = *links_[dest->second.link];
  PPkg_Unknown copy(pkg);
  copy.t.routes.clear();  // the sender's connection is no business of the receiving node
  if (!out.center->Send(copy)) {
    log_("could not pass cmd " + std::to_string(pkg.h.cmd) + " to node " +
         std::to_string(out.node_id));
    return;
  }
  log_("carried cmd " + std::to_string(pkg.h.cmd) + " from user " + std::to_string(from) +
       " (node " + std::to_string(links_[i]->node_id) + ") to user " + std::to_string(to) +
       " (node " + std::to_string(out.node_id) + ")");
}

// ---- organisation data files ----

namespace {

// Example: a 10000-byte file goes out as pieces at offsets 0, 4096 and 8192, the last one 1808
// bytes.
constexpr size_t kFilePiece = 4096;

// The JSON text of organisation data file `kind` ("cfg", "member", "dept",
// "staff"). Desktop and other clients get the same text from this center.
std::optional<std::string> OrgFileText(const Directory& dir, const DirOrg& org,
                                       const std::string& kind) {
  // Every kind carries "org"; "dept" is always an empty list, and an unknown kind yields nothing,
  // so the request is logged and left unanswered.
  Json::Value doc(Json::objectValue);
  doc["org"] = GuidToText(org.guid);
  if (kind == "cfg") {
    doc["name"] = org.name;
    doc["admin"] = org.admin;
  } else if (kind == "member") {
    doc["members"] = Json::arrayValue;
    for (uint32_t u : org.members) doc["members"].append(u);
  } else if (kind == "dept") {
    doc["depts"] = Json::arrayValue;
  } else if (kind == "staff") {
    doc["staff"] = Json::arrayValue;
    for (uint32_t u : org.members) {
      const DirUser* user = dir.FindUser(u);
      Json::Value entry;
      entry["uid"] = u;
      // A member missing from the directory still gets an entry, with empty account and name.
      entry["account"] = user ? user->account : "";
      entry["name"] = user ? user->name : "";
      doc["staff"].append(entry);
    }
  } else {
    return std::nullopt;
  }
  std::string text;
  if (!JsonToString(text, doc, nullptr, false)) return std::nullopt;
  return text;
}

}  // namespace

void DevCenter::OnOrgFileRequest(size_t i, const Bytes& frame) {
  Link& l = *links_[i];
  PcsPkg_TransFile req;
  // Only fetch requests are served; anything else, or an undecodable frame, is dropped without a
  // log line.
  if (!DecodeFrame(frame, req) || req.tMethod != kTransFetch) return;
  const std::string name = ToNarrow(req.fName);
  const DirOrg* org = nullptr;
  for (const DirOrg& o : dir_.orgs()) {
    // tParam names the organisation; if several match, the last one wins.
    if (GuidEqualsText(o.guid, req.tParam)) org = &o;
  }
  // The kind is the name up to its first '_': "staff_1" gives "staff", a name without '_' is used
  // whole.
  auto text = org ? OrgFileText(dir_, *org, name.substr(0, name.find('_'))) : std::nullopt;
  if (!text) {
    log_("node " + std::to_string(l.node_id) + " asked for an unknown organisation file " +
         req.tParam + "/" + name);
    return;
  }
  // The answer keeps the request's desktop/mobile bits: they pick the file
  // the node stores it as.
  PcsPkg_TransFile answer(req);
  answer.MakeReply();
  // The whole text goes out in this one transfer, so transfer size and file size are equal and it
  // starts at offset 0.
  answer.tSize = answer.fSize = text->size();
  answer.fTime = static_cast<uint64_t>(started_);
  answer.fOffset = 0;
  bool sent = l.center->Send(answer);
  for (size_t off = 0; sent && off < text->size(); off += kFilePiece) {
    PcsPkg_TransData piece;
    // Each piece copies the answer's header, reply marks and routing included, and changes only
    // the command.
    piece.h = answer.h;
    piece.h.cmd = kCmdTransData;
    piece.tId = req.tId;
    piece.method = kTransFetch;
    piece.fOffset = off;
    piece.SetData(text->data() + off, std::min(kFilePiece, text->size() - off));
    sent = l.center->Send(piece);
  }
  // Success is logged only when the answer and every piece were sent; a failed send ends the loop
  // silently.
  if (sent) {
    // The desktop mark picks the extension the log names, matching how the node stores the file.
    log_("sent organisation file " + name + ((req.h.mark & kMarkFromDesktop) ? ".dat" : ".json") +
         " of '" + org->name + "' to node " + std::to_string(l.node_id));
  }
}

void DevCenter::Acknowledge(size_t i, PPkg_Unknown& msg, uint8_t result) {
  PPkg_Msg body;
  PPkg_MsgR ack;
  ack.result = result;
  // The frame is packed again and decoded as a message to copy its ids; if that fails, the
  // acknowledgement carries only the result.
  if (DecodeFrame(PackFrame(msg), body)) {
    ack.xid = body.xid;
    ack.guid = body.guid;
    ack.f4 = body.id;
  }
  auto out = AsUnknown(ack);
  // Answered along the message's route, back to the sender's connection on node `i`.
  if (out) links_[i]->center->AnswerByRoute(msg, *out);
}

}  // namespace devkit
