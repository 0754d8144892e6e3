// File-transfer frames on the listeners and file-thread packets back to them.
#include "node/socket/file_bridge.h"

#include "node/file/file_store.h"
#include "node/file/thread_close.h"
#include "node/file/thread_file.h"
#include "node/socket/admin_server.h"
#include "node/socket/center_link.h"
#include "node/socket/mobile_server.h"
#include "node/socket/online_server.h"
#include "node/file/process_info.h"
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

bool IsThisNode(const SocketServers& s, const OxGuid& keeper) {
  return keeper == s.context->settings.node_gid;
}

// The node that keeps the files of `keeper`, 256 (any) when unknown.
uint32_t KeeperNode(const SocketServers& s, const OxGuid& keeper) {
  return s.server_list != nullptr ? s.server_list->KeeperNodeId(keeper) : route::kServingSide;
}

template <class P>
std::unique_ptr<P> ReadFrame(const uint8_t* frame, const PkgHeader& h) {
  auto pkg = std::make_unique<P>();
  if (pkg->UnpackTcp(frame, h.len) <= 0 || pkg->IsRejected()) return nullptr;
  return pkg;
}

// Hands a packet to the file service with a process record; kFrameRetry
// when it cannot take it now.
int Hand(std::unique_ptr<PPkg> pkg, uint32_t kind, uint64_t conn_id, uint32_t uid) {
  ThreadFile* fs = TheFileService();
  if (fs == nullptr || !fs->SubmitTransfer(kind, pkg, conn_id, uid)) return kFrameRetry;
  return kFrameDone;
}

// A data piece read into a pooled packet and handed over; a refused piece
// goes back to the pool and the frame waits.
int HandData(const SocketServers& s, const uint8_t* frame, const PkgHeader& h, uint32_t kind,
             uint64_t conn_id, uint32_t uid, bool set_ids) {
  auto piece = ThreadFile::TakeDataPacket(kind, conn_id, uid);
  if (piece->UnpackTcp(frame, h.len) <= 0 || piece->IsRejected()) {
    ThreadFile::ReleaseDataPacket(std::move(piece), false);
    return kFrameClose;
  }
  if (set_ids) {
    piece->h.s = uid;
    piece->h.r = s.context->node_id();
  }
  std::unique_ptr<PPkg> pkg = std::move(piece);
  ThreadFile* fs = TheFileService();
  if (fs != nullptr && fs->Submit(pkg)) return kFrameDone;
  ThreadFile::ReleasePacket(std::move(pkg));
  return kFrameRetry;
}

// A removal of a stored file: only "file/" files are removed here, and only
// by a name that resolves inside that store.
int HandRemoval(std::unique_ptr<PcsPkg_TransRemove> pkg, uint32_t kind, uint64_t conn_id,
                uint32_t uid) {
  if (!ResolveRemovePath(*pkg)) return kFrameDone;
  return Hand(std::move(pkg), kind, conn_id, uid);
}

// ---- online server ----

int OnlineControl(const SocketServers& s, UVTcpSrvClient* conn, uint32_t uid,
                  std::unique_ptr<PcsPkg_TransFile> t) {
  t->h.s = uid;
  const uint8_t method = t->tMethod;
  const bool mine = IsThisNode(s, t->tKeeper);
  if ((method == kTransStore || method == kTransStoreAnswer) && !mine) return kFrameDone;
  if (method == kTransFetchAnswer || method == kTransStoreAnswer) {
    return Hand(std::move(t), kRouteOnline, conn->id(), uid);
  }
  // Only a store the client may make creates directories: a fetch names a
  // file that exists or gets "not here", and leaves no trace either way.
  const bool store = method == kTransStore;
  const bool allowed = !store || ClientMayStore(*t, uid);
  ResolvePath(*t, store && allowed);
  if (!allowed) t->local_path.clear();  // answered like a file that is not available
  if (!t->local_path.empty()) return Hand(std::move(t), kRouteOnline, conn->id(), uid);
  if (mine) {
    t->tMethod = AnswerMethod(method);
    t->state = kTransStateFailed;
    s.online->Reply(conn, *t);
    return kFrameDone;
  }
  t->h.r = KeeperNode(s, t->tKeeper);
  return s.center->ForwardPacket(*t, conn->id(), kRouteOnline) ? kFrameDone : kFrameRetry;
}

int OnlineRemove(const SocketServers& s, UVTcpSrvClient* conn, uint32_t uid,
                 std::unique_ptr<PcsPkg_TransRemove> r) {
  r->h.s = uid;
  if (r->type == kTransTypeFile) return HandRemoval(std::move(r), kRouteOnline, conn->id(), uid);
  r->h.r = KeeperNode(s, r->keeper);
  return s.center->ForwardPacket(*r, conn->id(), kRouteOnline) ? kFrameDone : kFrameRetry;
}

// ---- administrator server ----

int AdminControl(const SocketServers& s, UVTcpSrvClient* conn,
                 std::unique_ptr<PcsPkg_TransFile> t) {
  const uint8_t method = t->tMethod;
  if (!ValidMethod(method)) return kFrameDone;
  if (method == kTransStore || method == kTransStoreAnswer) {
    if (!(t->tKeeper == s.center->CenterGuid())) return kFrameDone;
    return s.center->ForwardPacket(*t, conn->id(), kRouteAdmin) ? kFrameDone : kFrameRetry;
  }
  ResolvePath(*t, false);
  if (t->local_path.empty()) {
    return s.center->ForwardPacket(*t, conn->id(), kRouteAdmin) ? kFrameDone : kFrameRetry;
  }
  if (method == kTransFetchAnswer) {
    // The center learns of the cancel too; the copy keeps the route entry.
    PcsPkg_TransFile copy(*t);
    s.center->ForwardPacket(copy, conn->id(), kRouteAdmin);
  }
  return Hand(std::move(t), kRouteAdmin, conn->id(), 0);
}

// ---- center link ----

int CenterControl(const SocketServers& s, std::unique_ptr<PcsPkg_TransFile> t) {
  const uint64_t center = s.center->CenterConnectionId();
  if (t->tType == kTransTypeUser) {
    return t->IsReply() ? Hand(std::move(t), kRouteCenter, center, 0) : kFrameDone;
  }
  if (t->tMethod != kTransFetch || t->h.r != s.context->node_id()) return kFrameDone;
  if (t->IsReply()) {
    // An answer stores a file, but only one the node asked for, and only
    // where the node's own request said.
    const PcsPkg_TransFile* request = s.center->PendingRequest(t->tId);
    if (request == nullptr || request->local_path.empty()) return kFrameDone;
    t->local_path = request->local_path;
    return Hand(std::move(t), kRouteCenter, center, 0);
  }
  ResolvePath(*t, false);
  if (!t->local_path.empty()) return Hand(std::move(t), kRouteCenter, center, 0);
  t->tMethod = kTransFetchAnswer;
  t->state = kTransStateFailed;
  std::swap(t->h.s, t->h.r);
  return s.center->SendToCenterOrDrop(*t);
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
// swapped). The last piece of a batch carries its transfer and stays with
// the write until it is done; a piece that cannot be queued now is parked
// with the engine; anything else goes back to the pool.
void DeliverPiece(const SocketServers& s, UVTcpSrv& srv, UVTcpSrvClient* conn,
                  std::unique_ptr<PPkg> pkg, bool as_reply) {
  if (conn == nullptr) {
    ThreadFile::ReleasePacket(std::move(pkg));
    return;
  }
  const PkgHeader before = pkg->h;
  if (as_reply) pkg->MakeReply();
  const bool kept = static_cast<PcsPkg_TransData&>(*pkg).file_ref != nullptr;
  const int n = kept ? srv.SendPacketKept(conn, pkg) : srv.SendPacket(conn, *pkg);
  if (n > 0 && kept) return;
  if (n > 0) {
    ThreadFile::ReleasePacket(std::move(pkg));
    return;
  }
  pkg->h = before;
  if (n == 0 && s.engine != nullptr && s.engine->Park(pkg)) return;
  ThreadFile::ReleasePacket(std::move(pkg));
}

bool IsPiece(const PPkg& pkg) { return dynamic_cast<const PcsPkg_TransData*>(&pkg) != nullptr; }

PcsPkg_TransFile* AsControl(PPkg& pkg) { return dynamic_cast<PcsPkg_TransFile*>(&pkg); }

}  // namespace

int OnlineFileFrame(const SocketServers& s, UVTcpSrvClient* conn, uint32_t uid,
                    const uint8_t* frame, const PkgHeader& h) {
  switch (h.cmd) {
    case kCmdTransFile: {
      auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
      if (!t || !ValidMethod(t->tMethod)) return kFrameClose;
      return OnlineControl(s, conn, uid, std::move(t));
    }
    case kCmdTransData:
      return HandData(s, frame, h, kRouteOnline, conn->id(), uid, true);
    case kCmdTransRemove: {
      auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
      if (!r) return kFrameClose;
      return OnlineRemove(s, conn, uid, std::move(r));
    }
    default:
      return kFrameDone;
  }
}

int AdminFileFrame(const SocketServers& s, UVTcpSrvClient* conn, const uint8_t* frame,
                   const PkgHeader& h) {
  if (h.cmd == kCmdTransFile) {
    auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
    if (!t) return kFrameClose;
    return AdminControl(s, conn, std::move(t));
  }
  if (h.cmd == kCmdTransRemove) {
    auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
    if (!r) return kFrameClose;
    if (r->type != kTransTypeFile) return kFrameDone;
    return HandRemoval(std::move(r), kRouteAdmin, conn->id(), 0);
  }
  return kFrameDone;
}

int CenterFileFrame(const SocketServers& s, const uint8_t* frame, const PkgHeader& h) {
  const uint64_t center = s.center->CenterConnectionId();
  switch (h.cmd) {
    case kCmdTransFile: {
      auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
      if (!t) return kFrameClose;
      return CenterControl(s, std::move(t));
    }
    case kCmdTransData:
      return HandData(s, frame, h, kRouteCenter, center, 0, false);
    case kCmdTransRemove: {
      auto r = ReadFrame<PcsPkg_TransRemove>(frame, h);
      if (!r) return kFrameClose;
      if (r->type != kTransTypeFile) return kFrameDone;
      return HandRemoval(std::move(r), kRouteCenter, center, 0);
    }
    default:
      return kFrameDone;
  }
}

bool IsFileCmd(uint8_t cmd) {
  return cmd == kCmdTransFile || cmd == kCmdTransData || cmd == kCmdTransRemove;
}

void TapFileAnswer(const SocketServers& s, const PPkg& routed, const uint8_t* frame,
                   const PkgHeader& h) {
  if ((h.mark & kMarkReply) == 0 || TheFileService() == nullptr || routed.t.routes.empty()) return;
  const PkgRoute& last = routed.t.routes.back();
  const bool own = last.node_id == route::kServingSide ||
                   s.context->IsNodeId(last.node_id);
  if (!own || (last.kind != kRouteOnline && last.kind != kRouteAdmin)) return;
  const uint64_t center = s.center->CenterConnectionId();
  if (h.cmd == kCmdTransData) {
    auto piece = ThreadFile::TakeDataPacket(kRouteCenter, center, 0);
    if (piece->UnpackTcp(frame, h.len) > 0 && !piece->IsRejected() &&
        piece->method == kTransFetch) {
      std::unique_ptr<PPkg> pkg = std::move(piece);
      if (TheFileService()->Submit(pkg)) return;
      ThreadFile::ReleasePacket(std::move(pkg));
      return;
    }
    ThreadFile::ReleaseDataPacket(std::move(piece), false);
    return;
  }
  if (h.cmd != kCmdTransFile) return;
  auto t = ReadFrame<PcsPkg_TransFile>(frame, h);
  if (!t) return;
  if (t->tType != kTransTypeUser) {
    if (t->tMethod != kTransFetch) return;
    ResolvePath(*t, true);
    if (t->local_path.empty()) return;
  }
  Hand(std::move(t), kRouteCenter, center, 0);
}

std::unique_ptr<PPkg> OnlineFilePkgProcess(const SocketServers& s, std::unique_ptr<PPkg> pkg) {
  if (IsPiece(*pkg)) {
    // Looked up first: the packet moves into the call.
    UVTcpSrvClient* conn = RecordConnection(*s.online, *pkg);
    DeliverPiece(s, *s.online, conn, std::move(pkg), true);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  const bool mine = IsThisNode(s, t->tKeeper);
  if (t->state == kTransStateNotHere && !mine) {
    // Not here: the node that keeps the file is asked instead.
    t->state = kTransStateActive;
    t->h.r = t->tKeeper == s.center->CenterGuid() ? route::kServingSide : KeeperNode(s, t->tKeeper);
    const PkgProcessInfo* info = ProcessInfoOf(*t);
    s.center->ForwardPacket(*t, info != nullptr ? info->conn_id : 0, kRouteOnline);
    return nullptr;
  }
  if (t->state == kTransStateNotHere) {
    t->state = kTransStateFailed;
    t->tMethod = AnswerMethod(t->tMethod);
  }
  if (UVTcpSrvClient* conn = RecordConnection(*s.online, *t)) s.online->Reply(conn, *t);
  return nullptr;
}

namespace {

// The administrator and mobile listeners send file packets unchanged (not
// as replies); a request the file service could not serve here goes to the
// center with the listener's route kind.
std::unique_ptr<PPkg> PlainFilePkgProcess(const SocketServers& s, RoutingServer& srv,
                                          uint8_t kind, std::unique_ptr<PPkg> pkg) {
  if (IsPiece(*pkg)) {
    UVTcpSrvClient* conn = RecordConnection(srv, *pkg);
    DeliverPiece(s, srv, conn, std::move(pkg), false);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  const PkgProcessInfo* info = ProcessInfoOf(*t);
  if (t->state == kTransStateNotHere) {
    s.center->ForwardPacket(*t, info != nullptr ? info->conn_id : 0, kind);
  } else if (UVTcpSrvClient* conn = RecordConnection(srv, *t)) {
    srv.SendPacket(conn, *t);
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<PPkg> AdminFilePkgProcess(const SocketServers& s, std::unique_ptr<PPkg> pkg) {
  return PlainFilePkgProcess(s, *s.admin, kRouteAdmin, std::move(pkg));
}

std::unique_ptr<PPkg> MobileFilePkgProcess(const SocketServers& s, std::unique_ptr<PPkg> pkg) {
  return PlainFilePkgProcess(s, *s.mobile, kRouteMobile, std::move(pkg));
}

std::unique_ptr<PPkg> CenterFilePkgProcess(const SocketServers& s, std::unique_ptr<PPkg> pkg) {
  const PkgProcessInfo* info = ProcessInfoOf(*pkg);
  const uint64_t center = s.center->CenterConnectionId();
  const bool for_center = info != nullptr && center != 0 && info->conn_id == center;
  UVTcpSrvClient* conn = for_center ? s.center->FindConnection(center) : nullptr;
  // The center's own requests may ask for no answer.
  if (conn != nullptr && (pkg->h.mark & kMarkNoReply) != 0) conn = nullptr;
  if (IsPiece(*pkg)) {
    DeliverPiece(s, *s.center, conn, std::move(pkg), true);
    return nullptr;
  }
  PcsPkg_TransFile* t = AsControl(*pkg);
  if (t == nullptr) return pkg;
  if (conn != nullptr) s.center->Reply(conn, *t);
  return nullptr;
}

void FileWriteDone(UVBuff& buf, bool ok) {
  if (!buf.owner || !IsPiece(*buf.owner)) return;
  std::unique_ptr<PPkg> pkg = std::move(buf.owner);
  ThreadFile* fs = TheFileService();
  if (ok && fs != nullptr && static_cast<PcsPkg_TransData&>(*pkg).file_ref) {
    fs->PostCompleted(std::move(pkg));
    return;
  }
  ThreadFile::ReleasePacket(std::move(pkg));
}

void DisposeFilePacket(std::unique_ptr<PPkg> pkg) { ThreadFile::ReleasePacket(std::move(pkg)); }

void FinishExpiredRequest(std::unique_ptr<PcsPkg_TransFile> request) {
  CloseOutFile(std::move(request), false, false);
}
