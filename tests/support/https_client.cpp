// OpenSSL client and certificate maker for the operator API tests.
#include "support/https_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <thread>

namespace testsupport {

namespace {

// Reading stops once the reply reaches this many bytes (8 MiB); a reply cut off there is never
// parsed, so the call returns nothing.
constexpr size_t kMaxReply = 8 << 20;

// Waits for what SSL asks for after `rc`; false on a hard error or the deadline.
bool WaitFor(SSL* ssl, int fd, int rc, const Deadline& deadline) {
  // Only WANT_READ and WANT_WRITE are waited on, and any other reason ends with false. Poll gives
  // 1 on readiness, 0 when the remaining time runs out and -1 on error, so only readiness gives
  // true.
  const int why = SSL_get_error(ssl, rc);
  short events = 0;
  if (why == SSL_ERROR_WANT_READ) events = POLLIN;
  if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  if (events == 0) return false;
  pollfd p{fd, events, 0};
  return poll(&p, 1, deadline.RemainingMs()) == 1;
}

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};

// Anything without a blank line or not starting with "HTTP/1.1 " gives nothing. For example,
// "HTTP/1.1 404 Not Found" gives status 404. The headers run from after the status line to the
// blank line, and the body is all that follows, unchecked against Content-Length.
std::optional<HttpReply> Parse(const std::string& raw) {
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return std::nullopt;
  HttpReply reply;
  reply.status = std::atoi(raw.c_str() + 9);
  const size_t first_eol = raw.find("\r\n");
  reply.headers = raw.substr(first_eol + 2, head_end - first_eol - 2);
  reply.body = raw.substr(head_end + 4);
  return reply;
}

}  // namespace

std::optional<HttpReply> HttpsRequest(const std::string& host, uint16_t port, const HttpsCall& call) {
  // A write to a connection the node closed must fail, not end the process.
  static const bool kPipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)kPipeIgnored;
  Deadline deadline(call.timeout);
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return std::nullopt;
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // a self-signed test certificate
  if (call.max_tls_version != 0) {
    // Old versions are off at the default security level: allow them, so
    // that it is the node that refuses.
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_min_proto_version(ctx.get(), 0);
    SSL_CTX_set_max_proto_version(ctx.get(), call.max_tls_version);
  }
  const int fd = ConnectWithin(host, port, call.source_ip, deadline);
  if (fd < 0) return std::nullopt;
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  // SSL_set_fd does not take the socket over, so every exit path closes fd itself.
  SSL_set_fd(ssl.get(), fd);
  std::optional<HttpReply> reply;
  // The socket is non-blocking, so SSL_connect is retried after each wait. A refused handshake or
  // the deadline closes the socket and returns nothing.
  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    if (!WaitFor(ssl.get(), fd, rc, deadline)) {
      close(fd);
      return std::nullopt;
    }
  }
  std::string request = call.method + " " + call.path + " HTTP/1.1\r\nHost: " + host +
                        "\r\nConnection: close\r\n";
  if (!call.token.empty()) request += "Authorization: Bearer " + call.token + "\r\n";
  // A POST always gets Content-Length, "0" for an empty body; other methods get it only with a
  // body.
  if (!call.body.empty() || call.method == "POST") {
    request += "Content-Type: application/json\r\nContent-Length: " +
               std::to_string(call.body.size()) + "\r\n";
  }
  request += "\r\n" + call.body;
  size_t sent = 0;
  while (sent < request.size()) {
    // With drip on, the first byte goes at once and each later byte waits first. For example, a
    // 40-byte request with a 100 ms drip takes about 3.9 s of the same deadline.
    if (call.drip.count() > 0 && sent > 0) std::this_thread::sleep_for(call.drip);
    const size_t chunk_size = call.drip.count() > 0 ? 1 : request.size() - sent;
    // When the deadline passes or a write fails, sending stops, but whatever answer the node sends
    // is still read.
    if (deadline.Expired()) break;
    const int n = SSL_write(ssl.get(), request.data() + sent, static_cast<int>(chunk_size));
    if (n > 0) {
      sent += static_cast<size_t>(n);
    } else if (!WaitFor(ssl.get(), fd, n, deadline)) {
      break;
    }
  }
  std::string raw;
  char chunk[16384];
  while (raw.size() < kMaxReply) {
    const int n = SSL_read(ssl.get(), chunk, sizeof chunk);
    if (n > 0) {
      raw.append(chunk, static_cast<size_t>(n));
      continue;
    }
    const int why = SSL_get_error(ssl.get(), n);
    // ZERO_RETURN is an orderly TLS close, and SYSCALL covers a peer that dropped the socket
    // without one; either ends the reply.
    if (why == SSL_ERROR_ZERO_RETURN || why == SSL_ERROR_SYSCALL) {
      reply = Parse(raw);
      break;
    }
    if (!WaitFor(ssl.get(), fd, n, deadline)) {
      // A hard error before the deadline still parses what arrived; once the deadline has passed,
      // the reply is dropped.
      if (!deadline.Expired()) reply = Parse(raw);
      break;
    }
  }
  close(fd);
  return reply;
}

bool MakeTestCertificate(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return false;
  X509* cert = X509_new();
  bool ok = cert != nullptr;
  if (ok) {
    // The version field counts from zero, so 2 is X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from one hour before now until one day after now.
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("imnode-test"), -1, -1, 0);
    // Issuer equals subject and the certificate is signed with its own key, which makes it
    // self-signed.
    X509_set_issuer_name(cert, name);
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    // Both files are truncated and the key is written unencrypted; each file that opened is closed
    // whether or not the writes succeeded.
    ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c != nullptr) std::fclose(c);
    if (k != nullptr) std::fclose(k);
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

std::string Sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string hex;
  char two[3];
  // SHA-256 gives 32 bytes, each printed as two digits; two has room for the zero snprintf
  // appends.
  for (unsigned i = 0; i < len; ++i) {
    std::snprintf(two, sizeof two, "%02x", digest[i]);
    hex += two;
  }
  return hex;
}

}  // namespace testsupport
