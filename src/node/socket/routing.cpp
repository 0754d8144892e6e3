// Connection handling shared by the listeners: buffer sizing for frame
// cutting, replies, idle sweep and stop.
#include "node/socket/routing.h"

#include "node/settings/global_data.h"
#include "oxlib/log.h"

namespace route {

namespace {
// A close-after-send deadline that lies long in the past.
constexpr int64_t kLongAgo = 1;
}  // namespace

// The announced frame length is the first two header bytes, high byte first: bytes 0x01 0x2C give
// 300, which then passes the bound and buffer checks below.
int PrepareReadBuffer(UVTcp& conn, uint32_t max_frame) {
  UVBuff* buf = conn.read_buf();
  if (buf == nullptr) return kFrameClose;
  const uint32_t pending = buf->ReadLen();
  if (pending < static_cast<uint32_t>(kPkgHeaderSize)) return kFrameRetry;
  const uint8_t* p = buf->ReadPtr();
  const uint32_t need = (uint32_t{p[0]} << 8) | p[1];
  // Read passes kMaxLoginFrame before a login, so there an announced length of 8193 ends the
  // connection here without any frame being cut.
  if (need > max_frame) {
    if (DebugLog()) {
      SockLog().Log("frame of %u bytes over the bound %u, socket:%llu closed", need, max_frame,
                    static_cast<unsigned long long>(conn.id()));
    }
    return kFrameClose;
  }
  // The frame will never fit the current buffer, so a larger one replaces it and the read waits
  // for the rest; if no such buffer can be had, the connection is closed.
  if (need > buf->Capacity()) {
    return conn.ReplaceReadBuffer(need) ? kFrameRetry : kFrameClose;
  }
  // The listener still sees the incomplete frame (its header may already
  // close the connection); what it leaves is kept in a buffer that fits it.
  if (need > pending) conn.KeepRoomFor(need);
  return kFrameDone;
}

// PkgNextFrame on the unconsumed tail decides: a positive result means a whole frame sits there.
// When nothing is left past `used`, the result is false.
bool StoppedAtWholeFrame(UVTcp& conn, uint32_t used) {
  UVBuff* buf = conn.read_buf();
  if (buf == nullptr || buf->ReadLen() <= used) return false;
  const int rest = static_cast<int>(buf->ReadLen() - used);
  return PkgNextFrame(buf->ReadPtr() + used, rest) > 0;
}

// A deadline long in the past means the next idle sweep finds this connection expired if its
// pending writes have not closed it sooner.
void CloseAfterSend(UVTcp& conn) { conn.CloseAfterSend(kLongAgo); }

// The body is the announced length minus the fixed header, the extension block when kMarkExt is
// set, and the tail bytes.
int FrameBodyLength(const PkgHeader& h) {
  const int ext = (h.mark & kMarkExt) != 0 ? kPkgExtSize : 0;
  return static_cast<int>(h.len) - kPkgHeaderSize - ext - static_cast<int>(h.tail_len);
}

bool DebugLog() { return Global().debug; }

}  // namespace route

RoutingServer::RoutingServer(const SocketServers& servers, BufferPool* pool,
                             ConnectionIdCounter* ids)
    : UVTcpSrv(nullptr, pool, ids), servers_(servers) {}

// Listening stops first, so no connection is accepted while the existing ones are being closed.
void RoutingServer::Stop() {
  CloseServer();
  CloseAllConnections();
  ClearPaused();
}

void RoutingServer::Tick(int64_t now) {
  CloseExpired(now);
  if (AcceptSuspended() && RetryAccepting()) {
    SockLog().Log("Accepting again on port %u", static_cast<unsigned>(listen_port()));
  }
}

int RoutingServer::Read(UVTcpSrvClient* conn) {
  const bool logged_in = LoggedIn(*conn);
  if (logged_in) Admit(conn);
  const uint32_t bound = logged_in ? route::kMaxFrame : route::kMaxLoginFrame;
  const int prep = route::PrepareReadBuffer(*conn, bound);
  // A short header, a too-long frame or a buffer swap returns here before any frame is cut.
  if (prep != route::kFrameDone) return prep;
  const int used = ReadFrames(conn);
  // The check is skipped for a negative result; a pause happens only when a whole frame remains
  // after the walk.
  if (used >= 0 && route::StoppedAtWholeFrame(*conn, static_cast<uint32_t>(used))) Pause(conn);
  return used;
}

bool RoutingServer::SendToConnection(uint64_t conn_id, PPkg& pkg) {
  UVTcpSrvClient* conn = FindConnection(conn_id);
  if (conn == nullptr || conn->Has(kTcpClosing)) return false;
  // Only a positive SendPacket result counts as queued.
  return SendPacket(conn, pkg) > 0;
}

int RoutingServer::Reply(UVTcpSrvClient* conn, PPkg& pkg) {
  const uint16_t mark = pkg.h.mark;
  pkg.MakeReply();
  const int n = SendPacket(conn, pkg);
  // On failure, the mark is restored and `s` and `r` are swapped back, so the caller gets the
  // packet as it came in.
  if (n <= 0) {
    pkg.h.mark = mark;
    std::swap(pkg.h.s, pkg.h.r);
  }
  return n;
}
