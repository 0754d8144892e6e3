// The node's UDP socket on the socket thread: datagrams are received into one
// fixed 4096-byte buffer and handed to the Datagram hook with the sender's
// address; sends come from pooled buffers and queue in two stages, the loop's
// own send queue and, once that holds more than 1000 sends, a backlog of at
// most 10000 requests that drains when the loop's queue is empty. A receive
// error closes the socket, which then binds again on the same address and
// port at once or, failing that, at each RetryReopen.
#pragma once

#include <uv.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxlib/address.h"
#include "oxlib/cipher.h"
#include "uv/buffer.h"
#include "uv/ring_queue.h"
#include "uv/tcp_server.h"

class PPkg;
class UVUdp;

// One datagram to send: the buffer's readable bytes go to buf->peer:peer_port.
struct UVUdpWriteReq {
  uv_udp_send_t req{};
  UVBuffPtr buf;
  UVUdp* socket = nullptr;
  UVUdpWriteReq* prev = nullptr;  // the socket's list of sends in the loop
  UVUdpWriteReq* next = nullptr;
};
using UVUdpWriteReqPtr = std::unique_ptr<UVUdpWriteReq>;

class UVUdp {
 public:
  static constexpr uint32_t kRecvSize = 4096;
  static constexpr size_t kLoopPendingLimit = 1000;
  static constexpr size_t kBacklogLimit = 10000;
  static constexpr size_t kSpareRequests = 64;

  // Draws the socket's connection id from `ids` (the first one: 1).
  UVUdp(uv_loop_t* loop, BufferPool* pool, ConnectionIdCounter* ids);
  UVUdp(const UVUdp&) = delete;
  UVUdp& operator=(const UVUdp&) = delete;
  // The owner closes the socket and runs the loop before destroying it; a
  // socket still open here is closed without calling hooks.
  virtual ~UVUdp();

  void SetLoop(uv_loop_t* loop) { loop_ = loop; }

  // Binds and starts receiving. False on failure, with last_error_text()
  // naming address and port; false as well while a handle is still in use.
  bool Bind(const OxAddr& addr, uint16_t port);
  // Closes the socket; pending backlog sends fail through SendDone and the
  // Closed hook follows from the loop. Idempotent. No reopen follows.
  void Close();
  // Binds again after a receive error closed the socket and the reopen that
  // followed failed (the owner calls it from a timer). True when bound again.
  bool RetryReopen();
  // True while a socket closed by a receive error waits to be bound again.
  bool ReopenPending() const { return reopen_; }
  bool IsBound() const { return bound_; }
  // The port the socket is bound to (useful after Bind with port 0), or 0.
  uint16_t BoundPort() const;

  // A request for `buf` (recycled when one is spare).
  UVUdpWriteReqPtr NewRequest(UVBuffPtr buf);
  // Sends the request, or keeps it in the backlog while the loop has more than
  // 1000 sends pending; with the backlog at 10000 it fails at once. Every
  // request ends in SendDone exactly once.
  void Send(UVUdpWriteReqPtr req);

  // Packs `pkg` as a datagram for addr:port into a 2048-byte buffer and sends
  // it. Returns the datagram length; 0 when no buffer could be had or packing
  // failed (negative); -2 when packing produced nothing. The caller keeps pkg.
  int SendPacket(PPkg& pkg, const OxAddr& addr, uint16_t port, const AesKey* key = nullptr,
                 bool numbered = false);
  // As SendPacket, but on success the packet moves into the buffer as its
  // owner (destroyed when the send is done); otherwise the caller keeps it.
  int SendPacketKept(std::unique_ptr<PPkg>& pkg, const OxAddr& addr, uint16_t port,
                     const AesKey* key = nullptr, bool numbered = false);
  // As SendPacket, but `owner` (any packet) rides with the buffer instead.
  int SendPacketTo(PPkg& pkg, std::unique_ptr<PPkg> owner, const OxAddr& addr, uint16_t port,
                   const AesKey* key = nullptr);
  // SendPacket to the sender of the datagram being handled (rx()'s peer).
  int ReplyPacket(PPkg& pkg, const AesKey* key = nullptr);

  uint64_t id() const { return id_; }
  // The receive buffer; during Datagram it holds the datagram and its sender.
  UVBuff& rx() { return rx_; }
  size_t BacklogLen() const { return backlog_.size(); }
  size_t LoopPending() const;
  const OxAddr& bound_addr() const { return bound_addr_; }
  uint16_t bound_port() const { return bound_port_; }
  const std::string& last_error_text() const { return last_error_text_; }
  // The libuv error of the last failed Bind (a negative errno); 0 when none.
  int last_error() const { return last_error_; }

 protected:
  // The socket is closed (status 0).
  virtual void Closed(int status) {}
  // A send completed (ok), failed or was refused; the request and its buffer
  // are recycled afterwards unless the hook takes the buffer's owner out.
  virtual void SendDone(UVUdpWriteReq& req, bool ok) {}
  // A datagram of `len` bytes is in rx(); its sender is rx().peer:peer_port.
  virtual void Datagram(uint32_t len) = 0;

  // The loop's receive event (nread < 0: a receive error).
  void OnReceive(ssize_t nread, const sockaddr* from);

 private:
  int Pack(PPkg& pkg, const OxAddr& addr, uint16_t port, const AesKey* key, bool numbered,
           UVBuffPtr* out);
  int SendPacked(UVBuffPtr buf, std::unique_ptr<PPkg> owner, uint32_t tag, int len);
  void CloseHandle();
  void Transmit(UVUdpWriteReqPtr req);
  void Complete(UVUdpWriteReqPtr req, bool ok);
  void DrainBacklog();
  void Link(UVUdpWriteReq* req);
  void Unlink(UVUdpWriteReq* req);
  void OnClosed();

  static void AllocCallback(uv_handle_t* handle, size_t suggested, uv_buf_t* out);
  static void RecvCallback(uv_udp_t* handle, ssize_t nread, const uv_buf_t* buf,
                           const sockaddr* from, unsigned flags);
  static void SendCallback(uv_udp_send_t* req, int status);
  static void CloseCallback(uv_handle_t* handle);

  uv_loop_t* loop_;
  BufferPool* pool_;
  uint64_t id_;
  uv_udp_t* handle_ = nullptr;  // heap: may outlive the object while closing
  bool bound_ = false;
  bool closing_ = false;
  bool reopen_ = false;  // closed by a receive error: bind again
  bool reopen_at_close_ = false;
  OxAddr reopen_addr_{};
  uint16_t reopen_port_ = 0;
  OxAddr bound_addr_{};
  uint16_t bound_port_ = 0;
  UVBuff rx_;
  RingQueue<UVUdpWriteReqPtr> backlog_;
  std::vector<UVUdpWriteReqPtr> spare_;
  UVUdpWriteReq* in_loop_ = nullptr;  // sends handed to the loop, not yet completed
  std::string last_error_text_;
  int last_error_ = 0;
};
