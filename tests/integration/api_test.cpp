// The HTTPS API port of a running node: it holds connections open, swallows
// whatever arrives (an HTTP request, a TLS client hello) without a byte in
// return, and closes a connection 45 seconds after the last byte it received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "integration/listener_fixture.h"

namespace testsupport {
namespace {

// A plain TCP client: the bytes here are not packet frames.
class RawClient {
 public:
  RawClient(const std::string& host, uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    connected_ = fd_ >= 0 && inet_pton(AF_INET, host.c_str(), &to.sin_addr) == 1 &&
                 connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }

  enum class Event { kNothing, kBytes, kClosed };
  // What happens first within `timeout`: bytes from the node, its close, or nothing.
  Event Watch(Millis timeout) {
    Deadline deadline(timeout);
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, deadline.RemainingMs());
    if (ready <= 0) return Event::kNothing;
    char c;
    const ssize_t n = recv(fd_, &c, 1, 0);
    return n > 0 ? Event::kBytes : Event::kClosed;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

const std::string kHttpRequest =
    "GET /api/v1/status HTTP/1.1\r\nHost: node.example\r\nAccept: */*\r\n\r\n";

// The first bytes of a TLS 1.2 client hello record.
std::string TlsClientHello() {
  const uint8_t hello[] = {0x16, 0x03, 0x01, 0x00, 0x2f, 0x01, 0x00, 0x00, 0x2b, 0x03, 0x03,
                           0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb,
                           0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                           0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x00, 0x11,
                           0x22, 0x33, 0x44, 0x00, 0x00, 0x02, 0x00, 0x2f, 0x01, 0x00};
  return std::string(reinterpret_cast<const char*>(hello), sizeof(hello));
}

class ApiServerTest : public ListenerFixture {};

TEST_F(ApiServerTest, WhateverArrivesIsSwallowedWithoutAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"HTTP request", kHttpRequest},
      {"TLS client hello", TlsClientHello()},
      {"a large body", std::string(100000, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(host(), options_.port_api);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_EQ(client.Watch(kQuietWait), RawClient::Event::kNothing);
    // Still open: more bytes are taken as well.
    ASSERT_TRUE(client.Send(c.bytes));
    EXPECT_EQ(client.Watch(kQuietWait), RawClient::Event::kNothing);
  }
}

class ApiServerSlowTest : public ListenerFixture {};

// Runs about half a minute. A connection here never logs in, so the login
// deadline ends it 30 seconds after its accept, however often it sends.
TEST_F(ApiServerSlowTest, ConnectionClosesThirtySecondsAfterItsAccept) {
  RawClient client(host(), options_.port_api);
  ASSERT_TRUE(client.connected());
  const auto accepted = Clock::now();
  ASSERT_TRUE(client.Send(kHttpRequest));
  ASSERT_EQ(client.Watch(Millis(10000)), RawClient::Event::kNothing);
  ASSERT_TRUE(client.Send(TlsClientHello()));
  ASSERT_EQ(client.Watch(Millis(10000)), RawClient::Event::kNothing);
  ASSERT_TRUE(client.Send(TlsClientHello()));
  EXPECT_EQ(client.Watch(Millis(15000)), RawClient::Event::kClosed) << "kept past the login deadline";
  const auto held = std::chrono::duration_cast<Millis>(Clock::now() - accepted).count();
  EXPECT_GE(held, 29000);
  EXPECT_LE(held, 33000);
}

}  // namespace
}  // namespace testsupport
