// What the operator API tests share: a test certificate and token put into
// a node's configuration, and authorised calls whose JSON answers are read.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "support/https_client.h"
#include "support/node_launcher.h"

namespace testsupport {

inline constexpr const char* kApiToken = "operator-token-for-tests";

// A directory of its own, removed afterwards.
class TempDir {
 public:
  TempDir() {
    char name[] = "/tmp/imnode-api-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~TempDir() {
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline std::optional<Json::Value> ParseJson(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  if (!r->parse(text.data(), text.data() + text.size(), &v, &errors)) return std::nullopt;
  return v;
}

// A certificate, key and token for a node's API.
class ApiCerts {
 public:
  // Makes the files and names them, with the token's digest, in `options`.
  bool Configure(NodeOptions& options) {
    if (dir_.path().empty()) return false;
    cert_ = dir_.path() + "/cert.pem";
    key_ = dir_.path() + "/key.pem";
    if (!MakeTestCertificate(cert_, key_)) return false;
    options.extra["api_cert"] = cert_;
    options.extra["api_key"] = key_;
    options.extra["api_token_sha256"] = Sha256Hex(kApiToken);
    return true;
  }

 private:
  TempDir dir_;
  std::string cert_;
  std::string key_;
};

// Calls to one node's API.
class ApiClient {
 public:
  ApiClient(std::string host, uint16_t port) : host_(std::move(host)), port_(port) {}

  std::optional<HttpReply> Call(const std::string& method, const std::string& path,
                                const std::string& token = kApiToken, const std::string& body = "",
                                const std::string& source = "") const {
    HttpsCall call;
    call.method = method;
    call.path = path;
    call.token = token;
    call.body = body;
    call.source_ip = source;
    return HttpsRequest(host_, port_, call);
  }

  // The JSON answer of an authorised call that must give `status`.
  Json::Value CallJson(const std::string& method, const std::string& path, int status,
                       const std::string& body = "") const {
    auto reply = Call(method, path, kApiToken, body);
    if (!reply) {
      ADD_FAILURE() << method << " " << path << ": no answer";
      return {};
    }
    EXPECT_EQ(reply->status, status) << method << " " << path << ": " << reply->body;
    auto json = ParseJson(reply->body);
    if (!json) ADD_FAILURE() << method << " " << path << ": not JSON: " << reply->body;
    return json.value_or(Json::Value());
  }

 private:
  std::string host_;
  uint16_t port_;
};

}  // namespace testsupport
