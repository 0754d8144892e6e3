// Administration kinds: round trips of every binary kind, hand-written bytes
// of a few layouts, the console login's account cut and fresh random text,
// the 100-user cap, the JSON-only kinds that refuse binary framing, and the
// JSON forms (keys written, keys read back).
#include "protocol/pkg_admin.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>

#include "kind_test_util.h"

namespace {

using namespace kindtest;

// Builds a user whose fields all hold non-default values, so a round trip that drops or swaps a
// field shows up. The account follows the uid, so uid 10001 gives "user10001". Only the first
// password byte is set.
PkgUser SomeUser(uint32_t uid) {
  PkgUser u;
  u.uid = uid;
  u.acc = "user" + std::to_string(uid);
  u.guid = Guid('U');
  u.hash = 0x1234;
  u.pwd[0] = 0xAB;
  u.ip = "10.0.0.1";
  return u;
}

// Wraps SomeUser with stamps and a full card keyed to the same uid, so entries made with different
// uids never compare equal.
PcsPkg_Admin_UserAdd::Entry SomeEntry(uint32_t uid) {
  PcsPkg_Admin_UserAdd::Entry e;
  e.user = SomeUser(uid);
  e.stamps.u = uid;
  e.stamps.s = 5;
  e.full.u = uid;
  e.full.card.name = "Name";
  return e;
}

// Gives each field of the record a distinct non-default value, so a round trip that drops or swaps
// a field shows up. The title is the only wide text here.
UserContentCommon SomeContent() {
  UserContentCommon uc;
  uc.mask = 0x0F;
  uc.guid = Guid('C');
  uc.rowid = 3;
  uc.sender = 10001;
  uc.sendt = 1700000000;
  uc.begin = 1;
  uc.end = 2;
  uc.alarm = 3;
  uc.repeat = 4;
  uc.title = L"title";
  uc.unread = "1;2";
  uc.unsign = "3";
  return uc;
}

// Each Row pairs a label with a lambda that fills a fresh packet of that kind. The checks that the
// test name states are done inside CheckKinds from the shared kind test helpers.
TEST(AdminKinds, EveryBinaryKindRoundTripsAndRefusesShortBodies) {
  // UserContent, ContentModify and Inform each get two rows, one for each branch of their
  // selector-dependent layout. The layout test below shows those branches byte by byte.
  CheckKinds({
      Row<PcsPkg_Admin_LoginR>("LoginR",
                               [](PcsPkg_Admin_LoginR& p) {
                                 p.ret = 1;
                                 p.sid = "sid";
                                 // 2^40 does not fit in 32 bits, so a time field cut to 32 bits on
                                 // either side would fail the round trip.
                                 p.time = 1ull << 40;
                                 p.guid = Guid('G');
                                 p.rsa = "rsa";
                                 p.type = 2;
                                 p.ver = 3;
                                 p.gid = Guid('O');
                                 p.center = 4;
                                 p.str = "str";
                                 p.node = Guid('N');
                                 // 4294957296 is 2^32 − 10000. A uid read back as a signed 32-bit
                                 // value would turn negative and fail the comparison.
                                 p.uid = 4294957296u;
                                 p.sys = 6;
                               }),
      Row<PcsPkg_Admin_ChgPwd>("ChgPwd",
                               [](PcsPkg_Admin_ChgPwd& p) {
                                 p.f1 = 1;
                                 p.f2 = "old";
                                 // Writing index 31 touches the far end of the array, so a copy
                                 // shorter than 32 bytes loses it.
                                 p.f3[31] = 7;
                                 p.f4 = "new";
                                 p.f5[0] = 9;
                               }),
      Row<PcsPkg_Admin_GetWebCode>("GetWebCode",
                                   [](PcsPkg_Admin_GetWebCode& p) {
                                     p.f1 = "a";
                                     p.f2 = 2;
                                     p.f3 = 3;
                                     p.f4 = L"code";
                                   }),
      Row<PcsPkg_Admin_SysCfgModify>("SysCfgModify",
                                     [](PcsPkg_Admin_SysCfgModify& p) {
                                       p.f1 = 1;
                                       p.f2 = 2;
                                       p.cfg.k = "key";
                                       p.cfg.v = "value";
                                       p.cfg.f = 1;
                                     }),
      Row<PcsPkg_Admin_LoadUserPwd>("LoadUserPwd",
                                    [](PcsPkg_Admin_LoadUserPwd& p) {
                                      p.f1 = 1;
                                      // The second user's empty password covers a zero-length
                                      // string inside a list.
                                      p.users = {{10001, "a"}, {10002, ""}};
                                    }),
      Row<PcsPkg_Admin_UserAdd>("UserAdd",
                                [](PcsPkg_Admin_UserAdd& p) {
                                  // The mask chooses which optional user parts travel.
                                  // kMaskUserLast is left out here, while the cap test below sets
                                  // it.
                                  p.mask = kMaskUserHash | kMaskUserPwd | kMaskUserIp;
                                  p.users = {SomeEntry(10001), SomeEntry(10002)};
                                }),
      Row<PcsPkg_Admin_UserStatus>("UserStatus",
                                   [](PcsPkg_Admin_UserStatus& p) {
                                     p.mask = kMaskPrivate;
                                     p.user.uid = 10001;
                                     // Exactly 16 raw bytes are copied, with no terminator, so the
                                     // ticket is compared as a fixed block.
                                     std::memcpy(p.user.ticket, "0123456789abcdef", 16);
                                     p.user.pc_status = 1;
                                     p.user.pc_data = 5;
                                   }),
      Row<PcsPkg_Admin_UserContent>("UserContent items",
                                    [](PcsPkg_Admin_UserContent& p) {
                                      // Only this content type carries the items list. The next
                                      // row uses type 5, which writes bare_count instead.
                                      p.type = kAdminContentCommon;
                                      p.f4 = 4;
                                      p.items.push_back({1, 2, 3, Guid('I'), L"x"});
                                    }),
      Row<PcsPkg_Admin_UserContent>("UserContent count only",
                                    [](PcsPkg_Admin_UserContent& p) {
                                      p.type = 5;
                                      p.bare_count = 9;
                                    }),
      Row<PcsPkg_Admin_ContentModify>("ContentModify record",
                                      [](PcsPkg_Admin_ContentModify& p) {
                                        // Two selector values of ContentModify are covered: a full
                                        // content record here, and a check mark in the next row.
                                        p.users = {10001, 10002};
                                        p.type = kAdminContentCommon;
                                        p.uc = SomeContent();
                                      }),
      Row<PcsPkg_Admin_ContentModify>("ContentModify check mark",
                                      [](PcsPkg_Admin_ContentModify& p) {
                                        p.users = {10001};
                                        p.type = kAdminContentChk;
                                        p.chk.f1 = 1;
                                        p.chk.guid = Guid('K');
                                      }),
      Row<PcsPkg_Admin_Inform>("Inform text",
                               [](PcsPkg_Admin_Inform& p) {
                                 // In this text kind f2 and text travel. The "Inform bare" row
                                 // sets kind 2, which the layout test shows writes the kind alone.
                                 p.kind = PcsPkg_Admin_Inform::kKindText;
                                 p.f2 = 2;
                                 p.text = L"hello";
                               }),
      Row<PcsPkg_Admin_Inform>("Inform bare", [](PcsPkg_Admin_Inform& p) { p.kind = 2; }),
  });
}

// Field order and the parts that depend on a selector byte.
TEST(AdminKinds, LayoutsMatchHandWrittenBytes) {
  // The body is built lazily by a lambda, so each case constructs its packet only inside its own
  // SCOPED_TRACE. The expected bytes are written out by hand.
  struct Case {
    const char* name;
    std::function<Bytes()> body;
    Bytes expected;
  };
  const std::vector<Case> cases = {
      {"Inform kind 1 carries two numbers and a text",
       [] {
         PcsPkg_Admin_Inform p;
         p.kind = 1;
         p.f2 = 2;
         p.f3 = 3;
         // This text travels as 0002 6869: a big-endian 16-bit length of 2, then one byte per
         // character of "hi".
         p.text = L"hi";
         return Body(p);
       },
       Hex("00000001 00000002 00000003 0002 6869")},
      {"Inform of another kind is the kind alone",
       [] {
         // f2 and text are set but do not appear in the expected 00000007, which proves that any
         // kind other than 1 skips them.
         PcsPkg_Admin_Inform p;
         p.kind = 7;
         p.f2 = 2;
         p.text = L"hi";
         return Body(p);
       },
       Hex("00000007")},
      {"UserContent of a type without items writes the count alone",
       [] {
         // The expected bytes read: type as 2 bytes, f2 and f3 as 1 byte each, f4 and f5 as 4
         // bytes each, then bare_count as 1 byte. The pushed item adds nothing.
         PcsPkg_Admin_UserContent p;
         p.type = 5;
         p.f2 = 1;
         p.f3 = 2;
         p.f4 = 3;
         p.f5 = 4;
         p.bare_count = 6;
         p.items.push_back({});  // not written for this type
         return Body(p);
       },
       Hex("0005 01 02 00000003 00000004 06")},
      {"ContentModify of another content type ends after the type bytes",
       [] {
         // Traced: f1 and f2 as 1 byte each, then the user count 00000001, then uid 10001 as
         // 00002711, then type 06 and f5 03. Nothing follows for type 6.
         PcsPkg_Admin_ContentModify p;
         p.f1 = 1;
         p.f2 = 2;
         p.users = {10001};
         p.type = 6;
         p.f5 = 3;
         return Body(p);
       },
       Hex("01 02 00000001 00002711 06 03")},
      {"ContentModify check mark",
       [] {
         // The expected bytes start with zero f1 and f2, a zero user count, the type byte (14) and
         // a zero f5. The check fields follow in widths 4, 1, 4, 1 and 2. The guid ends the body
         // as 32 text bytes.
         PcsPkg_Admin_ContentModify p;
         p.type = kAdminContentChk;
         p.chk.f1 = 1;
         p.chk.f2 = 2;
         p.chk.f3 = 3;
         p.chk.f4 = 4;
         p.chk.f5 = 5;
         p.chk.guid = Guid('A');
         return Body(p);
       },
       Cat({Hex("00 00 00000000 14 00 00000001 02 00000003 04 0005"), Ascii(std::string(32, 'A'))})},
      {"LoadUserPwd",
       [] {
         // The expected bytes are f1 09, a 1-byte user count 01, uid 10001 as 00002711, then the
         // password "pw" as a 16-bit length and its bytes.
         PcsPkg_Admin_LoadUserPwd p;
         p.f1 = 9;
         p.users = {{10001, "pw"}};
         return Body(p);
       },
       Hex("09 01 00002711 0002 7077")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.body(), c.expected);
  }
}

// Offset of the account field in a console login body: rand (2 + 32), time
// and version.
constexpr size_t kLoginAccountAt = 2 + kLoginRandChars + 8 + 4;

// The lengths 0, 10, 64, 65 and 70 straddle PcsPkg_Admin_Login::kMaxAccount, which covers below,
// at and past the cap.
TEST(AdminLogin, AccountIsWrittenCutTo64Bytes) {
  for (size_t len : {0u, 10u, 64u, 65u, 70u}) {
    SCOPED_TRACE(len);
    PcsPkg_Admin_Login p;
    p.account = std::string(len, 'a');
    // A cycling alphabet makes every position distinct, so keeping the wrong part of the account
    // (for example its tail) would not equal substr(0, written).
    for (size_t i = 0; i < len; ++i) p.account[i] = static_cast<char>('a' + i % 26);
    p.pwd[0] = 0x5A;
    const Bytes body = Body(p);
    const size_t written = std::min<size_t>(len, PcsPkg_Admin_Login::kMaxAccount);
    // The body is the fixed prefix, a 2-byte length, the cut account and the password. So len 10
    // gives kLoginAccountAt + 12 + kPwdLen, and len 70 gives kLoginAccountAt + 2 + kMaxAccount +
    // kPwdLen.
    ASSERT_EQ(body.size(), kLoginAccountAt + 2 + written + PcsPkg_Admin_Login::kPwdLen);
    // The big-endian length at kLoginAccountAt must be the cut length, not the packet's full
    // account length.
    EXPECT_EQ(body[kLoginAccountAt] << 8 | body[kLoginAccountAt + 1], static_cast<int>(written));

    // Reading back must consume the whole body and yield exactly the cut prefix together with the
    // password byte.
    PcsPkg_Admin_Login back;
    ASSERT_EQ(back.UnpackBody(body.data(), static_cast<int>(body.size())),
              static_cast<int>(body.size()));
    EXPECT_EQ(back.account, p.account.substr(0, written));
    EXPECT_EQ(back.pwd[0], 0x5A);
    // The packet keeps its whole account; only what travels is cut.
    EXPECT_EQ(p.account.size(), len);
  }
}

// The same packet is packed twice. Packing stores its new random text in p.rand, so the packet
// itself changes between packs.
TEST(AdminLogin, EveryPackCarriesAFreshRandomText) {
  PcsPkg_Admin_Login p;
  p.account = "admin";
  const Bytes first = Body(p);
  // The first random text is copied here because the second Body call overwrites p.rand.
  const std::string rand1 = p.rand;
  const Bytes second = Body(p);
  EXPECT_EQ(rand1.size(), kLoginRandChars);
  EXPECT_EQ(p.rand.size(), kLoginRandChars);
  EXPECT_NE(p.rand, rand1);
  EXPECT_NE(first, second);
}

// The counts 0, 1, 100, 101 and 120 sit around PcsPkg_Admin_UserAdd::kMaxUsers: empty, single, at
// the cap and past it.
TEST(AdminUserAdd, AtMostOneHundredUsersTravel) {
  for (size_t n : {0u, 1u, 100u, 101u, 120u}) {
    SCOPED_TRACE(n);
    PcsPkg_Admin_UserAdd p;
    // All four mask bits are set, so every entry carries all of its optional parts.
    p.mask = kMaskUserHash | kMaskUserPwd | kMaskUserIp | kMaskUserLast;
    for (size_t i = 0; i < n; ++i) p.users.push_back(SomeEntry(10000 + static_cast<uint32_t>(i)));
    const Bytes body = Body(p);
    // The user count sits at bytes 9 and 10, so the body must hold at least 11 bytes before they
    // are read.
    ASSERT_GE(body.size(), 11u);
    const size_t expected = std::min(n, PcsPkg_Admin_UserAdd::kMaxUsers);
    // The count is a big-endian u16 at offset 9. For n = 120 it must read as kMaxUsers, not 120.
    EXPECT_EQ(static_cast<size_t>(body[9] << 8 | body[10]), expected);

    // The reader must consume exactly the bytes written and rebuild the first `expected` entries.
    PcsPkg_Admin_UserAdd back;
    ASSERT_EQ(back.UnpackBody(body.data(), static_cast<int>(body.size())),
              static_cast<int>(body.size()));
    ASSERT_EQ(back.users.size(), expected);
    EXPECT_EQ(p.users.size(), n);  // the packet keeps the rest for a next one
    // Entries are compared in order, so the users that travel are the first kMaxUsers of the
    // packet's list.
    for (size_t i = 0; i < expected; ++i) EXPECT_EQ(back.users[i], p.users[i]) << i;
  }
}

// ---- JSON-only kinds ----

using Factory = std::function<std::unique_ptr<PPkg>()>;

// Returns a factory that makes a default K behind a PPkg pointer, so one loop can drive unrelated
// kinds through the base interface.
template <class K>
Factory Make() {
  return [] { return std::unique_ptr<PPkg>(std::make_unique<K>()); };
}

using NamedKinds = std::vector<std::pair<const char*, Factory>>;

// The organisation lists and the web console's kinds: they exist only in JSON.
NamedKinds JsonOnlyKinds(NamedKinds more) {
  // The fourteen fixed kinds shared by both JSON-only tests; each test appends its own extras
  // after them.
  NamedKinds kinds = {
      {"OAUserList", Make<PcsPkg_Admin_OAUserList>()},
      {"OADeptList", Make<PcsPkg_Admin_OADeptList>()},
      {"OAStaffList", Make<PcsPkg_Admin_OAStaffList>()},
      {"Web_Online", Make<PcsPkg_AdminWeb_Online>()},
      {"Web_Pwd", Make<PcsPkg_AdminWeb_Pwd>()},
      {"Web_Uc", Make<PcsPkg_AdminWeb_Uc>()},
      {"Web_Group", Make<PcsPkg_AdminWeb_Group>()},
      {"Web_Msg", Make<PcsPkg_AdminWeb_Msg>()},
      {"Web_SysMsg", Make<PcsPkg_AdminWeb_SysMsg>()},
      {"Web_List_Online", Make<PcsPkg_AdminWeb_List_Online>()},
      {"Web_List_Uc", Make<PcsPkg_AdminWeb_List_Uc>()},
      {"Web_List_Group", Make<PcsPkg_AdminWeb_List_Group>()},
      {"Web_List_SysMsg", Make<PcsPkg_AdminWeb_List_SysMsg>()},
      {"Web_Reg", Make<PcsPkg_AdminWeb_Reg>()},
  };
  // The caller's extras go after the fixed list: PwdAnswer for the binary test, and Login and
  // LoginR for the generic JSON test.
  kinds.insert(kinds.end(), more.begin(), more.end());
  return kinds;
}

// For every JSON-only kind, packing into a 256-byte buffer must yield 0 bytes, both for the body
// alone and for a full TCP frame.
TEST(AdminJsonOnly, BinaryPackingYieldsNothingAndReadingRejects) {
  const NamedKinds kinds = JsonOnlyKinds({{"PwdAnswer", Make<PcsPkg_Admin_PwdAnswer>()}});
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    auto p = make();
    uint8_t buf[256];
    EXPECT_EQ(p->PackBody(buf, sizeof buf), 0);
    EXPECT_EQ(p->PackTcp(buf, sizeof buf), 0);

    // A frame with a body, as a peer might send one under this command.
    PPkg_Unknown foreign;
    // The foreign frame reuses this kind's own command, so the kind's reader is what meets a
    // binary body it has no form for.
    foreign.h.cmd = p->h.cmd;
    foreign.h.ver = 1;
    foreign.body = {1, 2, 3};
    const Bytes frame = Frame(foreign);
    auto in = make();
    // The whole frame is consumed, so a caller that advances by the return value moves past it.
    // IsRejected then reports that the body was not taken.
    EXPECT_EQ(in->UnpackTcp(frame.data(), static_cast<int>(frame.size())),
              static_cast<int>(frame.size()));
    EXPECT_TRUE(in->IsRejected());
  }
}

// Every web kind: the object written holds exactly the keys it names; reading
// it back into a fresh packet takes the read keys and leaves the others at
// their defaults.
struct WebRow {
  const char* name;
  std::function<void(Json::Value&)> write;  // a filled packet's ToJson
  std::function<void(const Json::Value&, Json::Value&)> reread;  // fresh FromJson then ToJson
  std::function<void(Json::Value&)> fresh;  // a fresh packet's ToJson
  // Exactly the top-level keys that ToJson of the filled packet must produce; an extra key or a
  // missing one fails.
  std::set<std::string> written;
  // The subset of `written` that FromJson takes back. Every other written key must come back equal
  // to a fresh packet's value.
  std::set<std::string> read;
};

// Builds the three lambdas for kind K. fill is captured by value, and each lambda constructs its
// own K, so write, reread and fresh share no packet state.
template <class K, class Fill>
WebRow Web(const char* name, Fill fill, std::set<std::string> written, std::set<std::string> read) {
  return WebRow{name,
                [fill](Json::Value& o) {
                  K k;
                  fill(k);
                  k.ToJson(o);
                },
                [](const Json::Value& in, Json::Value& o) {
                  K k;
                  k.FromJson(in);
                  k.ToJson(o);
                },
                [](Json::Value& o) { K().ToJson(o); }, std::move(written), std::move(read)};
}

// A pair session of users 10001 and 10002 with a creator and a wide title, used by the Group and
// List_Group rows.
PkgSession SomeSession() {
  PkgSession s;
  s.xid.SetPair(10001, 10002);
  s.creator = 10001;
  s.title = L"group";
  return s;
}

// In each row, the first set lists the keys ToJson must write and the second lists the keys
// FromJson must read back.
TEST(AdminJsonOnly, WebKindsWriteTheirKeysAndReadBackTheirAnswerKeys) {
  const std::vector<WebRow> rows = {
      Web<PcsPkg_AdminWeb_Online>(
          "Online",
          [](auto& k) {
            // The comma operator chains the assignments. method is written but not read, so after
            // the reread it must equal a fresh packet's method.
            k.ret = 1, k.method = 2, k.account = "adm", k.key = "k";
          },
          {"ret", "method", "account", "key"}, {"ret", "account", "key"}),
      Web<PcsPkg_AdminWeb_Pwd>(
          "Pwd",
          [](auto& k) {
            // uid and pwd are written but not read back, so the reread leaves them at their
            // defaults; only ret and pwd_old are taken.
            k.ret = 1, k.method = 2, k.uid = 10001, k.pwd = "new", k.pwd_old = "old";
          },
          {"ret", "method", "uid", "pwd", "pwd_old"}, {"ret", "pwd_old"}),
      Web<PcsPkg_AdminWeb_Uc>(
          "Uc",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.uc = SomeContent();
          },
          {"ret", "method", "uc"}, {"ret"}),
      Web<PcsPkg_AdminWeb_Group>(
          "Group",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.param["page"] = 3, k.grp = SomeSession();
          },
          {"ret", "method", "param", "grp"}, {"ret", "grp"}),
      Web<PcsPkg_AdminWeb_Msg>(
          "Msg",
          [](auto& k) {
            // Msg has neither ret nor method. Of the two uids and two emails, only send_uid and
            // recv_email come back.
            k.send_uid = 10001, k.recv_uid = 10002, k.send_email = "a@x", k.recv_email = "b@x";
            k.msg.SetContent(MsgText{"", L"hello", 0});
          },
          {"send_uid", "recv_uid", "send_email", "recv_email", "msg"},
          {"send_uid", "recv_email", "msg"}),
      Web<PcsPkg_AdminWeb_SysMsg>(
          "SysMsg",
          [](auto& k) {
            k.ret = 1, k.cid = 2, k.user = "u", k.oauid = "o", k.msg.title = L"t";
          },
          {"ret", "cid", "user", "oauid", "msg"}, {"ret", "user", "oauid"}),
      Web<PcsPkg_AdminWeb_List_Online>(
          "List_Online",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.org = Guid('O'), k.param["q"] = "x";
            k.users = {10001, 10002}, k.oaid = "oa", k.email = "e";
          },
          {"ret", "method", "org", "param", "users", "oaid", "email"},
          {"ret", "param", "users", "oaid", "email"}),
      Web<PcsPkg_AdminWeb_List_Uc>(
          "List_Uc",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.type = 8, k.param["q"] = 1;
            k.ucs = {SomeContent(), UserContentCommon()};
          },
          {"ret", "method", "type", "param", "ucs"}, {"ret", "ucs"}),
      Web<PcsPkg_AdminWeb_List_Group>(
          "List_Group",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.param["q"] = 1, k.grps = {SomeSession()};
          },
          {"ret", "method", "param", "grps"}, {"ret", "grps"}),
      Web<PcsPkg_AdminWeb_List_SysMsg>(
          "List_SysMsg",
          [](auto& k) {
            k.ret = 1, k.method = 2, k.param["q"] = 1;
            k.msgs.emplace_back();
            k.msgs.back().title = L"t";
            k.msgs.back().id = 5;
          },
          {"ret", "method", "param", "msgs"}, {"ret", "msgs"}),
      Web<PcsPkg_AdminWeb_Reg>(
          "Reg",
          [](auto& k) {
            // The header version is written under the key "ver" and the registrations under "i".
            // Only "ver" is read, so "i" must reread as a fresh packet's value.
            k.h.ver = 3, k.ret = 1, k.method = 2;
            PkgUserReg r;
            r.id = 1, r.guid = Guid('R'), r.account = "acc", r.ip = "10.0.0.1", r.dt = 5;
            k.regs = {r};
          },
          {"ver", "ret", "method", "i"}, {"ver"}),
  };
  // The same written object feeds both the key-set check and the reread, so each row tests ToJson
  // and FromJson against each other.
  for (const WebRow& row : rows) {
    SCOPED_TRACE(row.name);
    Json::Value written(Json::objectValue);
    row.write(written);
    // getMemberNames returns only top-level keys, so nested objects such as "uc" or "grp" count as
    // one key each.
    const std::vector<std::string> names = written.getMemberNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), row.written);

    Json::Value reread(Json::objectValue);
    row.reread(written, reread);
    Json::Value fresh(Json::objectValue);
    row.fresh(fresh);
    for (const std::string& key : row.written) {
      SCOPED_TRACE(key);
      // For a read key, the reread value must equal what was written. For any other key it must
      // equal a fresh packet's value, which shows FromJson ignored that key.
      EXPECT_EQ(reread[key], row.read.count(key) ? written[key] : fresh[key]);
    }
  }
}

TEST(AdminJson, RecordsAndLoginKindsRoundTrip) {
  UserContentCommon uc = SomeContent();
  // The codec test shows that PutWStr writes a non-ASCII wide text as an empty string, so this
  // title checks that the JSON path keeps such characters.
  uc.title = L"Termin \u00fcber \u6771\u4eac";  // survives only the JSON form
  Json::Value o;
  UserContentToJson(uc, o);
  UserContentCommon uc_back;
  UserContentFromJson(uc_back, o);
  EXPECT_EQ(uc_back.title, uc.title);
  EXPECT_EQ(uc_back.guid, uc.guid);
  EXPECT_EQ(uc_back.unsign, uc.unsign);
  EXPECT_EQ(uc_back.repeat, uc.repeat);

  PcsPkg_Admin_Login login;
  login.ver = 7;
  // 2^33 needs more than 32 bits, so a time cut to 32 bits in the JSON form would fail.
  login.time = 1ull << 33;
  login.account = "admin";
  login.rand = "r";
  // The last password byte is set, so a JSON form that keeps fewer than 32 bytes loses it.
  login.pwd[31] = 0xEE;
  Json::Value lo;
  login.ToJson(lo);
  PcsPkg_Admin_Login login_back;
  login_back.FromJson(lo);
  EXPECT_EQ(login_back.ver, 7u);
  EXPECT_EQ(login_back.time, login.time);
  EXPECT_EQ(login_back.account, "admin");
  EXPECT_EQ(login_back.rand, "r");
  EXPECT_EQ(login_back.pwd[31], 0xEE);

  PcsPkg_Admin_LoginR reply;
  reply.ret = 1;
  reply.uid = 4294957300u;
  reply.node = Guid('N');
  reply.time = 1ull << 40;
  Json::Value ro;
  reply.ToJson(ro);
  // The keys must be present even for fields left at their defaults, such as sid, rsa or str, so
  // ToJson writes every key.
  for (const char* key : {"ret", "uid", "sid", "sys", "time", "guid", "rsa", "type", "center",
                          "ver", "gid", "str", "node"}) {
    EXPECT_TRUE(ro.isMember(key)) << key;
  }
  PcsPkg_Admin_LoginR reply_back;
  reply_back.FromJson(ro);
  // Comparing the binary bodies of the original and the reread reply checks every field that the
  // binary form carries, without listing them one by one.
  EXPECT_EQ(Body(reply_back), Body(reply));
}

// The kinds that exist only in JSON travel through the generic JSON form
// (header, members, trailer), e.g. inside mobile frames.
TEST(AdminJson, GenericJsonFormCarriesTheWebKinds) {
  // Login and LoginR also have a binary form; they are added to check that the generic JSON
  // wrapper handles them too.
  const NamedKinds kinds = JsonOnlyKinds(
      {{"Login", Make<PcsPkg_Admin_Login>()}, {"LoginR", Make<PcsPkg_Admin_LoginR>()}});
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    auto p = make();
    // The header value is set above 2^31, and the header is checked to survive the generic form,
    // not just the body members.
    p->h.r = 4294957296u;
    Json::Value obj(Json::objectValue);
    ASSERT_TRUE(PkgToJson(*p, obj));
    // The generic form nests the header under "h". Its "cmd" must match the kind's own command.
    EXPECT_EQ(obj["h"]["cmd"].asUInt(), p->h.cmd);
    auto back = make();
    ASSERT_TRUE(PkgFromJson(*back, obj));
    EXPECT_EQ(back->h.r, 4294957296u);
  }

  // Beyond the header, a body member set on a web kind must come back through the generic wrapper
  // as well.
  PcsPkg_AdminWeb_Online online;
  online.account = "adm";
  Json::Value obj(Json::objectValue);
  ASSERT_TRUE(PkgToJson(online, obj));
  PcsPkg_AdminWeb_Online back;
  ASSERT_TRUE(PkgFromJson(back, obj));
  EXPECT_EQ(back.account, "adm");
}

TEST(AdminJson, MistypedMembersReadAsDefaults) {
  Json::Value in;
  // The same `in` object is read by two kinds, and each one takes only its own keys from it.
  in["ret"] = "7";  // a decimal text is still a number
  in["ucs"] = "not a list";
  in["users"] = Json::Value(Json::objectValue);
  PcsPkg_AdminWeb_List_Uc uc;
  // ucs is pre-filled with two records, so the empty result proves that a non-list value clears
  // the list rather than leaving it untouched.
  uc.ucs.resize(2);
  uc.FromJson(in);
  EXPECT_EQ(uc.ret, 7u);
  EXPECT_TRUE(uc.ucs.empty());

  PcsPkg_AdminWeb_List_Online online;
  online.users = {1};
  online.FromJson(in);
  // An object where a list is expected also clears the list that was pre-filled with one user.
  EXPECT_TRUE(online.users.empty());

  PcsPkg_AdminWeb_Online web;
  // A non-object input leaves every member at its default.
  web.FromJson(Json::Value("not an object"));
  EXPECT_EQ(web.ret, 0u);
  EXPECT_EQ(web.account, "");
}

}  // namespace
