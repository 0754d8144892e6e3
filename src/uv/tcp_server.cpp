// TCP listener: bind/listen, accepting into server-built connection objects,
// their map and close-out, and packet/frame sending.
#include "uv/tcp_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <utility>

#include "protocol/pkg.h"
#include "uv/clock.h"
#include "uv/handle.h"
#include "uv/sockaddr.h"

namespace {
uv_handle_t* AsHandle(uv_tcp_t* h) { return reinterpret_cast<uv_handle_t*>(h); }
uv_stream_t* AsStream(uv_tcp_t* h) { return reinterpret_cast<uv_stream_t*>(h); }

void DeleteTcpHandle(uv_handle_t* handle) { delete reinterpret_cast<uv_tcp_t*>(handle); }
}  // namespace

namespace {
// Descriptors kept for everything but connections: standard streams, the
// three logs, the loop's own descriptors, the UDP socket and the listeners,
// with room to spare.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnections = 16;

std::string AddressKey(const OxAddr& addr) {
  std::string key(reinterpret_cast<const char*>(addr.bytes), sizeof(addr.bytes));
  key.push_back(static_cast<char>(addr.family));
  return key;
}
}  // namespace

ConnectionBudget::ConnectionBudget(size_t max_open, size_t max_pending_per_address)
    : max_open_(max_open), max_pending_(max_pending_per_address) {}

bool ConnectionBudget::TryOpen(const OxAddr& peer) {
  size_t& pending = pending_[AddressKey(peer)];
  if (open_ >= max_open_ || pending >= max_pending_) {
    if (pending == 0) pending_.erase(AddressKey(peer));
    ++refused_;
    return false;
  }
  ++pending;
  ++open_;
  return true;
}

void ConnectionBudget::Admit(const OxAddr& peer) {
  auto it = pending_.find(AddressKey(peer));
  if (it == pending_.end()) return;
  if (--it->second == 0) pending_.erase(it);
}

void ConnectionBudget::Release(const OxAddr& peer, bool admitted) {
  if (open_ > 0) --open_;
  if (!admitted) Admit(peer);
}

size_t ConnectionBudget::Pending(const OxAddr& peer) const {
  auto it = pending_.find(AddressKey(peer));
  return it == pending_.end() ? 0 : it->second;
}

size_t ConnectionBudget::TakeRefused() { return std::exchange(refused_, 0); }

size_t ConnectionsForOpenFileLimit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return static_cast<size_t>(-1) / 2;
  }
  const size_t files = static_cast<size_t>(limit.rlim_cur);
  if (files <= kReservedDescriptors) return kMinConnections;
  return std::max(kMinConnections, (files - kReservedDescriptors) / 4 * 3);
}

UVTcpSrv::UVTcpSrv(uv_loop_t* loop, BufferPool* pool, ConnectionIdCounter* ids)
    : loop_(loop), pool_(pool), ids_(ids) {}

UVTcpSrv::~UVTcpSrv() {
  if (listen_handle_ != nullptr) {
    // The loop still knows the handle: let its close free it.
    listen_handle_->data = nullptr;
    if (!uv_is_closing(AsHandle(listen_handle_))) uv_close(AsHandle(listen_handle_), &DeleteTcpHandle);
    listen_handle_ = nullptr;
  }
  for (auto& [id, conn] : connections_) {
    ReleaseBudget(conn.get());
    if (!conn->handle_live_) continue;
    // Still known to the loop: detach it; it deletes itself once closed.
    conn->server = nullptr;
    conn->BeginClose();
    conn.release();
  }
  connections_.clear();
}

bool UVTcpSrv::Listen(const OxAddr& addr, uint16_t port) {
  if (listen_handle_ != nullptr || loop_ == nullptr) return false;
  auto* handle = NewUvHandle<uv_tcp_t>(loop_, uv_tcp_init, this);
  if (handle == nullptr) return false;
  listen_handle_ = handle;
  listen_addr_ = addr;
  listen_port_ = port;
  last_error_ = 0;
  last_error_text_.clear();

  sockaddr_storage sa{};
  int rc = ToSockaddr(addr, port, &sa) ? uv_tcp_bind(handle, reinterpret_cast<sockaddr*>(&sa), 0)
                                       : UV_EAFNOSUPPORT;
  if (rc != 0) {
    last_error_ = rc;
    last_error_text_ = "Server Bind ip/port failed: " + AddrPortText(addr, port);
    return false;
  }
  rc = uv_listen(AsStream(handle), kListenBacklog, &UVTcpSrv::ConnectionCallback);
  if (rc != 0) {
    last_error_ = rc;
    last_error_text_ = "Server listen failed: " + AddrPortText(addr, port) + ". " + uv_strerror(rc);
    return false;
  }
  listening_ = true;
  return true;
}

void UVTcpSrv::CloseServer() {
  accept_suspended_ = false;
  CloseListenHandle();
}

void UVTcpSrv::CloseListenHandle() {
  listening_ = false;
  if (listen_handle_ == nullptr || uv_is_closing(AsHandle(listen_handle_))) return;
  uv_close(AsHandle(listen_handle_), &UVTcpSrv::ListenCloseCallback);
}

uint16_t UVTcpSrv::BoundPort() const {
  if (!listening_) return 0;
  sockaddr_storage sa{};
  int len = sizeof(sa);
  if (uv_tcp_getsockname(listen_handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  OxAddr addr;
  uint16_t port = 0;
  FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &addr, &port);
  return port;
}

void UVTcpSrv::ListenCloseCallback(uv_handle_t* handle) {
  auto* self = static_cast<UVTcpSrv*>(handle->data);
  delete reinterpret_cast<uv_tcp_t*>(handle);
  if (self == nullptr) return;
  self->listen_handle_ = nullptr;
  self->listen_addr_ = OxAddr{};
  self->listen_port_ = 0;
  self->last_error_ = 0;
  self->last_error_text_.clear();
}

void UVTcpSrv::CloseExpired(int64_t now) {
  for (auto& [id, conn] : connections_) {
    if (conn->Has(kTcpClosing)) continue;
    if (conn->IsExpired(now)) {
      conn->Close();
    } else if (conn->login_by < now) {
      metrics::LoginTimedOut();
      conn->Close();
      ClosedByRule(conn.get(), CloseRule::kLoginDeadline);
    } else if (conn->SlowConsumer(now)) {
      metrics::SlowConsumer();
      conn->Close();
      ClosedByRule(conn.get(), CloseRule::kSlowConsumer);
    } else {
      conn->ReleaseQuietQueues();
    }
  }
}

void UVTcpSrv::CloseAllConnections() {
  for (auto& [id, conn] : connections_) conn->Close();
}

UVTcpSrvClient* UVTcpSrv::FindConnection(uint64_t id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second.get();
}

void UVTcpSrv::ConnectionCallback(uv_stream_t* server, int status) {
  static_cast<UVTcpSrv*>(server->data)->OnConnection(status);
}

void UVTcpSrv::OnConnection(int status) {
  if (status < 0) {
    // The loop would offer the same failing accept again at once (it keeps
    // the listening socket readable), so stop listening and let the owner's
    // timer try again once descriptors or memory may have come free.
    SuspendAccepting();
    AcceptError(status);
    return;
  }
  uint64_t id = ids_->Next();
  std::unique_ptr<UVTcpSrvClient> made = NewConnection(id, status);
  if (!made || connections_.count(made->id()) != 0) {
    RejectPending();
    return;
  }
  UVTcpSrvClient* conn = made.get();
  conn->server = this;
  connections_[conn->id()] = std::move(made);
  if (!conn->Attach(loop_, CurrentSecond() + UVTcp::kIdleSeconds)) {
    connections_.erase(conn->id());
    RejectPending();
    return;
  }
  AcceptInto(conn);
}

void UVTcpSrv::AcceptInto(UVTcpSrvClient* conn) {
  if (uv_accept(AsStream(listen_handle_), AsStream(conn->handle())) != 0) {
    conn->BeginClose();
    return;
  }
  conn->MarkAccepted();
  // Reset before its address could be read: nothing can be said of it, not
  // even in a log line, so it goes at once.
  if (conn->peer_addr().family == kAddrFamilyNone) {
    conn->BeginClose();
    return;
  }
  if (budget_ != nullptr) {
    if (!TakePlace(conn->peer_addr())) {
      conn->BeginClose();
      return;
    }
    conn->budgeted = true;
  }
  // From this accept: the loop's last sample of the clock may be seconds old
  // after a long wait for events.
  if (login_seconds_ != 0) conn->login_by = static_cast<uint32_t>(FreshCurrentSecond() + login_seconds_);
  // Frames are small and latency-bound: don't let them wait for delayed acks.
  uv_tcp_nodelay(conn->handle(), 1);
  conn->connected = true;
  Connected(conn);
  if (conn->Has(kTcpClosing) || !conn->StartReading()) conn->BeginClose();
}

void UVTcpSrv::RejectPending() {
  // A connection left pending would stop the listener from accepting others.
  auto* scratch = new uv_tcp_t{};
  if (uv_tcp_init(loop_, scratch) != 0) {
    delete scratch;
    return;
  }
  uv_accept(AsStream(listen_handle_), AsStream(scratch));
  uv_close(AsHandle(scratch), &DeleteTcpHandle);
}

void UVTcpSrv::SuspendAccepting() {
  if (!listening_) return;
  accept_suspended_ = true;
  suspended_addr_ = listen_addr_;
  // The port actually bound, so that a listener on port 0 comes back on it.
  suspended_port_ = BoundPort() != 0 ? BoundPort() : listen_port_;
  CloseListenHandle();
}

bool UVTcpSrv::RetryAccepting() {
  if (!accept_suspended_ || ListenHandleLive()) return false;
  if (!Listen(suspended_addr_, suspended_port_)) {
    // Keep the address and port for the next try; the failed handle goes.
    CloseListenHandle();
    return false;
  }
  accept_suspended_ = false;
  return true;
}

void UVTcpSrv::Admit(UVTcpSrvClient* conn) {
  conn->login_by = UVTcpSrvClient::kNoLoginDeadline;
  if (!conn->budgeted || conn->admitted) return;
  conn->admitted = true;
  if (!share_.own_places) budget_->Admit(conn->peer_addr());
}

bool UVTcpSrv::TakePlace(const OxAddr& peer) {
  if (places_ >= share_.max_open || !MayTakePlace(peer)) {
    budget_->CountRefused();
    return false;
  }
  size_t* from_peer = nullptr;
  if (share_.per_address != 0) {
    from_peer = &per_address_[AddressKey(peer)];
    if (*from_peer >= share_.per_address) {
      if (*from_peer == 0) per_address_.erase(AddressKey(peer));
      budget_->CountRefused();
      return false;
    }
  }
  if (!share_.own_places && !budget_->TryOpen(peer)) {
    if (from_peer != nullptr && *from_peer == 0) per_address_.erase(AddressKey(peer));
    return false;
  }
  if (from_peer != nullptr) ++*from_peer;
  ++places_;
  return true;
}

void UVTcpSrv::ReleaseBudget(UVTcpSrvClient* conn) {
  if (!conn->budgeted) return;
  conn->budgeted = false;
  if (places_ > 0) --places_;
  if (share_.per_address != 0) {
    auto it = per_address_.find(AddressKey(conn->peer_addr()));
    if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
  }
  if (!share_.own_places) budget_->Release(conn->peer_addr(), conn->admitted);
}

void UVTcpSrv::HandleClosed(UVTcpSrvClient* conn) {
  ReleaseBudget(conn);
  if (conn->connected) Closed(conn);
  auto it = connections_.find(conn->id());
  if (it != connections_.end() && it->second.get() == conn) connections_.erase(it);
}

UVBuffPtr UVTcpSrv::PackForSend(UVTcpSrvClient* conn, PPkg& pkg, const AesKey* key, int* result) {
  UVBuffPtr none;
  if (pkg.h.r == 0) pkg.h.r = conn->send_dst_id;
  if (pkg.h.s == 0) pkg.h.s = conn->send_src_id;
  UVBuffPtr buf = pool_->Get(kFirstPackBuffer);
  *result = 0;
  if (!buf) return none;
  int n = pkg.PackTcp(buf->WritePtr(), static_cast<int>(buf->FreeLen()), key);
  if (n < 0 && -n <= kMaxSendFrame) {
    buf = pool_->Get(static_cast<uint32_t>(-n));
    if (!buf) return none;
    n = pkg.PackTcp(buf->WritePtr(), static_cast<int>(buf->FreeLen()), key);
  }
  if (n <= 0) {
    // An empty body can never be framed: report it as a failure, not as
    // "try again later".
    *result = n == 0 ? -1 : n;
    return none;
  }
  buf->Commit(static_cast<uint32_t>(n));
  buf->stamp = CurrentSecond();
  *result = n;
  return buf;
}

int UVTcpSrv::SendPacket(UVTcpSrvClient* conn, PPkg& pkg, const AesKey* key) {
  if (conn == nullptr) return -1;
  int result = 0;
  UVBuffPtr buf = PackForSend(conn, pkg, key, &result);
  if (!buf) return result;
  return conn->TrySend(buf, false) ? result : 0;
}

int UVTcpSrv::SendPacketKept(UVTcpSrvClient* conn, std::unique_ptr<PPkg>& pkg, const AesKey* key) {
  if (conn == nullptr || !pkg) return -1;
  int result = 0;
  UVBuffPtr buf = PackForSend(conn, *pkg, key, &result);
  if (!buf) return result;
  return SendKept(conn, buf, pkg, false) ? result : 0;
}

bool UVTcpSrv::SendKept(UVTcpSrvClient* conn, UVBuffPtr& buf, std::unique_ptr<PPkg>& pkg,
                        bool bulk) {
  buf->owner = std::move(pkg);
  if (conn->TrySend(buf, bulk)) return true;
  pkg = std::move(buf->owner);
  return false;
}

int UVTcpSrv::SendPacketSpliced(UVTcpSrvClient* conn, std::unique_ptr<PPkg>& pkg,
                                const Splice& splice, bool ends_write) {
  if (conn == nullptr || !pkg) return -1;
  int result = 0;
  UVBuffPtr packed = PackForSend(conn, *pkg, nullptr, &result);
  if (!packed) return result;
  const uint32_t len = packed->ReadLen();
  if (splice.at > len || splice.len > len - splice.at) return -1;
  // The frame without the spliced bytes goes into a buffer its size; the
  // one it was packed in goes back to the pool at once.
  const uint32_t after = splice.at + splice.len;
  UVBuffPtr buf = pool_->Get(len - splice.len);
  if (!buf) return 0;
  buf->Write(packed->ReadPtr(), splice.at);
  buf->Write(packed->ReadPtr() + after, len - after);
  buf->stamp = packed->stamp;
  buf->splice_data = splice.data;
  buf->splice_at = splice.at;
  buf->splice_len = splice.len;
  buf->write_continues = !ends_write;
  return SendKept(conn, buf, pkg, true) ? result : 0;
}

int UVTcpSrv::SendFrame(UVTcpSrvClient* conn, const uint8_t* frame, uint32_t len, bool bulk) {
  if (conn == nullptr || len == 0 || len > BufferPool::kMaxBufferSize) return -1;
  return conn->SendCopy(frame, len, bulk);
}
