// Directory records and packets: round trips of every kind, hand-written
// wire bytes of the online-user record, the mask- and presence-gated fields,
// the online-list cap and the two legacy versions.
#include "protocol/pkg_directory.h"

#include <gtest/gtest.h>

#include "kind_test_util.h"
#include "oxlib/address.h"

namespace {

using namespace kindtest;

PkgEndpointSet Endpoints(uint8_t mask) {
  PkgEndpointSet s;
  s.mask = mask;
  for (int i = 0; i < PkgEndpointSet::kMax; ++i) {
    if (mask & (1 << i)) {
      s.ep[i].addr = AddrFromIPv4(0x7F000001 + i);
      s.ep[i].port = static_cast<uint16_t>(5056 + i);
      s.ep[i].port2 = static_cast<uint16_t>(6000 + i);
    }
  }
  return s;
}

// The data word and endpoint set are filled only for a side whose status PkgStatusOnline accepts.
// The desktop side gets two endpoints (0x5) and the mobile side one (0x8).
PkgOnlineUser OnlineUser(uint32_t uid, uint8_t pc, uint8_t mobile) {
  PkgOnlineUser u;
  u.uid = uid;
  std::memcpy(u.ticket, "ABCDEFGHIJKLMNOP", 16);
  u.pc_status = pc;
  u.mobile_status = mobile;
  u.flags = 2;
  if (PkgStatusOnline(pc)) {
    u.pc_data = 7;
    u.pc_endpoints = Endpoints(0x5);
  }
  if (PkgStatusOnline(mobile)) {
    u.mobile_data = 9;
    u.mobile_endpoints = Endpoints(0x8);
  }
  return u;
}

// Every text is non-empty, so the mask tests below can tell whether rsa_pri travelled.
PkgOrg Org(char fill) {
  PkgOrg o;
  o.guid = Guid(fill);
  o.admin = 10001;
  o.a1 = 10002;
  o.a2 = 10003;
  o.cfg_t = 3;
  o.member_t = 7;
  o.dept_t = 0;
  o.staff_t = 2;
  o.mate = "mate";
  o.rsa_pri = "PRIVATE";
  o.rsa_pub = "PUBLIC";
  o.cfg = "{\"a\":1}";
  return o;
}

PkgDept Dept() {
  PkgDept d;
  d.org = Guid('O');
  d.guid = Guid('D');
  d.parent = Guid('P');
  d.did = "d1";
  d.admin = 1;
  d.a1 = 2;
  d.a2 = 3;
  d.a1r = 4;
  d.a2r = 5;
  d.weight = 6;
  d.type = 7;
  d.oaid = "oa";
  d.name = L"Sales";
  d.v = "v";
  return d;
}

PkgStaff Staff() {
  PkgStaff s;
  s.org = Guid('O');
  s.uid = 10001;
  s.dept = Guid('D');
  s.title = L"Lead";
  s.weight = 3;
  s.right = 1;
  return s;
}

PkgUser User() {
  PkgUser u;
  u.uid = 10001;
  u.acc = "alice";
  u.guid = Guid('U');
  u.oaid = 4;
  u.status = 1;
  u.type = 2;
  u.hash = 0xABCD;
  std::memset(u.pwd, 0x5A, sizeof u.pwd);
  u.ip = "10.0.0.1";
  u.last_ip = AddrFromIPv4(0x0A000001);
  u.last_t = 1700000000;
  return u;
}

// Stamps(0) leaves every stamp zero, the form with no user of its own that the UserChg and
// UserList tests rely on.
PkgUserUpdate Stamps(uint32_t u) {
  PkgUserUpdate s;
  s.u = u;
  if (u != 0) {
    s.s = 1;
    s.f = 2;
    s.p = 3;
    s.i = 4;
    s.a = 5;
    s.m = 6;
  }
  return s;
}

// The name holds UTF-8, and the intro holds a newline and quotes, so the JSON text carrying the
// card and details must escape them and restore them.
PkgUserFull Full() {
  PkgUserFull f;
  f.u = 10001;
  f.r = 1;
  f.s = 2;
  f.c = 3;
  f.t = 4;
  f.card.uid = 10001;
  f.card.sex = 1;
  f.card.acc = "alice";
  f.card.name = "Alice \xE6\x9D\x8E";  // UTF-8 passes through the JSON text unchanged
  f.card.mood = "ok";
  f.info.uid = 10001;
  f.info.blood = 2;
  f.info.email = "a@example.org";
  f.info.intro = "line1\nline2 \"quoted\"";
  return f;
}

// The OnlineList row mixes uid 0, offline sides and status 6 with online users. The UserList rows
// cover both a request and an answer, whose entries are written differently.
TEST(DirectoryKinds, EveryKindRoundTripsAndRefusesShortBodies) {
  CheckKinds({
      Row<PcsPkg_OrgList>("OrgList",
                          [](PcsPkg_OrgList& p) {
                            p.method = kListSet;
                            p.mask = kMaskPrivate;
                            p.total = 12;
                            p.offset = 10;
                            p.orgs = {Org('A'), Org('B')};
                          }),
      Row<PcsPkg_OrgChg>("OrgChg org",
                         [](PcsPkg_OrgChg& p) {
                           p.type = PcsPkg_OrgChg::kTypeOrg;
                           p.mask = kMaskPrivate;
                           p.update = 99;
                           p.org = Guid('A');
                           p.org_rec = Org('A');
                         }),
      Row<PcsPkg_OrgChg>("OrgChg member",
                         [](PcsPkg_OrgChg& p) {
                           p.type = PcsPkg_OrgChg::kTypeMember;
                           p.method = kListRemove;
                           p.org = Guid('A');
                           p.member = {10001, 55};
                         }),
      Row<PcsPkg_OrgChg>("OrgChg dept",
                         [](PcsPkg_OrgChg& p) {
                           p.type = PcsPkg_OrgChg::kTypeDept;
                           p.dept = Dept();
                         }),
      Row<PcsPkg_OrgChg>("OrgChg staff",
                         [](PcsPkg_OrgChg& p) {
                           p.type = PcsPkg_OrgChg::kTypeStaff;
                           p.staff = Staff();
                         }),
      Row<PcsPkg_OnlineList>("OnlineList",
                             [](PcsPkg_OnlineList& p) {
                               p.mask = kMaskPrivate;
                               p.first_uid = 10001;
                               p.last_uid = 10004;
                               p.users = {OnlineUser(10001, 1, 0), OnlineUser(10002, 0, 3),
                                          OnlineUser(10003, 2, 5), OnlineUser(0, 1, 1),
                                          OnlineUser(10004, 6, 0)};
                             }),
      Row<PcsPkg_UserChg>("UserChg stamps",
                          [](PcsPkg_UserChg& p) {
                            p.kind = PcsPkg_UserChg::kKindStamps;
                            p.uid = 10001;
                            p.stamps = Stamps(10001);
                          }),
      Row<PcsPkg_UserChg>("UserChg user",
                          [](PcsPkg_UserChg& p) {
                            p.kind = PcsPkg_UserChg::kKindUser;
                            p.user = User();
                          }),
      Row<PcsPkg_UserChg>("UserChg full",
                          [](PcsPkg_UserChg& p) {
                            p.kind = PcsPkg_UserChg::kKindFull;
                            p.full = Full();
                          }),
      Row<PcsPkg_UserChg>("UserChg online",
                          [](PcsPkg_UserChg& p) {
                            p.kind = PcsPkg_UserChg::kKindOnline;
                            p.action = 1;
                            p.mask = kMaskPrivate;
                            p.online = OnlineUser(10001, 1, 2);
                          }),
      Row<PcsPkg_MemberList>("MemberList",
                             [](PcsPkg_MemberList& p) {
                               p.org = Guid('A');
                               p.update = 5;
                               p.total = 2;
                               p.items = {{10001, 1}, {10002, 2}};
                             }),
      Row<PcsPkg_DeptList>("DeptList",
                           [](PcsPkg_DeptList& p) {
                             p.org = Guid('A');
                             p.items = {Dept(), Dept()};
                           }),
      Row<PcsPkg_StaffList>("StaffList",
                            [](PcsPkg_StaffList& p) {
                              p.org = Guid('A');
                              p.items = {Staff()};
                            }),
      Row<PcsPkg_UserList>("UserList request",
                           [](PcsPkg_UserList& p) {
                             p.n1 = 1;
                             p.entries = {{Stamps(10001), {}, {}}, {Stamps(0), {}, {}}};
                           }),
      Row<PcsPkg_UserList>("UserList answer",
                           [](PcsPkg_UserList& p) {
                             // The reply mark switches the entries to the answer form, which also
                             // carries the user and full records.
                             p.h.mark |= kMarkReply;
                             p.entries = {{Stamps(10001), User(), Full()}, {Stamps(0), {}, {}}};
                           }),
      Row<PcsPkg_UserUpdate>("UserUpdate",
                             [](PcsPkg_UserUpdate& p) {
                               p.update = 42;
                               p.ids = {10001, 10002};
                               p.stamps = {Stamps(1), Stamps(1)};
                             }),
  });
}

// These compare the decoded records themselves after Reframe, since a matching size alone would
// let two swapped fields pass.
TEST(DirectoryKinds, DecodedRecordsEqualTheWrittenOnes) {
  PcsPkg_OnlineList list;
  list.mask = kMaskPrivate;
  list.users = {OnlineUser(10001, 1, 0), OnlineUser(10002, 0, 3), OnlineUser(10003, 2, 5)};
  PcsPkg_OnlineList back;
  Reframe(list, back);
  EXPECT_EQ(back.users, list.users);

  PcsPkg_OrgList orgs;
  orgs.mask = kMaskPrivate;
  orgs.orgs = {Org('A'), Org('B')};
  PcsPkg_OrgList orgs_back;
  Reframe(orgs, orgs_back);
  EXPECT_EQ(orgs_back.orgs, orgs.orgs);

  PcsPkg_UserList users;
  users.h.mark |= kMarkReply;
  users.entries = {{Stamps(10001), User(), Full()}};
  PcsPkg_UserList users_back;
  Reframe(users, users_back);
  EXPECT_EQ(users_back.entries, users.entries);
}

TEST(OnlineUserRecord, HandWrittenWireBytes) {
  PkgOnlineUser u;
  u.uid = 10001;
  std::memcpy(u.ticket, "ABCDEFGHIJKLMNOP", 16);
  u.pc_status = 1;
  u.flags = 2;
  u.pc_data = 7;
  u.pc_endpoints.mask = 0x1;
  u.pc_endpoints.ep[0] = {AddrFromIPv4(0x7F000001), 5056, 5057};

  // Trace: uid 10001 is 00002711, and the 16-byte ticket travels with its 0010 length because
  // kMaskPrivate is set. Then come pc status 01, mobile status 00, flags 02 and pc_data 7,
  // followed by the endpoint set: mask 01, a 02 byte before address 7F000001, and ports 5056
  // (13C0) and 5057 (13C1).
  const Bytes expect = Cat({Hex("00002711 0010"), Ascii("ABCDEFGHIJKLMNOP"),
                            Hex("01 00 02  00000007  01 02 7F000001 13C0 13C1")});
  Bytes buf(128);
  PkgCursor c(buf.data(), static_cast<int>(buf.size()));
  u.Write(c, kMaskPrivate);
  ASSERT_EQ(c.result(), static_cast<int>(expect.size()));
  buf.resize(expect.size());
  EXPECT_EQ(buf, expect);

  PkgOnlineUser back;
  PkgCursor r(expect.data(), static_cast<int>(expect.size()));
  back.Read(r, kMaskPrivate);
  EXPECT_EQ(r.result(), static_cast<int>(expect.size()));
  // Read with the same mask, it consumes all 39 bytes and restores an equal record, including the
  // empty mobile side.
  EXPECT_EQ(back, u);
}

TEST(OnlineUserRecord, SizeFollowsUidMaskAndPresence) {
  struct Case {
    const char* name;
    PkgOnlineUser user;
    uint64_t mask;
    int size;
  };
  // uid 4, ticket 2+16, three status bytes; a present side adds its data word
  // and its endpoint set (1 + 9 per IPv4 endpoint).
  const Case cases[] = {
      {"uid 0 is the zero word alone", OnlineUser(0, 1, 1), kMaskPrivate, 4},
      {"offline both sides", OnlineUser(10001, 0, 0), 0, 7},
      {"ticket with mask bit 0", OnlineUser(10001, 0, 0), kMaskPrivate, 25},
      {"status 6 is not online", OnlineUser(10001, 6, 0), 0, 7},
      {"desktop online, two endpoints", OnlineUser(10001, 5, 0), 0, 7 + 4 + 1 + 18},
      {"mobile online, one endpoint", OnlineUser(10001, 0, 1), 0, 7 + 4 + 1 + 9},
  };
  // Each case is read back with its own mask. The desktop data word must come back only when uid
  // is non-zero and the status counts as online, since uid 0 writes nothing past the zero word.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Bytes buf(256);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    k.user.Write(c, k.mask);
    EXPECT_EQ(c.result(), k.size);

    PkgOnlineUser back;
    PkgCursor r(buf.data(), c.result());
    back.Read(r, k.mask);
    EXPECT_EQ(r.result(), k.size);
    EXPECT_EQ(back.uid, k.user.uid);
    const bool pc_on = k.user.uid != 0 && PkgStatusOnline(k.user.pc_status);
    EXPECT_EQ(back.pc_data, pc_on ? k.user.pc_data : 0u);
  }
}

TEST(EndpointSet, OnlyTheLowFourBitsTravel) {
  PkgEndpointSet s = Endpoints(0x3);
  // Bits 4 to 7 of 0xF3 are dropped on writing, so the mask byte is 03 and two 9-byte endpoints
  // follow.
  s.mask = 0xF3;
  Bytes buf(64);
  PkgCursor c(buf.data(), static_cast<int>(buf.size()));
  s.Write(c);
  EXPECT_EQ(buf[0], 0x03);
  EXPECT_EQ(c.result(), 1 + 2 * 9);

  // A peer's mask with high bits reads only the endpoints of bits 0..3.
  const Bytes wire = Hex("F1 02 0A000001 0001 0002");
  PkgEndpointSet back;
  PkgCursor r(wire.data(), static_cast<int>(wire.size()));
  // From F1 only bit 0 counts, so one endpoint is read (the 02 byte, address 0A000001, port 1,
  // port2 2), and the whole wire is consumed.
  back.Read(r);
  EXPECT_EQ(r.result(), static_cast<int>(wire.size()));
  EXPECT_EQ(back.mask, 0x1);
  EXPECT_EQ(back.ep[0].port2, 2);
}

TEST(OnlineList, HoldsAtMostOneHundredRecords) {
  PcsPkg_OnlineList big;
  for (uint32_t i = 0; i < 150; ++i) big.users.push_back(OnlineUser(10000 + i, 1, 0));
  const Bytes body = Body(big);
  // The count sits at bytes 16 and 17, after the 8-byte mask and the two 4-byte uids. 150 users
  // write a count of 100 and only the first 100 records, ending at uid 10099.
  ASSERT_GE(body.size(), 18u);
  EXPECT_EQ(body[16] << 8 | body[17], 100);

  PcsPkg_OnlineList back;
  Reframe(big, back);
  ASSERT_EQ(back.users.size(), 100u);
  EXPECT_EQ(back.users.back().uid, 10099u);

  // A count of 150 on the wire reads only the first 100 records.
  Bytes wire = Cat({Hex("0000000000000000 00002710 00002800 0096")});
  // Each record is uid 10000 and three zero status bytes, 7 bytes in all, because mask 0 sends no
  // ticket and offline sides send nothing more. The header claims first 10000, last 0x2800 and a
  // count of 0x96, which is 150.
  for (uint32_t i = 0; i < 150; ++i) wire.insert(wire.end(), {0x00, 0x00, 0x27, 0x10, 0, 0, 0});
  PcsPkg_OnlineList capped;
  // Reading stops after 100 records, so the result is the 18-byte header plus 700, and the last 50
  // records stay unread.
  EXPECT_EQ(capped.UnpackBody(wire.data(), static_cast<int>(wire.size())), 18 + 100 * 7);
  EXPECT_EQ(capped.users.size(), 100u);
}

TEST(OnlineList, AnswerBatchesOfOneHundred) {
  PcsPkg_OnlineList answer;
  struct Batch {
    size_t users;
    uint32_t first, last;
  };
  std::vector<Batch> sent;
  for (uint32_t uid = 10000; uid < 10250; ++uid) {
    // Append returns true once the batch holds 100 records. The caller then sends it and calls
    // ClearBatch, after which first_uid starts again from the next record. 250 users give batches
    // of 100, 100 and 50.
    if (answer.Append(OnlineUser(uid, 1, 0))) {
      sent.push_back({answer.users.size(), answer.first_uid, answer.last_uid});
      answer.ClearBatch();
    }
  }
  // The last, partial batch is sent after the loop.
  sent.push_back({answer.users.size(), answer.first_uid, answer.last_uid});
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].users, 100u);
  EXPECT_EQ(sent[0].first, 10000u);
  EXPECT_EQ(sent[0].last, 10099u);
  EXPECT_EQ(sent[1].first, 10100u);
  EXPECT_EQ(sent[2].users, 50u);
  EXPECT_EQ(sent[2].first, 10200u);
  EXPECT_EQ(sent[2].last, 10249u);
}

TEST(OnlineList, ReadsVersionOneWithShortLastUid) {
  // Version 1 stores last_uid in two bytes. After the mask and first uid 00002711 comes 2712, that
  // is 10002, then a count of 1 and one offline record.
  const Bytes wire = Hex("0000000000000000 00002711 2712 0001  00002711 000000");
  PcsPkg_OnlineList p;
  // The version must be set before UnpackBody, because this is what makes it read the short
  // last_uid.
  p.h.ver = 1;
  EXPECT_EQ(p.UnpackBody(wire.data(), static_cast<int>(wire.size())), static_cast<int>(wire.size()));
  EXPECT_EQ(p.first_uid, 10001u);
  EXPECT_EQ(p.last_uid, 10002u);
  ASSERT_EQ(p.users.size(), 1u);
  EXPECT_EQ(p.users[0].uid, 10001u);

  // Reused as the answer, it is written in the layout it came in.
  p.MakeReply();
  EXPECT_EQ(Body(p), wire);
  PcsPkg_OnlineList answer;
  Reframe(p, answer);
  EXPECT_EQ(answer.h.ver, 1);
  EXPECT_EQ(answer.last_uid, 10002u);
}

TEST(OrgRecord, PrivateTextsFollowTheMask) {
  // Texts: the guid plus four length-prefixed strings without the mask bit,
  // five with it (six texts in all). Fixed part: 78 bytes with the guid.
  PkgOrg empty;
  struct Case {
    uint64_t mask;
    int strings;
  };
  // An empty org writes each text as a bare 2-byte length. With four texts the record is 78 + 8 =
  // 86 bytes, and with the mask bit and five texts it is 88.
  for (const Case& k : {Case{0, 4}, Case{kMaskPrivate, 5}}) {
    Bytes buf(256);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    empty.Write(c, k.mask);
    EXPECT_EQ(c.result(), 78 + 2 * k.strings) << "mask " << k.mask;
  }

  // The private key reaches only a reader of a mask-1 record.
  for (uint64_t mask : {uint64_t{0}, kMaskPrivate}) {
    PcsPkg_OrgChg chg;
    chg.type = PcsPkg_OrgChg::kTypeOrg;
    chg.mask = mask;
    chg.org_rec = Org('A');
    PcsPkg_OrgChg back;
    Reframe(chg, back);
    EXPECT_EQ(back.org_rec.rsa_pri, mask ? "PRIVATE" : "") << "mask " << mask;
    EXPECT_EQ(back.org_rec.rsa_pub, "PUBLIC");
    EXPECT_EQ(back.org_rec.cfg, chg.org_rec.cfg);
  }
}

TEST(OrgChg, UnknownTypeCarriesNoRecord) {
  PcsPkg_OrgChg chg;
  // Type 3 matches none of the org, member, dept or staff types, so the member pair set here is
  // not written and only the fixed fields remain.
  chg.type = 3;
  chg.member = {10001, 1};
  EXPECT_EQ(Body(chg).size(), 3u + 8 + 8 + 32);
}

TEST(ServerRecord, PrivateTextAndJsonForm) {
  PkgServer s;
  s.guid = Guid('S');
  s.id = 1025;
  s.ip = AddrFromIPv4(0x7F000001);
  s.tcp_port = 5065;
  s.udp_port = 5055;
  s.private_text = "secret";
  s.cfg_center = "cc";
  s.cfg_self = "cs";
  // The private text reaches a reader only with kMaskPrivate, while cfg_self travels either way.
  // Both reads must consume exactly the bytes written.
  for (uint64_t mask : {uint64_t{0}, kMaskPrivate}) {
    Bytes buf(256);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    s.Write(c, mask);
    PkgServer back;
    PkgCursor r(buf.data(), c.result());
    back.Read(r, mask);
    EXPECT_EQ(r.result(), c.result());
    EXPECT_EQ(back.private_text, mask ? "secret" : "");
    EXPECT_EQ(back.cfg_self, "cs");
  }

  Json::Value obj;
  // ToJson gives the IPv4 address as dotted text and the guid as its 32 characters, and leaves out
  // private_text. FromJson restores id, ip, guid and cfg_center from that object.
  s.ToJson(obj);
  EXPECT_EQ(obj["ip"].asString(), "127.0.0.1");
  EXPECT_EQ(obj["guid"].asString(), std::string(32, 'S'));
  EXPECT_FALSE(obj.isMember("private_text"));
  PkgServer from;
  from.FromJson(obj);
  EXPECT_EQ(from.id, 1025u);
  EXPECT_EQ(from.ip, s.ip);
  EXPECT_EQ(from.guid, s.guid);
  EXPECT_EQ(from.cfg_center, "cc");
}

TEST(UserRecord, OptionalPartsFollowTheMask) {
  const PkgUser u = User();
  // uid, acc (2+5), guid, three words.
  const int base = 4 + 7 + 32 + 12;
  struct Case {
    uint64_t mask;
    int size;
  };
  const Case cases[] = {
      {0, base},
      {kMaskUserHash, base + 4},
      {kMaskUserPwd, base + 32},
      {kMaskUserIp, base + 2 + 8},
      {kMaskUserLast, base + 5 + 8},
      {kMaskUserChgUser, base + 4 + 32 + 10 + 13},
  };
  for (const Case& k : cases) {
    Bytes buf(256);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    u.Write(c, k.mask);
    EXPECT_EQ(c.result(), k.size) << "mask " << k.mask;
  }
}

TEST(UserFullRecord, CarriesCardAndDetailsAsJsonText) {
  PcsPkg_UserChg chg;
  chg.kind = PcsPkg_UserChg::kKindFull;
  chg.full = Full();
  const Bytes body = Body(chg);
  // The card and details travel as JSON text inside the body, so their field pairs appear verbatim
  // in the bytes.
  const std::string text(body.begin(), body.end());
  EXPECT_NE(text.find("\"acc\":\"alice\""), std::string::npos);
  EXPECT_NE(text.find("\"email\":\"a@example.org\""), std::string::npos);

  PcsPkg_UserChg back;
  Reframe(chg, back);
  EXPECT_EQ(back.full, chg.full);

  // A card text that is not a JSON object fails the read.
  const Bytes bad = Cat({Hex("01 00002711 00 00000000 00000000 00000000 0003"), Ascii("[1]"),
                         Hex("0000")});
  PkgUserFull f;
  PkgCursor r(bad.data(), static_cast<int>(bad.size()));
  // The card text "[1]" parses as JSON but not as an object, so Read leaves the cursor with a
  // negative result.
  f.Read(r, 0);
  EXPECT_LT(r.result(), 0);
}

TEST(UserUpdate, MismatchedListsListNothing) {
  PcsPkg_UserUpdate p;
  p.ids = {10001, 10002};
  p.stamps = {Stamps(1)};
  // With two ids and one stamp, neither list is written: the body is the 8-byte mask and a zero
  // 4-byte count.
  EXPECT_EQ(Body(p), Hex("0000000000000000 00000000"));

  p.stamps.push_back(Stamps(1));
  PcsPkg_UserUpdate back;
  // With matching lengths, each stamp takes its user from the id at the same index. So the second
  // stamp reads back as 10002, though Stamps(1) set u to 1.
  Reframe(p, back);
  EXPECT_EQ(back.ids, p.ids);
  ASSERT_EQ(back.stamps.size(), 2u);
  EXPECT_EQ(back.stamps[1].u, 10002u);
}

TEST(UserChg, StampsNameThePacketsUser) {
  PcsPkg_UserChg p;
  p.kind = PcsPkg_UserChg::kKindStamps;
  p.uid = 10001;
  p.stamps = Stamps(0);  // no user of its own: the packet's user is written
  PcsPkg_UserChg back;
  Reframe(p, back);
  // A zero stamps user is written as the packet's uid 10001, so it reads back as that uid.
  EXPECT_EQ(back.stamps.u, 10001u);
  EXPECT_EQ(Body(p).size(), 3u + 8 + 8 + 4 + 1 + 4 + 48);
}

TEST(UserList, AccountsTravelOnlyInAnAnswer) {
  PcsPkg_UserList p;
  p.entries = {{Stamps(10001), User(), Full()}};
  const size_t request = Body(p).size();
  // A request entry carries no account or full record, so the same entries grow once the reply
  // mark is set.
  EXPECT_EQ(request, 4u + 4 + 2 + 5 + 48);
  p.h.mark |= kMarkReply;
  EXPECT_GT(Body(p).size(), request);
}

}  // namespace
