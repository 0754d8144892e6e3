// TCP connection: reading through the loop's buffer, the two write queues
// with one gathered write in flight, deadlines, pause/resume and the close paths.
#include "uv/tcp.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "metrics/counters.h"
#include "uv/clock.h"
#include "uv/sockaddr.h"
#include "uv/tcp_server.h"

namespace {
uv_stream_t* AsStream(uv_tcp_t* h) { return reinterpret_cast<uv_stream_t*>(h); }
uv_handle_t* AsHandle(uv_tcp_t* h) { return reinterpret_cast<uv_handle_t*>(h); }
}  // namespace

UVTcp::UVTcp(uint64_t id, BufferPool* pool) : id_(id), pool_(pool) {}

UVTcp::~UVTcp() { ResetConnection(); }

bool UVTcp::Attach(uv_loop_t* loop, int64_t deadline) {
  if (Has(kTcpOpen)) return true;
  state_ = kTcpOpen;
  if (uv_tcp_init(loop, &handle_) != 0) {
    state_ = 0;
    return false;
  }
  handle_.data = this;
  handle_live_ = true;
  deadline_ = deadline;
  return true;
}

bool UVTcp::ResetConnection() {
  if (handle_live_) return false;
  state_ = 0;
  deadline_ = kNoDeadline;
  traffic_ = Traffic{};
  if (out_) {
    pool_->SubQueued(QueuedBytes());
    pool_->PutWriteState(std::move(out_));  // empties its queues
  }
  read_buf_.reset();
  LeaveLoopBuffer();
  full_reads_ = 0;
  read_yielded_ = false;
  peer_port_ = 0;
  return true;
}

bool UVTcp::Send(UVBuffPtr buf, bool bulk) {
  return TrySend(buf, bulk);  // a refused `buf` goes back to the pool on return
}

bool UVTcp::TrySend(UVBuffPtr& buf, bool bulk) {
  if (!buf || !Admits(bulk)) return false;
  Queue(std::move(buf), bulk);
  return true;
}

int UVTcp::SendCopy(const uint8_t* data, uint32_t len, bool bulk) {
  return AppendFrame(len, bulk, [&](uint8_t* dst, uint32_t room) {
    if (room < len) return -1;
    std::memcpy(dst, data, len);
    return static_cast<int>(len);
  });
}

bool UVTcp::Admits(bool bulk) {
  if (!handle_live_ || Has(kTcpClosing)) return false;
  if (!out_ && !(out_ = pool_->TakeWriteState())) return metrics::SendRefused();
  const bool over_bytes = QueuedBytes(bulk) >= (bulk ? kBulkQueueBytes : kQueueBytes);
  if (Waiting(bulk) > kQueueLimit || over_bytes ||
      pool_->QueuedBytes() >= BufferPool::kMaxQueuedBytes) {
    return Refuse(over_bytes);
  }
  return true;
}

bool UVTcp::Refuse(bool over_bytes) {
  out_->refused = true;
  if (out_->full_since == 0) out_->full_since = CurrentSecond();
  if (over_bytes && slow_rules_) {
    // The frame would be lost to a peer that reads too little: it is told by
    // the close instead, and holds nothing more.
    metrics::SlowConsumer();
    Close();
    OnSlowConsumer();
  }
  return metrics::SendRefused();
}

void UVTcp::Queue(UVBuffPtr buf, bool bulk) {
  Waiting(bulk) += std::max(buf->frames, 1u);
  AddQueued(bulk, buf->WireLen());
  QueueOf(bulk).push_back(std::move(buf));
  if (!Has(kTcpWriting)) StartWrite();
}

UVBuff* UVTcp::OpenTail(bool bulk, uint32_t room) {
  RingQueue<UVBuffPtr>& queue = QueueOf(bulk);
  const size_t in_flight = bulk ? out_->in_flight_bulk : out_->in_flight_normal;
  if (queue.size() <= in_flight) return nullptr;
  UVBuff* tail = queue[queue.size() - 1].get();
  return tail->frames > 0 && !tail->owner && tail->FreeLen() >= room ? tail : nullptr;
}

void UVTcp::SetDeadline(int64_t t) {
  if (state_ & (kTcpClosing | kTcpCloseAfterSend)) return;
  deadline_ = t;
}

void UVTcp::ReleaseQuietQueues() {
  if (Has(kTcpWriting) || !out_ || !out_->Quiet()) return;
  pool_->PutWriteState(std::move(out_));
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
  full_reads_ = 0;
  if (uv_read_start(AsStream(&handle_), &UVTcp::AllocCallback, &UVTcp::ReadCallback) != 0) {
    state_ &= ~kTcpReading;
    Close();
  }
}

UVBuff* UVTcp::read_buf() {
  if (on_loop_buf_) return pool_->LoopReadBuffer();
  return read_buf_ ? read_buf_.get() : pool_->EmptyBuffer();
}

bool UVTcp::ReplaceReadBuffer(uint32_t size) {
  UVBuff* unread = read_buf();
  const uint32_t pending = unread->ReadLen();
  if (pending >= size) return false;
  UVBuffPtr fresh = pool_->Get(size);
  if (!fresh) return false;
  if (pending > 0) fresh->Write(unread->ReadPtr(), pending);
  LeaveLoopBuffer();
  read_buf_ = std::move(fresh);
  return true;
}

void UVTcp::MarkAccepted() {
  state_ |= kTcpAccepted | kTcpActive;
  ReadAddresses();
  traffic_.connected_at = traffic_.last_active = static_cast<uint32_t>(CurrentSecond());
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
}

void UVTcp::LocalEnd(OxAddr* addr, uint16_t* port) const {
  sockaddr_storage sa{};
  int len = sizeof(sa);
  *addr = OxAddr{};
  *port = 0;
  if (handle_live_ && Has(kTcpOpen) &&
      uv_tcp_getsockname(&handle_, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    FromSockaddr(reinterpret_cast<sockaddr*>(&sa), addr, port);
  }
}

OxAddr UVTcp::local_addr() const {
  OxAddr addr;
  uint16_t port;
  LocalEnd(&addr, &port);
  return addr;
}

uint16_t UVTcp::local_port() const {
  OxAddr addr;
  uint16_t port;
  LocalEnd(&addr, &port);
  return port;
}

void UVTcp::StartWrite() {
  uv_buf_t out[kGatherBuffers];
  unsigned parts = 0;
  size_t bytes = 0;
  bool ended = false;
  WriteState& w = *out_;
  w.in_flight_frames = 0;
  const unsigned normal = Gather(w.send_queue, out, &parts, &bytes, &ended);
  w.in_flight_normal = static_cast<uint16_t>(normal);
  // Bulk buffers join only behind the whole normal queue.
  const bool normal_all = normal == w.send_queue.size() && !ended;
  const unsigned bulk = normal_all ? Gather(w.bulk_queue, out, &parts, &bytes, &ended) : 0;
  w.in_flight_bulk = static_cast<uint16_t>(bulk);
  if (normal + bulk == 0) return;
  w.in_flight_bytes = bytes;
  state_ |= kTcpWriting;
  w.req.data = this;
  const int rc = uv_write(&w.req, AsStream(&handle_), out, parts, &UVTcp::WriteCallback);
  if (rc != 0) FinishWrite(rc);
}

unsigned UVTcp::Gather(RingQueue<UVBuffPtr>& queue, uv_buf_t* out, unsigned* parts, size_t* bytes,
                       bool* ended) {
  unsigned taken = 0;
  for (size_t i = 0; i < queue.size(); ++i) {
    UVBuff& buf = *queue[i];
    uv_buf_t pieces[3];
    const unsigned n = buf.WriteParts(pieces);
    if (*parts + n > kGatherBuffers) break;
    if (*parts > 0 && *bytes + buf.WireLen() > kGatherBytes) break;
    std::copy(pieces, pieces + n, out + *parts);
    *parts += n;
    *bytes += buf.WireLen();
    ++taken;
    Waiting(&queue == &out_->bulk_queue) -= std::max(buf.frames, 1u);
    out_->in_flight_frames += std::max(buf.frames, 1u);
    // A kept packet ends its write unless it says otherwise: its owner hears
    // that it was written before anything queued behind it goes out.
    if (buf.owner && !buf.write_continues) {
      *ended = true;
      break;
    }
  }
  return taken;
}

void UVTcp::CompleteInFlight(RingQueue<UVBuffPtr>& queue, uint16_t& count, bool ok) {
  size_t& bytes = QueuedBytes(&queue == &out_->bulk_queue);
  while (count > 0) {
    --count;
    UVBuffPtr done = queue.pop_front();
    const size_t len = std::min<size_t>(done->WireLen(), bytes);
    bytes -= len;
    pool_->SubQueued(len);
    OnWriteDone(*done, ok);
  }  // each goes back to the pool, which destroys its owner
}

void UVTcp::FinishWrite(int status) {
  WriteState& w = *out_;  // held while writing
  const int64_t now = FreshCurrentSecond();
  SetDeadline(now + kIdleSeconds);
  if (status == 0) {
    traffic_.bytes_out += w.in_flight_bytes;
    traffic_.frames_out += w.in_flight_frames;
    traffic_.last_active = static_cast<uint32_t>(now);
  }
  // Still "writing" while the hooks run: what they send queues behind, and
  // the write state stays.
  CompleteInFlight(w.send_queue, w.in_flight_normal, status == 0);
  CompleteInFlight(w.bulk_queue, w.in_flight_bulk, status == 0);
  state_ &= ~kTcpWriting;
  if (status != 0) {
    Close();
    return;
  }
  w.full_since = 0;
  if (Has(kTcpClosing)) return;  // a hook closed it
  if (!w.send_queue.empty() || !w.bulk_queue.empty()) {
    StartWrite();
  } else if (Has(kTcpCloseAfterSend)) {
    Close();
    return;
  }
  // The next write took what waited: a queue that refused a frame has room.
  if (w.refused && !Has(kTcpClosing)) {
    w.refused = false;
    OnRoom();  // may queue more, which starts a write at once
  }
  // Done and nothing more to write: the state goes back at once, so that
  // the connections of a burst of writes take turns with a few states
  // rather than each leaving a freed one among the live connections.
  if (!Has(kTcpWriting) && out_ && out_->Quiet()) pool_->PutWriteState(std::move(out_));
}

void UVTcp::AllocRead(uv_buf_t* out) {
  *out = uv_buf_init(nullptr, 0);
  if (full_reads_ >= kFullReadsPerPass) {
    // Nothing offered ends this pass's reads (reported as UV_ENOBUFS); the
    // socket stays watched, so the next pass reads on.
    full_reads_ = 0;
    read_yielded_ = true;
    return;
  }
  if (read_buf_ && !CopyKept(read_buf_->ReadLen())) return OfferOwnBuffer(out);
  UVBuff* loop_buf = pool_->LoopReadBuffer();
  if (loop_buf == nullptr) {
    if (read_buf_) OfferOwnBuffer(out);
    return;  // nothing offered: the read reports UV_ENOBUFS
  }
  loop_buf->Clear();
  // The few kept bytes go in front of the new ones; the own buffer stays
  // until the read brought something, as the read may bring nothing.
  if (read_buf_) loop_buf->Write(read_buf_->ReadPtr(), read_buf_->ReadLen());
  on_loop_buf_ = true;
  *out = uv_buf_init(reinterpret_cast<char*>(loop_buf->WritePtr()), loop_buf->FreeLen());
}

bool UVTcp::CopyKept(uint32_t kept) const {
  return kept <= kCopyPending || (kept <= kCopyStreaming && kept <= last_read_);
}

void UVTcp::OfferOwnBuffer(uv_buf_t* out) {
  if (read_buf_->FreeLen() == 0) {
    if (read_buf_->Capacity() >= kReadMaxGrow) return;  // at its largest: offer nothing
    if (!ReplaceReadBuffer(kReadMaxGrow)) return;
  }
  *out = uv_buf_init(reinterpret_cast<char*>(read_buf_->WritePtr()), read_buf_->FreeLen());
}

int UVTcp::DeliverRead() {
  int used = OnRead();
  if (used > 0) {
    read_buf()->Consume(static_cast<uint32_t>(used));
  } else if (used < 0) {
    PauseRead();
    BeginClose();
  }
  // Room asked for an incomplete first frame: no longer that frame once some were taken.
  KeepUnread(used > 0);
  return used;
}

void UVTcp::KeepUnread(bool took_some) {
  const uint32_t room = std::exchange(keep_room_, 0);
  if (!on_loop_buf_) {
    if (read_buf_ && read_buf_->ReadLen() == 0) read_buf_.reset();
    return;
  }
  UVBuff* loop_buf = pool_->LoopReadBuffer();
  const uint32_t unread = loop_buf->ReadLen();
  if (unread > 0 && !Has(kTcpClosing)) {
    read_buf_ = pool_->Get(std::max(unread, took_some ? 0 : room));
    if (read_buf_) {
      read_buf_->Write(loop_buf->ReadPtr(), unread);
    } else {
      // The bytes cannot be kept, and a stream with a hole cannot go on.
      PauseRead();
      BeginClose();
    }
  }
  LeaveLoopBuffer();
}

void UVTcp::LeaveLoopBuffer() {
  if (!on_loop_buf_) return;
  on_loop_buf_ = false;
  pool_->LoopReadBuffer()->Clear();
}

void UVTcp::HandleRead(ssize_t nread) {
  if (nread > 0) {
    const int64_t now = FreshCurrentSecond();
    SetDeadline(now + kIdleSeconds);
    traffic_.bytes_in += static_cast<uint64_t>(nread);
    traffic_.last_active = static_cast<uint32_t>(now);
    // The kept bytes were copied in front of the new ones.
    if (on_loop_buf_) read_buf_.reset();
    last_read_ = static_cast<uint16_t>(nread);
    UVBuff* buf = read_buf();
    buf->Commit(static_cast<uint32_t>(nread));
    // A read that filled what was offered makes the loop read again at once.
    full_reads_ = buf->FreeLen() == 0 ? static_cast<uint8_t>(full_reads_ + 1) : 0;
    DeliverRead();
    return;
  }
  LeaveLoopBuffer();
  full_reads_ = 0;
  if (nread == 0) return;
  if (nread == UV_ENOBUFS && std::exchange(read_yielded_, false)) return;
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

void UVTcpSrvClient::OnRoom() {
  if (server != nullptr) server->Room(this);
}

void UVTcpSrvClient::OnSlowConsumer() {
  if (server != nullptr) server->ClosedByRule(this, UVTcpSrv::CloseRule::kSlowConsumer);
}

void UVTcpSrvClient::OnClosed() {
  if (server != nullptr) {
    server->HandleClosed(this);
  } else {
    delete this;  // released by a server that went away before the loop closed it
  }
}
