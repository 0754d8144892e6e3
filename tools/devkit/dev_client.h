// The client side of the development tools: a user's login through a node's
// login and online ports against the development center, text messages out
// and in (with acknowledgements), keep-alives, and the node's UDP server
// query. Used by the command-line client and the end-to-end tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocol/pkg_session.h"
#include "protocol/pkg_trans.h"
#include "devkit/frame_conn.h"
#include "devkit/loopback.h"

namespace devkit {

struct ClientOptions {
  std::string host = "127.0.0.1";
  uint16_t login_port = 5055;
  uint16_t online_port = kOnlinePort;
  uint16_t admin_port = 5085;
  std::string account;
  std::string password;
};

// Something that arrived for the user.
struct Incoming {
  enum Kind { kMessage, kAck, kLogoff, kOther };
  Kind kind = kOther;
  uint8_t cmd = 0;
  uint32_t from = 0;
  int64_t time = 0;      // send time of a message (Unix seconds)
  std::string text;      // message text, or its one-line summary
  uint64_t msg_id = 0;   // the message, or the acknowledged message
  uint8_t result = 0;    // acknowledgement result / log-off reason
};

class DevClient {
 public:
  // The client sends a keep-alive this often (the node drops a connection
  // that stays silent for 45 seconds).
  static constexpr int kKeepaliveSeconds = 15;

  // Logs in through the login port, then opens the online port and logs in
  // there. Null with a one-line reason in `error` when a port refuses, the
  // center refuses ("wrong account or password") or an answer does not
  // arrive within `timeout` per step.
  static std::unique_ptr<DevClient> LogIn(const ClientOptions& options, std::string* error,
                                          Millis timeout = Millis(5000));

  // A client over `conn`, an online connection the center already bound to
  // user `uid` on the node with id `node_id` and identifier `node_gid`.
  static std::unique_ptr<DevClient> Adopt(std::unique_ptr<FrameConn> conn, uint32_t uid,
                                          uint32_t node_id, const OxGuid& node_gid);

  // Called with the bytes each step of an upload sent or each received
  // piece of a download carried; a false return ends the transfer, which
  // then fails (the node drops it when the connection closes).
  using Progress = std::function<bool(uint64_t bytes)>;
  void SetProgress(Progress progress) { progress_ = std::move(progress); }

  uint32_t uid() const { return uid_; }
  uint32_t node_id() const { return node_id_; }

  // Sends a text message to user `to`; `msg_id` gets its id. False when the
  // connection is gone.
  bool SendText(uint32_t to, const std::string& text, uint64_t* msg_id);

  // Stores the local file `path` on the node the client is logged in to.
  // `file_id` gets the text another user downloads it by ("KEEPER:NAME").
  // The upload counts only once the node reports the stored size and time.
  // False with a reason otherwise.
  bool Upload(const std::string& path, std::string* file_id, std::string* error);
  // Fetches the file `file_id` (from whichever node keeps it) into
  // `out_path`, written through a temporary file that is renamed only when
  // every byte arrived; `size` gets the byte count. False with a reason.
  bool Download(const std::string& file_id, const std::string& out_path, uint64_t* size,
                std::string* error);

  // The next message, acknowledgement or log-off within `timeout`, sending
  // keep-alives while it waits. Received messages are acknowledged to their
  // sender. Nothing when the time passes or the connection closes (closed()
  // tells which).
  std::optional<Incoming> Next(Millis timeout);

  bool closed() const { return conn_->closed() || conn_->broken(); }

 private:
  DevClient(std::unique_ptr<FrameConn> conn, uint32_t uid, uint32_t node_id,
            const OxGuid& node_gid);
  bool SendKeepalive();
  // Sends a keep-alive when one is due.
  void MaybeKeepalive();
  // The pieces of an upload of `size` bytes read from `fd`, several frames
  // to a send. False with a reason.
  bool SendPieces(int fd, const OxGuid& tid, uint64_t size, std::string* error);
  // Receives the pieces of download `tid` in order and writes them to `fd`;
  // `got` gets the bytes written. False when a piece is missing or out of
  // order, nothing arrives for a while, or the file cannot be written.
  bool ReceivePieces(const OxGuid& tid, uint64_t size, int fd, uint64_t* got);
  // A file request of this user to the node.
  void PrepareTransfer(PcsPkg_TransFile& t, uint8_t method, const OxGuid& keeper,
                       const std::string& name);
  // The next file-transfer frame (`cmd`) of transfer `tid`, sending
  // keep-alives while waiting; other frames are skipped.
  std::optional<Bytes> AwaitTransfer(uint8_t cmd, const OxGuid& tid, Millis timeout);
  std::optional<Incoming> Decode(const Bytes& frame);

  std::unique_ptr<FrameConn> conn_;
  uint32_t uid_;
  uint32_t node_id_;
  OxGuid node_gid_;
  int64_t next_keepalive_ = 0;
  Progress progress_;
};

// Logs an administrator console in through the node's administrator port
// and checks that the node then takes the console as logged in (a
// keep-alive to the node does not close it). The administrator id, or
// nothing with a one-line reason in `error`.
std::optional<uint32_t> AdminLogIn(const ClientOptions& options, std::string* error,
                                   Millis timeout = Millis(5000));

// Asks the node's UDP service at host:port for a server of `type` (2 online,
// 3 relay). False with a reason when no valid answer arrives in `timeout`.
bool QueryUdpServer(const std::string& host, uint16_t port, uint8_t type,
                    std::vector<PkgServerEntry>* servers, std::string* error,
                    Millis timeout = Millis(3000));

// "YYYY-MM-DD HH:MM:SS" in local time.
std::string LocalTimeText(int64_t unix_seconds);

}  // namespace devkit
