// Scripted PC client: builds the client's packets with the protocol's kinds
// and walks the online road together with a scripted center.
#include "devkit/pc_client.h"

#include "oxlib/address.h"
#include "protocol/pkg_session_records.h"
#include "devkit/loopback.h"
#include "devkit/test_center.h"

namespace devkit {

// Uses FrameConn's default connect timeout of 3000 ms.
std::unique_ptr<PcClient> PcClient::Connect(const std::string& host, uint16_t port, uint32_t uid) {
  auto conn = FrameConn::Connect(host, port);
  if (!conn) return nullptr;
  return std::unique_ptr<PcClient>(new PcClient(std::move(conn), uid));
}

bool PcClient::SendUserLogin(const std::string& account) {
  PcsPkg_UserLogin pkg;
  pkg.h.r = kLoginService;
  pkg.h.s = uid_;
  pkg.f3 = account;
  return SendPkg(*conn_, pkg);
}

bool PcClient::SendOnlineLogin(uint32_t receiver) {
  PcsPkg_Online_Login pkg;
  pkg.h.r = receiver;
  pkg.h.s = uid_;
  // The user id travels both as header sender and as `f2`. The address is this socket's local IPv4
  // text as getsockname reported it.
  pkg.f2 = uid_;
  TextToAddr(conn_->local_ip(), pkg.addr);
  return SendPkg(*conn_, pkg);
}

bool PcClient::SendKeepalive(uint32_t node_id, uint8_t status) {
  PcsPkg_Online_Keeplive pkg;
  pkg.h.r = node_id;
  pkg.h.s = uid_;
  pkg.status = status;
  return SendPkg(*conn_, pkg);
}

Bytes PcClient::ChatFrame(uint32_t to, const std::string& text, uint16_t mark,
                          uint32_t sender) const {
  // A `sender` of 0 falls back to uid_; `ver` stays at RawSpec's default of 1.
  return RawFrame({.cmd = kCmdMsg,
                   .r = to,
                   .s = sender != 0 ? sender : uid_,
                   .mark = mark,
                   .body = TextBytes(text)});
}

bool PcClient::SendChat(uint32_t to, const std::string& text, uint16_t mark, uint32_t sender) {
  return conn_->SendBytes(ChatFrame(to, text, mark, sender));
}

std::optional<Bytes> PcClient::ExpectCmd(uint8_t cmd, Millis timeout) {
  Deadline deadline(timeout);
  // Frames with other commands are dropped, not kept. Because the check follows the receive, even
  // a zero timeout takes one attempt, which can return a frame already buffered.
  do {
    auto frame = conn_->ReceiveFrame(Millis(deadline.RemainingMs()));
    if (!frame) return std::nullopt;
    if (PeekHeader(*frame).cmd == cmd) return frame;
  } while (!deadline.Expired());
  return std::nullopt;
}

namespace {

// The forwarded online login of the client whose local port is `port`: the
// node puts the client's address into the route entry's text.
FrameMatch MatchLoginFrom(uint16_t port) {
  // For local port 40000 the needle is "port":40000, searched for in the text of the last route
  // entry.
  const std::string needle = "\"port\":" + std::to_string(port);
  return [needle](const Bytes& frame) {
    auto route = LastRoute(frame);
    return PeekHeader(frame).cmd == kCmdLogin && route && route->kind == kRouteOnline &&
           route->text.find(needle) != std::string::npos;
  };
}

}  // namespace

std::unique_ptr<PcClient> BringOnline(TestCenter& center, const std::string& host, uint32_t uid,
                                      std::string* error) {
  auto client = PcClient::Connect(host, kOnlinePort, uid);
  if (!client) {
    *error = "online port refused";
    return nullptr;
  }
  if (!client->SendOnlineLogin()) {
    *error = "cannot send the online login";
    return nullptr;
  }
  // The forwarded login is picked by this client's local port. The center keeps other clients'
  // frames for later expectations.
  auto frame = center.Expect(MatchLoginFrom(client->conn().local_port()));
  if (!frame) {
    *error = "the center did not receive the forwarded online login";
    return nullptr;
  }
  // The connection id is noted before the answer. AcceptOnlineLogin fails anyway when the frame
  // has no route entry.
  if (auto route = LastRoute(*frame)) client->set_conn_id(route->conn_id);
  if (!center.AcceptOnlineLogin(*frame, TextBytes("welcome"))) {
    *error = "the center link is gone";
    return nullptr;
  }
  // AcceptOnlineLogin answers with the forwarded login's own command, which the matcher has
  // already required to be kCmdLogin.
  if (!client->ExpectCmd(kCmdLogin)) {
    *error = "the login answer did not reach the client";
    return nullptr;
  }
  return client;
}

}  // namespace devkit
