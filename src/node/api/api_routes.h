// The operator API's answers: which method and path does what, the query
// and body rules, and the JSON of every answer. Authentication, bounds and
// TLS are the HTTP server's (https_api.h); the socket thread's state comes
// through ApiContext::ask. Runs on the API's thread.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "node/file/file_service.h"
#include "node/socket/api_desk.h"

struct ApiRequest {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> query;
  std::string body;
  std::string peer;  // "address:port" of the client, for the action log
};

struct ApiAnswer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::string allow;  // the Allow header of a 405
};

// What the routes know besides the socket thread. Every function must be
// set.
struct ApiContext {
  // Runs `query` on the socket thread and waits for its answer; false when
  // none came in time.
  std::function<bool(const std::shared_ptr<ApiQuery>&)> ask;
  // Writes one line to the UI log.
  std::function<void(const std::string&)> log_action;
  // The routing rates of the last minutes (GET /v1/history); the HTTPS
  // server sets it.
  std::function<Json::Value()> history;
  // Connections the HTTPS server holds (the API listener's count); the
  // HTTPS server sets it.
  std::function<uint64_t()> api_connections;
  // The transfers in progress, as the file service published them.
  std::function<std::vector<TransferView>()> transfers;
  std::string version;
  std::string node_gid;
  std::function<uint32_t()> node_id;
  int64_t started_at = 0;  // seconds since the epoch
  uint32_t drain_seconds = 30;  // a drain without "seconds"
};

// How a connection listing is cut.
struct ListParams {
  enum class Sort : uint8_t { kId, kIdle, kBytesIn, kBytesOut, kQueued };
  static constexpr size_t kDefaultLimit = 100;
  static constexpr size_t kMaxLimit = 1000;

  bool one_listener = false;
  metrics::Listener listener = metrics::Listener::kCenter;
  uint32_t user = 0;  // 0: every connection
  Sort sort = Sort::kId;
  size_t limit = kDefaultLimit;
  size_t offset = 0;
};

// Reads listener, user, sort, limit and offset; false with a reason for an
// unknown parameter or value.
bool ParseListParams(const std::vector<std::pair<std::string, std::string>>& query,
                     ListParams& out, std::string& error);

// The answer of GET /v1/connections for the rows the socket thread copied:
// filtered by user, sorted, one page. `rows` is reordered.
Json::Value ListPage(std::vector<ApiConnRow>& rows, const ListParams& params, int64_t now);

// One connection as JSON.
Json::Value RowJson(const ApiConnRow& row, int64_t now);

// Seconds since the epoch as RFC 3339 UTC text ("2026-01-02T03:04:05Z").
std::string Rfc3339(int64_t seconds);

// Parses a decimal id of 1 to `max` with nothing else around it.
bool ParseId(const std::string& text, uint64_t max, uint64_t& out);

// Answers an authenticated request to /v1/...; `now` in seconds since the
// epoch.
ApiAnswer RouteApi(const ApiRequest& request, const ApiContext& ctx, int64_t now);

// JSON text of `value` on one line.
std::string JsonText(const Json::Value& value);
