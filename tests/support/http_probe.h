// A minimal HTTP/1.1 client for tests of the node's metrics endpoint: one
// request per connection ("Connection: close"), the whole answer read with a
// deadline, status line, headers and body split apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devkit/deadline.h"
#include "support/devkit_peers.h"

namespace testsupport {

struct HttpReply {
  int status = 0;
  std::string headers;  // the header lines as received, without the status line
  std::string body;
};

// Sends `method path` to host:port and reads the answer until the server
// closes. Nothing when the connection fails, the deadline passes or the
// answer has no status line.
// A non-blocking TCP socket connected to host:port (from the address
// `source` when it is not empty) within `deadline`; -1 when that fails.
int ConnectWithin(const std::string& host, uint16_t port, const std::string& source,
                  const Deadline& deadline);

std::optional<HttpReply> HttpRequest(const std::string& host, uint16_t port,
                                     const std::string& method, const std::string& path,
                                     Millis timeout = Millis(5000));

// The value of the sample line "<series> <value>" in a text exposition (the
// series with its labels, as printed); nothing when the series is missing.
std::optional<double> SampleValue(const std::string& exposition, const std::string& series);

}  // namespace testsupport
