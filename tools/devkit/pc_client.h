// A scripted PC client for tests and tools: the login-port login, the online
// login, keep-alives and chat frames, over one frame connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "protocol/pkg.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "devkit/frame_conn.h"
#include "devkit/packets.h"

namespace devkit {

class TestCenter;

// Service addresses a client puts into its first frame.
constexpr uint32_t kLoginService = 1;
constexpr uint32_t kOnlineService = 2;

class PcClient {
 public:
  // Connects to host:port as user `uid`; null when refused.
  static std::unique_ptr<PcClient> Connect(const std::string& host, uint16_t port, uint32_t uid);

  uint32_t uid() const { return uid_; }
  // The node's id of this connection, as the forwarded login's route entry
  // named it (0 until BringOnline learned it).
  uint64_t conn_id() const { return conn_id_; }
  void set_conn_id(uint64_t id) { conn_id_ = id; }
  FrameConn& conn() { return *conn_; }

  // The account login on the login port (addressed to the login service).
  bool SendUserLogin(const std::string& account = "tester");
  // The online login (addressed to the online service by default).
  bool SendOnlineLogin(uint32_t receiver = kOnlineService);
  // A keep-alive with presence `status`, addressed to the node `node_id`.
  bool SendKeepalive(uint32_t node_id, uint8_t status);

  // A chat frame from this user (or from `sender` when not 0) to `to`.
  Bytes ChatFrame(uint32_t to, const std::string& text, uint16_t mark = kMarkDefault,
                  uint32_t sender = 0) const;
  bool SendChat(uint32_t to, const std::string& text, uint16_t mark = kMarkDefault,
                uint32_t sender = 0);

  // The next frame with command `cmd`, skipping others, within `timeout`.
  std::optional<Bytes> ExpectCmd(uint8_t cmd, Millis timeout = Millis(5000));

 private:
  PcClient(std::unique_ptr<FrameConn> conn, uint32_t uid) : conn_(std::move(conn)), uid_(uid) {}

  std::unique_ptr<FrameConn> conn_;
  uint32_t uid_;
  uint64_t conn_id_ = 0;
};

// The whole online road for one client: connect to the online port, send the
// online login, take the forwarded login at `center`, bind the user to the
// connection id from the login's route entry, answer the login by route and
// receive the answer. Returns the connected client, or null with a reason.
std::unique_ptr<PcClient> BringOnline(TestCenter& center, const std::string& host, uint32_t uid,
                                      std::string* error);

}  // namespace devkit
