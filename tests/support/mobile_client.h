// A scripted mobile client for tests: it speaks the mobile framing (binary
// header, JSON body text, JSON trailer text) on the node's mobile port, and
// walks the mobile login road together with a scripted center.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "devkit/pc_client.h"
#include "devkit/test_center.h"
#include "support/devkit_peers.h"

namespace testsupport {

// Service address of a mobile client's first frame.
constexpr uint32_t kMobileService = 6;
// The mark a mobile client puts on its frames.
constexpr uint16_t kMarkMobileClient = kMarkFromMobile | kMarkToMobile | kMarkMobileFramed;

// What goes into one mobile frame besides the sender.
struct MobileSpec {
  uint8_t cmd = 0;
  uint32_t r = 0;
  Json::Value members = Json::objectValue;  // body members besides "h_cmd"/"h_ver"
  std::vector<uint32_t> recvers{};          // trailer receivers; none: a null trailer
  uint32_t sender = 0;                      // 0: the client's user id
};

class MobileClient {
 public:
  // Connects to the mobile port host:port as user `uid`; null when refused.
  static std::unique_ptr<MobileClient> Connect(const std::string& host, uint16_t port,
                                               uint32_t uid);

  uint32_t uid() const { return link_->uid(); }
  // The node's id of this connection, as the forwarded login's route entry
  // named it (0 until BringMobileOnline learned it).
  uint64_t conn_id() const { return link_->conn_id(); }
  FrameConn& conn() { return link_->conn(); }

  // The bytes of a mobile frame (not encrypted).
  Bytes Frame(const MobileSpec& want) const;
  bool Send(const MobileSpec& want);
  // The login: cmd 1 to the mobile service.
  bool SendLogin();

  // The next frame with command `cmd`, skipping others, within `timeout`.
  std::optional<Bytes> ExpectCmd(uint8_t cmd, Millis timeout = Millis(5000)) {
    return link_->ExpectCmd(cmd, timeout);
  }

 private:
  explicit MobileClient(std::unique_ptr<PcClient> link) : link_(std::move(link)) {}
  friend std::unique_ptr<MobileClient> BringMobileOnline(TestCenter&, const std::string&,
                                                         uint16_t, uint32_t, std::string*);

  // The frame connection and the frame helpers are those of a PC client.
  std::unique_ptr<PcClient> link_;
};

// The center reports `uid` online with these connection ids on the node (0:
// that side as it was).
bool SendUserOnlineSides(TestCenter& center, uint32_t uid, uint64_t pc_conn, uint64_t mobile_conn);

// The whole mobile login road for one client: connect to the mobile port,
// send the login, take it at `center` as forwarded with route kind 6, bind
// the user's mobile side to the connection id of its route entry, answer the
// login by route and receive the answer. Returns the client, or null with a
// reason.
std::unique_ptr<MobileClient> BringMobileOnline(TestCenter& center, const std::string& host,
                                                uint16_t port, uint32_t uid, std::string* error);

}  // namespace testsupport
