// Blocking HTTP requests with a deadline, for the metrics endpoint tests.
#include "support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace testsupport {

namespace {

// Makes one-shot HTTP/1.1 requests over blocking-style loops built on poll, with a single Deadline
// spanning connect, send and read. HttpRequest asks the server to close the connection, and
// ReadToClose treats that close as the end of the reply. Parse then splits the raw bytes into
// status, headers and body. SampleValue reads one series from metrics text. kMaxReply is 4 << 20,
// that is 4194304 bytes; reaching it counts as a failed read.
constexpr size_t kMaxReply = 4 << 20;

// Waits for writability before each send and advances past partial writes. MSG_NOSIGNAL turns a
// peer that has closed into an error instead of a SIGPIPE.
bool SendAll(int fd, const std::string& text, const Deadline& deadline) {
  size_t sent = 0;
  while (sent < text.size()) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, deadline.RemainingMs()) != 1) return false;
    const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

bool ReadToClose(int fd, std::string& out, const Deadline& deadline) {
  char chunk[4096];
  // The cap is checked before each read, so the last chunk can carry out past kMaxReply. That case
  // still returns false.
  while (out.size() < kMaxReply) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, deadline.RemainingMs()) != 1) return false;
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    // A zero-byte read is the peer's close and the only successful end.
    if (n == 0) return true;
    if (n < 0) return false;
    out.append(chunk, static_cast<size_t>(n));
  }
  return false;
}

std::optional<HttpReply> Parse(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  const size_t line_end = raw.find("\r\n");
  // Requires a status line starting "HTTP/1." and a blank line ending the head.
  if (head_end == std::string::npos || raw.rfind("HTTP/1.", 0) != 0) return std::nullopt;
  HttpReply reply;
  // The status is parsed from the digits after the first space, so "HTTP/1.1 200 OK" gives 200.
  reply.status = std::atoi(raw.c_str() + raw.find(' ') + 1);
  // The headers start after the status line and keep the CRLF of each header line, including the
  // last.
  reply.headers = raw.substr(line_end + 2, head_end - line_end);
  // The body is everything after the blank line. Content-Length and chunked encoding are not
  // interpreted, which is why the reply must end with the close.
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace

int ConnectWithin(const std::string& host, uint16_t port, const std::string& source,
                  const Deadline& deadline) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &to.sin_addr) != 1) return -1;
  // The socket is non-blocking so the connect can be bounded by poll. The descriptor is returned
  // still non-blocking.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  // A non-empty source binds the local address with port 0, leaving the port to the kernel.
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      close(fd);
      return -1;
    }
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // Writability ends the wait, and SO_ERROR says whether the connect succeeded. Every failure
  // closes the socket and returns -1.
  if (poll(&p, 1, deadline.RemainingMs()) != 1 ||
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpReply> HttpRequest(const std::string& host, uint16_t port,
                                     const std::string& method, const std::string& path,
                                     Millis timeout) {
  const Deadline deadline(timeout);
  const int fd = ConnectWithin(host, port, "", deadline);
  if (fd < 0) return std::nullopt;
  const std::string request =
      method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  std::string raw;
  const bool ok = SendAll(fd, request, deadline) && ReadToClose(fd, raw, deadline);
  close(fd);
  if (!ok) return std::nullopt;
  return Parse(raw);
}

std::optional<double> SampleValue(const std::string& exposition, const std::string& series) {
  std::istringstream lines(exposition);
  for (std::string line; std::getline(lines, line);) {
    // The series must match the start of a line and be followed by a space. So "up" matches "up 1"
    // but not "uptime 3" or "up{job="x"} 1". The first match wins, and anything after the value,
    // such as a timestamp, is ignored by strtod.
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}

}  // namespace testsupport
