// UDP socket: binding, receiving into the fixed buffer, two-stage sending and
// packet datagrams.
#include "uv/udp.h"

#include <utility>

#include "protocol/pkg.h"
#include "uv/clock.h"
#include "uv/handle.h"
#include "uv/sockaddr.h"

namespace {
uv_handle_t* AsHandle(uv_udp_t* h) { return reinterpret_cast<uv_handle_t*>(h); }
}  // namespace

UVUdp::UVUdp(uv_loop_t* loop, BufferPool* pool, ConnectionIdCounter* ids)
    : loop_(loop), pool_(pool), id_(ids->Next()) {}

// In-flight requests get their socket pointer cleared, so a later SendCallback only frees the
// request. Nulling data makes CloseCallback delete the handle without calling OnClosed on this
// destroyed object.
UVUdp::~UVUdp() {
  for (UVUdpWriteReq* req = in_loop_; req != nullptr; req = req->next) req->socket = nullptr;
  if (handle_ != nullptr) {
    handle_->data = nullptr;
    if (!uv_is_closing(AsHandle(handle_))) uv_close(AsHandle(handle_), &UVUdp::CloseCallback);
  }
}

// handle_ is set before the bind is tried, so after a failure it stays set and further Binds
// return false until CloseHandle runs and the loop completes the close. RetryReopen relies on that
// order.
bool UVUdp::Bind(const OxAddr& addr, uint16_t port) {
  if (handle_ != nullptr || loop_ == nullptr) return false;
  auto* handle = NewUvHandle<uv_udp_t>(loop_, uv_udp_init, this);
  if (handle == nullptr) return false;
  handle_ = handle;
  last_error_text_.clear();
  last_error_ = 0;
  sockaddr_storage sa{};
  // An address ToSockaddr cannot convert is reported as UV_EAFNOSUPPORT without asking the loop.
  int rc = ToSockaddr(addr, port, &sa) ? uv_udp_bind(handle, reinterpret_cast<sockaddr*>(&sa), 0)
                                       : UV_EAFNOSUPPORT;
  if (rc != 0) {
    last_error_ = rc;
    last_error_text_ = "Udp Bind ip/port failed: " + AddrPortText(addr, port);
    return false;
  }
  // The receive buffer must exist before receiving starts, because AllocCallback hands out rx_'s
  // free space for every datagram.
  if (!rx_.Reserve(kRecvSize)) rc = UV_ENOMEM;
  if (rc == 0) rc = uv_udp_recv_start(handle, &UVUdp::AllocCallback, &UVUdp::RecvCallback);
  if (rc != 0) {
    last_error_ = rc;
    last_error_text_ = "Udp start read failed: " + AddrPortText(addr, port) + ". " + uv_strerror(rc);
    return false;
  }
  bound_ = true;
  bound_addr_ = addr;
  bound_port_ = port;
  return true;
}

void UVUdp::Close() {
  reopen_ = false;
  CloseHandle();
}

// closing_ makes a second call a no-op until OnClosed. Backlog requests fail here synchronously
// through SendDone. Sends already in the loop finish later through SendCallback.
void UVUdp::CloseHandle() {
  if (handle_ == nullptr || closing_) return;
  closing_ = true;
  bound_ = false;
  uv_udp_recv_stop(handle_);
  while (!backlog_.empty()) {
    Complete(backlog_.pop_front(), false);
  }
  uv_close(AsHandle(handle_), &UVUdp::CloseCallback);
}

// The state is reset before the Closed hook runs, so the hook sees an unbound socket. The one
// immediate reopen comes after the hook.
void UVUdp::OnClosed() {
  handle_ = nullptr;
  bound_ = false;
  closing_ = false;
  bound_addr_ = OxAddr{};
  bound_port_ = 0;
  Closed(0);
  // One try right after the close; a failure waits for the owner's timer
  // instead of closing and binding again in a loop.
  if (std::exchange(reopen_at_close_, false)) RetryReopen();
}

// A non-null handle_ means the socket is still bound or its close is not finished, so nothing is
// tried. Success clears reopen_, so ReopenPending turns false.
bool UVUdp::RetryReopen() {
  if (!reopen_ || handle_ != nullptr) return false;
  if (!Bind(reopen_addr_, reopen_port_)) {
    // Let the failed handle go; the next retry starts afresh.
    CloseHandle();
    return false;
  }
  reopen_ = false;
  return true;
}

// Asks the socket itself, so a Bind with port 0 reports the port actually assigned.
uint16_t UVUdp::BoundPort() const {
  if (!bound_) return 0;
  sockaddr_storage sa{};
  int len = sizeof(sa);
  if (uv_udp_getsockname(handle_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  OxAddr addr;
  uint16_t port = 0;
  FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &addr, &port);
  return port;
}

size_t UVUdp::LoopPending() const {
  return handle_ != nullptr ? uv_udp_get_send_queue_count(handle_) : 0;
}

// Takes the most recently stored spare first. Spares were already reset in Complete.
UVUdpWriteReqPtr UVUdp::NewRequest(UVBuffPtr buf) {
  UVUdpWriteReqPtr req;
  if (!spare_.empty()) {
    req = std::move(spare_.back());
    spare_.pop_back();
  } else {
    req = std::make_unique<UVUdpWriteReq>();
  }
  req->buf = std::move(buf);
  req->socket = this;
  return req;
}

void UVUdp::Send(UVUdpWriteReqPtr req) {
  if (!req) return;
  if (handle_ == nullptr || closing_ || !req->buf) {
    Complete(std::move(req), false);
    return;
  }
  // Example: with 1001 sends in the loop the request waits in the backlog. If the backlog already
  // holds 10000, the request fails at once.
  if (LoopPending() > kLoopPendingLimit) {
    if (backlog_.size() < kBacklogLimit) {
      backlog_.push_back(std::move(req));
    } else {
      Complete(std::move(req), false);
    }
    return;
  }
  Transmit(std::move(req));
}

void UVUdp::Transmit(UVUdpWriteReqPtr req) {
  sockaddr_storage sa{};
  if (!ToSockaddr(req->buf->peer, req->buf->peer_port, &sa)) {
    Complete(std::move(req), false);
    return;
  }
  uv_buf_t out = uv_buf_init(reinterpret_cast<char*>(req->buf->ReadPtr()), req->buf->ReadLen());
  // data points back at the wrapper so SendCallback can recover it from the raw libuv request.
  req->req.data = req.get();
  int rc = uv_udp_send(&req->req, handle_, &out, 1, reinterpret_cast<sockaddr*>(&sa),
                       &UVUdp::SendCallback);
  if (rc != 0) {
    Complete(std::move(req), false);
    return;
  }
  // Ownership passes to the loop. Linking lets the destructor detach the request if the socket
  // dies first.
  Link(req.release());  // the loop holds it until SendCallback
}

void UVUdp::SendCallback(uv_udp_send_t* raw, int status) {
  // Ownership is taken back here, so every path below ends with the request either recycled or
  // freed.
  UVUdpWriteReqPtr req(static_cast<UVUdpWriteReq*>(raw->data));
  UVUdp* self = req->socket;
  if (self == nullptr) return;  // the socket went away first; the request just ends
  self->Unlink(req.get());
  self->Complete(std::move(req), status == 0);
  self->DrainBacklog();
}

// Drains only when the loop's queue is completely empty and sends at most 1000 per call. The
// backlog therefore empties in batches, each starting after the previous batch has fully
// completed.
void UVUdp::DrainBacklog() {
  if (handle_ == nullptr || closing_ || LoopPending() != 0) return;
  for (size_t n = 0; n < kLoopPendingLimit && !backlog_.empty(); ++n) {
    Transmit(backlog_.pop_front());
  }
}

// SendDone runs while the buffer is still attached, so the hook can inspect or take its owner. At
// most 64 requests are kept for reuse; any further request is freed when req goes out of scope.
void UVUdp::Complete(UVUdpWriteReqPtr req, bool ok) {
  SendDone(*req, ok);
  req->buf.reset();
  if (spare_.size() < kSpareRequests) {
    *req = UVUdpWriteReq{};
    spare_.push_back(std::move(req));
  }
}

void UVUdp::Link(UVUdpWriteReq* req) {
  req->prev = nullptr;
  req->next = in_loop_;
  if (in_loop_ != nullptr) in_loop_->prev = req;
  in_loop_ = req;
}

void UVUdp::Unlink(UVUdpWriteReq* req) {
  if (req->prev != nullptr) req->prev->next = req->next;
  if (req->next != nullptr) req->next->prev = req->prev;
  if (in_loop_ == req) in_loop_ = req->next;
  req->prev = req->next = nullptr;
}

// Results: 0 when the pool gives no buffer or PackUdp returns a negative value, -2 when it returns
// 0, otherwise the datagram length, with the buffer committed and addressed.
int UVUdp::Pack(PPkg& pkg, const OxAddr& addr, uint16_t port, const AesKey* key, bool numbered,
                UVBuffPtr* out) {
  UVBuffPtr buf = pool_->Get(kUdpPackBuffer);
  if (!buf) return 0;
  int n = pkg.PackUdp(numbered, addr, port, buf->WritePtr(), static_cast<int>(buf->FreeLen()), key);
  if (n <= 0) return n == 0 ? -2 : 0;
  buf->Commit(static_cast<uint32_t>(n));
  buf->peer = addr;
  buf->peer_port = port;
  *out = std::move(buf);
  return n;
}

int UVUdp::SendPacked(UVBuffPtr buf, std::unique_ptr<PPkg> owner, uint32_t tag, int len) {
  buf->owner = std::move(owner);
  buf->tag = tag;
  buf->stamp = CurrentSecond();
  Send(NewRequest(std::move(buf)));
  return len;
}

int UVUdp::SendPacket(PPkg& pkg, const OxAddr& addr, uint16_t port, const AesKey* key,
                      bool numbered) {
  UVBuffPtr buf;
  int n = Pack(pkg, addr, port, key, numbered, &buf);
  return n > 0 ? SendPacked(std::move(buf), nullptr, pkg.h.r, n) : n;
}

int UVUdp::SendPacketKept(std::unique_ptr<PPkg>& pkg, const OxAddr& addr, uint16_t port,
                          const AesKey* key, bool numbered) {
  if (!pkg) return 0;
  UVBuffPtr buf;
  int n = Pack(*pkg, addr, port, key, numbered, &buf);
  if (n <= 0) return n;
  // The tag is read before pkg is moved into the buffer, because pkg is empty afterwards.
  uint32_t tag = pkg->h.r;
  return SendPacked(std::move(buf), std::move(pkg), tag, n);
}

int UVUdp::SendPacketTo(PPkg& pkg, std::unique_ptr<PPkg> owner, const OxAddr& addr, uint16_t port,
                        const AesKey* key) {
  UVBuffPtr buf;
  int n = Pack(pkg, addr, port, key, false, &buf);
  return n > 0 ? SendPacked(std::move(buf), std::move(owner), pkg.h.r, n) : n;
}

// The peer is copied out of rx_ first, and ReplyPacket is meant to be called during Datagram,
// while rx_ still holds the sender.
int UVUdp::ReplyPacket(PPkg& pkg, const AesKey* key) {
  OxAddr to = rx_.peer;
  uint16_t port = rx_.peer_port;
  return SendPacket(pkg, to, port, key);
}

// nread 0 means no datagram and needs no action.
void UVUdp::OnReceive(ssize_t nread, const sockaddr* from) {
  if (nread == 0) return;
  if (nread < 0) {
    // Stay deaf no longer than needed: bind again once this close is done.
    reopen_ = true;
    reopen_at_close_ = true;
    reopen_addr_ = bound_addr_;
    // BoundPort is read before CloseHandle clears bound_. That way a socket first bound to port 0
    // reopens on the port it actually had.
    reopen_port_ = BoundPort() != 0 ? BoundPort() : bound_port_;
    CloseHandle();
    return;
  }
  FromSockaddr(from, &rx_.peer, &rx_.peer_port);
  rx_.Commit(static_cast<uint32_t>(nread));
  Datagram(static_cast<uint32_t>(nread));
  // Clearing after the hook leaves rx_ empty for the next datagram. AllocCallback clears it again
  // anyway.
  rx_.Clear();
}

void UVUdp::AllocCallback(uv_handle_t* handle, size_t, uv_buf_t* out) {
  auto* self = static_cast<UVUdp*>(handle->data);
  self->rx_.Clear();
  *out = uv_buf_init(reinterpret_cast<char*>(self->rx_.WritePtr()), self->rx_.FreeLen());
}

void UVUdp::RecvCallback(uv_udp_t* handle, ssize_t nread, const uv_buf_t*, const sockaddr* from,
                         unsigned) {
  static_cast<UVUdp*>(handle->data)->OnReceive(nread, from);
}

// The handle is freed first. data is null only when the socket object was already destroyed.
void UVUdp::CloseCallback(uv_handle_t* handle) {
  auto* self = static_cast<UVUdp*>(handle->data);
  delete reinterpret_cast<uv_udp_t*>(handle);
  if (self != nullptr) self->OnClosed();
}
