// A scripted center for tests and development tools: it connects to a node's
// center port, logs in with the encrypted center login, feeds the node its
// directory (system configuration, server list, organisation list), binds
// users with user changes, and answers what the node forwards by the route
// entries the node put on it. Frames the node sends are matched on demand;
// frames no expectation wanted yet are kept for later expectations.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "protocol/pkg.h"
#include "devkit/frame_conn.h"
#include "devkit/packets.h"

namespace devkit {

// Lowest center software version a node accepts.
constexpr uint32_t kCenterVersionAccepted = 3802;
// The first id of the server-id range; the center login is addressed to it.
constexpr uint32_t kServerIdFirst = 1024;
// The serving side: a node's frames to the center carry it as default receiver.
constexpr uint32_t kServingSide = 256;
// Receiver id of a frame for every user online on the node.
constexpr uint32_t kAllUsers = 4294967295u;

// What the center puts into its login.
struct CenterLogin {
  uint32_t center_ver = kCenterVersionAccepted;
  uint32_t node_id = 1100;         // the id the center assigns to the node
  std::string node_gid;            // must be the node's "node_gid"
  std::string password = "580397";  // plain text; its SHA-256 digest travels
  std::string center_gid = "C0FFEE00C0FFEE00C0FFEE00C0FFEE00";
  std::string echo = "center-echo";
  uint32_t receiver = kServerIdFirst;
};

// What the node answered to a center login.
struct CenterLoginReply {
  uint8_t result = 0xFF;
  std::string node_gid;
  std::string echo;
  std::string center_addr_seen;  // the center's address as the node saw it
  std::string node_addr_local;   // the node's own address on the link
};

// Predicate over a frame received from the node.
using FrameMatch = std::function<bool(const Bytes&)>;

// Frames with this command code.
FrameMatch MatchCmd(uint8_t cmd);
// Frames with this command code whose last route entry has this kind.
FrameMatch MatchForwarded(uint8_t cmd, uint8_t route_kind);

// The decoded fields of a user change the node sent.
struct UserChange {
  uint8_t action = 0;
  uint32_t uid = 0;
  uint8_t pc_status = 0;
  uint32_t r = 0;  // header receiver and sender, as they left the node
  uint32_t s = 0;
};
// Reads a user change frame; nothing when the frame is not one.
std::optional<UserChange> ReadUserChange(const Bytes& frame);
// User-change frames about `uid` with this action.
FrameMatch MatchUserChange(uint32_t uid, uint8_t action);

class TestCenter {
 public:
  // Connects to the node's center port; null when refused.
  static std::unique_ptr<TestCenter> Connect(const std::string& host, uint16_t port);
  // As Connect, from the local address `source`.
  static std::unique_ptr<TestCenter> ConnectFrom(const std::string& source, const std::string& host,
                                                 uint16_t port);

  // Sends the encrypted center login.
  bool SendLogin(const CenterLogin& login);
  // Reads the node's answer; `encrypted` says whether its body is expected to
  // be encrypted with the packet key (accepted logins) or plain (refusals).
  std::optional<CenterLoginReply> ReceiveLoginReply(bool encrypted, Millis timeout = Millis(5000));
  // SendLogin, then an encrypted reply with result 0 and the same echo.
  // Remembers the assigned node id. False with a reason in `error` otherwise.
  bool Login(const CenterLogin& login, std::string* error);

  // The id given to the node at the last successful Login (0 before).
  uint32_t node_id() const { return node_id_; }

  // Directory feeds, each addressed to the node: an empty system
  // configuration, an empty server list, and an organisation list without
  // organisations (enough for the node to reopen its online port).
  bool SendSysCfg();
  bool SendServerList();
  bool SendOrgList();
  // All three, in the order a center sends them after its login.
  bool SendDirectory();

  // Tells the node that `uid` is online on its PC connection `pc_conn_id`.
  bool SendUserOnline(uint32_t uid, uint64_t pc_conn_id, uint8_t pc_status = 1);
  // Tells the node that `uid` went offline.
  bool SendUserOffline(uint32_t uid);
  // Logs `uid` off on the node.
  bool SendLogoff(uint32_t uid);
  // Center-link keep-alive.
  bool SendKeepalive();

  // Sends any packet on the link (no key); a zero `r` is replaced by the
  // node id, so that the node takes it as addressed to itself.
  bool Send(PPkg& pkg);
  bool SendBytes(const Bytes& frame) { return conn_->SendBytes(frame); }

  // Accepts a forwarded online login: binds its sender to the connection
  // named by its last route entry, then answers it by route with a login
  // answer carrying `answer_body`. False when the frame is not a forwarded
  // login or the link is gone.
  bool AcceptOnlineLogin(const Bytes& forwarded, const Bytes& answer_body);

  // Answers a forwarded request: `answer` gets the reply bit, the request's
  // route list, and `r` = the request's `s` and `s` = the request's `r`
  // unless the answer sets them itself.
  bool AnswerByRoute(const PPkg_Unknown& request, PPkg_Unknown answer);

  // The first frame from the node (kept ones first) that `match` accepts,
  // within `timeout`. Frames that do not match are kept.
  std::optional<Bytes> Expect(const FrameMatch& match, Millis timeout = Millis(5000));
  // True when no frame accepted by `match` arrives during `quiet`.
  bool ExpectNone(const FrameMatch& match, Millis quiet);

  FrameConn& conn() { return *conn_; }

 private:
  TestCenter(std::unique_ptr<FrameConn> conn, std::string host)
      : conn_(std::move(conn)), host_(std::move(host)) {}
  std::optional<Bytes> TakeKept(const FrameMatch& match);

  std::unique_ptr<FrameConn> conn_;
  std::string host_;  // the node's address
  std::deque<Bytes> kept_;
  uint32_t node_id_ = 0;
};

// The last route entry of a frame, if it has one.
std::optional<PkgRoute> LastRoute(const Bytes& frame);

}  // namespace devkit
