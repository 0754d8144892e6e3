// A listening TCP socket of the socket thread plus the connections it
// accepted. A derived server (center link, login, online, ...) overrides the
// six hooks; the base owns every connection object in a map by connection id
// and destroys it only after the loop closed its handle (right after the
// Closed hook), so ids looked up in the map never dangle.
//
// Also: the connection-id counter and the connection budget that the owner
// shares among its listeners (the budget bounds how many connections they
// hold, in all and per address before their login), packet and raw-frame
// sending with the two-pass sizing,
// and UVTcpReadPause<T> for servers that pause reading while they cannot take
// a frame.
#pragma once

#include <absl/container/btree_map.h>
#include <uv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "oxlib/address.h"
#include "oxlib/cipher.h"
#include "metrics/counters.h"
#include "uv/buffer.h"
#include "uv/tcp.h"

class PPkg;

// Hands out connection ids 1, 2, 3, ...; ids are never reused. The UDP socket
// takes the first one, every accepted TCP connection the next.
class ConnectionIdCounter {
 public:
  uint64_t Next() { return ++last_; }
  uint64_t Last() const { return last_; }

 private:
  uint64_t last_ = 0;
};

// How many connections the listeners sharing it may hold: a bound on all open
// connections, so that accepting never spends the descriptors the rest of the
// process needs, and a bound per peer address on connections that have not
// logged in, so that one address cannot hold the node's accept capacity with
// idle or half-sent logins. Socket thread only.
class ConnectionBudget {
 public:
  // Not-logged-in connections one address may hold. Generous, because a whole
  // office behind one address may reconnect at once after a node restart.
  static constexpr size_t kMaxPendingPerAddress = 256;

  ConnectionBudget(size_t max_open, size_t max_pending_per_address);

  // Counts a new, not yet logged-in connection from `peer`; false (nothing
  // counted) when either bound is reached.
  bool TryOpen(const OxAddr& peer);
  // The connection from `peer` logged in: it no longer counts for its address.
  void Admit(const OxAddr& peer);
  // A connection counted by TryOpen closed.
  void Release(const OxAddr& peer, bool admitted);

  size_t Open() const { return open_; }
  size_t MaxOpen() const { return max_open_; }
  size_t Pending(const OxAddr& peer) const;
  // A listener refused a connection over its own share.
  void CountRefused() { ++refused_; }
  // Connections refused since the last call (for a log line), then zero.
  size_t TakeRefused();

 private:
  size_t max_open_;
  size_t max_pending_;
  size_t open_ = 0;
  size_t refused_ = 0;
  std::map<std::string, size_t> pending_;  // address bytes and family -> count
};

// A listener's part of the budget: how many of its connections it may hold,
// and how many from one address (0: no bound beyond the budget's bound on
// connections not logged in). With own_places the listener's connections
// are not counted in the budget at all: its places lie outside it (the
// center link, whose places clients must never take).
struct ListenerShare {
  size_t max_open = static_cast<size_t>(-1);
  size_t per_address = 0;
  bool own_places = false;
};

// Connections the process may hold with its current open-file limit: three
// quarters of what remains after a fixed reserve (logs, listeners, the loop's
// own descriptors); the last quarter is left to stored files in transfer.
size_t ConnectionsForOpenFileLimit();

class UVTcpSrv {
 public:
  static constexpr int kListenBacklog = 1000;

  // `loop` may be null when the server is built before its loop; call
  // SetLoop before Listen then.
  UVTcpSrv(uv_loop_t* loop, BufferPool* pool, ConnectionIdCounter* ids);
  UVTcpSrv(const UVTcpSrv&) = delete;
  UVTcpSrv& operator=(const UVTcpSrv&) = delete;
  // The owner closes the server and its connections and runs the loop until
  // they are closed before destroying it; a connection still open here is
  // closed and frees itself when the loop closes it.
  virtual ~UVTcpSrv();

  void SetLoop(uv_loop_t* loop) { loop_ = loop; }
  // Counts this server's connections in `budget`, which must outlive them,
  // within this server's `share`; without a budget, connections are not
  // bounded here.
  void SetBudget(ConnectionBudget* budget, ListenerShare share = {}) {
    budget_ = budget;
    share_ = share;
  }
  // Connections that have not logged in (Admit) `seconds` after their
  // accept are closed by CloseExpired; 0 (the default): no such deadline.
  void SetLoginDeadline(int64_t seconds) { login_seconds_ = seconds; }
  // Connections holding a place of this server's share.
  size_t PlacesTaken() const { return places_; }

  // Binds and listens (backlog 1000). False when bind or listen fails
  // (last_error_text() names address and port) or the listen handle is still
  // in use (a second call; a closed server may listen again once its close
  // has completed).
  bool Listen(const OxAddr& addr, uint16_t port);
  // Stops listening; the close completes in the loop and clears the listen
  // address, port and error. Also releases the socket of a failed Listen.
  void CloseServer();
  bool IsListening() const { return listening_; }
  // The port the socket is bound to (useful after Listen with port 0), or 0.
  uint16_t BoundPort() const;
  // True while the listen handle exists (from Listen until its close completed).
  bool ListenHandleLive() const { return listen_handle_ != nullptr; }
  // True while accepting is suspended after a failed accept (descriptors or
  // memory ran out): the listener is closed and RetryAccepting listens again.
  bool AcceptSuspended() const { return accept_suspended_; }
  // Listens again on the address of a suspended listener once its old handle
  // has closed; the owner calls it from a timer. True when listening again.
  bool RetryAccepting();

  // The connection logged in: it stops counting against its address's bound
  // and has no login deadline any more.
  void Admit(UVTcpSrvClient* conn);

  // Closes every connection whose idle deadline is before `now`, that has
  // not logged in by its login deadline, or that is a slow consumer (see
  // UVTcp::SlowConsumer); the others give back the slots of their empty
  // write queues.
  void CloseExpired(int64_t now);
  // Closes every connection; each leaves the map when its close completes.
  void CloseAllConnections();
  // The connection with this id, or null. Closing connections are still found
  // until their close completes (check Has(kTcpClosing) where it matters).
  UVTcpSrvClient* FindConnection(uint64_t id) const;
  size_t ConnectionCount() const { return connections_.size(); }
  // Every connection by id, in the order of their ids (a B-tree: a few bytes
  // per connection where a tree of nodes takes 64). Calling Close() while
  // iterating is safe; the map changes only in the loop's callbacks, so an
  // iterator lasts until the caller returns to the loop.
  using ConnectionMap = absl::btree_map<uint64_t, std::unique_ptr<UVTcpSrvClient>>;
  const ConnectionMap& Connections() const { return connections_; }

  // Packs `pkg` as a TCP frame (a zero r/s takes the connection's defaults;
  // 16384 bytes first, then exactly the size needed up to 65280) and sends it
  // on the normal queue. Returns the frame length; 0 when no buffer could be
  // had or the queue is full (try again later); negative when packing failed
  // or needs more than 65280 bytes. The caller keeps `pkg`.
  int SendPacket(UVTcpSrvClient* conn, PPkg& pkg, const AesKey* key = nullptr);
  // As SendPacket, but on success the packet moves into the buffer (`pkg`
  // becomes null) and lives until the write is done (WriteDone sees it as the
  // buffer's owner). Its write carries nothing queued behind it: WriteDone
  // runs before any of that is written. On 0 or a negative result the caller
  // keeps `pkg`.
  int SendPacketKept(UVTcpSrvClient* conn, std::unique_ptr<PPkg>& pkg,
                     const AesKey* key = nullptr);
  // Bytes a kept packet's frame takes from the packet's own memory: the
  // packet packs without them, leaving `len` bytes at `at` unwritten.
  struct Splice {
    uint32_t at = 0;
    const uint8_t* data = nullptr;
    uint32_t len = 0;
  };
  // As SendPacketKept, for a packet that packs leaving `splice` out: the
  // queued buffer holds the rest of the frame (a small one for a large
  // splice), and the write sends those bytes from the packet, which lives
  // until then. With `ends_write` false the write may carry what is queued
  // behind it (the owner then hears of it with the rest of that write).
  // Such packets are file data: they go on the bulk queue, behind every
  // normal frame.
  int SendPacketSpliced(UVTcpSrvClient* conn, std::unique_ptr<PPkg>& pkg, const Splice& splice,
                        bool ends_write);
  // Sends the bytes of an already framed packet unchanged (copied into the
  // connection's write queue, where small frames share buffers). Returns
  // len; 0 when no buffer could be had or the queue is full; -1 when len is 0
  // or above 65280.
  int SendFrame(UVTcpSrvClient* conn, const uint8_t* frame, uint32_t len, bool bulk = false);

  uv_loop_t* loop() const { return loop_; }
  BufferPool* pool() const { return pool_; }
  ConnectionIdCounter* ids() const { return ids_; }
  const OxAddr& listen_addr() const { return listen_addr_; }
  uint16_t listen_port() const { return listen_port_; }
  int last_error() const { return last_error_; }
  const std::string& last_error_text() const { return last_error_text_; }

 protected:
  // ---- Hooks, all called on the socket thread ----
  // Builds the connection object for an incoming connection with the given id
  // (already drawn from the shared counter). Null refuses the connection.
  virtual std::unique_ptr<UVTcpSrvClient> NewConnection(uint64_t id, int status) = 0;
  // The loop reported a failed incoming connection; accepting is suspended
  // already (see AcceptSuspended).
  virtual void AcceptError(int status) {}
  // The connection was accepted and is in the map; reading starts right after.
  virtual void Connected(UVTcpSrvClient* conn) {}
  // The handle of a connection that was Connected is closed; clean up
  // (unbind, log). The base destroys the object right after this returns.
  virtual void Closed(UVTcpSrvClient* conn) {}
  // Bytes were added to conn->read_buf(): return the bytes used, 0 to wait for
  // more, or a negative value to close the connection.
  virtual int Read(UVTcpSrvClient* conn) = 0;
  // A write completed (ok) or failed; `buf` (with its owner) goes back to the
  // pool afterwards unless the hook takes the owner out.
  virtual void WriteDone(UVTcpSrvClient* conn, UVBuff& buf, bool ok) {}
  // A connection that refused a frame because its queue was full has room
  // again (a write of it finished).
  virtual void Room(UVTcpSrvClient* conn) {}

  // Runs the Read hook on the bytes already buffered (resume passes). Used
  // bytes are consumed; a negative result closes the connection.
  int ReadBuffered(UVTcpSrvClient* conn) { return conn->DeliverRead(); }

  // The loop's connection event (status < 0: accept failed).
  void OnConnection(int status);
  // Why CloseExpired or a send closed a connection.
  enum class CloseRule { kLoginDeadline, kSlowConsumer };
  // A connection is being closed by one of the rules above (for a log line).
  virtual void ClosedByRule(UVTcpSrvClient* conn, CloseRule rule) {}
  // Asked before a connection from `peer` takes a place of the share, after
  // the share's own bounds: false refuses it.
  virtual bool MayTakePlace(const OxAddr& peer) const { return true; }

 private:
  friend class UVTcpSrvClient;
  template <class T>
  friend class UVTcpReadPause;

  void AcceptInto(UVTcpSrvClient* conn);
  void SuspendAccepting();
  void CloseListenHandle();
  // Takes a place of the share (and of the budget) for a connection from
  // `peer`; false when a bound refuses it.
  bool TakePlace(const OxAddr& peer);
  // Gives the connection's place in the budget back (once).
  void ReleaseBudget(UVTcpSrvClient* conn);
  void RejectPending();
  void HandleClosed(UVTcpSrvClient* conn);
  // Packs into a buffer from the pool with the two-pass sizing; null with
  // `result` <= 0 on failure.
  UVBuffPtr PackForSend(UVTcpSrvClient* conn, PPkg& pkg, const AesKey* key, int* result);
  // Queues `buf` with `pkg` as its owner; refused, the packet goes back to
  // `pkg` and false is returned.
  static bool SendKept(UVTcpSrvClient* conn, UVBuffPtr& buf, std::unique_ptr<PPkg>& pkg,
                       bool bulk);
  static void ConnectionCallback(uv_stream_t* server, int status);
  static void ListenCloseCallback(uv_handle_t* handle);

  uv_loop_t* loop_;
  BufferPool* pool_;
  ConnectionIdCounter* ids_;
  ConnectionBudget* budget_ = nullptr;  // null: unbounded
  ListenerShare share_;
  int64_t login_seconds_ = 0;
  size_t places_ = 0;
  std::map<std::string, size_t> per_address_;  // when the share bounds it
  bool accept_suspended_ = false;
  OxAddr suspended_addr_{};
  uint16_t suspended_port_ = 0;
  uv_tcp_t* listen_handle_ = nullptr;  // heap: may outlive the server while closing
  bool listening_ = false;
  OxAddr listen_addr_{};
  uint16_t listen_port_ = 0;
  int last_error_ = 0;
  std::string last_error_text_;
  ConnectionMap connections_;
};

// Second base of servers that pause reading on a connection while they cannot
// take its next frame. T derives from UVTcpSrv and from UVTcpReadPause<T>.
template <class T>
class UVTcpReadPause {
 public:
  virtual ~UVTcpReadPause() = default;

  // Stops reading on the connection and remembers it for the resume pass,
  // also when reading had already stopped because the read buffer was full at
  // its largest size (otherwise nothing would ever resume it).
  void Pause(UVTcpSrvClient* conn) {
    if (conn->Has(kTcpClosing)) return;
    metrics::ReadPaused();
    conn->PauseRead();
    paused_ids_.insert(conn->id());
  }

  // For each paused connection: forget it when gone; otherwise, when it is
  // still paused and reading, run the Read hook on its buffered bytes. It
  // stays paused only when the hook paused it again (it still cannot take
  // what is buffered); otherwise reading resumes and it is forgotten. A
  // negative hook result closes it. So whatever paused a connection, the
  // pause lasts only as long as the Read hook keeps asking for it.
  void ResumePass() { Pass(false); }
  // After a full queue got room: the same, in turn from where the last such
  // pass stopped, but only until a connection is paused again. What holds
  // that one back most likely holds the rest back too, and retrying them
  // all at every write of a busy queue would cost more than the frames it
  // moves; the full pass of the resume timer still reaches every one.
  void RoomPass() { Pass(true); }

  bool IsPauseListed(uint64_t id) const { return paused_ids_.count(id) != 0; }
  size_t PausedCount() const { return paused_ids_.size(); }
  void ClearPaused() { paused_ids_.clear(); }

 private:
  // Visits each connection listed when the pass starts at most once, from
  // the first id at or after `next_id_` round to the one before it.
  void Pass(bool until_paused_again) {
    T* self = static_cast<T*>(this);
    for (size_t left = paused_ids_.size(); left > 0 && !paused_ids_.empty(); --left) {
      auto at = paused_ids_.lower_bound(next_id_);
      if (at == paused_ids_.end()) at = paused_ids_.begin();
      const uint64_t id = *at;
      next_id_ = id + 1;
      UVTcpSrvClient* conn = self->FindConnection(id);
      if (conn == nullptr || conn->Has(kTcpClosing)) {
        paused_ids_.erase(at);
        continue;
      }
      if (!conn->Has(kTcpPaused | kTcpReading)) continue;
      paused_ids_.erase(at);
      const int used = self->ReadBuffered(conn);
      if (used < 0) continue;
      if (paused_ids_.count(id) != 0) {
        if (until_paused_again) return;
        continue;
      }
      conn->ResumeRead();
    }
  }

  std::set<uint64_t> paused_ids_;
  uint64_t next_id_ = 0;  // where the next pass starts
};
