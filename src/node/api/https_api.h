// The operator API's HTTPS server on the API port: libmicrohttpd with TLS
// 1.2 or later only (GnuTLS underneath), on a thread of its own, never on
// the socket thread's loop. Every /v1 request carries "Authorization: Bearer
// <token>"; the token's SHA-256 is compared in constant time with the
// configured digest, and a missing or wrong one gets 401 without detail
// and counts against the peer's address (FailurePenalty): a blocked address
// is refused at accept and answered 429 on a connection it already holds.
// The token is never logged. The status page and its files ("/", the
// scripts and style) are served without a token: they hold no data.
//
// Bounds: 32 connections, 8 per address, 16 KiB of request line and
// headers, 4 KiB of body, 10 seconds for a whole request (from the
// connection's start or the end of its last request, TLS handshake
// included) and 10 idle seconds. Bind, Start and Stop run on the main thread.
#pragma once

#include <microhttpd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "node/api/api_routes.h"
#include "node/api/failure_penalty.h"
#include "node/api/rate_history.h"
#include "node/settings/api_settings.h"
#include "oxlib/address.h"


class HttpsApi {
 public:
  static constexpr unsigned kMaxConnections = 32;
  // A browser keeps up to six connections to a server.
  static constexpr unsigned kMaxConnectionsPerAddress = 8;
  static constexpr size_t kConnectionMemory = 16 * 1024;
  static constexpr size_t kMaxBody = 4 * 1024;
  static constexpr int64_t kRequestDeadlineSeconds = 10;
  static constexpr unsigned kIdleSeconds = 10;
  static constexpr int kBacklog = 16;
  // How long a request waits for the socket thread.
  static constexpr std::chrono::milliseconds kAnswerWait{5000};
  // TLS 1.2 and 1.3 only.
  static constexpr const char* kTlsPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2";

  HttpsApi() = default;
  HttpsApi(const HttpsApi&) = delete;
  HttpsApi& operator=(const HttpsApi&) = delete;
  ~HttpsApi();

  // Opens the listening socket on addr:port (no thread yet, so the process
  // may still fork). False with a one-line reason when it cannot be bound.
  bool Bind(const OxAddr& addr, uint16_t port, std::string& error);
  // Serves the bound socket with `settings` in threads of its own; the
  // routes reach the node through `context`. True without doing anything
  // when nothing was bound.
  bool Start(const ApiSettings& settings, ApiContext context, std::string& error);
  // Stops serving and closes the socket; idempotent.
  void Stop();
  bool Running() const { return daemon_ != nullptr; }

 private:
  struct Request;
  struct Watched {
    int fd = -1;
    std::chrono::steady_clock::time_point since;
    bool cut = false;
  };

  static MHD_Result OnAccept(void* self, const struct sockaddr* addr, socklen_t len);
  static MHD_Result OnRequest(void* self, MHD_Connection* connection, const char* url,
                              const char* method, const char* version, const char* upload_data,
                              size_t* upload_data_size, void** req_cls);
  static void OnCompleted(void* self, MHD_Connection* connection, void** req_cls,
                          MHD_RequestTerminationCode why);
  static void OnConnection(void* self, MHD_Connection* connection, void** socket_context,
                           MHD_ConnectionNotificationCode what);
  // The first call of a request: refusals that need no body.
  MHD_Result Begin(MHD_Connection* connection, Request& req);
  // The request is whole: the answer.
  MHD_Result Finish(MHD_Connection* connection, Request& req);
  bool Authorized(MHD_Connection* connection) const;
  // Cuts connections past the request deadline, once a second, and samples
  // the routing rates every RateHistory::kIntervalSeconds.
  void Watch();

  int fd_ = -1;
  MHD_Daemon* daemon_ = nullptr;
  std::string cert_pem_;
  std::string key_pem_;
  std::array<uint8_t, 32> digest_{};
  ApiContext context_;
  FailurePenalty penalty_;  // the server thread's only
  RateHistory history_;

  std::mutex watch_mutex_;
  std::condition_variable watch_wake_;
  bool watching_ = false;
  std::map<MHD_Connection*, Watched> watched_;
  std::thread watcher_;
};
