// libmicrohttpd glue of the operator API.
#include "node/api/https_api.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "node/api/status_page.h"
#include "oxlib/digest.h"
#include "uv/sockaddr.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// A monotonic count of seconds for the penalty table, so changing the wall clock neither lifts nor
// extends a block.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now().time_since_epoch())
      .count();
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The penalty table's key: the address without its port.
std::string AddressKey(const OxAddr& addr) {
  // The raw address bytes plus one family byte, without the port. Every connection from one host
  // therefore shares one penalty entry, whatever source port it uses.
  return std::string(reinterpret_cast<const char*>(addr.bytes), sizeof addr.bytes) +
         static_cast<char>(addr.family);
}

// Returns false when libmicrohttpd gives no client address, and Begin then refuses the request
// with MHD_NO.
bool PeerOf(MHD_Connection* connection, OxAddr& addr, uint16_t& port) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (info == nullptr || info->client_addr == nullptr) return false;
  FromSockaddr(info->client_addr, &addr, &port);
  return true;
}

// MHD_RESPMEM_MUST_COPY copies the body, so `answer` may go away after this call. The response is
// destroyed here because the queued connection holds its own reference.
MHD_Result Queue(MHD_Connection* connection, const ApiAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  // The page runs only its own files and talks only to this server.
  MHD_add_response_header(response, "Content-Security-Policy",
                          "default-src 'none'; script-src 'self'; style-src 'self'; "
                          "img-src 'self'; connect-src 'self'; frame-ancestors 'none'; "
                          "base-uri 'none'; form-action 'none'");
  if (!answer.allow.empty()) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, answer.allow.c_str());
  // A 401 names the Bearer scheme the API expects.
  if (answer.status == MHD_HTTP_UNAUTHORIZED) {
    MHD_add_response_header(response, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
  }
  const MHD_Result queued =
      MHD_queue_response(connection, static_cast<unsigned>(answer.status), response);
  MHD_destroy_response(response);
  return queued;
}

// The error text is inserted into the JSON without escaping, so callers pass fixed strings that
// contain no quotes or backslashes.
ApiAnswer Refusal(int status, const char* error) {
  ApiAnswer a;
  a.status = status;
  a.body = std::string("{\"error\":\"") + error + "\"}";
  return a;
}

// Returning MHD_NO stops libmicrohttpd's iteration, so at most 32 arguments are kept and the rest
// are dropped. A missing key or value becomes an empty string.
MHD_Result CollectArgument(void* cls, MHD_ValueKind, const char* key, const char* value) {
  auto* out = static_cast<std::vector<std::pair<std::string, std::string>>*>(cls);
  if (out->size() >= 32) return MHD_NO;  // more than any route reads
  out->emplace_back(key != nullptr ? key : "", value != nullptr ? value : "");
  return MHD_YES;
}

// Matches "/v1" and anything under "/v1/", but not "/v1x".
bool IsApiPath(const std::string& path) { return path == "/v1" || path.rfind("/v1/", 0) == 0; }

}  // namespace

// One per HTTP request. It lives in libmicrohttpd's request pointer from the first OnRequest call
// until OnCompleted deletes it.
struct HttpsApi::Request {
  ApiRequest api;
  bool answered = false;  // a refusal was queued on the first call
  // Set once the body passes kMaxBody. Its bytes are then dropped and Finish answers 413.
  bool too_large = false;
};

HttpsApi::~HttpsApi() { Stop(); }

// Only opens the listening socket; Start later hands it to libmicrohttpd. Stop runs first, so a
// second Bind replaces any earlier server or socket. An address with no family binds every IPv4
// address.
bool HttpsApi::Bind(const OxAddr& addr, uint16_t port, std::string& error) {
  Stop();
  sockaddr_storage where{};
  OxAddr any = addr;
  if (any.family == kAddrFamilyNone) SetAnyIPv4(any);
  if (!ToSockaddr(any, port, &where)) {
    error = "cannot bind the API port: unusable address";
    return false;
  }
  // bind needs the length of the concrete family's structure, not the length of sockaddr_storage.
  const socklen_t len = where.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Reason("cannot open the API port");
    return false;
  }
  const int on = 1;
  // SO_REUSEADDR lets a restarted node bind the port while old connections still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where), len) != 0 || listen(fd, kBacklog) != 0) {
    error = Reason(("cannot bind the API port " + AddrPortText(any, port)).c_str());
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

// Does nothing and returns true when already running or when no bound socket is waiting. The
// history and api_connections callbacks in `context` are replaced with this server's own.
bool HttpsApi::Start(const ApiSettings& settings, ApiContext context, std::string& error) {
  if (daemon_ != nullptr || fd_ < 0) return true;
  cert_pem_ = settings.cert_pem;
  key_pem_ = settings.key_pem;
  digest_ = settings.token_digest;
  context_ = std::move(context);
  context_.history = [this] { return history_.ToJson(); };
  context_.api_connections = [this]() -> uint64_t {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    return watched_.size();
  };
  {
    std::lock_guard<std::mutex> lock(watch_mutex_);
    // Set before the watcher thread starts, so its loop does not end at once.
    watching_ = true;
  }
  watcher_ = std::thread([this] { Watch(); });
  // With an internal polling thread, libmicrohttpd runs the callbacks below on its own thread,
  // while Watch runs on the watcher thread. watch_mutex_ guards watched_, which both threads use.
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | MHD_USE_TLS, 0, &HttpsApi::OnAccept, this,
      &HttpsApi::OnRequest, this, MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_HTTPS_MEM_CERT,
      cert_pem_.c_str(), MHD_OPTION_HTTPS_MEM_KEY, key_pem_.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
      kTlsPriorities, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kMaxConnectionsPerAddress, MHD_OPTION_CONNECTION_TIMEOUT,
      kIdleSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
      MHD_OPTION_NOTIFY_COMPLETED, &HttpsApi::OnCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
      &HttpsApi::OnConnection, this, MHD_OPTION_END);
  // Stop here also closes the bound socket and cleanses the key, so another Start needs a fresh
  // Bind.
  if (daemon_ == nullptr) {
    error = "cannot start the HTTPS API (certificate or key refused by the TLS library)";
    Stop();
    return false;
  }
  fd_ = -1;  // the server closes it when it stops
  return true;
}

// The daemon stops first, so no callback touches watched_ or the penalty table afterwards; the
// watcher is then woken and joined. Each step checks whether there is anything to undo, so
// repeated calls do nothing more.
void HttpsApi::Stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (watcher_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(watch_mutex_);
      watching_ = false;
    }
    watch_wake_.notify_all();
    watcher_.join();
  }
  watched_.clear();
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  // The key leaves memory with the server.
  OPENSSL_cleanse(key_pem_.data(), key_pem_.size());
  // The cleanse overwrites the key's bytes; clear only shortens the string.
  key_pem_.clear();
}

// Holds watch_mutex_ except while waiting, so the callbacks update watched_ between rounds. It
// wakes each second, or at once on Stop's notify. Each round samples the rate history every
// kIntervalSeconds and cuts requests that have run longer than kRequestDeadlineSeconds.
void HttpsApi::Watch() {
  std::unique_lock<std::mutex> lock(watch_mutex_);
  int64_t next_sample = 0;
  while (watching_) {
    watch_wake_.wait_for(lock, std::chrono::seconds(1));
    // Wall-clock seconds, because the history is shown against epoch time. next_sample starting at
    // 0 makes the first round sample at once.
    const int64_t now = static_cast<int64_t>(time(nullptr));
    if (now >= next_sample) {
      history_.Sample(now);
      next_sample = now + RateHistory::kIntervalSeconds;
    }
    const auto cut_before = SteadyClock::now() - std::chrono::seconds(kRequestDeadlineSeconds);
    for (auto& [connection, w] : watched_) {
      // `since` is the connection's start or the end of its last request, so a keep-alive
      // connection left idle past the deadline is cut too. `cut` limits shutdown to once per
      // connection.
      if (w.cut || w.since > cut_before) continue;
      // The server sees the end of the stream and closes the connection; the
      // descriptor stays valid until its close notice, which takes this lock.
      shutdown(w.fd, SHUT_RDWR);
      w.cut = true;
    }
  }
}

// On the start notice it records the descriptor and the time. On the close notice it drops the
// entry, so Watch does not shut down a descriptor that has already closed.
void HttpsApi::OnConnection(void* self, MHD_Connection* connection, void** /*socket_context*/,
                            MHD_ConnectionNotificationCode what) {
  auto* api = static_cast<HttpsApi*>(self);
  std::lock_guard<std::mutex> lock(api->watch_mutex_);
  if (what == MHD_CONNECTION_NOTIFY_CLOSED) {
    api->watched_.erase(connection);
    return;
  }
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  if (info == nullptr) return;
  api->watched_[connection] = Watched{info->connect_fd, SteadyClock::now(), false};
}

// Deletes the Request created in OnRequest. It also restarts the connection's deadline clock, so a
// keep-alive connection's next request gets its full time.
void HttpsApi::OnCompleted(void* self, MHD_Connection* connection, void** req_cls,
                           MHD_RequestTerminationCode) {
  delete static_cast<Request*>(*req_cls);
  *req_cls = nullptr;
  auto* api = static_cast<HttpsApi*>(self);
  std::lock_guard<std::mutex> lock(api->watch_mutex_);
  auto it = api->watched_.find(connection);
  if (it != api->watched_.end()) it->second.since = SteadyClock::now();  // the next request's clock
}

// Runs when a connection is accepted, before any request is read, so a blocked address is turned
// away with no answer. An address that is not blocked is checked again in Begin.
MHD_Result HttpsApi::OnAccept(void* self, const struct sockaddr* addr, socklen_t) {
  auto* api = static_cast<HttpsApi*>(self);
  OxAddr peer;
  uint16_t port = 0;
  FromSockaddr(addr, &peer, &port);
  return api->penalty_.Blocked(AddressKey(peer), SteadySeconds()) ? MHD_NO : MHD_YES;
}

// Called several times per request. The first call has no request state and sees the headers, the
// next calls come once per body chunk with a nonzero size, and the last call has size 0 once the
// body is in. Finish answers on that last call.
MHD_Result HttpsApi::OnRequest(void* self, MHD_Connection* connection, const char* url,
                               const char* method, const char* /*version*/,
                               const char* upload_data, size_t* upload_data_size, void** req_cls) {
  auto* api = static_cast<HttpsApi*>(self);
  auto* req = static_cast<Request*>(*req_cls);
  if (req == nullptr) {
    req = new Request;
    *req_cls = req;
    req->api.method = method != nullptr ? method : "";
    req->api.path = url != nullptr ? url : "";
    return api->Begin(connection, *req);
  }
  if (*upload_data_size > 0) {
    if (req->answered) {
      *upload_data_size = 0;  // refused already: the body is not kept
      return MHD_YES;
    }
    // A body beyond kMaxBody is dropped, but the remaining chunks are still consumed so the
    // request can end with 413 in Finish.
    if (!req->too_large && req->api.body.size() + *upload_data_size <= kMaxBody) {
      req->api.body.append(upload_data, *upload_data_size);
    } else {
      req->too_large = true;
      req->api.body.clear();
    }
    *upload_data_size = 0;
    return MHD_YES;
  }
  if (req->answered) return MHD_YES;
  return api->Finish(connection, *req);
}

// Requires "Bearer " in any letter case followed by a non-empty token. The token's SHA-256 is
// compared with the configured digest through CRYPTO_memcmp, whose running time does not depend on
// where the bytes differ.
bool HttpsApi::Authorized(MHD_Connection* connection) const {
  const char* header = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                   MHD_HTTP_HEADER_AUTHORIZATION);
  if (header == nullptr || strncasecmp(header, "Bearer ", 7) != 0) return false;
  const std::string_view token(header + 7);
  if (token.empty()) return false;
  const Sha256Digest got = Sha256(token);
  return CRYPTO_memcmp(got.data(), digest_.data(), digest_.size()) == 0;
}

// Runs on the first call of each request. A blocked address gets 429 before any other check, and
// status page paths need no token. An API path without a valid token counts a failure and gets
// 401; a valid token clears the address's failures, then the query arguments are collected.
MHD_Result HttpsApi::Begin(MHD_Connection* connection, Request& req) {
  OxAddr peer;
  uint16_t port = 0;
  if (!PeerOf(connection, peer, port)) return MHD_NO;
  req.api.peer = AddrPortText(peer, port);
  const std::string key = AddressKey(peer);
  const int64_t now = SteadySeconds();
  if (penalty_.Blocked(key, now)) {
    req.answered = true;
    return Queue(connection, Refusal(429, "too many failed attempts"));
  }
  // Non-API paths never reach Authorized, so fetching the status page neither counts a failure nor
  // clears one.
  if (!IsApiPath(req.api.path)) return MHD_YES;  // the status page's files
  if (!Authorized(connection)) {
    penalty_.Failed(key, now);
    req.answered = true;
    return Queue(connection, Refusal(401, "unauthorized"));
  }
  penalty_.Succeeded(key);
  MHD_get_connection_values(connection, MHD_GET_ARGUMENT_KIND, &CollectArgument, &req.api.query);
  return MHD_YES;
}

// Marked answered first, so a later call for the same request does not queue a second answer.
// RouteApi gets wall-clock seconds because the routes compare them with epoch timestamps.
MHD_Result HttpsApi::Finish(MHD_Connection* connection, Request& req) {
  req.answered = true;
  if (req.too_large) return Queue(connection, Refusal(413, "request body too large"));
  if (!IsApiPath(req.api.path)) return Queue(connection, StatusPageFile(req.api.method, req.api.path));
  return Queue(connection, RouteApi(req.api, context_, static_cast<int64_t>(time(nullptr))));
}
