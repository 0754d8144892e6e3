// TCP connection: read-buffer sizing, the two write queues with one write in
// flight, deadlines, pause/resume and the close paths.
#include "uv/tcp.h"

#include "node/metrics/counters.h"
#include "uv/clock.h"
#include "uv/sockaddr.h"
#include "uv/tcp_server.h"

namespace {
uv_stream_t* AsStream(uv_tcp_t* h) { return reinterpret_cast<uv_stream_t*>(h); }
uv_handle_t* AsHandle(uv_tcp_t* h) { return reinterpret_cast<uv_handle_t*>(h); }
}  // namespace

UVTcp::UVTcp(uint64_t id, BufferPool* pool) : id_(id), pool_(pool) {}

UVTcp::~UVTcp() { ResetConnection(); }

bool UVTcp::Attach(uv_loop_t* loop, int64_t deadline, uint32_t size) {
  if (Has(kTcpOpen)) return true;
  state_ = kTcpOpen;
  if (uv_tcp_init(loop, &handle_) != 0) {
    state_ = 0;
    return false;
  }
  handle_.data = this;
  handle_live_ = true;
  deadline_ = deadline;
  if (!read_buf_) read_buf_ = pool_->Get(size);
  return static_cast<bool>(read_buf_);
}

bool UVTcp::ResetConnection() {
  if (handle_live_) return false;
  state_ = 0;
  deadline_ = kNoDeadline;
  send_queue_.clear();
  bulk_queue_.clear();
  in_flight_.reset();
  read_buf_.reset();
  local_addr_ = OxAddr{};
  local_port_ = 0;
  peer_port_ = 0;
  return true;
}

bool UVTcp::Send(UVBuffPtr buf, bool bulk) {
  return TrySend(buf, bulk);  // a refused `buf` goes back to the pool on return
}

bool UVTcp::TrySend(UVBuffPtr& buf, bool bulk) {
  if (!buf || !handle_live_ || Has(kTcpClosing)) return false;
  bool busy = Has(kTcpWriting) || !send_queue_.empty() || (bulk && !bulk_queue_.empty());
  if (!busy) {
    StartWrite(std::move(buf));
    return true;
  }
  RingQueue<UVBuffPtr>& queue = bulk ? bulk_queue_ : send_queue_;
  if (queue.size() > queue_limit_) return metrics::SendRefused();
  queue.push_back(std::move(buf));
  return true;
}

void UVTcp::SetDeadline(int64_t t) {
  if (state_ & (kTcpClosing | kTcpCloseAfterSend)) return;
  deadline_ = t;
}

void UVTcp::CloseAfterSend(int64_t t) {
  if (Has(kTcpCloseAfterSend)) return;
  state_ |= kTcpCloseAfterSend;
  deadline_ = t + kCloseAfterSendGrace;
  if (handle_live_ && Has(kTcpOpen) && (state_ & (kTcpActive | kTcpWriting | kTcpReading))) {
    state_ |= kTcpPaused;
    uv_read_stop(AsStream(&handle_));
  }
}

void UVTcp::Close() {
  if (!handle_live_ || !Has(kTcpOpen) || Has(kTcpClosing)) return;
  if (!(state_ & (kTcpActive | kTcpWriting | kTcpReading))) return;
  BeginClose();
}

void UVTcp::BeginClose() {
  state_ |= kTcpClosing;
  if (!handle_live_ || uv_is_closing(AsHandle(&handle_))) return;
  uv_close(AsHandle(&handle_), &UVTcp::CloseCallback);
}

void UVTcp::PauseRead() {
  if (!Has(kTcpReading) || Has(kTcpPaused)) return;
  state_ |= kTcpPaused;
  uv_read_stop(AsStream(&handle_));
}

void UVTcp::ResumeRead() {
  if (!Has(kTcpReading | kTcpPaused)) return;
  // A connection on its way out does not read again.
  if (!handle_live_ || (state_ & (kTcpClosing | kTcpCloseAfterSend))) return;
  state_ &= ~kTcpPaused;
  if (uv_read_start(AsStream(&handle_), &UVTcp::AllocCallback, &UVTcp::ReadCallback) != 0) {
    state_ &= ~kTcpReading;
    Close();
  }
}

bool UVTcp::ReplaceReadBuffer(uint32_t size) {
  uint32_t pending = read_buf_ ? read_buf_->ReadLen() : 0;
  if (pending >= size) return false;
  UVBuffPtr fresh = pool_->Get(size);
  if (!fresh) return false;
  if (pending > 0) fresh->Write(read_buf_->ReadPtr(), pending);
  read_buf_ = std::move(fresh);
  return true;
}

void UVTcp::MarkAccepted() {
  state_ |= kTcpAccepted | kTcpActive;
  ReadAddresses();
}

bool UVTcp::StartReading() {
  state_ |= kTcpReading;
  if (uv_read_start(AsStream(&handle_), &UVTcp::AllocCallback, &UVTcp::ReadCallback) == 0) {
    return true;
  }
  state_ &= ~kTcpReading;
  return false;
}

void UVTcp::ReadAddresses() {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  if (uv_tcp_getpeername(&handle_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &peer_addr_, &peer_port_);
  }
  len = sizeof(sa);
  if (Has(kTcpOpen) &&
      uv_tcp_getsockname(&handle_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    FromSockaddr(reinterpret_cast<sockaddr*>(&sa), &local_addr_, &local_port_);
  } else {
    local_addr_ = OxAddr{};
    local_port_ = 0;
  }
}

void UVTcp::StartWrite(UVBuffPtr buf) {
  state_ |= kTcpWriting;
  in_flight_ = std::move(buf);
  write_req_.data = this;
  uv_buf_t out = uv_buf_init(reinterpret_cast<char*>(in_flight_->ReadPtr()), in_flight_->ReadLen());
  int rc = uv_write(&write_req_, AsStream(&handle_), &out, 1, &UVTcp::WriteCallback);
  if (rc != 0) FinishWrite(rc);
}

UVBuffPtr UVTcp::NextQueued() {
  RingQueue<UVBuffPtr>& queue = !send_queue_.empty() ? send_queue_ : bulk_queue_;
  if (queue.empty()) return UVBuffPtr();
  return queue.pop_front();
}

void UVTcp::FinishWrite(int status) {
  state_ &= ~kTcpWriting;
  SetDeadline(FreshCurrentSecond() + kIdleSeconds);
  {
    UVBuffPtr done = std::move(in_flight_);
    OnWriteDone(*done, status == 0);
  }  // back to the pool, which destroys its owner
  if (status != 0) {
    Close();
    return;
  }
  // The hook may have started a write of its own, or closed the connection.
  if (Has(kTcpWriting) || Has(kTcpClosing)) return;
  UVBuffPtr next = NextQueued();
  if (next) {
    StartWrite(std::move(next));
  } else if (Has(kTcpCloseAfterSend)) {
    Close();
  }
}

void UVTcp::AllocRead(uv_buf_t* out) {
  *out = uv_buf_init(nullptr, 0);
  if (!read_buf_) return;
  uint32_t free_len = read_buf_->FreeLen();
  if (free_len == 0) {
    if (read_buf_->Capacity() >= kReadMaxGrow) return;  // at its largest: offer nothing
    if (!ReplaceReadBuffer(kReadMaxGrow)) return;
  } else if (free_len > kOfferLimit) {
    bool keep_large = read_chunk_ >= kOfferLimit || read_buf_->ReadLen() >= kShrinkPending;
    if (!keep_large) ReplaceReadBuffer(read_chunk_);
  }
  *out = uv_buf_init(reinterpret_cast<char*>(read_buf_->WritePtr()), read_buf_->FreeLen());
}

int UVTcp::DeliverRead() {
  int used = OnRead();
  if (used > 0) {
    read_buf_->Consume(static_cast<uint32_t>(used));
  } else if (used < 0) {
    PauseRead();
    BeginClose();
  }
  return used;
}

void UVTcp::HandleRead(ssize_t nread) {
  if (nread > 0) {
    SetDeadline(FreshCurrentSecond() + kIdleSeconds);
    read_buf_->Commit(static_cast<uint32_t>(nread));
    DeliverRead();
    return;
  }
  if (nread == 0) return;
  if (nread == UV_ENOBUFS) {
    // The buffer is full at its largest size. Stop watching the socket instead
    // of letting a level-triggered loop offer the same readable socket again
    // and again; a server's resume pass or the idle deadline ends the wait.
    PauseRead();
    return;
  }
  BeginClose();
}

void UVTcp::AllocCallback(uv_handle_t* handle, size_t, uv_buf_t* out) {
  static_cast<UVTcp*>(handle->data)->AllocRead(out);
}

void UVTcp::ReadCallback(uv_stream_t* stream, ssize_t nread, const uv_buf_t*) {
  static_cast<UVTcp*>(stream->data)->HandleRead(nread);
}

void UVTcp::WriteCallback(uv_write_t* req, int status) {
  static_cast<UVTcp*>(req->data)->FinishWrite(status);
}

void UVTcp::CloseCallback(uv_handle_t* handle) {
  auto* self = static_cast<UVTcp*>(handle->data);
  self->handle_live_ = false;
  self->state_ &= ~(kTcpActive | kTcpClosing | kTcpReading | kTcpWriting);
  self->OnClosed();  // may destroy the object
}

int UVTcpSrvClient::OnRead() { return server != nullptr ? server->Read(this) : -1; }

void UVTcpSrvClient::OnWriteDone(UVBuff& buf, bool ok) {
  if (server != nullptr) server->WriteDone(this, buf, ok);
}

void UVTcpSrvClient::OnClosed() {
  if (server != nullptr) {
    server->HandleClosed(this);
  } else {
    delete this;  // released by a server that went away before the loop closed it
  }
}
