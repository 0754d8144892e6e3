// An HTTPS/1.1 client for tests of the node's operator API (OpenSSL): one
// request per connection ("Connection: close"), the whole answer read with
// a deadline; and a self-signed test certificate made on the spot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "devkit/deadline.h"
#include "support/devkit_peers.h"
#include "support/http_probe.h"

namespace testsupport {

struct HttpsCall {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::string token;              // sent as "Authorization: Bearer <token>" unless empty
  int max_tls_version = 0;        // 0: any; else an OpenSSL version constant (TLS1_1_VERSION)
  std::string source_ip;          // bind the client here first; empty: any
  Millis timeout = Millis(10000);
  // Sends the request one byte at a time with this pause between bytes
  // (a slow client); zero sends it at once.
  Millis drip = Millis(0);
};

// Runs `call` against host:port. Nothing when the connection, the TLS
// handshake, or the answer fails or the deadline passes.
std::optional<HttpReply> HttpsRequest(const std::string& host, uint16_t port, const HttpsCall& call);

// Writes a new self-signed certificate (P-256, CN "imnode-test") and its
// private key as PEM files. False when a step fails.
bool MakeTestCertificate(const std::string& cert_path, const std::string& key_path);

// The SHA-256 of `text` as 64 lowercase hexadecimal characters.
std::string Sha256Hex(const std::string& text);

}  // namespace testsupport
