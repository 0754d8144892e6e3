// The operator's HTTPS API on the API port of a running node: the token on
// every endpoint, the listing's filters, sorting and paging, disconnecting a
// user on PC and mobile, closing connections, what the port refuses (plain
// HTTP, TLS 1.1, blocked addresses), and start failures for bad settings.
#include <json/json.h>
#include <openssl/ssl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "integration/api_fixture.h"
#include "integration/node_fixture.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "support/https_client.h"
#include "support/mobile_client.h"
#include "support/tool_process.h"

namespace testsupport {
namespace {

// Every authorized call below sends this token, and the first test checks at its end that it never
// shows up in the node's logs.
constexpr const char* kToken = kApiToken;

// Nodes of these tests live on 127.N.0.70 .. 127.N.0.75; clients that must
// count as other addresses come from 127.N.1.x.
class HttpsApiTest : public NodeFixture {
 protected:
  // The fixture starts the node on an address taken from this octet range. HttpsApiStartTest
  // starts its nodes at 76, just outside the range.
  static constexpr uint8_t kFirstOctet = 70;
  static constexpr uint8_t kLastOctet = 75;

  // Certificates must be in options_ before StartNodeIn reads them. The final wait lets the first
  // call find the API port accepting. A drain of 3 seconds lies inside the bounds the start test
  // enforces, which refuses -1 and 3601.
  void SetUp() override {
    ASSERT_TRUE(certs_.Configure(options_));
    options_.extra["drain_seconds"] = 3;
    StartNodeIn(kFirstOctet, kLastOctet);
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(host(), options_.port_api); }, kExpectWait));
  }

  // An address of the test network other than the node's: 127.N.1.<last>.
  static std::string OtherAddress(uint8_t last) {
    // LoopbackHostOrder(0) gives the test network's base in host order, (1u << 8) sets the third
    // octet to 1, and `last` fills the fourth. For example, last = 200 gives 127.N.1.200.
    return HostOrderToText(LoopbackHostOrder(0) | (1u << 8) | last);
  }

  // A new ApiClient is built for each request. `source` names the address the request comes from,
  // and the node's per-address failure counts and connection places are kept by that address. An
  // empty source leaves the choice of address to the client.
  std::optional<HttpReply> Call(const std::string& method, const std::string& path,
                                const std::string& token = kToken, const std::string& body = "",
                                const std::string& source = "") {
    return ApiClient(host(), options_.port_api).Call(method, path, token, body, source);
  }

  // CallJson takes no token and no source. Callers expect 200 from it for authorized endpoints,
  // and they also use it just to check an error status such as 404 or 409.
  Json::Value CallJson(const std::string& method, const std::string& path, int status) {
    return ApiClient(host(), options_.port_api).CallJson(method, path, status);
  }

  // A failed login records a test failure here but still returns the null client, so callers must
  // check the result as well.
  std::unique_ptr<MobileClient> MobileOnline(TestCenter& center, uint32_t uid) {
    std::string error;
    auto client = BringMobileOnline(center, host(), options_.port_mobile, uid, &error);
    if (!client) ADD_FAILURE() << "user " << uid << " not online on mobile: " << error;
    return client;
  }

  ApiCerts certs_;
};

TEST_F(HttpsApiTest, EveryEndpointNeedsTheToken) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int with_token;  // 0: not asked with the right token (it would act)
  };
  // The expected statuses cover success, not found, method not allowed and bad input. Because
  // every one of them must first answer 401 without the token, the token check has to come before
  // routing, method checks and query or body validation.
  const Case cases[] = {
      {"GET", "/v1/node", "", 200},
      {"GET", "/v1/connections", "", 200},
      {"GET", "/v1/connections?listener=center&sort=idle&limit=5", "", 200},
      {"GET", "/v1/users/10001", "", 404},
      {"POST", "/v1/users/10001/disconnect", "", 404},
      {"DELETE", "/v1/connections/999999", "", 404},
      {"GET", "/v1/transfers", "", 200},
      {"POST", "/v1/drain", "{\"seconds\": 1}", 0},
      {"GET", "/v1/unknown", "", 404},
      {"POST", "/v1/node", "", 405},
      {"DELETE", "/v1/users/10001", "", 405},
      {"GET", "/v1/connections?sort=name", "", 400},
      {"GET", "/v1/connections?limit=1001", "", 400},
      {"GET", "/v1/connections?listener=udp", "", 400},
      {"GET", "/v1/connections?colour=red", "", 400},
      {"GET", "/v1/users/ten", "", 400},
      {"GET", "/v1/users/4294967296", "", 400},
      {"DELETE", "/v1/connections/-1", "", 400},
      {"POST", "/v1/drain", "{\"seconds\": \"soon\"}", 400},
      {"POST", "/v1/drain", "{not json", 400},
  };
  // There are twenty cases, so the sources run from 127.N.1.10 to 127.N.1.29. Each address sees
  // exactly two failures, far fewer than the six that RepeatedFailuresBlockTheAddressOnly needs to
  // get an address blocked.
  uint8_t source = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    // Each case's refused calls come from an address of their own, so that
    // the failures do not add up to a penalty.
    const std::string from = OtherAddress(source++);
    for (const char* token : {"", "wrong-token"}) {
      auto reply = Call(c.method, c.path, token, c.body, from);
      ASSERT_TRUE(reply) << "no answer with token '" << token << "'";
      EXPECT_EQ(reply->status, 401);
      EXPECT_EQ(reply->body, "{\"error\":\"unauthorized\"}");
    }
    if (c.with_token == 0) continue;
    // The authorized call has no source, so it comes from the default address and is not counted
    // with the refused ones.
    auto reply = Call(c.method, c.path, kToken, c.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.with_token) << reply->body;
    // Even error answers must be JSON with the content type set. For statuses of 400 and above,
    // the body must also carry an "error" string.
    EXPECT_NE(reply->headers.find("Content-Type: application/json"), std::string::npos);
    auto json = ParseJson(reply->body);
    ASSERT_TRUE(json) << reply->body;
    if (c.with_token >= 400) {
      EXPECT_TRUE((*json)["error"].isString());
    }
  }
  // The log search runs after every call, including the refused ones that sent wrong tokens.
  EXPECT_EQ(node_->Logs().find(kToken), std::string::npos) << "the token reached a log";
}

TEST_F(HttpsApiTest, NodeFactsShowTheCenterAndTheUsers) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc = Online(*center, kUserA);
  ASSERT_TRUE(pc);
  // The node's facts are compared with what the fixture knows: the gid comes from the process, and
  // the node_id comes from the test center that bound it.
  Json::Value node = CallJson("GET", "/v1/node", 200);
  EXPECT_EQ(node["version"].asString(), IMNODE_VERSION);
  EXPECT_EQ(node["node_gid"].asString(), node_->node_gid());
  EXPECT_EQ(node["node_id"].asUInt(), center->node_id());
  EXPECT_TRUE(node["center"]["connected"].asBool());
  // rfind with position 0 is a prefix test: the center's address must begin with "127.".
  EXPECT_EQ(node["center"]["address"].asString().rfind("127.", 0), 0u);
  // Only the length is checked, which pins the timestamp format without depending on the clock.
  EXPECT_EQ(node["center"]["since"].asString().size(), 20u);  // 2026-01-02T03:04:05Z
  EXPECT_EQ(node["connections"]["center"].asUInt(), 1u);
  EXPECT_EQ(node["connections"]["online"].asUInt(), 1u);
  EXPECT_GE(node["connections"]["api"].asUInt(), 1u);  // this request's
  EXPECT_EQ(node["bound_users"]["pc"].asUInt(), 1u);
  EXPECT_EQ(node["bound_users"]["mobile"].asUInt(), 0u);
  EXPECT_FALSE(node["draining"].asBool());
  EXPECT_TRUE(node["transfers"].isMember("upload"));
}

// Holds open connections on the login port that never finish a frame:
// connection i has sent i % 8 bytes of a header.
std::vector<std::unique_ptr<FrameConn>> OpenLoginConnections(const std::string& host, uint16_t port,
                                                             size_t count) {
  // If a connect fails, the loop stops early, so the caller has to compare the returned size with
  // what it asked for.
  std::vector<std::unique_ptr<FrameConn>> conns;
  for (size_t i = 0; i < count; ++i) {
    auto conn = FrameConn::Connect(host, port);
    if (!conn) break;
    // Connection i sends i % 8 bytes of 0x01, so the byte counts 0 to 7 repeat in turn and no
    // header is ever completed. With 240 connections, each count occurs 30 times.
    if (i % 8 != 0) conn->SendBytes(Bytes(i % 8, 0x01));
    conns.push_back(std::move(conn));
  }
  return conns;
}

TEST_F(HttpsApiTest, ListingFiltersSortsAndPages) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc_a = Online(*center, kUserA);
  auto pc_b = Online(*center, kUserB);
  ASSERT_TRUE(pc_a && pc_b);
  // 240 connections split into pages of 100, 100 and 40. Each byte count from 0 to 7 is held by 30
  // of them.
  constexpr size_t kLogins = 240;
  auto logins = OpenLoginConnections(host(), options_.port_login, kLogins);
  ASSERT_EQ(logins.size(), kLogins);
  // Every byte sent has been read once the last connection's bytes show.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A limit of 1000 lists all 240 connections. The wait ends only when the largest bytes_in
        // reaches 7, which shows the node has read the last partial headers.
        Json::Value all = CallJson("GET", "/v1/connections?listener=login&sort=bytes_in&limit=1000", 200);
        return all["total"].asUInt() == kLogins && all["connections"][0]["bytes_in"].asUInt() == 7;
      },
      kExpectWait, Millis(100)));

  // Paging by id: three pages, ascending, no id twice, the total each time.
  std::set<uint64_t> seen;
  // Because `last` starts at 0 and is carried across pages, ids must rise strictly over the whole
  // listing and not just within one page.
  uint64_t last = 0;
  for (size_t offset = 0; offset < kLogins; offset += 100) {
    Json::Value page = CallJson(
        "GET", "/v1/connections?listener=login&limit=100&offset=" + std::to_string(offset), 200);
    EXPECT_EQ(page["total"].asUInt(), kLogins);
    EXPECT_EQ(page["offset"].asUInt(), offset);
    // At offset 200, min(100, 240 - 200) gives 40 rows on the last page.
    EXPECT_EQ(page["connections"].size(), std::min<size_t>(100, kLogins - offset));
    for (const Json::Value& row : page["connections"]) {
      EXPECT_GT(row["id"].asUInt64(), last);
      last = row["id"].asUInt64();
      seen.insert(last);
      EXPECT_EQ(row["listener"].asString(), "login");
      EXPECT_EQ(row["kind"].asString(), "login");
      EXPECT_TRUE(row["user"].isNull());
      EXPECT_FALSE(row["paused"].asBool());
      EXPECT_EQ(row["connected_at"].asString().size(), 20u);
    }
  }
  EXPECT_EQ(seen.size(), kLogins);
  // An offset past the end still answers 200, with the full total and an empty page.
  Json::Value beyond = CallJson("GET", "/v1/connections?listener=login&offset=5000", 200);
  EXPECT_EQ(beyond["total"].asUInt(), kLogins);
  EXPECT_EQ(beyond["connections"].size(), 0u);

  // Sorted by bytes read, largest first: 30 connections sent 7 bytes.
  Json::Value by_bytes = CallJson("GET", "/v1/connections?listener=login&sort=bytes_in&limit=40", 200);
  // Sorting by bytes_in descending puts the 30 seven-byte connections first. Rows 0 to 29
  // therefore read 7, and rows 30 to 39 come from the next group of 30, which read 6.
  ASSERT_EQ(by_bytes["connections"].size(), 40u);
  for (Json::ArrayIndex i = 0; i < 40; ++i) {
    EXPECT_EQ(by_bytes["connections"][i]["bytes_in"].asUInt(), i < 30 ? 7u : 6u) << i;
  }

  // Every listener at once, the default page of 100.
  Json::Value all = CallJson("GET", "/v1/connections", 200);
  EXPECT_EQ(all["total"].asUInt(), kLogins + 3);  // the logins, two PCs, the center
  // The 243 connections exceed the default limit, so exactly 100 rows come back.
  EXPECT_EQ(all["connections"].size(), 100u);

  // By user: the PC connection of that user only.
  Json::Value mine = CallJson("GET", "/v1/connections?user=10002", 200);
  ASSERT_EQ(mine["total"].asUInt(), 1u);
  EXPECT_EQ(mine["connections"][0]["user"].asUInt(), kUserB);
  EXPECT_EQ(mine["connections"][0]["kind"].asString(), "user");
  EXPECT_EQ(mine["connections"][0]["listener"].asString(), "online");
  EXPECT_EQ(mine["connections"][0]["id"].asUInt64(), pc_b->conn_id());
  // Sorting by queued is accepted here; only the total of the two PC connections is checked.
  Json::Value online = CallJson("GET", "/v1/connections?listener=online&sort=queued", 200);
  EXPECT_EQ(online["total"].asUInt(), 2u);
  Json::Value centers = CallJson("GET", "/v1/connections?listener=center", 200);
  ASSERT_EQ(centers["total"].asUInt(), 1u);
  EXPECT_EQ(centers["connections"][0]["kind"].asString(), "center");
  // By this point the center link has carried frames both ways, because the users came online
  // through it.
  EXPECT_GT(centers["connections"][0]["frames_in"].asUInt(), 0u);
  EXPECT_GT(centers["connections"][0]["frames_out"].asUInt(), 0u);
}

TEST_F(HttpsApiTest, DisconnectingAUserClosesPcAndMobileAsALogoff) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc = Online(*center, kUserA);
  auto mobile = MobileOnline(*center, kUserA);
  auto other = Online(*center, kUserB);
  ASSERT_TRUE(pc && mobile && other);

  // User A shows one connection on the online listener and one on the mobile listener. User B's PC
  // does not appear in A's listing.
  Json::Value user = CallJson("GET", "/v1/users/10001", 200);
  EXPECT_EQ(user["user"].asUInt(), kUserA);
  ASSERT_EQ(user["connections"].size(), 2u);
  std::set<std::string> listeners;
  for (const Json::Value& row : user["connections"]) listeners.insert(row["listener"].asString());
  EXPECT_EQ(listeners, (std::set<std::string>{"online", "mobile"}));

  // Both connections count in "closed". The PC must receive a log-off command before its socket
  // closes, while the mobile side is checked only for closing.
  Json::Value done = CallJson("POST", "/v1/users/10001/disconnect", 200);
  EXPECT_EQ(done["closed"].asInt(), 2);
  EXPECT_TRUE(pc->ExpectCmd(kCmdLogoff, kExpectWait)) << "no log-off notice on the PC";
  EXPECT_TRUE(pc->conn().WaitClosed(kExpectWait));
  EXPECT_TRUE(mobile->conn().WaitClosed(kExpectWait));
  EXPECT_TRUE(center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait))
      << "the center was not told";
  // User B's connection staying quiet shows that the disconnect touched only the given user id.
  EXPECT_TRUE(other->conn().StaysQuiet(kQuietWait)) << "another user was touched";

  // Once the user is disconnected it is unknown to the node, so both the lookup and a second
  // disconnect answer 404.
  CallJson("GET", "/v1/users/10001", 404);
  CallJson("POST", "/v1/users/10001/disconnect", 404);
  EXPECT_NE(node_->Logs().find("disconnect user 10001: 2 connection(s) closed"), std::string::npos);
}

TEST_F(HttpsApiTest, ConnectionsCloseByIdButNotTheCenterLink) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc = Online(*center, kUserA);
  ASSERT_TRUE(pc);
  Json::Value centers = CallJson("GET", "/v1/connections?listener=center", 200);
  ASSERT_EQ(centers["connections"].size(), 1u);
  // The id is read as a string and pasted unchanged into both the path and the expected log line.
  const std::string center_id = centers["connections"][0]["id"].asString();

  // The center link cannot be closed by id: the call answers 409, the refusal is logged, and the
  // link sees no traffic.
  Json::Value refused = CallJson("DELETE", "/v1/connections/" + center_id, 409);
  EXPECT_TRUE(refused["error"].isString());
  EXPECT_TRUE(center->conn().StaysQuiet(kQuietWait)) << "the center link was touched";

  Json::Value closed = CallJson("DELETE", "/v1/connections/" + std::to_string(pc->conn_id()), 200);
  EXPECT_EQ(closed["closed"].asInt(), 1);
  EXPECT_TRUE(pc->conn().WaitClosed(kExpectWait));
  EXPECT_TRUE(center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait));
  // Once a connection is closed its id is gone from the listing, so closing it again answers 404.
  CallJson("DELETE", "/v1/connections/" + std::to_string(pc->conn_id()), 404);
  const std::string logs = node_->Logs();
  EXPECT_NE(logs.find("close connection " + center_id + ": refused"), std::string::npos);
}

TEST_F(HttpsApiTest, PlainHttpAndOldTlsAreRefused) {
  // Plain HTTP on the TLS port must get no HTTP answer; either no reply or a status of 0 counts as
  // refused.
  auto plain = HttpRequest(host(), options_.port_api, "GET", "/v1/node", Millis(5000));
  EXPECT_FALSE(plain && plain->status != 0) << "plain HTTP was answered";
  // max_tls_version caps the client's handshake. The handshake must fail when the cap is TLS 1.0
  // or 1.1, and a cap of TLS 1.2 must be served.
  for (int version : {TLS1_VERSION, TLS1_1_VERSION}) {
    HttpsCall call;
    call.path = "/v1/node";
    call.token = kToken;
    call.max_tls_version = version;
    EXPECT_FALSE(HttpsRequest(host(), options_.port_api, call)) << "TLS version " << version;
  }
  HttpsCall modern;
  modern.path = "/v1/node";
  modern.token = kToken;
  modern.max_tls_version = TLS1_2_VERSION;
  auto reply = HttpsRequest(host(), options_.port_api, modern);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST_F(HttpsApiTest, RepeatedFailuresBlockTheAddressOnly) {
  const std::string bad = OtherAddress(200);
  const std::string good = OtherAddress(201);
  // Six wrong tokens are sent from one address. The next call, even with the right token, must
  // then be refused.
  for (unsigned i = 0; i < 6; ++i) {
    auto reply = Call("GET", "/v1/node", "guess-" + std::to_string(i), "", bad);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 401);
  }
  // Blocked now, even with the right token; another address is not.
  auto blocked = Call("GET", "/v1/node", kToken, "", bad);
  // Getting no reply at all also counts as blocked.
  EXPECT_TRUE(!blocked || blocked->status == 429) << blocked->status;
  // A different last octet means a separate failure count, so this address is still served.
  auto fine = Call("GET", "/v1/node", kToken, "", good);
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->status, 200);
}

// What one client can hold: a request that trickles in is cut at the
// 10-second deadline although bytes keep coming; a body beyond 4 KiB and
// headers beyond 16 KiB are refused; an address holds at most 8 connections.
TEST_F(HttpsApiTest, RequestsAreBoundedInTimeSizeAndPlaces) {
  {
    HttpsCall slow;
    slow.path = "/v1/node";
    slow.token = kToken;
    slow.drip = Millis(1000);  // below the idle close: only the deadline ends it
    // The client's 30-second timeout is well beyond the node's deadline, so the client does not
    // give up first.
    slow.timeout = Millis(30000);
    const auto start = Clock::now();
    auto reply = HttpsRequest(host(), options_.port_api, slow);
    const double took = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_FALSE(reply && reply->status == 200) << "a 60-second request was served";
    // These bounds bracket the 10-second deadline, leaving slack for the handshake and for
    // scheduling.
    EXPECT_GE(took, 9.0);
    EXPECT_LT(took, 14.0) << "the whole-request deadline did not cut the connection";
  }
  // A body of 5000 spaces is over the 4 KiB body bound, so the node answers 413.
  auto big = Call("POST", "/v1/users/10001/disconnect", kToken, std::string(5000, ' '));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  // The token padded by 20000 characters pushes the headers past 16 KiB. Either a dropped
  // connection or an error status passes.
  auto huge = Call("GET", "/v1/node", kToken + std::string(20000, 'x'));
  EXPECT_TRUE(!huge || (huge->status >= 400 && huge->status != 200));

  // Eight idle connections from one address fill its places; the next from
  // it is refused, another address is served.
  const std::string crowded = OtherAddress(220);
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    // Raw sockets are bound to the crowded address so the node sees that address as their source.
    // They never start TLS, so each one just holds a place until it is closed at the end.
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, crowded.c_str(), &from.sin_addr);
    inet_pton(AF_INET, host().c_str(), &to.sin_addr);
    to.sin_port = htons(options_.port_api);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    held.push_back(fd);
  }
  // The pause gives the node time to accept all eight connections before the ninth one arrives.
  std::this_thread::sleep_for(Millis(300));
  auto refused = Call("GET", "/v1/node", kToken, "", crowded);
  EXPECT_FALSE(refused && refused->status == 200) << "a ninth connection of one address was served";
  auto other = Call("GET", "/v1/node", kToken, "", OtherAddress(221));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 200);
  for (int fd : held) close(fd);
}

// The status page in a real browser: Debian's Chromium, headless, driven by
// tests/browser/status_page.mjs (playwright-core, installed by
// scripts/setup), enters the token, sees the user's connection, presses its
// disconnect button; the client's socket closes.
TEST_F(HttpsApiTest, StatusPageDisconnectsAUserInABrowser) {
  auto center = BringUpCenter();
  ASSERT_TRUE(center);
  auto pc = Online(*center, kUserA);
  ASSERT_TRUE(pc);
  const std::string url = "https://" + host() + ":" + std::to_string(options_.port_api) + "/";
  std::string error;
  // The browser script gets the page URL, the token and the user id through the environment. Its
  // standard output must be a single JSON object describing what it saw.
  auto browser = ToolProcess::Start(
      "/usr/bin/env", {"node", std::string(IMNODE_BROWSER_TESTS) + "/status_page.mjs"},
      {"IMNODE_URL=" + url, std::string("IMNODE_TOKEN=") + kToken,
       "IMNODE_UID=" + std::to_string(kUserA)},
      &error);
  ASSERT_TRUE(browser) << error;
  int code = -1;
  // The run is limited to 90 seconds. On a timeout the process is killed so it does not outlive
  // the test, and the assertion then prints its output.
  const bool ended = browser->WaitExit(&code, Millis(90000));
  if (!ended) browser->Signal(SIGKILL);
  ASSERT_TRUE(ended) << "the browser run did not end\n" << browser->Out() << browser->Err();
  EXPECT_EQ(code, 0) << browser->Out() << browser->Err();
  auto seen = ParseJson(browser->Out());
  ASSERT_TRUE(seen) << browser->Out() << browser->Err();
  EXPECT_TRUE((*seen)["row_shown"].asBool());
  // These are the user's connection counts the page showed before and after the disconnect button
  // was pressed.
  EXPECT_EQ((*seen)["online_before"].asInt(), 1);
  EXPECT_TRUE((*seen)["session_token_kept"].asBool());
  EXPECT_TRUE((*seen)["charts"].asBool()) << "the chart library did not load";
  EXPECT_TRUE((*seen)["row_gone"].asBool());
  EXPECT_EQ((*seen)["online_after"].asInt(), 0);
  EXPECT_TRUE(pc->conn().WaitClosed(kExpectWait)) << "the client's socket stayed open";
  EXPECT_TRUE(center->Expect(MatchUserChange(kUserA, kUserChgOffline), kExpectWait));
  EXPECT_NE(node_->Logs().find("disconnect user 10001: 1 connection(s) closed"), std::string::npos);
}

TEST_F(HttpsApiTest, PageFilesNeedNoTokenAndCarryAStrictPolicy) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case cases[] = {{"/", "text/html"}, {"/index.html", "text/html"}, {"/app.js", "text/javascript"},
                        {"/app.css", "text/css"}, {"/chart.umd.js", "text/javascript"}};
  for (const Case& c : cases) {
    // An empty token shows that the page files are served without authentication, unlike the /v1
    // endpoints.
    auto reply = Call("GET", c.path, "");
    ASSERT_TRUE(reply) << c.path;
    EXPECT_EQ(reply->status, 200) << c.path;
    EXPECT_NE(reply->headers.find(std::string("Content-Type: ") + c.type), std::string::npos) << c.path;
    EXPECT_NE(reply->headers.find("Content-Security-Policy: default-src 'none'; script-src 'self'"),
              std::string::npos) << c.path;
    EXPECT_FALSE(reply->body.empty());
  }
  // A path that is not one of the page files answers 404.
  auto missing = Call("GET", "/secrets.txt", "");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  // The history endpoint must list five entries under "roads", and "points" must be an array.
  auto history = CallJson("GET", "/v1/history", 200);
  EXPECT_EQ(history["roads"].size(), 5u);
  EXPECT_TRUE(history["points"].isArray());
}

// The node's start with a bad API setting: status 1 and one line naming it.
class HttpsApiStartTest : public ::testing::Test {};

TEST_F(HttpsApiStartTest, BadSettingsFailTheStartNamingTheKey) {
  // Two real certificate pairs are made so that one case can pair a certificate with the other
  // pair's key.
  TempDir dir;
  const std::string cert = dir.path() + "/cert.pem";
  const std::string key = dir.path() + "/key.pem";
  const std::string other_cert = dir.path() + "/other-cert.pem";
  const std::string other_key = dir.path() + "/other-key.pem";
  ASSERT_TRUE(MakeTestCertificate(cert, key));
  ASSERT_TRUE(MakeTestCertificate(other_cert, other_key));
  const std::string garbage = dir.path() + "/garbage.pem";
  // This file has the certificate armor lines but a body that is not base64.
  std::ofstream(garbage) << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  // This is the hex SHA-256 of the real token. The cases break it by dropping one character, by
  // using 64 non-hex 'g's, or by giving a number instead of a string.
  const std::string digest = Sha256Hex(kToken);
  struct Case {
    const char* name;
    std::string cert, key;
    Json::Value token;
    Json::Value drain;
    const char* named;
  };
  // Each case breaks exactly one setting and keeps the others valid, so the key named in the error
  // can only come from that one setting.
  const Case cases[] = {
      {"missing cert file", dir.path() + "/none.pem", key, digest, 30, "\"api_cert\""},
      {"garbage cert", garbage, key, digest, 30, "\"api_cert\""},
      {"key as cert", key, key, digest, 30, "\"api_cert\""},
      {"cert as key", cert, cert, digest, 30, "\"api_key\""},
      {"key of another cert", cert, other_key, digest, 30, "\"api_key\""},
      {"short digest", cert, key, digest.substr(1), 30, "\"api_token_sha256\""},
      {"digest not hex", cert, key, std::string(64, 'g'), 30, "\"api_token_sha256\""},
      {"digest a number", cert, key, 12, 30, "\"api_token_sha256\""},
      {"drain too long", cert, key, digest, 3601, "\"drain_seconds\""},
      {"drain negative", cert, key, digest, -1, "\"drain_seconds\""},
  };
  // Every case reuses octet 76, which is free because a failed start leaves no node running and a
  // node that does start is stopped.
  uint8_t octet = 76;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NodeOptions options;
    options.binary = IMNODE_BIN;
    options.listen_ip = LoopbackHostOrder(octet);
    options.extra["api_cert"] = c.cert;
    options.extra["api_key"] = c.key;
    options.extra["api_token_sha256"] = c.token;
    options.extra["drain_seconds"] = c.drain;
    std::string error;
    // A start that succeeds within 5 seconds is a failure, and that node is stopped before the
    // next case.
    auto node = NodeProcess::Start(options, &error, Millis(5000));
    if (node) {
      ADD_FAILURE() << "the node started";
      int status = 0;
      node->Stop(&status);
      continue;
    }
    // 256 is the raw wait status that encodes exit code 1, the status named in the comment above.
    EXPECT_NE(error.find("exited during start-up (status 256)"), std::string::npos) << error;
    EXPECT_NE(error.find(std::string("configuration key ") + c.named), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace testsupport
