// libmicrohttpd glue of the metrics endpoint.
#include "metrics/http_endpoint.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "metrics/exposition.h"

namespace metrics {

// The connections the server holds, from its own thread's notices, so that
// another thread can end those past their deadline and the oldest when a
// new one comes beyond the limit. Ending one is a shutdown(2) of its socket
// under the lock: the server closes the descriptor only after its "closed"
// notice, which takes the same lock, so the descriptor is still the
// connection's own. The server then sees the end and cleans up itself.
class ConnectionWatch {
 public:
  using Clock = std::chrono::steady_clock;

  void Started(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info == nullptr) return;
    std::lock_guard<std::mutex> lock(mu_);
    size_t live = 0;
    for (const Held& h : held_) live += h.cut ? 0 : 1;
    if (live >= kMaxHttpConnections) {
      auto oldest = std::find_if(held_.begin(), held_.end(), [](const Held& h) { return !h.cut; });
      if (oldest != held_.end()) Cut(*oldest);
    }
    held_.push_back(Held{connection, info->connect_fd, Clock::now(), false});
  }

  void Closed(MHD_Connection* connection) {
    std::lock_guard<std::mutex> lock(mu_);
    std::erase_if(held_, [connection](const Held& h) { return h.connection == connection; });
  }

  // Ends every connection accepted more than kHttpRequestSeconds ago.
  void CutExpired() {
    const Clock::time_point limit = Clock::now() - std::chrono::seconds(kHttpRequestSeconds);
    std::lock_guard<std::mutex> lock(mu_);
    for (Held& h : held_) {
      if (!h.cut && h.since <= limit) Cut(h);
    }
  }

  // Waits up to `period` or until Stop; false once stopped.
  bool Wait(std::chrono::milliseconds period) {
    std::unique_lock<std::mutex> lock(mu_);
    wake_.wait_for(lock, period, [this] { return stopping_; });
    return !stopping_;
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

 private:
  struct Held {
    MHD_Connection* connection;
    int fd;
    Clock::time_point since;
    bool cut;
  };

  static void Cut(Held& h) {
    h.cut = true;
    ::shutdown(h.fd, SHUT_RDWR);
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<Held> held_;
};

namespace {

void OnConnectionEvent(void* cls, MHD_Connection* connection, void** /*socket_context*/,
                       MHD_ConnectionNotificationCode code) {
  auto* watch = static_cast<ConnectionWatch*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    watch->Started(connection);
  } else {
    watch->Closed(connection);
  }
}

MHD_Result Queue(MHD_Connection* connection, const HttpAnswer& answer) {
  MHD_Response* response = MHD_create_response_from_buffer(
      answer.body.size(), const_cast<char*>(answer.body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, answer.content_type.c_str());
  const MHD_Result queued = MHD_queue_response(connection, answer.status, response);
  MHD_destroy_response(response);
  return queued;
}

// Answers on the first call: a request body, if any, is never read.
MHD_Result OnRequest(void* /*cls*/, MHD_Connection* connection, const char* url, const char* method,
                     const char* /*version*/, const char* /*upload_data*/,
                     size_t* /*upload_data_size*/, void** /*req_cls*/) {
  return Queue(connection, Answer(method, url, Node(), MonotonicSeconds()));
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

HttpEndpoint::HttpEndpoint() = default;

HttpEndpoint::~HttpEndpoint() { Stop(); }

bool HttpEndpoint::Bind(const ListenAddress& where, std::string& error) {
  Stop();
  const int fd = socket(where.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Reason("cannot open the metrics endpoint");
    return false;
  }
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&where.addr), where.len) != 0 ||
      listen(fd, kHttpBacklog) != 0) {
    error = Reason("cannot bind the metrics endpoint");
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool HttpEndpoint::Start(std::string& error) {
  if (daemon_ != nullptr || fd_ < 0) return true;
  watch_ = std::make_unique<ConnectionWatch>();
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &OnRequest, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, kHardHttpConnections,
      MHD_OPTION_PER_IP_CONNECTION_LIMIT, kHttpConnectionsPerAddress,
      MHD_OPTION_CONNECTION_TIMEOUT, kHttpIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kHttpConnectionMemory, MHD_OPTION_NOTIFY_CONNECTION, &OnConnectionEvent, watch_.get(),
      MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot start the metrics HTTP server";
    Stop();
    return false;
  }
  fd_ = -1;  // the server closes it when it stops
  ConnectionWatch* watch = watch_.get();
  reaper_ = std::thread([watch] {
    while (watch->Wait(std::chrono::milliseconds(250))) watch->CutExpired();
  });
  return true;
}

void HttpEndpoint::StopWatch() {
  if (!watch_) return;
  watch_->Stop();
  if (reaper_.joinable()) reaper_.join();
}

void HttpEndpoint::Stop() {
  StopWatch();
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  watch_.reset();  // the server, whose notices it took, is gone
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace metrics
