// The operator API's pure parts: listing parameters, ids, paging and
// sorting of copied rows, the per-address failure penalty, and the API
// settings read from a configuration.
#include <gtest/gtest.h>

#include <fstream>

#include "node/api/api_routes.h"
#include "node/api/failure_penalty.h"
#include "node/settings/api_settings.h"

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

TEST(ApiListParamsTest, KnownValuesAreReadAndEverythingElseRefused) {
  struct Case {
    Query query;
    bool ok;
  };
  // Accepted values: known lowercase listener names, known sort keys, a limit from 1 to 1000, an
  // offset without sign or zero padding, and a user from 1 to 4294967295. An empty value or an
  // unknown parameter name is refused.
  const Case cases[] = {
      {{}, true},
      {{{"listener", "mobile"}, {"sort", "queued"}, {"limit", "1000"}, {"offset", "0"}}, true},
      {{{"user", "4294967295"}}, true},
      {{{"listener", "Mobile"}}, false},
      {{{"listener", ""}}, false},
      {{{"sort", "bytes"}}, false},
      {{{"limit", "0"}}, false},
      {{{"limit", "1001"}}, false},
      {{{"limit", "12a"}}, false},
      {{{"offset", "-1"}}, false},
      {{{"offset", "007"}}, false},
      {{{"user", "0"}}, false},
      {{{"user", "4294967296"}}, false},
      {{{"page", "2"}}, false},
  };
  for (const Case& c : cases) {
    ListParams p;
    std::string why;
    const bool ok = ParseListParams(c.query, p, why);
    // The message shows only the first pair of each query.
    EXPECT_EQ(ok, c.ok) << (c.query.empty() ? "(none)" : c.query[0].first + "=" + c.query[0].second);
    if (!ok) {
      // Every refusal comes with a reason.
      EXPECT_FALSE(why.empty());
    }
  }
  ListParams p;
  std::string why;
  ASSERT_TRUE(ParseListParams({{"listener", "mobile"}, {"user", "10001"}, {"limit", "5"}}, p, why));
  // Naming a listener also sets the one_listener flag.
  EXPECT_TRUE(p.one_listener);
  EXPECT_EQ(p.listener, metrics::Listener::kMobile);
  EXPECT_EQ(p.user, 10001u);
  EXPECT_EQ(p.limit, 5u);
}

TEST(ApiListPageTest, FiltersSortsDescendingAndPages) {
  constexpr int64_t kNow = 1000;
  std::vector<ApiConnRow> rows;
  for (uint64_t id = 1; id <= 10; ++id) {
    ApiConnRow r;
    r.id = id;
    r.bytes_in = (id * 7) % 5;  // 2 4 1 3 0 2 4 1 3 0: ties broken by id
    // last_active is kNow - id, so the idle time of each row equals its id.
    r.last_active = kNow - static_cast<int64_t>(id);
    // Even ids belong to user 10001 and odd ids have no user.
    r.user = id % 2 == 0 ? 10001 : 0;
    rows.push_back(r);
  }
  auto ids = [](const Json::Value& page) {
    std::vector<uint64_t> out;
    for (const Json::Value& r : page["connections"]) out.push_back(r["id"].asUInt64());
    return out;
  };
  ListParams p;
  p.sort = ListParams::Sort::kBytesIn;
  p.limit = 4;
  // ListPage takes the rows by non-const reference and may reorder them, so each call gets a fresh
  // copy.
  auto copy = rows;
  Json::Value page = ListPage(copy, p, kNow);
  EXPECT_EQ(page["total"].asUInt(), 10u);
  // Descending bytes_in gives 2,7 (4), 4,9 (3), 1,6 (2), 3,8 (1), 5,10 (0). The first page of 4 is
  // 2,7,4,9, and `total` counts every matching row, not the page.
  EXPECT_EQ(ids(page), (std::vector<uint64_t>{2, 7, 4, 9}));
  p.offset = 8;
  copy = rows;
  // Offset 8 of that order leaves 5,10.
  EXPECT_EQ(ids(ListPage(copy, p, kNow)), (std::vector<uint64_t>{5, 10}));
  p = ListParams{};
  p.sort = ListParams::Sort::kIdle;
  p.user = 10001;
  copy = rows;
  page = ListPage(copy, p, kNow);
  EXPECT_EQ(page["total"].asUInt(), 5u);
  // The user filter keeps the five even ids. Descending idle time (= id) orders them 10,8,6,4,2.
  EXPECT_EQ(ids(page), (std::vector<uint64_t>{10, 8, 6, 4, 2}));
  // idle_seconds = kNow - last_active = 1000 - 990 = 10.
  EXPECT_EQ(page["connections"][0]["idle_seconds"].asInt(), 10);
  EXPECT_EQ(page["connections"][0]["user"].asUInt(), 10001u);
  p.offset = 50;
  copy = rows;
  page = ListPage(copy, p, kNow);
  EXPECT_EQ(page["total"].asUInt(), 5u);
  // An offset past the end gives an empty page, while `total` still reports 5.
  EXPECT_EQ(page["connections"].size(), 0u);
}

TEST(ApiTextTest, TimesAndIds) {
  EXPECT_EQ(Rfc3339(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Rfc3339(1798000000), "2026-12-23T04:26:40Z");
  uint64_t v = 0;
  EXPECT_TRUE(ParseId("18446744073709551615", UINT64_MAX, v));
  EXPECT_EQ(v, UINT64_MAX);
  // ParseId takes plain decimal text only: no empty text, zero, leading zero, value above the
  // bound, exponent, sign or blank.
  for (const char* bad : {"", "0", "01", "18446744073709551616", "1e3", "+1", " 1", "1 "}) {
    EXPECT_FALSE(ParseId(bad, UINT64_MAX, v)) << bad;
  }
}

TEST(FailurePenaltyTest, BlocksGrowAfterTheFreeFailuresAndStayPerAddress) {
  FailurePenalty p;
  int64_t now = 100;
  // The first kFreeFailures failures never block.
  for (unsigned i = 0; i < FailurePenalty::kFreeFailures; ++i) p.Failed("a", now);
  EXPECT_FALSE(p.Blocked("a", now));
  // 1 s, then 2 s, then 4 s ...
  for (int64_t block : {1, 2, 4, 8}) {
    p.Failed("a", now);
    EXPECT_TRUE(p.Blocked("a", now));
    EXPECT_TRUE(p.Blocked("a", now + block - 1));
    EXPECT_FALSE(p.Blocked("a", now + block)) << block;
    now += block;
  }
  EXPECT_FALSE(p.Blocked("b", now));
  // Capped.
  for (int i = 0; i < 40; ++i) p.Failed("a", now);
  EXPECT_TRUE(p.Blocked("a", now + FailurePenalty::kMaxBlockSeconds - 1));
  EXPECT_FALSE(p.Blocked("a", now + FailurePenalty::kMaxBlockSeconds));
  // A success forgets; so does a long quiet.
  p.Succeeded("a");
  EXPECT_FALSE(p.Blocked("a", now));
  for (unsigned i = 0; i <= FailurePenalty::kFreeFailures; ++i) p.Failed("c", now);
  const int64_t later = now + FailurePenalty::kForgetSeconds + 1;
  // This failure comes after more than kForgetSeconds of quiet, so the earlier run is forgotten
  // and this failure counts as the first of a new run.
  p.Failed("c", later);
  EXPECT_FALSE(p.Blocked("c", later)) << "an old run of failures still counted";
}

TEST(FailurePenaltyTest, TheTableStaysBounded) {
  FailurePenalty p;
  for (size_t i = 0; i < FailurePenalty::kMaxAddresses + 100; ++i) {
    p.Failed("addr" + std::to_string(i), 100);
  }
  // Inserting kMaxAddresses + 100 distinct addresses never grows the table past its bound.
  EXPECT_LE(p.Size(), FailurePenalty::kMaxAddresses);
}

TEST(ApiSettingsTest, OnOnlyWithAllThreeAndDrainWithinItsRange) {
  ApiSettings s;
  std::string why;
  Json::Value doc(Json::objectValue);
  // "/nonexistent/" is the directory that relative file names resolve against (see the cert check
  // below). An empty document is accepted with the API off and the default drain.
  ASSERT_TRUE(ReadApiSettings(doc, "/nonexistent/", s, why));
  EXPECT_FALSE(s.Enabled());
  EXPECT_FALSE(s.Partial());
  EXPECT_EQ(s.drain_seconds, kDefaultDrainSeconds);
  // A token alone makes the settings partial, not enabled.
  doc["api_token_sha256"] = std::string(64, 'A');
  ASSERT_TRUE(ReadApiSettings(doc, "/nonexistent/", s, why)) << why;
  EXPECT_TRUE(s.Partial());
  // 64 hex characters decode into the digest, and uppercase hex is accepted: "AA" becomes 0xAA.
  EXPECT_EQ(s.token_digest[0], 0xAA);
  // 0 and 3600 are the inclusive bounds of drain_seconds.
  for (const Json::Value& drain : {Json::Value(0), Json::Value(3600)}) {
    doc["drain_seconds"] = drain;
    EXPECT_TRUE(ReadApiSettings(doc, "/nonexistent/", s, why));
  }
  // A value out of range, negative, given as text or fractional is refused, and the reason names
  // the key in quotes.
  for (const Json::Value& drain : {Json::Value(3601), Json::Value(-5), Json::Value("30"), Json::Value(2.5)}) {
    doc["drain_seconds"] = drain;
    EXPECT_FALSE(ReadApiSettings(doc, "/nonexistent/", s, why));
    EXPECT_NE(why.find("\"drain_seconds\""), std::string::npos) << why;
  }
  doc["drain_seconds"] = 30;
  doc["api_cert"] = "relative.pem";
  // A relative certificate name resolves under the given directory, and the error shows the
  // resolved path.
  EXPECT_FALSE(ReadApiSettings(doc, "/nonexistent/", s, why));
  EXPECT_NE(why.find("/nonexistent/relative.pem"), std::string::npos) << why;
}

}  // namespace
