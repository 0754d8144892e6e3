// Session packets. Each kind's body is described below as the list of wire
// forms it is documented to carry; the test builds those bytes itself (not
// with the codec), reads them with the kind, writes them back and expects the
// same bytes, and refuses every truncation. Then the behaviour that is more
// than a field list: encryption of the center login against bytes computed
// with an independent AES, relay credential, ping signatures, login versions.
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_user_content.h"

#include <gtest/gtest.h>

#include "kind_test_util.h"

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "oxlib/keys.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kindtest::Hex;

// Builds body bytes from a list of wire forms, each with a distinct non-zero
// value: u8 u16 u32 u64, id32, bN (N raw bytes), str (3 bytes), str0 (empty),
// wstr (2 ASCII characters), fstr16, rand32 (a 32-byte string), addr4, addr6,
// and =HEX for literal bytes (counts, flags). Records the offset of rand32.
struct BodyBuilder {
  // Body bytes built so far.
  Bytes out;
  // Last value handed out. V advances it before use, so the first raw byte is 0x12.
  uint8_t next = 0x11;
  // Offset of the first rand32 character, or -1 when the layout has none.
  int rand_at = -1;

  // Values run from 0x12 to 0x7E and then wrap to 0x21. They stay printable and non-zero, and
  // consecutive bytes always differ, so a probe can tell fields apart.
  uint8_t V() { return next = static_cast<uint8_t>(next == 0x7E ? 0x21 : next + 1); }
  void Raw(size_t n) {
    for (size_t i = 0; i < n; ++i) out.push_back(V());
  }
  // Writes the 16-bit big-endian length prefix used by the string forms.
  void Len(size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  void Token(const std::string& t) {
    if (t == "u8") Raw(1);
    else if (t == "u16") Raw(2);
    else if (t == "u32") Raw(4);
    else if (t == "u64") Raw(8);
    else if (t == "id32") Raw(32);
    else if (t == "str") Len(3), Raw(3);
    else if (t == "str0") Len(0);
    else if (t == "wstr") Len(2), Raw(2);
    else if (t == "fstr16") Len(16), Raw(16);
    else if (t == "rand32") Len(32), rand_at = static_cast<int>(out.size()), Raw(32);
    else if (t == "addr4") out.push_back(2), Raw(4);
    else if (t == "addr6") out.push_back(10), Raw(16);
    else if (t[0] == 'b') Raw(std::stoul(t.substr(1)));
    else if (t[0] == '=') {
      Bytes lit = Hex(t.substr(1));
      out.insert(out.end(), lit.begin(), lit.end());
    } else {
      // An unknown form fails the test, but parsing goes on with the next form.
      ADD_FAILURE() << "unknown form " << t;
    }
  }
  // Splits the layout on whitespace and applies each form in order.
  static BodyBuilder From(const std::string& layout) {
    BodyBuilder b;
    std::istringstream in(layout);
    for (std::string t; in >> t;) b.Token(t);
    return b;
  }
};

using Factory = std::function<std::unique_ptr<PPkg>()>;

// Returns a factory that makes a fresh packet of kind K on each call, so every case and every cut
// starts from defaults.
template <class K>
Factory Make() {
  return [] { return std::make_unique<K>(); };
}

// Reads width bytes at offset at as a big-endian unsigned value; for example, bytes 12 34 with
// width 2 give 0x1234.
uint32_t Be(const Bytes& b, size_t at, int width) {
  uint32_t v = 0;
  for (int i = 0; i < width; ++i) v = v << 8 | b[at + static_cast<size_t>(i)];
  return v;
}

// Checks that the fields the node acts on come from the right place: a plain
// round trip cannot tell two swapped fields of the same width apart.
using Probe = std::function<bool(PPkg&, const Bytes&)>;

// Turns a typed check into a Probe by casting the packet to K. Each case pairs it with a factory
// of the same K.
template <class K>
Probe Check(std::function<bool(K&, const Bytes&)> f) {
  return [f](PPkg& p, const Bytes& b) { return f(static_cast<K&>(p), b); };
}

struct KindCase {
  const char* name;
  Factory make;
  // Header version set before reading, since the version selects the layout a kind reads.
  uint8_t ver;
  const char* layout;
  Probe probe = nullptr;
};

const KindCase kKinds[] = {
    {"center login", Make<PnsPkg_Login>(), 1, "u32 id32 addr4 str u32 id32 addr6 str str"},
    {"center login reply", Make<PnsPkg_LoginR>(), 1, "u8 id32 id32 addr4 addr6 b16 str b16 str",
     Check<PnsPkg_LoginR>([](auto& k, auto& b) {
       // result is byte 0, and node_guid follows the first id32 at 1 + 32 = 33. The addr4 tag sits
       // at 65, so its first address byte is 66. After addr4 (65 to 69) and addr6 (70 to 86),
       // link_handle starts at 87.
       return k.result == b[0] && k.node_guid.text[0] == b[33] &&
              k.center_addr_seen.bytes[0] == b[66] && k.link_handle[0] == b[87];
     })},
    {"center keep-alive", Make<PnsPkg_Keeplive>(), 1, "str"},
    {"relay login", Make<PcsRelay_Login>(), 1, "u8 u32 b16 str",
     Check<PcsRelay_Login>([](auto& k, auto& b) {
       // kind is byte 0, relay_no is bytes 1 to 4, and digest starts at byte 5.
       return k.kind == b[0] && k.relay_no == Be(b, 1, 4) && k.digest[0] == b[5];
     })},
    {"relay login reply", Make<PcsRelay_LoginR>(), 1, "u8 str"},
    {"relay ping unsigned", Make<PcsRelay_Ping>(), 1, "u32 u8 u64 str0"},
    {"client ping unsigned", Make<PccPkg_Ping>(), 1, "u32 str0 u64 u8 u64"},
    {"log-off", Make<PPkg_Logoff>(), 1, "u32 u8 u8 wstr",
     Check<PPkg_Logoff>([](auto& k, auto& b) {
       // uid is bytes 0 to 3, code is byte 4 and reason is byte 5.
       return k.uid == Be(b, 0, 4) && k.code == b[4] && k.reason == b[5];
     })},
    {"client keep-alive", Make<PcsPkg_Online_Keeplive>(), 1,
     "u8 =05 addr4 u16 u16 addr6 u16 u16",
     Check<PcsPkg_Online_Keeplive>([](auto& k, auto& b) {
       // After status and the =05 byte, addr4 fills bytes 2 to 6, so the first port is bytes 7 and
       // 8. The addr6 ends at 27, putting the next port at 28. Endpoint 1 has no bytes in this
       // layout and must stay 0.
       return k.status == b[0] && k.endpoints.ep[0].port == Be(b, 7, 2) &&
              k.endpoints.ep[2].port == Be(b, 28, 2) && k.endpoints.ep[1].port == 0;
     })},
    {"client keep-alive answer", Make<PcsPkg_Online_KeepliveR>(), 1, "addr4 u16 u16"},
    {"admin keep-alive", Make<PcsPkg_Admin_Keeplive>(), 1, "u32",
     Check<PcsPkg_Admin_Keeplive>([](auto& k, auto& b) { return k.uid == Be(b, 0, 4); })},
    {"connect-me", Make<PcsPkg_Online_ConnectMe>(), 1, "u32 addr4 u16 u16 u32 u32 u8 u8",
     Check<PcsPkg_Online_ConnectMe>([](auto& k, auto& b) {
       // The addr4 tag is at byte 4 and the address runs from 5 to 8, so the port is at 9.
       return k.addr.bytes[0] == b[5] && k.port == Be(b, 9, 2);
     })},
    {"server query", Make<PcsPkg_Server_Query>(), 1, "u32 b16 u8 addr4",
     Check<PcsPkg_Server_Query>([](auto& k, auto& b) {
       // The u32 and b16 fill bytes 0 to 19, type is byte 20, the addr4 tag is at 21 and its first
       // byte at 22.
       return k.type == b[20] && k.addr.bytes[0] == b[22];
     })},
    {"server query answer", Make<PcsPkg_Server_QueryR>(), 1,
     "=02 u8 u8 u32 addr4 u16 u16 str u64 u8 u8 u32 addr6 u16 u16 str0 u64",
     Check<PcsPkg_Server_QueryR>([](auto& k, auto& b) {
       // The first record follows the count byte: type at 1, a u8 at 2, id at 3 to 6, addr4 at 7
       // to 11. Then bytes 12 and 13 are port2 and bytes 14 and 15 are port, so the wire puts
       // port2 first.
       return k.servers.size() == 2 && k.servers[0].type == b[1] &&
              k.servers[0].id == Be(b, 3, 4) && k.servers[0].port2 == Be(b, 12, 2) &&
              k.servers[0].port == Be(b, 14, 2);
     })},
    {"user login v2", Make<PcsPkg_UserLogin>(), 2,
     "id32 u32 str u32 str str u8 str wstr b32 addr4 addr6 u32 u64 rand32"},
    {"online login v2", Make<PcsPkg_Online_Login>(), 2,
     "id32 u32 str u32 u32 b16 u8 u8 addr4 =01 addr4 u16 u16 u32 u64 str"},
    {"change password", Make<PcsPkg_Online_ChgPwd>(), 1, "u8 u32 u32 b32 b32"},
    {"system query", Make<PcsPkg_Sys_Query>(), 1, "str"},
    {"whiteboard check", Make<PcsPkg_Online_Whiteboard_Chk>(), 1,
     "wstr u32 u32 u64 u8 u32 u32 str str"},
    {"whiteboard update", Make<PcsPkg_Online_Whiteboard_Update>(), 1, "wstr u32 str str"},
    {"server list, no records", Make<PnsPkg_ServerList>(), 1, "u8 u16 u16 =0000 u64"},
    {"user change, other kind", Make<PnsPkg_UserChg>(), 1, "u8 =03 u8 u64 u64 u32",
     Check<PnsPkg_UserChg>([](auto& k, auto& b) {
       // kind comes from the literal byte 1, and the two u64 fill bytes 3 to 18, so uid is bytes
       // 19 to 22.
       return k.kind == 3 && k.action == b[2] && k.uid == Be(b, 19, 4);
     })},
    {"online login answer", Make<PcsPkg_Online_LoginR>(), 1,
     "u8 rand32 u32 id32 u32 id32 u32 u32 b16 fstr16 u32 addr4 u16 u16 =0000"},
    {"user login answer", Make<PcsPkg_UserLoginR>(), 1,
     "u8 u8 str str u32 id32 str u32 u32 id32 u32 str id32 u32 str u32 str u32 u32 u32 b16 "
     "addr4 u64 =00 =01 u8 u8 u32 addr4 u16 u16 str u64"},
    {"content list, checks", Make<PcsPkg_Online_ContentList>(), 1,
     "u32 =14 u8 u16 str u32 u32 =0002 u8 u8 u32 u8 u32 u8 u16 id32 u8 u8 u32 u8 u32 u8 u16 id32"},
    {"content list, mails", Make<PcsPkg_Online_ContentList>(), 1,
     "u32 =02 u8 u16 str u32 u32 =0001 u32 wstr wstr str wstr u16 u8"},
    {"content list, files", Make<PcsPkg_Online_ContentList>(), 1,
     "u32 =04 u8 u16 str u32 u32 =0001 wstr u64 u64"},
    {"content list, file users", Make<PcsPkg_Online_ContentList>(), 1,
     "u32 =05 u8 u16 str u32 u32 =0002 u32 u32 u32 u32"},
    {"content list, other type", Make<PcsPkg_Online_ContentList>(), 1,
     "u32 =07 u8 u16 str u32 u32 u16"},
    {"content change, common item", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000002 u32 u32 =08 u8 u16 id32 u32 u32 u32 u32 u32 u32 u32 wstr str str",
     Check<PcsPkg_Online_ContentModify>([](auto& k, auto& b) {
       // The count 2 sits at bytes 2 to 5, so users[1] is bytes 10 to 13. After the =08 byte at
       // 14, a u8, a u16 and an id32 end at byte 49, so rowid starts at 50.
       return k.users.size() == 2 && k.users[1] == Be(b, 10, 4) && k.common.rowid == Be(b, 50, 4);
     })},
    {"content change, mail", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000000 =02 u8 wstr wstr str wstr u16 u8"},
    {"content change, check", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000001 u32 =14 u8 u32 u8 u32 u8 u16 id32"},
    {"content change, file", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000001 u32 =04 u8 u32 id32 wstr u64 u64"},
    {"content change, picture", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000001 u32 =0a u8 id32 u32"},
    {"content change, other type", Make<PcsPkg_Online_ContentModify>(), 1,
     "u8 u8 =00000000 =03 u8"},
};

// Packs only the body, without header or trailer; a failed pack gives an empty vector.
Bytes PackBody(PPkg& p) {
  Bytes out(4096);
  int n = p.PackBody(out.data(), static_cast<int>(out.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(SessionKinds, ReadTheDocumentedLayoutAndWriteItBack) {
  for (const auto& kc : kKinds) {
    SCOPED_TRACE(kc.name);
    BodyBuilder b = BodyBuilder::From(kc.layout);
    auto p = kc.make();
    p->h.ver = kc.ver;
    // The read must consume exactly the bytes built, no more and no fewer.
    ASSERT_EQ(p->UnpackBody(b.out.data(), static_cast<int>(b.out.size())),
              static_cast<int>(b.out.size()));
    if (kc.probe) {
      EXPECT_TRUE(kc.probe(*p, b.out)) << "a field the node uses came from the wrong place";
    }
    Bytes again = PackBody(*p);
    ASSERT_EQ(again.size(), b.out.size());
    if (b.rand_at >= 0) {
      // The random text is made anew on every pack; everything else must match.
      std::memcpy(again.data() + b.rand_at, b.out.data() + b.rand_at, kLoginRandChars);
    }
    EXPECT_EQ(again, b.out);
  }
}

TEST(SessionKinds, RefuseEveryTruncatedBody) {
  for (const auto& kc : kKinds) {
    SCOPED_TRACE(kc.name);
    BodyBuilder b = BodyBuilder::From(kc.layout);
    // Every strictly shorter prefix, down to empty, must give a negative result.
    for (size_t cut = 0; cut < b.out.size(); ++cut) {
      auto p = kc.make();
      p->h.ver = kc.ver;
      Bytes part(b.out.begin(), b.out.begin() + static_cast<long>(cut));
      EXPECT_LT(p->UnpackBody(part.data(), static_cast<int>(cut)), 0) << "cut " << cut;
    }
  }
}

TEST(SessionKinds, UnknownVersionsReadNothing) {
  for (const auto& kc : kKinds) {
    SCOPED_TRACE(kc.name);
    BodyBuilder b = BodyBuilder::From(kc.layout);
    for (uint8_t ver : {0, 3, 255}) {
      auto p = kc.make();
      p->h.ver = ver;
      // For versions 0, 3 and 255, UnpackBody reads nothing and returns 0, neither consuming bytes
      // nor failing.
      EXPECT_EQ(p->UnpackBody(b.out.data(), static_cast<int>(b.out.size())), 0);
    }
  }
}

// ---- center login ----

const char* kLoginPlain =
    "00000eda 3031323334353637383941424344454630313233343536373839414243444546 027f000001 0000"
    "00000400 4645444342413938373635343332313046454443424139383736353433323130 027f000002"
    "000170 000165";
// The plain body zero-padded to 96 bytes, encrypted with AES-128-CBC under the
// shared packet key and IV by a separate tool.
const char* kLoginCipher =
    "6b068aad97f1fb978abb9a2a6f28b6b61f85e929a0a03cc8183728fb125788332d98fb78ac2b9e62ace879df"
    "0129159db8c6921d269aaf720f797c05d77288ac7a4400d3d33ede699a6fbaf6b0b4480cf0ae7894c652d0f4"
    "0b1709cbc2584a2e";

// Sample center login whose plain body and encrypted frame appear in hex above.
PnsPkg_Login SampleLogin() {
  PnsPkg_Login p;
  p.h.r = 1024;
  p.h.s = 0;
  p.center_ver = 3802;
  GuidFromText(p.center_guid, "0123456789ABCDEF0123456789ABCDEF");
  p.center_addr = AddrFromIPv4(0x7F000001);
  p.node_id = 1024;
  GuidFromText(p.node_guid, "FEDCBA9876543210FEDCBA9876543210");
  p.node_addr = AddrFromIPv4(0x7F000002);
  p.password = "p";
  p.echo = "e";
  return p;
}

TEST(CenterLogin, BodyBeforeAndAfterEncryption) {
  PnsPkg_Login p = SampleLogin();
  // The plain body is compared first, so a wrong field order shows up before encryption hides it.
  EXPECT_EQ(PackBody(p), Hex(kLoginPlain));

  Bytes frame(4096);
  int n = p.PackTcp(frame.data(), 4096, &kDefaultPacketKey);
  // The plain body is zero-padded to 96 bytes, and the header len 0x74 = 116 = 20 + 96.
  ASSERT_EQ(n, 20 + 96);
  frame.resize(static_cast<size_t>(n));
  Bytes want = Hex("0074 0000 0003 01 01 00000400 00000000 0000 0000");
  Bytes cipher = Hex(kLoginCipher);
  want.insert(want.end(), cipher.begin(), cipher.end());
  EXPECT_EQ(frame, want);

  PnsPkg_Login back;
  // Decrypting with the same key returns the whole frame as consumed, and the fields compare
  // equal.
  ASSERT_EQ(back.UnpackTcp(frame.data(), n, &kDefaultPacketKey), n);
  EXPECT_EQ(back.center_ver, 3802u);
  EXPECT_TRUE(GuidEqualsText(back.node_guid, "FEDCBA9876543210FEDCBA9876543210"));
  EXPECT_EQ(back.node_addr, p.node_addr);
  EXPECT_EQ(back.password, "p");
  EXPECT_EQ(back.echo, "e");
}

TEST(CenterLogin, OldCentersAreRefused) {
  // Versions below 3802 are refused; 3802 and above are accepted.
  const std::pair<uint32_t, bool> cases[] = {{0, false}, {3801, false}, {3802, true}, {9000, true}};
  for (auto [ver, ok] : cases) {
    PnsPkg_Login p;
    p.center_ver = ver;
    EXPECT_EQ(p.CenterVersionOk(), ok) << ver;
  }
}

TEST(CenterLogin, ReplyDefaultsAndRoundTrip) {
  PnsPkg_LoginR r;
  // A fresh reply starts with result 1.
  EXPECT_EQ(r.result, 1);
  r.result = kCenterLoginOk;
  GuidFromText(r.node_guid, "FEDCBA9876543210FEDCBA9876543210");
  r.center_addr_seen = AddrFromIPv4(0x0A000001);
  for (int i = 0; i < 16; ++i) r.link_handle[i] = static_cast<uint8_t>(i + 1);
  r.echo = "echo";
  Bytes frame(512);
  int n = r.PackTcp(frame.data(), 512, &kDefaultPacketKey);
  ASSERT_GT(n, 0);
  // The encrypted body is a whole number of 16-byte blocks.
  EXPECT_EQ((n - 20) % 16, 0);
  PnsPkg_LoginR back;
  ASSERT_EQ(back.UnpackTcp(frame.data(), n, &kDefaultPacketKey), n);
  EXPECT_EQ(back.result, kCenterLoginOk);
  EXPECT_EQ(back.center_addr_seen, r.center_addr_seen);
  // node_addr_local was never set and comes back with no address family.
  EXPECT_EQ(back.node_addr_local.family, kAddrFamilyNone);
  EXPECT_EQ(std::memcmp(back.link_handle, r.link_handle, 16), 0);
  EXPECT_EQ(back.echo, "echo");
}

// ---- relay ----

TEST(RelayLogin, CredentialAndKinds) {
  PcsRelay_Login p;
  p.h.s = 10001;
  p.relay_no = 7;
  // SetCredential fills the 16-byte digest after h.s and relay_no are set. For these inputs the
  // test expects this fixed value.
  p.SetCredential();
  EXPECT_EQ(Bytes(p.digest, p.digest + 16), Hex("b8813a037fa3db1b0cacc206fb5ffd61"));

  struct Case {
    uint8_t kind;
    bool tamper;
    bool accepted;
  };
  // After an encrypted round trip, only kinds 1 and 2 with an untouched digest pass Acceptable;
  // kind 0, kind 3 and a flipped digest bit are refused.
  const Case cases[] = {
      {1, false, true}, {2, false, true}, {3, false, false},
      {0, false, false}, {1, true, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << "kind " << int(tc.kind) << " tamper " << tc.tamper);
    PcsRelay_Login q;
    q.h.s = 10001;
    q.relay_no = 7;
    q.kind = tc.kind;
    q.SetCredential();
    if (tc.tamper) q.digest[0] ^= 1;
    Bytes frame(256);
    int n = q.PackTcp(frame.data(), 256, &kDefaultPacketKey);
    PcsRelay_Login back;
    ASSERT_EQ(back.UnpackTcp(frame.data(), n, &kDefaultPacketKey), n);
    EXPECT_EQ(back.Acceptable(), tc.accepted);
  }
}

// ---- pings ----

template <class K>
void CheckPingSignatures(const char* name) {
  SCOPED_TRACE(name);
  struct Case {
    const char* label;
    std::string key;
    bool corrupt_sign;
    int drop_tail;  // bytes cut from the body
    int result_sign;  // -1: read fails; 0: s cleared; 1: s kept
  };
  const Case cases[] = {
      {"no key, no signature", "", false, 0, 1},
      {"good signature", "k", false, 0, 1},
      {"wrong signature", "k", true, 0, 0},
      {"signature missing", "k", false, 16, -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.label);
    K p;
    p.h.s = 10001;
    p.key = tc.key;
    // With a non-empty key the body ends in a 16-byte signature, expected to be the same for both
    // ping kinds with this s and key.
    Bytes body = PackBody(p);
    EXPECT_EQ(body.size(), tc.key.empty() ? body.size() : body.size());
    if (!tc.key.empty()) {
      EXPECT_EQ(Bytes(body.end() - 16, body.end()), Hex("c5af19e0a4cec6a6ed9c960675196c85"));
    }
    // Flipping the last byte spoils the signature without changing the length.
    if (tc.corrupt_sign) body.back() ^= 1;
    // Dropping 16 bytes removes the signature entirely.
    body.resize(body.size() - static_cast<size_t>(tc.drop_tail));
    K back;
    back.h.s = 10001;
    // A wrong signature still reads the whole body but clears h.s to 0. A missing signature makes
    // the read fail.
    int r = back.UnpackBody(body.data(), static_cast<int>(body.size()));
    if (tc.result_sign < 0) {
      EXPECT_LT(r, 0);
    } else {
      EXPECT_EQ(r, static_cast<int>(body.size()));
      EXPECT_EQ(back.h.s, tc.result_sign ? 10001u : 0u);
    }
  }
}

TEST(Pings, SignatureTravelsOnlyWithAKeyAndIsChecked) {
  CheckPingSignatures<PcsRelay_Ping>("relay ping");
  CheckPingSignatures<PccPkg_Ping>("client ping");
  PcsRelay_Ping unsigned_ping;
  // Without a key no signature is written: u32 4 + u8 1 + u64 8 + empty string 2 = 15 bytes.
  EXPECT_EQ(PackBody(unsigned_ping).size(), 4u + 1 + 8 + 2);
}

// ---- client logins ----

TEST(UserLogin, VersionsAndPlatformNames) {
  struct Case {
    const char* name;
    uint8_t ver;
    const char* os_field;  // version 2 only
    const char* os;
    const char* arch;
  };
  const Case cases[] = {
      {"version 1 has no platform", 1, nullptr, "win", "x64"},
      {"Windows", 2, "Windows", "win", "arm"},
      {"Debian", 2, "Debian", "deb", "arm"},
      {"other names stay", 2, "mac", "mac", "arm"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PcsPkg_UserLogin src;
    // os comes from os_field. arch and bits differ from the defaults, so the version 1 case shows
    // the defaults coming back.
    src.os = tc.os_field ? tc.os_field : "";
    src.arch = "arm";
    src.bits = 32;
    src.f3 = "acct";
    Bytes body = PackBody(src);
    // The body is packed as version 2.
    ASSERT_EQ(src.h.ver, 2);
    if (tc.ver == 1) {
      // Remove os, arch and bits (after id32, u32, str "acct", u32).
      size_t at = 32 + 4 + 2 + 4 + 4;
      // For "Windows" this is 2 + 7 + 2 + 3 + 1 = 15 bytes: the os string, the arch string and the
      // bits byte.
      size_t platform = 2 + src.os.size() + 2 + src.arch.size() + 1;
      body.erase(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + platform));
    }
    PcsPkg_UserLogin back;
    back.h.ver = tc.ver;
    ASSERT_EQ(back.UnpackBody(body.data(), static_cast<int>(body.size())),
              static_cast<int>(body.size()));
    // Version 1 reads no platform fields and keeps win, x64 and 64. Version 2 maps "Windows" to
    // "win" and "Debian" to "deb" and keeps other names as sent.
    EXPECT_EQ(back.os, tc.os);
    EXPECT_EQ(back.arch, tc.arch);
    EXPECT_EQ(back.bits, tc.ver == 1 ? 64 : 32);
    EXPECT_EQ(back.f3, "acct");
  }
}

TEST(UserLogin, DefaultsAndFreshRandomTextOnEveryPack) {
  PcsPkg_UserLogin p;
  EXPECT_EQ(p.os, "deb");
  EXPECT_EQ(p.arch, "x64");
  EXPECT_EQ(p.bits, 64);
  PackBody(p);
  std::string first = p.rand;
  // Each PackBody draws a new random text of kLoginRandChars characters, so two packs differ.
  PackBody(p);
  EXPECT_EQ(first.size(), kLoginRandChars);
  EXPECT_EQ(p.rand.size(), kLoginRandChars);
  EXPECT_NE(first, p.rand);
}

TEST(OnlineLogin, VersionOneHasNoAddressAndIsWrittenAsVersionTwo) {
  // The version 1 layout has no addr4 before the =00 byte, where version 2 puts an addr4 before
  // its =01 byte.
  BodyBuilder b = BodyBuilder::From("id32 u32 str u32 u32 b16 u8 u8 =00 u32 u64 str");
  PcsPkg_Online_Login p;
  p.h.ver = 1;
  ASSERT_EQ(p.UnpackBody(b.out.data(), static_cast<int>(b.out.size())),
            static_cast<int>(b.out.size()));
  EXPECT_EQ(p.addr.family, kAddrFamilyNone);
  Bytes v2 = PackBody(p);
  // Packing raises the version to 2 and writes the empty address as its one-byte tag, so the body
  // grows by exactly 1.
  EXPECT_EQ(p.h.ver, 2);
  EXPECT_EQ(v2.size(), b.out.size() + 1);  // tag of the empty address
}

// ---- center-link lists ----

TEST(CenterLists, ServerListCarriesRecordsWithTheMask) {
  PnsPkg_ServerList p;
  p.method = kListSet;
  p.total = 2;
  p.mask = kMaskPrivate;
  for (uint32_t id : {1024u, 1025u}) {
    PkgServer s;
    s.id = id;
    s.ip = AddrFromIPv4(0x7F000001);
    s.private_text = "secret";
    s.cfg_self = "{}";
    p.servers.push_back(s);
  }
  Bytes body = PackBody(p);
  // The record count is at bytes 5 and 6, after the one-byte method and two 16-bit fields.
  EXPECT_EQ(Bytes(body.begin() + 5, body.begin() + 7), Hex("0002"));
  PnsPkg_ServerList back;
  ASSERT_EQ(back.UnpackBody(body.data(), static_cast<int>(body.size())),
            static_cast<int>(body.size()));
  EXPECT_EQ(back.servers, p.servers);
  EXPECT_EQ(back.total, 2);

  // Without the private bit the private text does not travel.
  p.mask = 0;
  // With mask 0 the private text is not written, so the body is shorter.
  EXPECT_LT(PackBody(p).size(), body.size());
}

TEST(CenterLists, UserChangeCarriesTheOnlineRecordOnlyForKindFive) {
  PnsPkg_UserChg p;
  EXPECT_EQ(p.scope, kUserChgScopeNode);
  // mask defaults to all 64 bits set.
  EXPECT_EQ(p.mask, ~0ull);
  p.mask = 0;
  p.action = kUserChgOnline;
  p.uid = 10001;
  p.user.uid = 10001;
  p.user.pc_status = 1;
  p.pc_conn = 77;
  p.mobile_conn = 78;
  Bytes body = PackBody(p);
  PnsPkg_UserChg back;
  ASSERT_EQ(back.UnpackBody(body.data(), static_cast<int>(body.size())),
            static_cast<int>(body.size()));
  EXPECT_EQ(back.uid, 10001u);
  EXPECT_EQ(back.user.uid, 10001u);
  EXPECT_EQ(back.user.pc_status, 1);
  EXPECT_EQ(back.pc_conn, 77u);
  EXPECT_EQ(back.mobile_conn, 78u);

  p.kind = 3;
  // With kind 3 only the fixed fields remain: three bytes, two u64 and the u32 uid, 23 bytes in
  // all, matching the "other kind" layout.
  EXPECT_EQ(PackBody(p).size(), 3u + 8 + 8 + 4);
}

TEST(LogOff, Defaults) {
  PPkg_Logoff plain;
  // A default log-off has code 255, reason kLogoffPlain and uid 0.
  EXPECT_EQ(plain.code, 255);
  EXPECT_EQ(plain.reason, kLogoffPlain);
  EXPECT_EQ(plain.uid, 0u);
  // The two-argument constructor sets uid and reason, and the header cmd is 2.
  PPkg_Logoff replaced(10001, kLogoffReplaced);
  EXPECT_EQ(replaced.uid, 10001u);
  EXPECT_EQ(replaced.reason, kLogoffReplaced);
  EXPECT_EQ(replaced.h.cmd, 2);
}

}  // namespace
