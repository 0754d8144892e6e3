// The operator API's routes and answers.
#include "node/api/api_routes.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "node/settings/api_settings.h"
#include "uv/sockaddr.h"

namespace {

using metrics::Listener;

constexpr const char* kJson = "application/json";

// Every route answers through here, so each body is one line of JSON sent with the JSON content
// type.
ApiAnswer JsonAnswer(int status, const Json::Value& body) {
  ApiAnswer a;
  a.status = status;
  a.content_type = kJson;
  a.body = JsonText(body);
  return a;
}

// Error bodies have the single member "error", e.g. {"error":"not found"}.
ApiAnswer Error(int status, const std::string& why) {
  Json::Value body(Json::objectValue);
  body["error"] = why;
  return JsonAnswer(status, body);
}

// `allow` holds the one method the path takes. Queue in the HTTPS glue turns it into the Allow
// header.
ApiAnswer NotAllowed(const char* allow) {
  ApiAnswer a = Error(405, "method not allowed");
  a.allow = allow;
  return a;
}

// The socket thread did not answer in time (it is stopping, or very busy).
ApiAnswer Busy() { return Error(503, "the node did not answer in time"); }

// Compares `name` exactly with metrics::Name of each listener index from 0 to kListenerCount-1, so
// case and spacing must match. When nothing matches, `out` is left as it was.
bool ListenerByName(const std::string& name, Listener& out) {
  for (size_t i = 0; i < kListenerCount; ++i) {
    if (metrics::Name(static_cast<Listener>(i)) == name) {
      out = static_cast<Listener>(i);
      return true;
    }
  }
  return false;
}

// ParseId refuses a leading zero, and that also refuses "0" itself. So zero is admitted here only
// by its exact text, while "00" and "007" still fail. Values above `max` fail in ParseId.
bool ParseCount(const std::string& text, size_t max, size_t& out) {
  if (text == "0") {
    out = 0;
    return true;
  }
  uint64_t v = 0;
  if (!ParseId(text, max, v)) return false;
  out = static_cast<size_t>(v);
  return true;
}

// Splits at every slash after the first character and keeps empty pieces. "/v1/node" gives
// {"v1","node"}, "/v1/node/" gives {"v1","node",""}, "/" gives {""} and "" gives nothing. The
// pieces are not unescaped.
std::vector<std::string> Segments(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 1;  // after the leading "/"
  // `at` can equal size() after a trailing slash. The loop then adds one empty piece, so a
  // trailing slash raises the segment count and the path no longer matches its route.
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    parts.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

// A fresh query for each request. ctx.ask hands it to the socket thread, which fills in node, rows
// or result in place.
std::shared_ptr<ApiQuery> Query(ApiQuery::Ask ask) { return std::make_shared<ApiQuery>(ask); }

// The facts come from three places: q.node as the socket thread copied it, ctx fields and
// callbacks, and the shared metrics counters read directly. The center "address" and "since" are
// null while no center link is up.
Json::Value Facts(const ApiQuery& q, const ApiContext& ctx, int64_t now) {
  const ApiNodeFacts& n = q.node;
  Json::Value v(Json::objectValue);
  v["version"] = ctx.version;
  v["node_id"] = ctx.node_id();
  v["node_gid"] = ctx.node_gid;
  // started_at and now are both seconds since the epoch. If the clock is set back below
  // started_at, uptime reads 0 rather than a negative number.
  v["uptime_seconds"] = Json::Int64(std::max<int64_t>(0, now - ctx.started_at));
  Json::Value center(Json::objectValue);
  center["connected"] = n.center_connected;
  center["address"] = n.center_connected ? Json::Value(AddrPortText(n.center_addr, n.center_port))
                                         : Json::Value(Json::nullValue);
  center["since"] = n.center_connected ? Json::Value(Rfc3339(n.center_since))
                                       : Json::Value(Json::nullValue);
  v["center"] = center;
  Json::Value conns(Json::objectValue);
  for (size_t i = 0; i < kListenerCount; ++i) {
    conns[std::string(metrics::Name(static_cast<Listener>(i)))] = Json::UInt64(n.connections[i]);
  }
  // The API listener is not one of the metrics listeners. Its count comes from the HTTPS server
  // under "api", and only when that callback is set.
  if (ctx.api_connections) conns["api"] = Json::UInt64(ctx.api_connections());
  v["connections"] = conns;
  Json::Value bound(Json::objectValue);
  bound["pc"] = Json::UInt64(n.bound_pc);
  bound["mobile"] = Json::UInt64(n.bound_mobile);
  bound["admin"] = Json::UInt64(n.bound_admin);
  v["bound_users"] = bound;
  Json::Value transfers(Json::objectValue);
  metrics::NodeMetrics& m = metrics::Node();
  for (auto d : {metrics::Direction::kUpload, metrics::Direction::kDownload}) {
    // Open transfers are started minus completed minus failed, e.g. 10 - 7 - 2 = 1. The three
    // counters are read one after another, so a difference below zero is shown as 0.
    const int64_t open = static_cast<int64_t>(m.transfers_started[d].Get()) -
                         static_cast<int64_t>(m.transfers_completed[d].Get()) -
                         static_cast<int64_t>(m.transfers_failed[d].Get());
    transfers[std::string(metrics::Name(d))] = Json::Int64(std::max<int64_t>(0, open));
  }
  v["transfers"] = transfers;
  v["draining"] = n.draining;
  return v;
}

Json::Value TransfersJson(const std::vector<TransferView>& views, int64_t now) {
  Json::Value list(Json::arrayValue);
  for (const TransferView& t : views) {
    Json::Value v(Json::objectValue);
    v["id"] = t.id;
    v["direction"] = t.upload ? "upload" : "download";
    v["store"] = t.store;
    v["name"] = t.name;
    v["bytes"] = Json::UInt64(t.bytes);
    v["size"] = Json::UInt64(t.size);
    v["connection"] = Json::UInt64(t.conn_id);
    v["age_seconds"] = Json::Int64(std::max<int64_t>(0, now - t.started_at));
    list.append(v);
  }
  Json::Value v(Json::objectValue);
  v["transfers"] = list;
  return v;
}

// ctx.ask returns false when the socket thread gave no answer in time, and that becomes 503.
ApiAnswer GetNode(const ApiContext& ctx, int64_t now) {
  auto q = Query(ApiQuery::Ask::kNode);
  if (!ctx.ask(q)) return Busy();
  return JsonAnswer(200, Facts(*q, ctx, now));
}

// The query parameters are checked before the socket thread is asked, so a bad query costs no
// round trip. The listener filter is applied on the socket thread; the user filter, sort and page
// are applied in ListPage.
ApiAnswer GetConnections(const ApiRequest& req, const ApiContext& ctx, int64_t now) {
  ListParams params;
  std::string why;
  if (!ParseListParams(req.query, params, why)) return Error(400, why);
  auto q = Query(ApiQuery::Ask::kConnections);
  q->one_listener = params.one_listener;
  q->listener = params.listener;
  if (!ctx.ask(q)) return Busy();
  return JsonAnswer(200, ListPage(q->rows, params, now));
}

// An empty row list means the user has no connection on this node. It is answered with 404 rather
// than an empty list.
ApiAnswer GetUser(uint32_t uid, const ApiContext& ctx, int64_t now) {
  auto q = Query(ApiQuery::Ask::kUser);
  q->user = uid;
  if (!ctx.ask(q)) return Busy();
  if (q->rows.empty()) return Error(404, "no connection of this user here");
  Json::Value v(Json::objectValue);
  v["user"] = uid;
  Json::Value list(Json::arrayValue);
  for (const ApiConnRow& r : q->rows) list.append(RowJson(r, now));
  v["connections"] = list;
  return JsonAnswer(200, v);
}

ApiAnswer Closed(int count) {
  Json::Value v(Json::objectValue);
  v["closed"] = count;
  return JsonAnswer(200, v);
}

// Every outcome after the socket thread answers is written to the action log with the client's
// address; a 503 timeout is not logged. `result` is either kNotFound or the number of connections
// closed.
ApiAnswer DisconnectUser(uint32_t uid, const ApiRequest& req, const ApiContext& ctx) {
  auto q = Query(ApiQuery::Ask::kDisconnectUser);
  q->user = uid;
  if (!ctx.ask(q)) return Busy();
  const std::string who = "API " + req.peer + ": disconnect user " + std::to_string(uid);
  if (q->result == ApiQuery::kNotFound) {
    ctx.log_action(who + ": not connected here");
    return Error(404, "no connection of this user here");
  }
  ctx.log_action(who + ": " + std::to_string(q->result) + " connection(s) closed");
  return Closed(q->result);
}

// Three outcomes, each logged: kNotFound gives 404, kRefused for the center link gives 409, and
// anything else means closed, giving 200 with "closed":1.
ApiAnswer CloseConnection(uint64_t id, const ApiRequest& req, const ApiContext& ctx) {
  auto q = Query(ApiQuery::Ask::kCloseConnection);
  q->conn = id;
  if (!ctx.ask(q)) return Busy();
  const std::string who = "API " + req.peer + ": close connection " + std::to_string(id);
  if (q->result == ApiQuery::kNotFound) {
    ctx.log_action(who + ": no such connection");
    return Error(404, "no such connection");
  }
  if (q->result == ApiQuery::kRefused) {
    ctx.log_action(who + ": refused, it is the center link");
    return Error(409, "the center link cannot be closed here");
  }
  ctx.log_action(who + ": closed");
  return Closed(1);
}

// When the object has no "seconds" member, `seconds` is left untouched and the caller's default
// stands. stackLimit 8 bounds nesting, so a deeper body fails to parse and is refused as not an
// object.
bool ReadDrainSeconds(const std::string& body, uint32_t& seconds, std::string& why) {
  Json::Value doc;
  Json::CharReaderBuilder builder;
  builder["collectComments"] = false;
  builder["stackLimit"] = 8;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(body.data(), body.data() + body.size(), &doc, &errors) || !doc.isObject()) {
    why = "the body must be a JSON object";
    return false;
  }
  if (!doc.isMember("seconds")) return true;
  const Json::Value& v = doc["seconds"];
  // isUInt is false for negative numbers, strings and booleans. The upper bound is
  // kMaxDrainSeconds.
  if (!v.isUInt() || v.asUInt() > kMaxDrainSeconds) {
    why = "\"seconds\" must be a whole number from 0 to 3600";
    return false;
  }
  seconds = v.asUInt();
  return true;
}

// An empty body takes ctx.drain_seconds; a non-empty body must parse. The answer is 202 because
// clients keep closing for `seconds` after it is sent.
ApiAnswer Drain(const ApiRequest& req, const ApiContext& ctx) {
  uint32_t seconds = ctx.drain_seconds;
  std::string why;
  if (!req.body.empty() && !ReadDrainSeconds(req.body, seconds, why)) return Error(400, why);
  auto q = Query(ApiQuery::Ask::kDrain);
  q->seconds = seconds;
  if (!ctx.ask(q)) return Busy();
  ctx.log_action("API " + req.peer + ": drain, clients close over " + std::to_string(seconds) +
                 " seconds");
  Json::Value v(Json::objectValue);
  v["draining"] = true;
  v["seconds"] = seconds;
  return JsonAnswer(202, v);
}

}  // namespace

std::string JsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

// Always UTC. The 32-byte buffer holds the 20 characters of a four-digit-year stamp.
std::string Rfc3339(int64_t seconds) {
  const time_t t = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&t, &utc);
  char text[32];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

bool ParseId(const std::string& text, uint64_t max, uint64_t& out) {
  // A uint64_t has at most 20 decimal digits, so longer text cannot fit. A leading '0' refuses
  // both "0" and zero-padded ids, so the smallest id accepted is 1. Empty text fails.
  if (text.empty() || text.size() > 20 || text[0] == '0') return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // The overflow check comes before multiplying. With max = 4294967295, "4294967295" passes
    // because 429496729 <= (4294967295-5)/10 = 429496729. "4294967296" fails because 429496729 >
    // 429496728.
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  out = v;
  return true;
}

// Works on a copy, so `out` keeps its old value when any parameter fails. A repeated key takes its
// last value. Parameters not given keep the ListParams defaults: limit 100, offset 0, sort by id.
bool ParseListParams(const std::vector<std::pair<std::string, std::string>>& query,
                     ListParams& out, std::string& error) {
  ListParams p;
  for (const auto& [key, value] : query) {
    if (key == "listener") {
      if (!ListenerByName(value, p.listener)) {
        error = "unknown listener";
        return false;
      }
      p.one_listener = true;
    } else if (key == "user") {
      uint64_t uid = 0;
      if (!ParseId(value, std::numeric_limits<uint32_t>::max(), uid)) {
        error = "user must be a user id";
        return false;
      }
      p.user = static_cast<uint32_t>(uid);
    } else if (key == "sort") {
      static const std::pair<const char*, ListParams::Sort> kSorts[] = {
          {"id", ListParams::Sort::kId},           {"idle", ListParams::Sort::kIdle},
          {"bytes_in", ListParams::Sort::kBytesIn}, {"bytes_out", ListParams::Sort::kBytesOut},
          {"queued", ListParams::Sort::kQueued}};
      auto it = std::find_if(std::begin(kSorts), std::end(kSorts),
                             [&](const auto& s) { return value == s.first; });
      if (it == std::end(kSorts)) {
        error = "sort must be one of id, idle, bytes_in, bytes_out, queued";
        return false;
      }
      p.sort = it->second;
    } else if (key == "limit") {
      // ParseCount accepts "0", so zero is refused here by value. The upper end of 1000 comes from
      // kMaxLimit.
      if (!ParseCount(value, ListParams::kMaxLimit, p.limit) || p.limit == 0) {
        error = "limit must be from 1 to 1000";
        return false;
      }
    } else if (key == "offset") {
      // Offset is capped at the uint32_t maximum. An offset past the end gives an empty page, not
      // an error.
      if (!ParseCount(value, std::numeric_limits<uint32_t>::max(), p.offset)) {
        error = "offset must be a whole number";
        return false;
      }
    } else {
      error = "unknown query parameter";
      return false;
    }
  }
  out = p;
  return true;
}

// A user of 0 is written as null. Idle seconds are clamped to 0 when last_active lies ahead of
// `now`.
Json::Value RowJson(const ApiConnRow& r, int64_t now) {
  Json::Value v(Json::objectValue);
  v["id"] = Json::UInt64(r.id);
  v["listener"] = std::string(metrics::Name(r.listener));
  v["address"] = AddrPortText(r.addr, r.port);
  v["user"] = r.user != 0 ? Json::Value(r.user) : Json::Value(Json::nullValue);
  v["kind"] = r.kind;
  v["connected_at"] = Rfc3339(r.connected_at);
  v["idle_seconds"] = Json::Int64(std::max<int64_t>(0, now - r.last_active));
  v["frames_in"] = Json::UInt64(r.frames_in);
  v["bytes_in"] = Json::UInt64(r.bytes_in);
  v["frames_out"] = Json::UInt64(r.frames_out);
  v["bytes_out"] = Json::UInt64(r.bytes_out);
  v["queued_bytes"] = Json::UInt64(r.queued_bytes);
  v["paused"] = r.paused;
  return v;
}

// Filters by user in place, then sorts only as far as the page's end, since partial_sort orders
// just the first `end` rows. With 250 rows, offset 200 and limit 100: begin is 200 and end is 250.
// With offset 300, begin and end are both 250, so the page is empty while "offset" still echoes
// 300.
Json::Value ListPage(std::vector<ApiConnRow>& rows, const ListParams& p, int64_t now) {
  if (p.user != 0) {
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [&](const ApiConnRow& r) { return r.user != p.user; }),
               rows.end());
  }
  // Descending except by id; ties in connection order.
  auto key = [&](const ApiConnRow& r) -> uint64_t {
    switch (p.sort) {
      // Idle time sorts descending, so the longest-idle connection comes first.
      case ListParams::Sort::kIdle: return static_cast<uint64_t>(std::max<int64_t>(0, now - r.last_active));
      case ListParams::Sort::kBytesIn: return r.bytes_in;
      case ListParams::Sort::kBytesOut: return r.bytes_out;
      case ListParams::Sort::kQueued: return r.queued_bytes;
      // `before` never calls key for kId, so this case only completes the switch.
      default: return 0;
    }
  };
  // Larger keys come first, and equal keys fall back to ascending id. For kId only the id
  // comparison runs.
  auto before = [&](const ApiConnRow& a, const ApiConnRow& b) {
    if (p.sort != ListParams::Sort::kId) {
      const uint64_t ka = key(a), kb = key(b);
      if (ka != kb) return ka > kb;
    }
    return a.id < b.id;
  };
  const size_t total = rows.size();
  const size_t begin = std::min(p.offset, total);
  const size_t end = std::min(total, begin + p.limit);
  std::partial_sort(rows.begin(), rows.begin() + static_cast<long>(end), rows.end(), before);
  Json::Value v(Json::objectValue);
  // `total` counts the rows left after the listener and user filters, not just the rows on this
  // page.
  v["total"] = Json::UInt64(total);
  v["offset"] = Json::UInt64(p.offset);
  Json::Value list(Json::arrayValue);
  for (size_t i = begin; i < end; ++i) list.append(RowJson(rows[i], now));
  v["connections"] = list;
  return v;
}

// Two-segment routes are /v1/node, /v1/connections, /v1/transfers, /v1/history and /v1/drain.
// /v1/connections/{id} has three segments, and /v1/users/{uid} or /v1/users/{uid}/disconnect have
// three or four. A known path with the wrong method gets 405 before any id is parsed, so a
// malformed id behind the wrong method gives 405, not 400.
ApiAnswer RouteApi(const ApiRequest& req, const ApiContext& ctx, int64_t now) {
  const std::vector<std::string> s = Segments(req.path);
  const std::string& m = req.method;
  if (s.size() < 2 || s[0] != "v1") return Error(404, "not found");
  const std::string& what = s[1];
  if (s.size() == 2 && what == "node") return m == "GET" ? GetNode(ctx, now) : NotAllowed("GET");
  if (s.size() == 2 && what == "connections") {
    return m == "GET" ? GetConnections(req, ctx, now) : NotAllowed("GET");
  }
  if (s.size() == 2 && what == "transfers") {
    // Transfers and history need no round trip to the socket thread; both come from callbacks.
    return m == "GET" ? JsonAnswer(200, TransfersJson(ctx.transfers(), now)) : NotAllowed("GET");
  }
  if (s.size() == 2 && what == "history") {
    return m == "GET" ? JsonAnswer(200, ctx.history()) : NotAllowed("GET");
  }
  if (s.size() == 2 && what == "drain") return m == "POST" ? Drain(req, ctx) : NotAllowed("POST");
  if (s.size() == 3 && what == "connections") {
    if (m != "DELETE") return NotAllowed("DELETE");
    uint64_t id = 0;
    // Connection ids take the full uint64_t range, while user ids below take only the uint32_t
    // range.
    if (!ParseId(s[2], std::numeric_limits<uint64_t>::max(), id)) {
      return Error(400, "malformed connection id");
    }
    return CloseConnection(id, req, ctx);
  }
  const bool user_path = what == "users" && (s.size() == 3 || (s.size() == 4 && s[3] == "disconnect"));
  if (user_path) {
    const bool disconnect = s.size() == 4;
    // The user form takes GET and the disconnect form takes POST. Any other method gets 405 naming
    // the expected one.
    if (m != (disconnect ? "POST" : "GET")) return NotAllowed(disconnect ? "POST" : "GET");
    uint64_t uid = 0;
    if (!ParseId(s[2], std::numeric_limits<uint32_t>::max(), uid)) {
      return Error(400, "malformed user id");
    }
    return disconnect ? DisconnectUser(static_cast<uint32_t>(uid), req, ctx)
                      : GetUser(static_cast<uint32_t>(uid), ctx, now);
  }
  return Error(404, "not found");
}
