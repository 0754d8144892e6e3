// Configuration, session and sync kinds: round trips of every kind, the
// hand-written bytes of a configuration entry, the raised total, the rights
// word's JSON form and the encrypted sync notice.
#include "protocol/pkg_config.h"

#include <gtest/gtest.h>

#include "kind_test_util.h"
#include "oxlib/address.h"
#include "oxlib/fs.h"
#include "oxlib/keys.h"

namespace {

using namespace kindtest;

// Builds a group session id from the 32 bytes 0, 7, 14, … 217; the largest, 31 × 7, still fits a
// byte, so the cast never wraps.
PkgSessionId GroupId() {
  uint8_t raw[32];
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i * 7);
  PkgSessionId id;
  id.SetGroup(raw);
  return id;
}

// Every field gets a distinct non-zero value, so a field that Write or Read skips shows up as a
// mismatch after a round trip; the key bytes run upward from 0xA0, which the JSON test below reads
// back as hex text.
PkgSession Session() {
  PkgSession s;
  s.ret = 1;
  s.method = 2;
  s.mask = 0xFFFF;
  s.bits = 3;
  s.xid = GroupId();
  for (int i = 0; i < PkgSession::kKeyLen; ++i) s.key[i] = static_cast<uint8_t>(0xA0 + i);
  s.creator = 10001;
  s.a1 = 10002;
  s.a2 = 10003;
  s.btime = 1700000000;
  s.title = L"Team";
  s.dept = ";d1;";
  s.staff = ";s1;";
  s.allow = ";10004;";
  s.disallow = ";10005;";
  s.timeout = 60;
  s.status = 1;
  return s;
}

// Only k and v vary; f, s, n5 and n6 are fixed at 1 to 4, which is where the trailing 01 02 03 04
// of the hand-written entry bytes comes from.
PkgSysCfg Cfg(const char* k, const char* v) {
  PkgSysCfg c;
  c.k = k;
  c.v = v;
  c.f = 1;
  c.s = 2;
  c.n5 = 3;
  c.n6 = 4;
  return c;
}

// Selector fields get one row per branch, for ServerChg and for SessionContent, so the record
// carried under each branch is exercised.
TEST(ConfigKinds, EveryKindRoundTripsAndRefusesShortBodies) {
  PkgSessionId pair;
  pair.SetPair(10001, 10002);
  CheckKinds({
      Row<PcsPkg_SysCfg>("SysCfg",
                         [](PcsPkg_SysCfg& p) {
                           // Total 9 is above the two entries, so the writer keeps it as set, and
                           // the reader must return it, method, mask and offset unchanged.
                           p.method = kListSet;
                           p.mask = 5;
                           p.total = 9;
                           p.offset = 2;
                           p.entries = {Cfg("client_ver_custom", "1.2"), Cfg("trans_upgrade", "7")};
                         }),
      Row<PcsPkg_ServerChg>("ServerChg with server",
                            [](PcsPkg_ServerChg& p) {
                              // kTypeServer is the type that carries the server record, and
                              // kMaskPrivate makes its private_text travel too; the next row uses
                              // type 1, where only n5 and n6 are filled.
                              p.type = PcsPkg_ServerChg::kTypeServer;
                              p.mask = kMaskPrivate;
                              p.server.guid = Guid('S');
                              p.server.ip = AddrFromIPv4(0x7F000001);
                              p.server.private_text = "p";
                            }),
      Row<PcsPkg_ServerChg>("ServerChg without server",
                            [](PcsPkg_ServerChg& p) {
                              p.type = 1;
                              p.n5 = 5;
                              p.n6 = 6;
                            }),
      Row<PcsPkg_Session>("Session", [](PcsPkg_Session& p) { p.session = Session(); }),
      Row<PcsPkg_Session_Switch>("Session_Switch",
                                 [pair](PcsPkg_Session_Switch& p) {
                                   p.n1 = 1;
                                   p.from = pair;
                                   p.session = Session();
                                 }),
      Row<PcsPkg_Online_SessionContent>("SessionContent one",
                                        [](PcsPkg_Online_SessionContent& p) {
                                          // Kind one writes exactly one item, so a list of one
                                          // keeps the round trip exact.
                                          p.kind = PcsPkg_Online_SessionContent::kKindOne;
                                          p.xid = GroupId();
                                          p.items = {{L"a", 1, 2}};
                                        }),
      Row<PcsPkg_Online_SessionContent>("SessionContent list",
                                        [pair](PcsPkg_Online_SessionContent& p) {
                                          // Kind list writes a count and every item, and a pair id
                                          // here covers the other form of session id.
                                          p.kind = PcsPkg_Online_SessionContent::kKindList;
                                          p.xid = pair;
                                          p.items = {{L"a", 1, 2}, {L"b", 3, 4}};
                                        }),
      Row<PcsPkg_SyncCommon>("SyncCommon",
                             [](PcsPkg_SyncCommon& p) {
                               // Every member is set, so the JSON text carries each of them and
                               // none is dropped as zero or empty.
                               p.xid = GroupId();
                               p.guid = Guid('G');
                               p.u1 = 5;
                               p.u2 = 7;
                               p.str = "s";
                               p.title = "t";
                               p.content = "c";
                             },
                             31),  // zero padding of 16 to 31 bytes
      Row<PcsPkg_SyncFile>("SyncFile",
                           [pair](PcsPkg_SyncFile& p) {
                             p.type = 2;
                             p.guid = Guid('F');
                             p.name = L"a.txt";
                             p.uid = 10001;
                             p.xid = pair;
                             p.syncid = 3;
                             p.syncts = 4;
                             p.offset_b = 5;
                             p.offset_e = 6;
                           }),
      Row<PcsPkg_SyncData>("SyncData",
                           [](PcsPkg_SyncData& p) {
                             p.guid = Guid('F');
                             p.offset = 4096;
                             p.data = {1, 2, 3};
                           }),
  });
}

// The mask and offset are zero, and total is left unset. Trace: method 01, eight mask bytes, total
// 0001, offset 0000, count 0001, key "a" as 0001 61, value "bc" as 0002 6263, then f, s, n5 and n6
// from Cfg.
TEST(SysCfgEntry, HandWrittenWireBytes) {
  PcsPkg_SysCfg p;
  p.method = kListSet;
  p.offset = 0;
  p.entries = {Cfg("a", "bc")};
  // method, mask, total (raised to 1), offset, count, then k, v and 4 bytes.
  EXPECT_EQ(Body(p), Hex("01 0000000000000000 0001 0000 0001  0001 61  0002 6263  01 02 03 04"));
}

// The written total is the larger of the set total and the entry count. Total 0 with 3 entries
// writes 3, total 2 writes 3, total 10 keeps 10, and 0 with no entries stays 0.
TEST(SysCfg, TotalIsRaisedToTheCount) {
  struct Case {
    uint16_t total;
    size_t entries;
    uint16_t written;
  };
  const Case cases[] = {{0, 3, 3}, {2, 3, 3}, {10, 3, 10}, {0, 0, 0}};
  for (const Case& k : cases) {
    PcsPkg_SysCfg p;
    p.total = k.total;
    p.entries.assign(k.entries, Cfg("k", "v"));
    const Bytes body = Body(p);
    // One method byte plus the eight-byte mask put the big-endian total at bytes 9 and 10.
    ASSERT_GE(body.size(), 11u);
    EXPECT_EQ(body[9] << 8 | body[10], k.written) << "total " << k.total;
  }

  // A peer's smaller total is raised on reading as well.
  const Bytes wire = Hex("01 0000000000000000 0000 0000 0002  0001 61 0000 00000000  0001 62 0000 00000000");
  // The wire says total 0 but count 2, each entry with an empty value and four zero bytes. The
  // read must consume all of it and still leave total at 2.
  PcsPkg_SysCfg back;
  ASSERT_EQ(back.UnpackBody(wire.data(), static_cast<int>(wire.size())), static_cast<int>(wire.size()));
  EXPECT_EQ(back.total, 2);
  ASSERT_EQ(back.entries.size(), 2u);
  EXPECT_EQ(back.entries[1].k, "b");
}

// ToJson keys each member by its field name, such as k and s, and FromJson reads the same names
// back, so v and f survive the trip.
TEST(SysCfgEntry, JsonForm) {
  Json::Value obj;
  Cfg("k1", "v1").ToJson(obj);
  EXPECT_EQ(obj["k"].asString(), "k1");
  EXPECT_EQ(obj["s"].asUInt(), 2u);
  PkgSysCfg back;
  back.FromJson(obj);
  EXPECT_EQ(back.v, "v1");
  EXPECT_EQ(back.f, 1);
}

// The keys of the "type_s" object in writing order.
std::vector<std::string> RightKeys(uint32_t rights) {
  // PkgRightsToJson writes into a "type_s" member of the parent, not into the parent itself.
  // jsoncpp's getMemberNames returns the keys sorted, not in the order written.
  Json::Value parent;
  PkgRightsToJson(rights, parent);
  std::vector<std::string> keys;
  for (const std::string& key : parent["type_s"].getMemberNames()) keys.push_back(key);
  return keys;
}

TEST(Rights, WrittenKeys) {
  using Keys = std::vector<std::string>;
  struct Case {
    uint32_t rights;
    Keys keys;  // sorted, as jsoncpp lists members
  };
  // Some keys stand for several bits. 0x200 writes both group-chat keys, 0x2 writes announce
  // beside publish, 0x1A writes publish once with its three own keys, and a zero word writes an
  // empty object.
  const Case cases[] = {
      {0, {}},
      {0x100, {"no_group_chat"}},
      {0x200, {"no_crossdept_group_chat", "no_group_chat"}},
      {0x2, {"announce", "publish"}},
      {0x1A, {"announce", "msgsign", "publish", "remind"}},
      {0x1 | 0x4 | 0x40, {"manager", "sharefile_public", "webim"}},
      {0x80 | 0x400 | 0x800, {"invisible", "no_user_sharefile", "see_other_ip"}},
      {0x1000 | 0x4000 | 0x8000 | 0x20000,
       {"mobile_disable", "no_user_group", "server_status_report", "show_tech"}},
  };
  for (const Case& k : cases) EXPECT_EQ(RightKeys(k.rights), k.keys) << std::hex << k.rights;

  Json::Value parent;
  PkgRightsToJson(0x100, parent);
  // Each key is written with the integer 1.
  EXPECT_EQ(parent["type_s"]["no_group_chat"].asInt(), 1);
}

TEST(Rights, ReadBack) {
  struct Case {
    const char* json;
    uint32_t rights;
  };
  // Publish alone sets all of 0x1A, while publish with specific keys sets only those;
  // no_group_chat sets both group-chat bits (0x300). A value of 0 sets nothing, a string "1"
  // counts, and an array or a missing "type_s" gives 0.
  const Case cases[] = {
      {R"({"type_s":{"publish":1}})", 0x1A},
      {R"({"type_s":{"no_group_chat":1}})", 0x300},
      {R"({"type_s":{"manager":1,"webim":0}})", 0x1},
      {R"({"type_s":{"show_tech":"1"}})", 0x20000},
      {R"({"type_s":[]})", 0},
      {R"({})", 0},
      // A written word that held only some publishing rights reads back
      // without the others.
      {R"({"type_s":{"publish":1,"announce":1}})", 0x2},
      {R"({"type_s":{"publish":1,"remind":1,"msgsign":1}})", 0x18},
  };
  for (const Case& k : cases) {
    Json::Value parent;
    ASSERT_TRUE(JsonFromString(parent, k.json)) << k.json;
    EXPECT_EQ(PkgRightsFromJson(parent), k.rights) << k.json;
  }
}

TEST(Rights, EveryRightReadsBackAloneExceptTheGroupChatPair) {
  // 0x100 has no key of its own, so either group-chat bit reads back as both
  // (the stricter reading).
  for (uint32_t bit = 1; bit != 0x40000; bit <<= 1) {
    Json::Value parent;
    PkgRightsToJson(bit, parent);
    // A group-chat bit expects the whole kRightNoGroupChat value, so 0x100 written alone reads
    // back with 0x200 as well, as the no_group_chat case above shows.
    const uint32_t expect = (bit & kRightNoGroupChat) ? kRightNoGroupChat : bit;
    // Bits outside this set, such as 0x20, 0x2000 and 0x10000, write no key and so read back as 0.
    const uint32_t known = 0x1 | 0x1A | 0x4 | 0x40 | 0x80 | 0x300 | 0x400 | 0x800 | 0x1000 |
                           0x4000 | 0x8000 | 0x20000;
    EXPECT_EQ(PkgRightsFromJson(parent), (known & bit) ? expect : 0u) << std::hex << bit;
  }
}

TEST(SyncCommon, AbsentMembersAndEncryptedBody) {
  PcsPkg_SyncCommon p;
  p.u1 = 5;
  p.u2 = 7;
  Json::Value obj;
  // ToJson writes only non-zero or non-empty members. With just u1 and u2 set the object has
  // exactly two members, and u2 = 0 drops u2 as well; the unset xid is absent.
  p.ToJson(obj);
  EXPECT_EQ(obj["u1"].asUInt64(), 5u);
  EXPECT_EQ(obj["u2"].asUInt64(), 7u);
  EXPECT_EQ(obj.size(), 2u);

  p.u2 = 0;
  Json::Value obj2;
  p.ToJson(obj2);
  EXPECT_FALSE(obj2.isMember("u2"));
  EXPECT_FALSE(obj2.isMember("xid"));

  // The body is the JSON text under the packet key.
  const Bytes body = Body(p);
  // The body is the encrypted JSON text padded to whole 16-byte blocks. JsonFromString with the
  // packet key decrypts and parses it.
  ASSERT_EQ(body.size() % 16, 0u);
  Json::Value decoded;
  ASSERT_TRUE(JsonFromString(decoded, std::string(body.begin(), body.end()), &kDefaultPacketKey));
  EXPECT_EQ(decoded["u1"].asUInt64(), 5u);

  // Bytes that do not decrypt to an object fail the read.
  Bytes junk(32, 0x41);
  PcsPkg_SyncCommon back;
  // Thirty-two bytes of 0x41 do not decrypt to a JSON object, so UnpackBody returns a negative
  // result.
  EXPECT_LT(back.UnpackBody(junk.data(), static_cast<int>(junk.size())), 0);
}

TEST(SyncCommon, LargeBodyAsksForALargerBuffer) {
  PcsPkg_SyncCommon p;
  p.content.assign(20000, 'x');
  Bytes small(16384);
  // Into a too-small buffer PackBody returns minus the size it needs. The 20000-byte content plus
  // the JSON text and padding push that need past 20000, and a buffer of exactly that size takes
  // the body and returns the same length.
  const int r = p.PackBody(small.data(), static_cast<int>(small.size()));
  EXPECT_LT(r, -20000);
  Bytes big(static_cast<size_t>(-r));
  EXPECT_EQ(p.PackBody(big.data(), static_cast<int>(big.size())), -r);
}

TEST(Session, SwitchFormLeavesOutRetAndKey) {
  const PkgSession s = Session();
  Bytes whole(512), part(512);
  PkgCursor cw(whole.data(), static_cast<int>(whole.size()));
  PkgCursor cp(part.data(), static_cast<int>(part.size()));
  s.Write(cw, true);
  s.Write(cp, false);
  // The flag chooses the form: true writes ret (one byte) and the key, false leaves both out, so
  // the two lengths differ by 1 + kKeyLen.
  EXPECT_EQ(cw.result() - cp.result(), 1 + PkgSession::kKeyLen);

  PkgSession back;
  PkgCursor r(part.data(), cp.result());
  // The short form must be read with the same flag. It consumes exactly the bytes written and
  // leaves ret at its default 0.
  back.Read(r, false);
  EXPECT_EQ(r.result(), cp.result());
  EXPECT_EQ(back.ret, 0);
  EXPECT_EQ(back.title, s.title);
  EXPECT_EQ(back.status, s.status);
}

TEST(Session, JsonForm) {
  PkgSession s = Session();
  // A non-ASCII title checks the wide-to-UTF-8 conversion: U+4E2D and U+6587 become the six bytes
  // E4 B8 AD E6 96 87.
  s.title = L"\u4E2D\u6587";
  Json::Value obj;
  s.ToJson(obj);
  EXPECT_EQ(obj["xid"].asString(), s.xid.ToText());
  EXPECT_EQ(obj["title"].asString(), "\xE4\xB8\xAD\xE6\x96\x87");
  // The key appears as upper-case hex of its bytes, 0xA0 to 0xAF as Session() filled them.
  EXPECT_EQ(obj["key"].asString(), "A0A1A2A3A4A5A6A7A8A9AAABACADAEAF");
  PkgSession back;
  back.FromJson(obj);
  // FromJson must restore every field, so the whole record compares equal.
  EXPECT_EQ(back, s);
}

TEST(SessionContent, KindSelectsTheItems) {
  struct Case {
    uint8_t kind;
    size_t items;
    size_t body_after_header;
  };
  // Item: wide string (2 + 1) and two uint64 = 19 bytes.
  const Case cases[] = {{1, 0, 18}, {1, 2, 19}, {2, 2, 4 + 38}, {2, 0, 4}, {3, 2, 0}};
  for (const Case& k : cases) {
    PcsPkg_Online_SessionContent p;
    p.kind = k.kind;
    p.items.assign(k.items, {L"x", 1, 2});
    // Three bytes and an empty session id (2 bytes) come first.
    EXPECT_EQ(Body(p).size(), 5 + k.body_after_header) << "kind " << int(k.kind);
  }
}

TEST(SyncData, RefusesAClaimedLengthBeyondTheBody) {
  // Thirty-two ASCII 'F's fill the guid, then come an 8-byte zero offset and a length of 0x10.
  // Only two data bytes follow, so the read must fail rather than run past the body.
  const Bytes wire = Cat({Ascii(std::string(32, 'F')), Hex("0000000000000000 0010 01 02")});
  PcsPkg_SyncData p;
  EXPECT_LT(p.UnpackBody(wire.data(), static_cast<int>(wire.size())), 0);
}

}  // namespace
