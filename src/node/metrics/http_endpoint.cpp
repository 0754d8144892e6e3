// libmicrohttpd glue of the metrics endpoint.
#include "node/metrics/http_endpoint.h"

#include <microhttpd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "node/metrics/exposition.h"

namespace metrics {

namespace {

// Builds the response with MHD_RESPMEM_MUST_COPY, so the body is copied and `answer` may end when
// this returns; dropping our reference right after queueing leaves the queued response to the
// library.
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
  // Every method and URL is answered here at once; `Answer` decides the status, type and body.
  return Queue(connection, Answer(method, url, Node(), MonotonicSeconds()));
}

// Reads errno, so it must be called straight after the failed call, before anything else can
// change errno.
std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

HttpEndpoint::~HttpEndpoint() { Stop(); }

bool HttpEndpoint::Bind(const ListenAddress& where, std::string& error) {
  // A second Bind first releases any earlier socket or running server.
  Stop();
  const int fd = socket(where.addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Reason("cannot open the metrics endpoint");
    return false;
  }
  const int on = 1;
  // Lets a restarted node bind the address while old connections linger; a failure here is
  // ignored.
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
  // Not an error: a running server is left as it is, and with nothing bound (no "metrics_addr")
  // there is nothing to serve.
  if (daemon_ != nullptr || fd_ < 0) return true;
  daemon_ = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, &OnRequest, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd_, MHD_OPTION_CONNECTION_LIMIT, kMaxHttpConnections,
      MHD_OPTION_CONNECTION_TIMEOUT, kHttpIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kHttpConnectionMemory, MHD_OPTION_END);
  if (daemon_ == nullptr) {
    error = "cannot start the metrics HTTP server";
    // The server did not take the socket, so Stop closes it.
    Stop();
    return false;
  }
  // Keeps Stop from closing a socket the server now owns.
  fd_ = -1;  // the server closes it when it stops
  return true;
}

void HttpEndpoint::Stop() {
  if (daemon_ != nullptr) {
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace metrics
