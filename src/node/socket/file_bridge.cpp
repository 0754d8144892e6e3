// File-transfer frames on the listeners and file-thread packets back to them.
#include "node/socket/file_bridge.h"

#include "node/file/file_service.h"
#include "node/file/file_store.h"
#include "protocol/process_info.h"
#include "node/settings/global_data.h"
#include "node/socket/framed_listener.h"
#include "node/socket/router.h"
#include "node/socket/route_ids.h"
#include "node/socket/server_list.h"
#include "node/socket/socket_engine.h"
#include "protocol/pkg_trans.h"

namespace {

using route::kFrameClose;
using route::kFrameDone;
using route::kFrameRetry;

uint8_t AnswerMethod(uint8_t method) {
  return method == kTransStore ? kTransStoreAnswer : kTransFetchAnswer;
}

bool ValidMethod(uint8_t method) { return method >= kTransFetch && method <= kTransStoreAnswer; }

bool IsThisNode(Router& router, const OxGuid& keeper) {
  return keeper == router.node().settings.node_gid;
}

// The node that keeps the files of `keeper`, 256 (any) when unknown.
uint32_t KeeperNode(Router& router, const OxGuid& keeper) {
  const ServerList* list = router.server_list();
  return list != nullptr ? list->KeeperNodeId(keeper) : route::kServingSide;
}

// The stores of the running file service; without one every path is empty.
const StoreLayout& StoresOf(Router& router) {
  static const StoreLayout kNoStores;
  return router.file() != nullptr ? router.file()->Stores() : kNoStores;
}

template <class P>
std::unique_ptr<P> ReadFrame(const uint8_t* frame, const PkgHeader& h) {
  auto pkg = std::make_unique<P>();
  if (pkg->UnpackTcp(frame, h.len) <= 0 || pkg->IsRejected()) return nullptr;
  return pkg;
}

// Hands a packet to the file service with its process record; kFrameRetry
// when it cannot take it now.
route::FrameVerdict Hand(Router& router, std::unique_ptr<PPkg> pkg, const PkgProcessInfo& record) {
  if (router.file() == nullptr || !router.file()->SubmitTransfer(pkg, record)) return kFrameRetry;
  return kFrameDone;
}

// Gives a piece that will not be sent back to the file service (ending the
// transfer it names), or destroys it when no service runs.
void GiveUp(Router& router, std::unique_ptr<PPkg> pkg) {
  if (router.file() != nullptr) router.file()->GiveBack(std::move(pkg), false);
}

// A data piece read into a pooled packet and handed over; a refused piece
// goes back to the pool and the frame waits.
route::FrameVerdict HandData(Router& router, const uint8_t* frame, const PkgHeader& h, uint8_t kind,
             uint64_t conn_id, uint32_t uid, bool set_ids) {
  std::unique_ptr<PPkg> pkg;
  if (router.file() != nullptr) {
    pkg = router.file()->TakePiece(kind, conn_id, uid);
  } else {
    pkg = std::make_unique<PcsPkg_TransData>();
  }
  if (pkg->UnpackTcp(frame, h.len) <= 0 || pkg->IsRejected()) {
    GiveUp(router, std::move(pkg));
    return kFrameClose;
  }
  // Without a file service a good piece waits, as it does while the
  // service is busy.
  if (router.file() == nullptr) return kFrameRetry;
  if (set_ids) {
    pkg->h.s = uid;
    pkg->h.r = router.node().node_id();
  }
  if (router.file()->Submit(pkg)) return kFrameDone;
  GiveUp(router, std::move(pkg));
  return kFrameRetry;
}

// A removal of a stored file: only "file/" files are removed here, and only
// by a name that resolves inside that store.
route::FrameVerdict HandRemoval(Router& router, std::unique_ptr<PcsPkg_TransRemove> pkg,
                                uint8_t kind,
                uint64_t conn_id, uint32_t uid) {
  std::wstring path;
  if (!StoresOf(router).ResolveRemove(*pkg, path)) return kFrameDone;
  return Hand(router, std::move(pkg), PkgProcessInfo(kind, conn_id, uid, std::move(path)));
}

// ---- online server ----

route::FrameVerdict OnlineControl(Router& router, UVTcpSrvClient* conn, uint32_t uid,
                  std::unique_ptr<PcsPkg_TransFile> t) {
  t->h.s = uid;
  const uint8_t method = t->tMethod;
  const bool mine = IsThisNode(router, t->tKeeper);
  if ((method == kTransStore || method == kTransStoreAnswer) && !mine) return kFrameDone;
  if (method == kTransFetchAnswer || method == kTransStoreAnswer) {
    return Hand(router, std::move(t), PkgProcessInfo(kRouteOnline, conn->id(), uid));
  }
  // Only a store the client may make creates directories: a fetch names a
  // file that exists or gets "not here", and leaves no trace either way.
  const bool store = method == kTransStore;
  const bool allowed = !store || ClientMayStore(*t, uid);
  std::wstring path;
  std::wstring dir;
  StoresOf(router).Resolve(*t, path, &dir);
  if (!allowed) path.clear();  // answered like a file that is not available
  if (!store || !allowed) dir.clear();
  if (!path.empty()) {
    return Hand(router, std::move(t),
                PkgProcessInfo(kRouteOnline, conn->id(), uid, std::move(path), std::move(dir)));
  }
  if (mine) {
    t->tMethod = AnswerMethod(method);
    router.ListenerOf(kRouteOnline)->Reply(conn, *t);
    return kFrameDone;
  }
  t->h.r = KeeperNode(router, t->tKeeper);
  return router.ForwardPacket(*t, conn->id(), kRouteOnline) ? kFrameDone : kFrameRetry;
}

route::FrameVerdict OnlineRemove(Router& router, UVTcpSrvClient* conn, uint32_t uid,
                 std::unique_ptr<PcsPkg_TransRemove> r) {
  r->h.s = uid;
  if (r->type == kTransTypeFile) return HandRemoval(router, std::move(r), kRouteOnline, conn->id(), uid);
  r->h.r = KeeperNode(router, r->keeper);
  return router.ForwardPacket(*r, conn->id(), kRouteOnline) ? kFrameDone : kFrameRetry;
}

// ---- administrator server ----

route::FrameVerdict AdminControl(Router& router, UVTcpSrvClient* conn,
                 std::unique_ptr<PcsPkg_TransFile> t) {
  const uint8_t method = t->tMethod;
  if (!ValidMethod(method)) return kFrameDone;
  if (method == kTransStore || method == kTransStoreAnswer) {
    if (!(t->tKeeper == router.CenterGuid())) return kFrameDone;
    return router.ForwardPacket(*t, conn->id(), kRouteAdmin) ? kFrameDone : kFrameRetry;
  }
  std::wstring path;
  StoresOf(router).Resolve(*t, path);
  if (path.empty()) {
    return router.ForwardPacket(*t, conn->id(), kRouteAdmin) ? kFrameDone : kFrameRetry;
  }
  if (method == kTransFetchAnswer) {
    // The center learns of the cancel too; the copy keeps the route entry.
    // Sent once the file service took the cancel: a refused one is read
    // again later.
    PcsPkg_TransFile copy(*t);
    const route::FrameVerdict handed =
        Hand(router, std::move(t), PkgProcessInfo(kRouteAdmin, conn->id(), 0, std::move(path)));
    if (handed == kFrameDone) router.ForwardPacket(copy, conn->id(), kRouteAdmin);
    return handed;
  }
  return Hand(router, std::move(t), PkgProcessInfo(kRouteAdmin, conn->id(), 0, std::move(path)));
}

// ---- center link ----

route::FrameVerdict CenterControl(Router& router, std::unique_ptr<PcsPkg_TransFile> t) {
  const uint64_t center = router.CenterConnectionId();
  if (t->tType == kTransTypeUser) {
    return t->IsReply() ? Hand(router, std::move(t), PkgProcessInfo(kRouteCenter, center, 0))
                        : kFrameDone;
  }
  if (t->tMethod != kTransFetch || t->h.r != router.node().node_id()) return kFrameDone;
  if (t->IsReply()) {
    // An answer stores a file, but only one the node asked for, and only
    // where the node's own request said (whose directory the file service
    // makes first).
    const std::wstring* asked = router.PendingRequestPath(t->tId);
    if (asked == nullptr || asked->empty()) return kFrameDone;
    const size_t slash = asked->rfind(L'/');
    std::wstring dir = slash == std::wstring::npos ? std::wstring() : asked->substr(0, slash);
    return Hand(router, std::move(t), PkgProcessInfo(kRouteCenter, center, 0, *asked, std::move(dir)));
  }
  std::wstring path;
  StoresOf(router).Resolve(*t, path);
  if (!path.empty()) {
    return Hand(router, std::move(t), PkgProcessInfo(kRouteCenter, center, 0, std::move(path)));
  }
  t->tMethod = kTransFetchAnswer;
  std::swap(t->h.s, t->h.r);
  return router.SendToCenterOrDrop(*t);
}

// ---- sending what the file thread returns ----

// The connection of the packet's process record on `srv`, or null when it
// is gone or closing.
UVTcpSrvClient* RecordConnection(UVTcpSrv& srv, const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  if (info == nullptr) return nullptr;
  UVTcpSrvClient* conn = srv.FindConnection(info->conn_id);
  return conn != nullptr && !conn->Has(kTcpClosing) ? conn : nullptr;
}

// Sends a data piece on `conn` (as a reply: reply bit, sender and receiver
// swapped), on the bulk queue: the connection's other frames go out before
// queued file data. The piece's data goes out from the piece itself, which stays
// with the write until it is done and then goes back to the pool; the last
// piece of a batch carries its transfer and ends its write, so that the
// batch comes back as soon as it is written. A piece that cannot be queued
// now, or whose connection has pieces parked (they go first), is parked with
// the engine; anything else goes back to the pool.
void DeliverPiece(Router& router, UVTcpSrv& srv, UVTcpSrvClient* conn,
                  std::unique_ptr<PPkg> pkg, bool as_reply) {
  auto* piece = PkgAs<PcsPkg_TransData>(pkg.get());
  if (conn == nullptr || piece == nullptr) {
    GiveUp(router, std::move(pkg));
    return;
  }
  int n = 0;
  if (router.engine() == nullptr || !router.engine()->HasParked(conn->id())) {
    const PkgHeader before = piece->h;
    if (as_reply) piece->MakeReply();
    const PkgProcessInfo* info = ProcessInfoOf(*piece);
    const bool ends_batch = info != nullptr && info->transfer != 0;
    piece->PackDataOutside(true);
    const UVTcpSrv::Splice splice{piece->DataAtInFrame(), piece->data(), piece->fLength};
    n = srv.SendPacketSpliced(conn, pkg, splice, ends_batch);
    if (n > 0) return;
    piece->PackDataOutside(false);
    piece->h = before;
  }
  if (n == 0 && router.engine() != nullptr && router.engine()->Park(pkg)) return;
  GiveUp(router, std::move(pkg));
}

// What the file service made of a request it answers.
uint8_t OutcomeOf(const PPkg& pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(pkg);
  return info != nullptr ? info->state : kTransStateNew;
}

bool IsPiece(const PPkg& pkg) { return PkgAs<PcsPkg_TransData>(&pkg) != nullptr; }

PcsPkg_TransFile* AsControl(PPkg& pkg) { return PkgAs<PcsPkg_TransFile>(&pkg); }

}  // namespace

route::FrameVerdict OnlineFileFrame(Router& router, UVTcpSrvClient* conn, uint32_t uid,
                    const uint8_t* frame, const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdTransFile: {
      auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
      if (!t || !ValidMethod(t->tMethod)) return kFrameClose;
      return OnlineControl(router, conn, uid, std::move(t));
    }
    case kCmdTransData:
      return HandData(router, frame, h, kRouteOnline, conn->id(), uid, true);
    case kCmdTransRemove: {
      auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
      if (!r) return kFrameClose;
      return OnlineRemove(router, conn, uid, std::move(r));
    }
    default:
      return kFrameDone;
  }
}

route::FrameVerdict AdminFileFrame(Router& router, UVTcpSrvClient* conn, const uint8_t* frame,
                   const PkgHeader& h) {
  if (h.cmd == kCmdTransFile) {
    auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
    if (!t) return kFrameClose;
    return AdminControl(router, conn, std::move(t));
  }
  if (h.cmd == kCmdTransRemove) {
    auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
    if (!r) return kFrameClose;
    if (r->type != kTransTypeFile) return kFrameDone;
    return HandRemoval(router, std::move(r), kRouteAdmin, conn->id(), 0);
  }
  return kFrameDone;
}

route::FrameVerdict CenterFileFrame(Router& router, const uint8_t* frame, const PkgHeader& h) {
  const uint64_t center = router.CenterConnectionId();
  switch (h.cmd) {
    case kCmdTransFile: {
      auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
      if (!t) return kFrameClose;
      return CenterControl(router, std::move(t));
    }
    case kCmdTransData:
      return HandData(router, frame, h, kRouteCenter, center, 0, false);
    case kCmdTransRemove: {
      auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
      if (!r) return kFrameClose;
      if (r->type != kTransTypeFile) return kFrameDone;
      return HandRemoval(router, std::move(r), kRouteCenter, center, 0);
    }
    default:
      return kFrameDone;
  }
}

bool IsFileCmd(uint8_t cmd) {
  return cmd == kCmdTransFile || cmd == kCmdTransData || cmd == kCmdTransRemove;
}

void TapFileAnswer(Router& router, const PPkg& routed, const uint8_t* frame,
                   const PkgHeader& h) {
  if ((h.mark & kMarkReply) == 0 || router.file() == nullptr || routed.t.routes.empty()) return;
  const PkgRoute& last = routed.t.routes.back();
  const bool to_listener = last.kind == kRouteOnline || last.kind == kRouteAdmin;
  if (!router.IsOwnNode(last.node_id) || !to_listener) return;
  const uint64_t center = router.CenterConnectionId();
  if (h.cmd == kCmdTransData) {
    auto piece = router.file()->TakePiece(kRouteCenter, center, 0);
    const bool usable = piece->UnpackTcp(frame, h.len) > 0 && !piece->IsRejected() &&
                        piece->method == kTransFetch;
    std::unique_ptr<PPkg> pkg = std::move(piece);
    if (!usable || !router.file()->Submit(pkg)) GiveUp(router, std::move(pkg));
    return;
  }
  if (h.cmd != kCmdTransFile) return;
  auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
  if (!t) return;
  std::wstring path;
  std::wstring dir;
  if (t->tType != kTransTypeUser) {
    if (t->tMethod != kTransFetch) return;
    StoresOf(router).Resolve(*t, path, &dir);
    if (path.empty()) return;
  }
  Hand(router, std::move(t),
       PkgProcessInfo(kRouteCenter, center, 0, std::move(path), std::move(dir)));
}

std::unique_ptr<PPkg> OnlineFilePkgProcess(Router& router, FramedListener& online,
                                           std::unique_ptr<PPkg> pkg) {
  if (IsPiece(*pkg)) {
    // Looked up first: the packet moves into the call.
    UVTcpSrvClient* conn = RecordConnection(online, *pkg);
    DeliverPiece(router, online, conn, std::move(pkg), true);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  const bool mine = IsThisNode(router, t->tKeeper);
  const uint8_t outcome = OutcomeOf(*t);
  if (outcome == kTransStateNotHere && !mine) {
    // Not here: the node that keeps the file is asked instead.
    t->h.r = t->tKeeper == router.CenterGuid() ? route::kServingSide : KeeperNode(router, t->tKeeper);
    const PkgProcessInfo* info = ProcessInfoOf(*t);
    router.ForwardPacket(*t, info != nullptr ? info->conn_id : 0, kRouteOnline);
    return nullptr;
  }
  if (outcome == kTransStateNotHere) t->tMethod = AnswerMethod(t->tMethod);
  if (UVTcpSrvClient* conn = RecordConnection(online, *t)) online.Reply(conn, *t);
  return nullptr;
}

namespace {

// The administrator and mobile listeners send file packets unchanged (not
// as replies); a request the file service could not serve here goes to the
// center with the listener's route kind.
std::unique_ptr<PPkg> PlainFilePkgProcess(Router& router, FramedListener& srv,
                                          uint8_t kind, std::unique_ptr<PPkg> pkg) {
  if (IsPiece(*pkg)) {
    UVTcpSrvClient* conn = RecordConnection(srv, *pkg);
    DeliverPiece(router, srv, conn, std::move(pkg), false);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  const PkgProcessInfo* info = ProcessInfoOf(*t);
  if (OutcomeOf(*t) == kTransStateNotHere) {
    router.ForwardPacket(*t, info != nullptr ? info->conn_id : 0, kind);
  } else if (UVTcpSrvClient* conn = RecordConnection(srv, *t)) {
    srv.SendPacket(conn, *t);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<PPkg> AdminFilePkgProcess(Router& router, FramedListener& admin,
                                          std::unique_ptr<PPkg> pkg) {
  return PlainFilePkgProcess(router, admin, kRouteAdmin, std::move(pkg));
}

std::unique_ptr<PPkg> MobileFilePkgProcess(Router& router, FramedListener& mobile,
                                           std::unique_ptr<PPkg> pkg) {
  return PlainFilePkgProcess(router, mobile, kRouteMobile, std::move(pkg));
}

std::unique_ptr<PPkg> CenterFilePkgProcess(Router& router, FramedListener& link,
                                           std::unique_ptr<PPkg> pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(*pkg);
  const uint64_t center = router.CenterConnectionId();
  const bool for_center = info != nullptr && center != 0 && info->conn_id == center;
  UVTcpSrvClient* conn = for_center ? link.FindConnection(center) : nullptr;
  // The center's own requests may ask for no answer.
  if (conn != nullptr && (pkg->h.mark & kMarkNoReply) != 0) conn = nullptr;
  if (IsPiece(*pkg)) {
    DeliverPiece(router, link, conn, std::move(pkg), true);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  if (conn != nullptr) link.Reply(conn, *t);
  return nullptr;
}

void FileWriteDone(Router& router, UVBuff& buf, bool ok) {
  if (!buf.owner || !IsPiece(*buf.owner)) return;
  std::unique_ptr<PPkg> pkg = std::move(buf.owner);
  if (router.file() != nullptr) router.file()->GiveBack(std::move(pkg), ok);
}

void DisposeFilePacket(Router& router, std::unique_ptr<PPkg> pkg) {
  GiveUp(router, std::move(pkg));
}
