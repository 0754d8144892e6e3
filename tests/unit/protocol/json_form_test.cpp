// JSON form of packets: trailer and header objects, the receiver-list text,
// the kinds table (every kind with a JSON form reads back what it wrote;
// kinds without one are refused), member conventions, the text form, and
// wide-string conversion that leaves other threads' locale alone.
#include "protocol/json_form.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "kind_test_util.h"
#include "oxlib/keys.h"
#include "oxlib/text.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"

namespace {

using namespace kindtest;

// Fills the whole text buffer with one character. Guid('I') is expected to write as 32 'I's in the
// TransFile row.
OxGuid Guid(char fill) {
  OxGuid g;
  std::memset(g.text, fill, sizeof g.text);
  return g;
}

// EXPECT rather than ASSERT, so a failed conversion is reported and the empty text it returns
// fails the caller's comparison too.
std::string Text(const Json::Value& v) {
  std::string out;
  EXPECT_TRUE(PkgJsonToText(v, out));
  return out;
}

// ---- trailer ----

struct TrailerCase {
  const char* name;
  PkgTrailer trailer;
  const char* json;  // the text of the whole object ("{}" when no "t")
};

TEST(JsonTrailer, WritesOnlyWhatIsSetAndReadsItBack) {
  PkgTrailer with_route;
  with_route.routes.push_back(PkgRoute{7, 9, kRouteOnline, "x"});
  PkgTrailer receivers;
  receivers.recver = {5, 6};
  PkgTrailer reply;
  // 1ull << 40 writes as 1099511627776, a number beyond 32 bits in the JSON text.
  reply.wnd = 1ull << 40;
  reply.msg = 9;
  // The expected texts show sorted keys, wnd written whenever "t" is present, and msg written only
  // beside a non-zero wnd.
  const TrailerCase cases[] = {
      {"empty trailer: no t", PkgTrailer{}, "{}"},
      {"receivers without reply target", receivers, R"({"t":{"recver":";5;6;","wnd":0}})"},
      {"reply target", reply, R"({"t":{"msg":9,"wnd":1099511627776}})"},
      // Route entries have no JSON form, but the trailer is not empty.
      {"routes only", with_route, R"({"t":{"wnd":0}})"},
  };
  for (const TrailerCase& c : cases) {
    SCOPED_TRACE(c.name);
    PPkg_Logoff p;
    p.t = c.trailer;
    Json::Value obj(Json::objectValue);
    PkgTrailerToJson(p, obj);
    EXPECT_EQ(Text(obj), c.json);

    PPkg_Logoff back;
    back.t.msg = 77;  // a stale value must not survive a read with wnd 0
    // The receivers are prefilled with {1, 2, 3} to show whether the read touched them at all.
    back.t.recver = {1, 2, 3};
    PkgTrailerFromJson(back, obj);
    if (!obj.isMember("t")) {
      EXPECT_EQ(back.t.recver, (std::vector<uint32_t>{1, 2, 3}));  // nothing read
      continue;
    }
    EXPECT_EQ(back.t.wnd, c.trailer.wnd);
    // msg is taken only beside a non-zero wnd. Otherwise it reads as 0, which clears the stale 77.
    EXPECT_EQ(back.t.msg, c.trailer.wnd != 0 ? c.trailer.msg : 0u);
    EXPECT_EQ(back.t.recver, c.trailer.recver);
  }
}

TEST(JsonTrailer, ReceiverTextSplitsAtAnyNonDigit) {
  struct Case {
    const char* text;
    std::vector<uint32_t> ids;
  } const cases[] = {
      {";5;6;", {5, 6}},
      {"7,8", {7, 8}},
      {"", {}},
      {";", {}},
      {"abc", {}},
      {"1;;1", {1, 1}},
      {" 12 x34", {12, 34}},
      {"4294967295", {4294967295u}},
      {"4294967296;3;99999999999999999999999", {3}},
  };
  // out starts as {42}, so each case also shows the list is cleared. 4294967296 (2^32) and the
  // 23-digit run overflow 32 bits and are dropped whole, while the 3 between them is kept.
  for (const Case& c : cases) {
    std::vector<uint32_t> out = {42};
    PkgRecverFromText(c.text, out);
    EXPECT_EQ(out, c.ids) << c.text;
  }
  // The written form wraps every id in semicolons, and an empty list writes as an empty text.
  EXPECT_EQ(PkgRecverText(std::vector<uint32_t>{12, 34}), ";12;34;");
  EXPECT_EQ(PkgRecverText(std::vector<uint32_t>{}), "");
}

TEST(JsonTrailer, ReceiverListIsBoundedLikeTheWire) {
  std::string text;
  // kMaxRecvers + 50 entries are read as exactly kMaxRecvers, with the extra 50 dropped.
  for (size_t i = 0; i < kMaxRecvers + 50; ++i) text += ";1";
  std::vector<uint32_t> out;
  PkgRecverFromText(text, out);
  EXPECT_EQ(out.size(), kMaxRecvers);
}

// ---- header ----

TEST(JsonHeader, RoundTripsAndIgnoresAMissingObject) {
  PPkg_Logoff p;
  p.h.mark = kMarkReply | kMarkToMobile;
  // r above 2^31 and s above 65535 check that both are written as full unsigned numbers.
  p.h.r = 4294957296u;
  p.h.s = 70000;
  Json::Value obj(Json::objectValue);
  PkgHeaderToJson(p, obj);
  EXPECT_EQ(Text(obj["h"]), R"({"cmd":2,"mark":264,"r":4294957296,"s":70000,"ver":1})");

  PcsPkg_TransRemove back;
  // Reading into a different kind replaces its cmd with the 2 written by the logoff packet.
  PkgHeaderFromJson(back, obj);
  EXPECT_EQ(back.h.cmd, 2);
  EXPECT_EQ(back.h.mark, p.h.mark);
  EXPECT_EQ(back.h.r, p.h.r);
  EXPECT_EQ(back.h.s, p.h.s);

  // An empty object, a null "h" and a top-level array all count as no header, so cmd and s keep
  // their earlier values.
  for (const char* absent : {R"({})", R"({"h":null})", R"([1,2])"}) {
    Json::Value none;
    ASSERT_TRUE(PkgJsonFromText(absent, none));
    PcsPkg_TransRemove same;
    same.h.s = 10001;
    PkgHeaderFromJson(same, none);
    EXPECT_EQ(same.h.cmd, kCmdTransRemove) << absent;
    EXPECT_EQ(same.h.s, 10001u) << absent;
  }

  Json::Value partial;
  // "7" given as a string still reads as the number 7.
  ASSERT_TRUE(PkgJsonFromText(R"({"h":{"cmd":"7"}})", partial));
  PcsPkg_TransRemove part;
  PkgHeaderFromJson(part, partial);
  EXPECT_EQ(part.h.cmd, 7);
  EXPECT_EQ(part.h.s, 0u);  // missing keys read as 0
}

// ---- kinds ----

struct JsonKindRow {
  const char* name;
  std::function<std::unique_ptr<PPkg>()> filled;
  std::function<std::unique_ptr<PPkg>()> empty;
  // Members whose value must appear as given in the JSON object.
  std::vector<std::pair<const char*, Json::Value>> expect;
};

template <class P, class Fill>
JsonKindRow JRow(const char* name, Fill fill,
                 std::vector<std::pair<const char*, Json::Value>> expect = {}) {
  KindRow k = Row<P>(name, fill);
  return JsonKindRow{name, k.filled, k.empty, std::move(expect)};
}

// The JSON of a packet without the member that is regenerated on every write.
Json::Value StableJson(const PPkg& p) {
  Json::Value obj(Json::objectValue);
  EXPECT_TRUE(PkgToJson(p, obj));
  // "rand" is regenerated on every write, so two writes would never compare equal with it present.
  obj.removeMember("rand");
  return obj;
}

TEST(JsonKinds, EveryKindWithAJsonFormReadsBackWhatItWrote) {
  const std::vector<JsonKindRow> rows = {
      JRow<PcsPkg_Online_ConnectMe>(
          "ConnectMe",
          [](PcsPkg_Online_ConnectMe& p) {
            p.f1 = 3;
            // The address is written as its dotted text and the port as a number, per the expected
            // members.
            TextToAddr("10.1.2.3", p.addr);
            p.port = 40000;
            p.f4 = 4;
            p.f5 = 5;
            p.f6 = 6;
            p.f7 = 7;
            p.f8 = 8;
          },
          {{"addr", "10.1.2.3"}, {"port", 40000}}),
      JRow<PcsPkg_TransFile>(
          "TransFile",
          [](PcsPkg_TransFile& p) {
            p.tMethod = kTransFetch;
            p.tId = Guid('I');
            // U+6587 is expected as the three UTF-8 bytes E6 96 87 under "tName".
            p.tName = L"\u6587";
            p.fSize = 1ull << 40;
          },
          {{"tId", std::string(32, 'I')}, {"tName", "\xE6\x96\x87"}}),
      JRow<PcsPkg_TransData>("TransData",
                             [](PcsPkg_TransData& p) {
                               p.tId = Guid('D');
                               p.fIndex = 2;
                               p.fOffset = 4096;
                             }),
      JRow<PcsPkg_TransRemove>("TransRemove",
                               [](PcsPkg_TransRemove& p) {
                                 p.tid = Guid('R');
                                 p.name = L"n\u00E4me";
                               }),
      JRow<PPkg_Logoff>(
          "Logoff",
          [](PPkg_Logoff& p) {
            // 4294957296 exceeds the signed 32-bit range, so "uid" must be written unsigned.
            p.uid = 4294957296u;
            p.reason = kLogoffReplaced;
            p.text = L"bye \u00FC";
          },
          {{"uid", 4294957296u}, {"reason", 4}, {"code", 255}, {"text", "bye \xC3\xBC"}}),
      JRow<PcsPkg_Online_LoginR>(
          "Online_LoginR",
          [](PcsPkg_Online_LoginR& p) {
            p.result = kOnlineLoginTooMany;
            p.f4 = Guid('4');
            p.f9[0] = 0xAB;
            std::memcpy(p.f10, "fixed", 5);
            // An IPv6 address, written back as the same text under "f12".
            TextToAddr("::1", p.f12);
            p.cfg.push_back(PkgSysCfg{"k", "v", 1, 2, 0, 0});
          },
          {{"result", 2}, {"f12", "::1"}, {"f10", "fixed"}}),
      JRow<PPkg_Msg>("Msg",
                     [](PPkg_Msg& p) {
                       p.xid.SetPair(10001, 10002);
                       // 5 << 32 | 1 needs the full 64 bits of id.
                       p.id = 5ull << 32 | 1;
                       MsgText t;
                       t.text = L"hi \u4F60";
                       p.SetContent(t);
                     },
                     {{"xid", "10001;10002"}, {"type", 1}}),
      JRow<PPkg_SysMsg>("SysMsg", [](PPkg_SysMsg& p) { p.title = L"t\u00E9"; }),
  };
  for (const JsonKindRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto in = row.filled();
    // Every row carries one receiver, so the trailer is part of each round trip.
    in->t.recver = {10001};
    const Json::Value obj = StableJson(*in);
    for (const auto& [key, value] : row.expect) EXPECT_EQ(Text(obj[key]), Text(value)) << key;

    Json::Value parsed;
    ASSERT_TRUE(PkgJsonFromText(Text(obj), parsed));
    auto out = row.empty();
    ASSERT_TRUE(PkgFromJson(*out, parsed));
    EXPECT_EQ(StableJson(*out), obj);
    EXPECT_EQ(out->t.recver, in->t.recver);
  }
}

TEST(JsonKinds, KindsWithoutAJsonFormAreRefused) {
  PPkg_Unknown unknown;
  PcsPkg_Server_Query query;
  for (PPkg* p : std::initializer_list<PPkg*>{&unknown, &query}) {
    // These kinds have no JSON ops, so each entry point below refuses them.
    EXPECT_EQ(PkgJsonOpsOf(*p), nullptr);
    Json::Value obj(Json::objectValue);
    EXPECT_FALSE(PkgToJson(*p, obj));
    EXPECT_FALSE(PkgBodyToJson(*p, obj));
    EXPECT_TRUE(obj.empty());
    obj["h"]["cmd"] = 9;
    const uint8_t cmd = p->h.cmd;
    EXPECT_FALSE(PkgFromJson(*p, obj));
    // The header in the object is not applied either: cmd keeps its earlier value rather than
    // becoming 9.
    EXPECT_EQ(p->h.cmd, cmd);
  }
}

// ---- member conventions ----

TEST(JsonMembers, MalformedValuesReadAsEmpty) {
  Json::Value obj;
  ASSERT_TRUE(PkgJsonFromText(
      R"({"g":"short","a":"no.address","s":"1;1","w":"\u00e4","x":"zz","n":5})", obj));
  // Each target is preset to a non-empty value, so the checks show the malformed member replaced
  // it with an empty one.
  OxGuid g = Guid('G');
  JsonGetId32(obj, "g", g);
  EXPECT_TRUE(GuidIsEmpty(g));
  OxAddr a = AddrFromIPv4(0x7F000001);
  JsonGetAddr(obj, "a", a);
  EXPECT_EQ(a.family, kAddrFamilyNone);
  PkgSessionId sid;
  sid.SetPair(1, 2);
  JsonGetSid(obj, "s", sid);  // two equal ids are no conversation
  EXPECT_EQ(sid.len, 0);
  EXPECT_EQ(JsonWide(obj, "w"), L"\u00E4");
  EXPECT_EQ(JsonWide(obj, "n"), L"");  // not a text
  uint8_t bytes[2] = {1, 2};
  JsonGetHex(obj, "x", bytes, 2);
  // "zz" is not hex, so both bytes read as zero rather than keeping 1 and 2.
  EXPECT_EQ(bytes[0] | bytes[1], 0);

  // Malformed UTF-8 and unpaired surrogates convert to nothing.
  Json::Value bad(Json::objectValue);
  // 0xC3 starts a two-byte UTF-8 sequence, but '(' is not a continuation byte.
  bad["w"] = std::string("\xC3(", 2);
  EXPECT_EQ(JsonWide(bad, "w"), L"");
  // 0xD800 is a high surrogate with no low one after it, so it writes as an empty string.
  JsonPutWide(bad, "s", std::wstring(1, static_cast<wchar_t>(0xD800)));
  EXPECT_EQ(bad["s"].asString(), "");
}

// ---- text form ----

TEST(JsonText, CompactUtf8AndKeyed) {
  Json::Value obj(Json::objectValue);
  obj["name"] = "\xE6\x96\x87";
  obj["n"] = 1;
  std::string text;
  ASSERT_TRUE(PkgJsonToText(obj, text));
  // Keys come out sorted, "n" before "name", with no spaces and the UTF-8 bytes unescaped.
  EXPECT_EQ(text, "{\"n\":1,\"name\":\"\xE6\x96\x87\"}");

  Json::Value back;
  // The reader accepts block and line comments.
  ASSERT_TRUE(PkgJsonFromText("/* note */ {\"n\": 1, // more\n \"name\":\"\xE6\x96\x87\"}", back));
  EXPECT_EQ(back, obj);
  EXPECT_FALSE(PkgJsonFromText("{\"n\":", back));
  // A failed parse leaves the target null rather than keeping the earlier object.
  EXPECT_TRUE(back.isNull());

  const AesKey key = DefaultProtocolKeys().packet_key;
  std::string sealed;
  // With a key, the text is encrypted: its length is a multiple of 16, no key name is visible, and
  // reading with the same key restores the object.
  ASSERT_TRUE(PkgJsonToText(obj, sealed, &key));
  EXPECT_EQ(sealed.size() % 16, 0u);
  EXPECT_EQ(sealed.find("name"), std::string::npos);
  ASSERT_TRUE(PkgJsonFromText(sealed, back, &key));
  EXPECT_EQ(back, obj);
}

// ---- wide strings and other threads ----

// Another thread converts text under the process locale (the C locale in
// tests, where non-ASCII does not convert) while this one converts JSON text.
// A conversion that switched the process locale would let the other thread
// see a different result.
TEST(JsonWideText, NonAsciiSurvivesWhileAnotherThreadConverts) {
  // Latin and CJK characters plus U+1F389, a character beyond the basic plane.
  const std::wstring sample = L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F389";
  std::atomic<bool> stop{false};
  std::atomic<int> surprises{0};
  std::thread other([&] {
    for (int i = 0; i < 200000 && !stop.load(); ++i) {
      std::string narrow;
      // In the C locale this narrowing of ü fails. Any success means the process locale changed
      // under this thread.
      if (NarrowFromWide(L"\u00FC", narrow)) surprises.fetch_add(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    PPkg_Logoff p;
    p.text = sample;
    Json::Value obj(Json::objectValue);
    ASSERT_TRUE(PkgToJson(p, obj));
    Json::Value parsed;
    ASSERT_TRUE(PkgJsonFromText(Text(obj), parsed));
    PPkg_Logoff back;
    ASSERT_TRUE(PkgFromJson(back, parsed));
    ASSERT_EQ(back.text, sample) << "round " << i;
  }
  // The other thread is stopped and joined before its count is read.
  stop = true;
  other.join();
  EXPECT_EQ(surprises.load(), 0);
}

}  // namespace
