// Scripted mobile client: mobile frames built with the protocol library's
// mobile framing, and the mobile login road with a scripted center.
#include "support/mobile_client.h"

#include "protocol/json_form.h"
#include "protocol/mobile_pack.h"
#include "protocol/pkg_session_records.h"

namespace testsupport {

namespace {

constexpr uint8_t kMobileVer = 1;

// The forwarded mobile login of user `uid`.
FrameMatch MatchMobileLogin(uint32_t uid) {
  // Matches only this user's login whose last route entry exists and is a mobile one; PC-side
  // logins or other users' logins are skipped.
  return [uid](const Bytes& frame) {
    auto route = LastRoute(frame);
    return PeekHeader(frame).cmd == kCmdLogin && PeekHeader(frame).s == uid && route &&
           route->kind == kRouteMobile;
  };
}

}  // namespace

std::unique_ptr<MobileClient> MobileClient::Connect(const std::string& host, uint16_t port,
                                                    uint32_t uid) {
  // The mobile port runs over the same frame connection as a PC client; only the frame bytes
  // differ.
  auto link = PcClient::Connect(host, port, uid);
  if (!link) return nullptr;
  return std::unique_ptr<MobileClient>(new MobileClient(std::move(link)));
}

Bytes MobileClient::Frame(const MobileSpec& want) const {
  MobilePack pack;
  pack.h.cmd = want.cmd;
  pack.h.ver = kMobileVer;
  pack.h.r = want.r;
  pack.h.s = want.sender != 0 ? want.sender : uid();
  pack.h.mark = kMarkMobileClient;

  Json::Value body = want.members;
  // The header command and version are set after the caller's members, so they replace same-named
  // members.
  body["h_cmd"] = want.cmd;
  body["h_ver"] = kMobileVer;
  PkgJsonToText(body, pack.body);
  Json::Value tail;  // null: no receivers
  // Without receivers the trailer stays null; with them it holds a window of 0 and the receiver
  // text.
  if (!want.recvers.empty()) {
    tail["t"]["wnd"] = 0;
    tail["t"]["recver"] = PkgRecverText(want.recvers);
  }
  PkgJsonToText(tail, pack.tail);

  Bytes out(kMaxSendFrame);
  const int n = pack.Emit(out.data(), static_cast<int>(out.size()), false);
  // A non-positive Emit result leaves the frame empty, so Send returns false without writing
  // anything.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

bool MobileClient::Send(const MobileSpec& want) {
  Bytes frame = Frame(want);
  return !frame.empty() && conn().SendBytes(frame);
}

bool MobileClient::SendLogin() {
  MobileSpec login{.cmd = kCmdLogin, .r = kMobileService};
  login.members["account"] = "mobile-tester";
  return Send(login);
}

bool SendUserOnlineSides(TestCenter& center, uint32_t uid, uint64_t pc_conn, uint64_t mobile_conn) {
  PnsPkg_UserChg pkg;
  pkg.kind = kUserChgKindOnline;
  pkg.action = kUserChgOnline;
  pkg.uid = uid;
  pkg.user.uid = uid;
  // A side is reported online (1) only when its connection id is nonzero.
  pkg.user.pc_status = pc_conn != 0 ? 1 : 0;
  pkg.user.mobile_status = mobile_conn != 0 ? 1 : 0;
  pkg.pc_conn = pc_conn;
  pkg.mobile_conn = mobile_conn;
  return center.Send(pkg);
}

std::unique_ptr<MobileClient> BringMobileOnline(TestCenter& center, const std::string& host,
                                                uint16_t port, uint32_t uid, std::string* error) {
  auto client = MobileClient::Connect(host, port, uid);
  if (!client) {
    *error = "mobile port refused";
    return nullptr;
  }
  if (!client->SendLogin()) {
    *error = "cannot send the mobile login";
    return nullptr;
  }
  auto frame = center.Expect(MatchMobileLogin(uid));
  auto login = frame ? ReadUnknown(*frame) : std::nullopt;
  if (!login || login->t.routes.empty()) {
    *error = "the center did not receive the forwarded mobile login";
    return nullptr;
  }
  // The id must be set before the online report, because that report sends client->conn_id() as
  // the mobile connection.
  client->link_->set_conn_id(login->t.routes.back().conn_id);
  RawSpec answer{.cmd = kCmdLogin, .body = TextBytes("welcome mobile")};
  if (!SendUserOnlineSides(center, uid, 0, client->conn_id()) ||
      !center.AnswerByRoute(*login, MakeRaw(answer))) {
    *error = "the center link is gone";
    return nullptr;
  }
  if (!client->ExpectCmd(kCmdLogin)) {
    *error = "the login answer did not reach the mobile client";
    return nullptr;
  }
  return client;
}

}  // namespace testsupport
