// Friend packets and pair keys: round trips of the packet for every
// sub-record type, the size of the binary and the absent sub-records, the
// folder and block-list records taking the packet's method, malformed JSON
// text, the friendship check's keys, the friend list in both forms, and pair
// keys checked against values computed by an independent Blowfish.
#include "protocol/pkg_friend.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "kind_test_util.h"
#include "oxlib/keys.h"

namespace {

using namespace kindtest;

// Offset of the sub-record in a friend packet's body (ret, method, type).
constexpr size_t kSubAt = 3;

// Dependent record reused by the friend, ask and accept fixtures. Each field it sets is non-empty,
// so a read that dropped one would fail the equality checks, and the two wide texts go through the
// wide-string path.
PkgFriendDep SomeDep() {
  PkgFriendDep d;
  d.alian = L"Ann";
  d.tag = L"work";
  d.folder = "F";
  d.cfg = "c";
  d.info = "i";
  return d;
}

PkgFriendFolder SomeFolder() {
  PkgFriendFolder f;
  // Method 1 differs from the packet methods used below (2, 4 and 9), which lets the checks tell
  // whether the record's own method or the packet's travels.
  f.method = 1;
  f.guid = Guid('F');
  f.parent = Guid('P');
  f.name = L"friends";
  f.weight = 3;
  // create and modified differ by one second, so a swap of the two would break the round trip.
  f.create = 1700000000;
  f.modified = 1700000001;
  f.info = "x";
  return f;
}

PkgFriendBlack SomeBlack() {
  PkgFriendBlack b;
  // As with the folder, the packet's method replaces this one on the wire;
  // FolderAndBlockRecordsTakeThePacketsMethod checks this.
  b.method = 1;
  b.account = "spam";
  b.uid = 10009;
  b.begin = 1;
  b.end = 2;
  b.info = L"no";
  return b;
}

PkgFriend SomeFriend() {
  PkgFriend f;
  f.fid = "fid";
  f.account = "bob";
  f.key_fpub = "fpub";
  f.key_pri = "pri";
  f.key_pub = "pub";
  f.uid = 10002;
  f.begin = 5;
  f.end = 6;
  f.status = 1;
  // Same id as SomeFolder's guid, so the friend points at a folder present in the same list.
  f.folder = Guid('F');
  f.fdep = SomeDep();
  return f;
}

PkgFriendAsk SomeAsk() {
  PkgFriendAsk a;
  a.cnt = 1;
  a.method = 2;
  a.fid = "fid";
  a.time = 1700000000;
  a.valid = 86400;
  a.prikey = "pri";
  a.pubkey = "pub";
  a.msg = "hello";
  a.asker.uid = 10001;
  a.asker.name = "Ann";
  a.accor.uid = 10002;
  a.acc_dep = SomeDep();
  return a;
}

template <class Fill>
KindRow FriendRow(const char* name, uint8_t type, Fill fill) {
  // The type is captured by value along with the filler. ret 1 and method 2 are set before fill
  // runs, so a filler could still override them.
  return Row<PcsPkg_Online_Friend>(name, [type, fill](PcsPkg_Online_Friend& p) {
    p.ret = 1;
    p.method = 2;
    p.type = type;
    fill(p);
  });
}

TEST(FriendPacket, EverySubRecordRoundTripsAndRefusesShortBodies) {
  CheckKinds({
      FriendRow("search", kFriendSearch,
                [](auto& p) {
                  p.search.begin = 20;
                  p.search.words = "bob";
                  p.search.items.append("10002");
                }),
      FriendRow("add", kFriendAdd, [](auto& p) { p.add = SomeAsk(); }),
      FriendRow("update", kFriendUpdate,
                [](auto& p) {
                  p.update.u = 10002;
                  // 1ull << 40 does not fit in 32 bits, so l survives only if it travels as the
                  // eight bytes shown in SubRecordSizeDependsOnType.
                  p.update.l = 1ull << 40;
                }),
      FriendRow("del", kFriendDel,
                [](auto& p) {
                  p.del.ask = 10001;
                  p.del.accept = 10002;
                  p.del.sendt = 9;
                }),
      FriendRow("accept", kFriendAccept,
                [](auto& p) {
                  p.accept.time = 7;
                  p.accept.ask = SomeAsk();
                  p.accept.ask_dep = SomeDep();
                  p.accept.acc_i.email = "b@x";
                }),
      FriendRow("deny", kFriendDeny,
                [](auto& p) {
                  p.deny.fid = "fid";
                  p.deny.asker = 10001;
                  p.deny.msg = "no";
                }),
      FriendRow("chk", kFriendChk,
                [](auto& p) {
                  p.chk.ask_uid = 10001;
                  p.chk.friend_uid = 10002;
                  // The same text PkgPairKeyToText gives for the uid pair 7 and 9 in the pair-key
                  // tests below.
                  p.chk.friend_key = "9BB12351AB6B63B6";
                }),
      FriendRow("folder", kFriendFolder, [](auto& p) { p.folder = SomeFolder(); }),
      FriendRow("black", kFriendBlack, [](auto& p) { p.black = SomeBlack(); }),
      FriendRow("no sub-record", 3, [](auto&) {}),
  });
}

// What a read gives back, field by field, for the sub-records kept as JSON
// text and the binary ones alike.
TEST(FriendPacket, ReadBackHoldsTheSubRecord) {
  PcsPkg_Online_Friend in;
  in.type = kFriendAccept;
  in.accept.ask = SomeAsk();
  in.accept.ask_i.title = "Dr";
  PcsPkg_Online_Friend out;
  Reframe(in, out);
  // The whole accept record, including the nested ask and ask_i, must compare equal after the
  // frame is rewritten and read.
  EXPECT_EQ(out.accept, in.accept);

  // in and out are reused. add and accept stay filled from before, and only the type now selects
  // the folder record.
  in.type = kFriendFolder;
  in.method = 4;
  in.folder = SomeFolder();
  Reframe(in, out);
  PkgFriendFolder expected = SomeFolder();
  // The read-back folder carries the packet's method 4 in place of its own 1, so the expected
  // value is patched to match.
  expected.method = 4;
  EXPECT_EQ(out.folder, expected);
}

TEST(FriendPacket, SubRecordSizeDependsOnType) {
  struct Case {
    uint8_t type;
    size_t sub_bytes;
  };
  // Only kFriendUpdate expects a sub-record. The other types expect none, although update, folder
  // and add are filled in every pass.
  for (const Case& c : {Case{kFriendUpdate, 13}, Case{3, 0}, Case{1, 0}, Case{16, 0},
                        Case{31, 0}, Case{255, 0}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    PcsPkg_Online_Friend p;
    p.type = c.type;
    p.update.u = 10002;
    p.folder = SomeFolder();  // travels only under its own type
    p.add = SomeAsk();
    // The body is the ret, method and type bytes plus the sub-record: 3 + 13 = 16 for an update,
    // and 3 for the rest.
    EXPECT_EQ(Body(p).size(), kSubAt + c.sub_bytes);
  }
  PcsPkg_Online_Friend p;
  p.type = kFriendUpdate;
  p.update.v = 1;
  p.update.u = 10002;
  p.update.l = 3;
  // Traced: 00 is ret, 00 is method, 0b is the type byte, 01 is v, 00002712 is 10002 big-endian
  // for u, and eight bytes hold 3 for l. The sub-record is 1 + 4 + 8 = 13 bytes.
  EXPECT_EQ(Body(p), Hex("00 00 0b 01 00002712 0000000000000003"));
}

TEST(FriendPacket, FolderAndBlockRecordsTakeThePacketsMethod) {
  for (uint8_t type : {kFriendFolder, kFriendBlack}) {
    SCOPED_TRACE(static_cast<int>(type));
    PcsPkg_Online_Friend p;
    p.method = 9;
    p.type = type;
    // Both records get method 1 whichever type is written, so a 9 at the sub-record's start can
    // only come from the packet.
    p.folder.method = 1;
    p.black.method = 1;
    const Bytes body = Body(p);
    ASSERT_GT(body.size(), kSubAt);
    EXPECT_EQ(body[1], 9);
    // The sub-record's first byte, right after the 3-byte prefix, holds the packet's method 9
    // rather than the record's 1.
    EXPECT_EQ(body[kSubAt], 9);
  }
}

// Sub-records kept as JSON text: what a peer's text does to the read.
TEST(FriendPacket, JsonTextSubRecords) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"empty text reads as defaults", "", true},
      {"object", R"({"ver":1,"ret":2,"ask":10001,"accept":10002,"sendt":5})", true},
      {"not JSON", "{ver:", false},
      {"an array is not a record", "[1,2]", false},
      {"a number is not a record", "12", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Prefix of ret 0, method 0 and type 0c. The checks on p.del show that this type's sub-record
    // is the del record, kept as JSON text.
    Bytes body = Hex("00 00 0c");
    // Two-byte length, high byte first, then the text itself. The empty case gives 00 00 and no
    // text.
    body.push_back(static_cast<uint8_t>(c.text.size() >> 8));
    body.push_back(static_cast<uint8_t>(c.text.size()));
    body.insert(body.end(), c.text.begin(), c.text.end());
    PcsPkg_Online_Friend p;
    // 99 is a stale value. The empty text must reset ret to 0 rather than leave it, and the object
    // must set it to 2.
    p.del.ret = 99;
    const int r = p.UnpackBody(body.data(), static_cast<int>(body.size()));
    if (!c.accepted) {
      EXPECT_LT(r, 0);
      continue;
    }
    // An accepted read reports the whole body as consumed.
    EXPECT_EQ(r, static_cast<int>(body.size()));
    EXPECT_EQ(p.del.ret, c.text.empty() ? 0u : 2u);
    EXPECT_EQ(p.del.accept, c.text.empty() ? 0u : 10002u);
  }
}

// A JSON text longer than a string field can carry is never cut short: the
// packet does not pack at any buffer size.
TEST(FriendPacket, OversizedJsonTextIsNotPacked) {
  PcsPkg_Online_Friend p;
  p.type = kFriendAdd;
  // 70000 bytes is beyond 65535, the largest length the two-byte prefix built in
  // JsonTextSubRecords can express.
  p.add.msg = std::string(70000, 'm');
  // The buffer is large enough to hold the text, so a refusal comes from the length and not from
  // lack of space.
  Bytes buf(200000);
  EXPECT_LT(p.PackBody(buf.data(), static_cast<int>(buf.size())), 0);
  EXPECT_LT(p.PackTcp(buf.data(), static_cast<int>(buf.size())), 0);
}

TEST(FriendChk, WritesUidKeysAndReadsThemOrTheShortKeys) {
  PkgFriendChk chk;
  chk.ret = 1;
  chk.ask_uid = 10001;
  chk.friend_uid = 10002;
  chk.friend_key = "k";
  Json::Value o;
  chk.ToJson(o);
  // The writer uses only the long uid keys plus ver, ret and friend_key. The short keys never
  // appear.
  const std::vector<std::string> names = o.getMemberNames();
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"ver", "ret", "ask_uid", "friend_uid", "friend_key"}));
  PkgFriendChk back;
  back.FromJson(o);
  EXPECT_EQ(back, chk);

  // The short keys "ask" and "friend" are still accepted on read.
  Json::Value short_keys;
  short_keys["ver"] = 1;
  short_keys["ask"] = 10003;
  short_keys["friend"] = 10004;
  PkgFriendChk legacy;
  legacy.FromJson(short_keys);
  EXPECT_EQ(legacy.ask_uid, 10003u);
  EXPECT_EQ(legacy.friend_uid, 10004u);
}

PkgFriendList SomeList() {
  PkgFriendList l;
  // Counts of 2 folders, 1 friend and 3 blocked entries all differ, so a misplaced count shows in
  // the header bytes.
  l.f2 = 2;
  l.last = 1700000000;
  l.folders = {SomeFolder(), SomeFolder()};
  l.friends = {SomeFriend()};
  l.blacks = {SomeBlack(), SomeBlack(), SomeBlack()};
  return l;
}

TEST(FriendList, BinaryFormCountsFirstThenRecords) {
  PkgFriendList l = SomeList();
  Bytes buf(4096);
  const int n = PkgPackFields(l, buf.data(), static_cast<int>(buf.size()));
  ASSERT_GT(n, 0);
  buf.resize(static_cast<size_t>(n));
  // Traced 19 bytes: 01; then f2 as 00000002; then last as eight bytes, 000000006553f100
  // (0x6553F100 is 1700000000); then the counts 0002, 0001 and 0003. That makes 1 + 4 + 8 + 2 + 2
  // + 2 = 19.
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + 19), Hex("01 00000002 000000006553f100 0002 0001 0003"));

  PkgFriendList back;
  EXPECT_EQ(PkgUnpackFields(back, buf.data(), n), n);
  EXPECT_EQ(back, l);
  // Every truncation, from an empty buffer up to one byte short, must fail.
  for (int cut = 0; cut < n; ++cut) {
    PkgFriendList part;
    EXPECT_LT(PkgUnpackFields(part, buf.data(), cut), 0) << cut;
  }
  // A count larger than the records present reads nothing into memory ahead
  // of the bytes.
  buf[13] = 0xFF;
  PkgFriendList lying;
  EXPECT_LT(PkgUnpackFields(lying, buf.data(), n), 0);
  EXPECT_TRUE(lying.folders.empty());
}

TEST(FriendList, JsonFormRoundTripsWideTexts) {
  PkgFriendList l = SomeList();
  // Latin and CJK characters check that wide texts survive the UTF-8 conversion of the JSON form.
  l.friends[0].fdep.alian = L"\u00c5sa \u738b";
  l.folders[0].name = L"\u00fcber";
  Json::Value o;
  l.ToJson(o);
  for (const char* key : {"ver", "last", "folder", "friend", "black"}) {
    EXPECT_TRUE(o.isMember(key)) << key;
  }
  ASSERT_TRUE(o["friend"].isArray());
  EXPECT_TRUE(o["friend"][0]["fdep"].isMember("alian"));
  PkgFriendList back;
  back.FromJson(o);
  PkgFriendList expected = l;
  expected.f2 = 0;  // the unnamed word has no JSON form
  EXPECT_EQ(back, expected);
}

TEST(FriendPacket, JsonFormCarriesTheSubRecordUnderItsKey) {
  struct Case {
    uint8_t type;
    const char* key;  // null: no sub-record member
  };
  for (const Case& c : {Case{kFriendSearch, "search"}, Case{kFriendAdd, "add"},
                        Case{kFriendUpdate, "update"}, Case{kFriendDel, "del"},
                        Case{kFriendAccept, "accept"}, Case{kFriendDeny, "deny"},
                        Case{kFriendChk, "chk"}, Case{kFriendFolder, "folder"},
                        Case{kFriendBlack, "black"}, Case{3, nullptr}}) {
    SCOPED_TRACE(static_cast<int>(c.type));
    PcsPkg_Online_Friend p;
    p.ret = 1;
    p.method = 2;
    p.type = c.type;
    // Every sub-record is filled whatever the type, so writing more than one sub-record member
    // would fail the size check.
    p.add = SomeAsk();
    p.update.u = 10002;
    p.folder = SomeFolder();
    p.black = SomeBlack();
    p.chk.ask_uid = 10001;
    Json::Value o;
    p.ToJson(o);
    // Three members when no sub-record is written, and a fourth, an object, under the type's key
    // when one is.
    EXPECT_EQ(o.size(), c.key ? 4u : 3u);
    if (c.key) {
      EXPECT_TRUE(o[c.key].isObject());
    }

    PcsPkg_Online_Friend back;
    back.FromJson(o);
    Json::Value again;
    back.ToJson(again);
    // Reading and writing again must give the identical object, so no member is lost or renamed on
    // the way back.
    EXPECT_EQ(again, o);

    // The generic JSON form (header, members, trailer) uses the same members.
    Json::Value whole(Json::objectValue);
    // PkgToJson also writes the header object, whose cmd is the friend packet's command.
    ASSERT_TRUE(PkgToJson(p, whole));
    EXPECT_EQ(whole["h"]["cmd"].asUInt(), kCmdOnlineFriend);
    if (c.key) {
      EXPECT_EQ(whole[c.key], o[c.key]);
    }
  }
}

// ---- pair keys ----

TEST(PairKey, IndependentOfOrderAndAbsentForOneUser) {
  struct Case {
    uint32_t a, b;
    const char* text;  // from an independent Blowfish implementation
  };
  // Each pair appears in both orders with the same text. 4294957295 is 2^32 − 10001, near the top
  // of the uid range.
  for (const Case& c : {Case{7, 9, "9BB12351AB6B63B6"}, Case{9, 7, "9BB12351AB6B63B6"},
                        Case{10001, 4294957295u, "94B3168FF70B094D"},
                        Case{4294957295u, 10001, "94B3168FF70B094D"}}) {
    SCOPED_TRACE(std::to_string(c.a) + "," + std::to_string(c.b));
    const std::string key = PkgPairKey(c.a, c.b, kDefaultPairKey);
    ASSERT_EQ(key.size(), kPairKeyLen);
    EXPECT_EQ(PkgPairKeyToText(key), c.text);
  }
  // Equal uids, including both zero, and an empty key text all give an empty key.
  EXPECT_EQ(PkgPairKey(7, 7, kDefaultPairKey), "");
  EXPECT_EQ(PkgPairKey(0, 0, kDefaultPairKey), "");
  EXPECT_EQ(PkgPairKey(7, 9, ""), "");
}

TEST(PairKey, FollowsTheConfiguredKeyText) {
  // Another key text changes the result for the same pair, 7 and 9.
  EXPECT_EQ(PkgPairKeyToText(PkgPairKey(7, 9, "other-k!")), "05FA22063D81E345");
  EXPECT_EQ(PkgPairKeyToText(PkgPairKey(7, 9, kDefaultPairKey)), "9BB12351AB6B63B6");
}

TEST(PairKey, TextFormConvertsOnlyItsOwnLengths) {
  const std::string key = PkgPairKey(7, 9, kDefaultPairKey);
  struct Case {
    std::string in;
    std::string to_text;
    std::string from_text;
  };
  // Going to text turns a raw key into 16 hex digits and leaves a 16-digit text as it is; going
  // from text does the reverse. Empty, three-character and seventeen-character inputs pass through
  // unchanged both ways.
  for (const Case& c : {Case{key, "9BB12351AB6B63B6", key},
                        Case{"9BB12351AB6B63B6", "9BB12351AB6B63B6", key},
                        Case{"", "", ""}, Case{"abc", "abc", "abc"},
                        Case{"0123456789ABCDEF0", "0123456789ABCDEF0", "0123456789ABCDEF0"}}) {
    EXPECT_EQ(PkgPairKeyToText(c.in), c.to_text);
    EXPECT_EQ(PkgPairKeyFromText(c.in), c.from_text);
  }
  // Lowercase hex digits parse to the same key.
  EXPECT_EQ(PkgPairKeyFromText("9bb12351ab6b63b6"), key);
}

}  // namespace
