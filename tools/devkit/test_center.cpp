// Scripted center: the link-level half (connect, expectations, answers by
// route). The packet kinds of the center link are built in center_packets.cpp.
#include "devkit/test_center.h"

namespace devkit {

FrameMatch MatchCmd(uint8_t cmd) {
  return [cmd](const Bytes& frame) { return PeekHeader(frame).cmd == cmd; };
}

FrameMatch MatchForwarded(uint8_t cmd, uint8_t route_kind) {
  return [cmd, route_kind](const Bytes& frame) {
    // A frame that does not decode, or has no route entries, never matches.
    auto route = LastRoute(frame);
    return PeekHeader(frame).cmd == cmd && route && route->kind == route_kind;
  };
}

FrameMatch MatchUserChange(uint32_t uid, uint8_t action) {
  return [uid, action](const Bytes& frame) {
    auto change = ReadUserChange(frame);
    return change && change->uid == uid && change->action == action;
  };
}

std::optional<PkgRoute> LastRoute(const Bytes& frame) {
  auto pkg = ReadUnknown(frame);
  // Nothing when the frame does not decode as a whole or carries no route entries.
  if (!pkg || pkg->t.routes.empty()) return std::nullopt;
  return pkg->t.routes.back();
}

std::unique_ptr<TestCenter> TestCenter::Connect(const std::string& host, uint16_t port) {
  auto conn = FrameConn::Connect(host, port);
  if (!conn) return nullptr;
  return std::unique_ptr<TestCenter>(new TestCenter(std::move(conn), host));
}

std::unique_ptr<TestCenter> TestCenter::ConnectFrom(const std::string& source,
                                                    const std::string& host, uint16_t port) {
  auto conn = FrameConn::ConnectFrom(source, host, port);
  if (!conn) return nullptr;
  return std::unique_ptr<TestCenter>(new TestCenter(std::move(conn), host));
}

bool TestCenter::Send(PPkg& pkg) {
  // Before a successful Login, node_id_ is 0, so `r` stays 0.
  if (pkg.h.r == 0) pkg.h.r = node_id_;
  return SendPkg(*conn_, pkg);
}

bool TestCenter::AnswerByRoute(const PPkg_Unknown& request, PPkg_Unknown answer) {
  // When unset, the addresses are swapped from the request: a request with r 2 and s 7 gets an
  // answer with r 7 and s 2. The route list is copied whole, and any existing mark bits are kept.
  answer.h.mark |= kMarkReply;
  if (answer.h.r == 0) answer.h.r = request.h.s;
  if (answer.h.s == 0) answer.h.s = request.h.r;
  answer.t.routes = request.t.routes;
  return SendPkg(*conn_, answer);
}

bool TestCenter::AcceptOnlineLogin(const Bytes& forwarded, const Bytes& answer_body) {
  auto login = ReadUnknown(forwarded);
  if (!login || login->t.routes.empty()) return false;
  RawSpec answer{.cmd = login->h.cmd, .body = answer_body};
  // The user-online binding goes out first; if it fails, && skips the answer.
  return SendUserOnline(login->h.s, login->t.routes.back().conn_id) &&
         AnswerByRoute(*login, MakeRaw(answer));
}

std::optional<Bytes> TestCenter::TakeKept(const FrameMatch& match) {
  // The oldest matching kept frame wins, and it leaves the queue.
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (match(*it)) {
      Bytes frame = std::move(*it);
      kept_.erase(it);
      return frame;
    }
  }
  return std::nullopt;
}

std::optional<Bytes> TestCenter::Expect(const FrameMatch& match, Millis timeout) {
  // Kept frames are checked first and without waiting, so an earlier non-matching read is not
  // lost.
  if (auto kept = TakeKept(match)) return kept;
  Deadline deadline(timeout);
  do {
    auto frame = conn_->ReceiveFrame(Millis(deadline.RemainingMs()));
    if (!frame) return std::nullopt;
    if (match(*frame)) return frame;
    // Non-matching frames are queued in arrival order for later Expect or ExpectNone calls.
    kept_.push_back(std::move(*frame));
  } while (!deadline.Expired());
  return std::nullopt;
}

bool TestCenter::ExpectNone(const FrameMatch& match, Millis quiet) {
  if (TakeKept(match)) return false;
  // Reads at least once, so that frames already on the socket are seen even
  // with a zero quiet time.
  Deadline deadline(quiet);
  do {
    auto frame = conn_->ReceiveFrame(Millis(deadline.RemainingMs()));
    // A timeout or a peer close counts as quiet; only a stream whose frame length is bad gives
    // false.
    if (!frame) return !conn_->broken();
    if (match(*frame)) return false;
    kept_.push_back(std::move(*frame));
  } while (!deadline.Expired());
  return true;
}

}  // namespace devkit
