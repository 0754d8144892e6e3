// Field codec: wire bytes of every value form (expected bytes written out by
// hand), the signed-position convention of writers and readers, and the
// session-id text forms.
#include "protocol/codec.h"

#include <gtest/gtest.h>

#include "kind_test_util.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

using kindtest::Hex;

// Builds an IPv4 address: the family plus the first four address bytes. Any remaining bytes keep
// OxAddr's defaults.
OxAddr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  OxAddr r;
  r.family = kAddrFamilyIPv4;
  r.bytes[0] = a;
  r.bytes[1] = b;
  r.bytes[2] = c;
  r.bytes[3] = d;
  return r;
}

// Builds an address whose last of 16 bytes is 1, under a family chosen by the caller, so the same
// address can be written under different tags.
OxAddr V6Loopback(uint8_t family) {
  OxAddr r;
  r.family = family;
  r.bytes[15] = 1;
  return r;
}

struct WriteCase {
  const char* name;
  std::function<void(PkgCursor&)> write;
  const char* expect;
};

TEST(CodecWrite, ValueFormsHaveTheirWireBytes) {
  OxGuid g;
  // PutId32 writes the guid as its 32 text characters, so the expected bytes are the ASCII codes
  // of this text.
  GuidFromText(g, "0123456789ABCDEF0123456789ABCDEF");
  PkgSessionId pair;
  // The pair goes out as a 16-bit length of 8 followed by both numbers as big-endian u32s.
  pair.SetPair(1, 2);
  // Every integer is big-endian, and strings carry a 16-bit length. An empty or null string and a
  // non-ASCII wide text all write just 00 00. An address is a tag byte followed by 4 or 16 bytes;
  // no address is the tag 00 alone.
  const WriteCase cases[] = {
      {"u8", [](PkgCursor& c) { c.PutU8(0xAB); }, "ab"},
      {"u16", [](PkgCursor& c) { c.PutU16(0x1234); }, "12 34"},
      {"u32", [](PkgCursor& c) { c.PutU32(0x01020304); }, "01 02 03 04"},
      {"u64", [](PkgCursor& c) { c.PutU64(0x0102030405060708ull); }, "0102030405060708"},
      {"id32", [&](PkgCursor& c) { c.PutId32(g); },
       "30313233343536373839414243444546 30313233343536373839414243444546"},
      {"bytes", [](PkgCursor& c) { c.PutBytes("\x01\x02\x03", 3); }, "01 02 03"},
      {"string", [](PkgCursor& c) { c.PutStr(std::string("ab")); }, "00 02 61 62"},
      {"empty string", [](PkgCursor& c) { c.PutStr(std::string()); }, "00 00"},
      {"null string", [](PkgCursor& c) { c.PutStr(nullptr, 5); }, "00 00"},
      {"wide string", [](PkgCursor& c) { c.PutWStr(L"hi"); }, "00 02 68 69"},
      {"wide non-ASCII", [](PkgCursor& c) { c.PutWStr(L"h\u00e9"); }, "00 00"},
      {"session 1;2", [&](PkgCursor& c) { c.PutSid(pair); }, "00 08 00000001 00000002"},
      {"session empty", [](PkgCursor& c) { c.PutSid(PkgSessionId{}); }, "00 00"},
      {"addr IPv4", [](PkgCursor& c) { c.PutAddr(V4(192, 168, 0, 1)); }, "02 c0 a8 00 01"},
      {"addr IPv6", [](PkgCursor& c) { c.PutAddr(V6Loopback(kAddrFamilyIPv6)); },
       "0a 00000000000000000000000000000001"},
      {"addr tag 30", [](PkgCursor& c) { c.PutAddr(V6Loopback(kAddrTagIPv6Alt2)); },
       "1e 00000000000000000000000000000001"},
      {"addr none", [](PkgCursor& c) { c.PutAddr(OxAddr{}); }, "00"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The buffer is pre-filled with 0xEE, so any byte written past the field shows up at
    // buf[c.result()].
    Bytes buf(64, 0xEE);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    tc.write(c);
    Bytes want = Hex(tc.expect);
    // On success, result() is the number of bytes written since the cursor was made.
    ASSERT_EQ(c.result(), static_cast<int>(want.size()));
    EXPECT_EQ(Bytes(buf.begin(), buf.begin() + c.result()), want);
    EXPECT_EQ(buf[c.result()], 0xEE) << "wrote past its field";
  }
}

TEST(CodecWrite, OverflowReportsTheNegatedNeedAndWritesNothing) {
  uint8_t buf[8];
  std::memset(buf, 0xEE, sizeof buf);
  PkgCursor c(buf, sizeof buf);
  // advance moves the position without writing, which leaves 2 of the 8 bytes free.
  c.advance(6);
  // A 4-byte write at position 6 needs 10 bytes, so result is −10. The need keeps growing after
  // that: +2 gives −12, then 2 + 3 for "abc" gives −17. Nothing is written once the cursor has
  // failed.
  EXPECT_EQ(c.PutU32(0x01020304).result(), -10);
  EXPECT_EQ(c.last(), nullptr);
  EXPECT_EQ(c.PutU16(1).result(), -12);
  EXPECT_EQ(c.PutStr(std::string("abc")).result(), -17);
  EXPECT_EQ(c.remaining(), 0);
  EXPECT_EQ(c.here(), nullptr);
  for (uint8_t b : buf) EXPECT_EQ(b, 0xEE);
}

TEST(CodecWrite, ReadOnlyCursorRefusesWrites) {
  const uint8_t frozen[4] = {1, 2, 3, 4};
  // A cursor built from a const pointer is read-only, so any Put fails with −1 and leaves the
  // bytes alone.
  PkgCursor c(frozen, 4);
  EXPECT_EQ(c.PutU8(9).result(), -1);
  EXPECT_EQ(frozen[0], 1);
}

TEST(CodecWrite, PlainFormPointsAtTheBytesJustWritten) {
  uint8_t buf[8] = {};
  PkgCursor c(buf, sizeof buf);
  c.PutU8(1);
  // last() points at the start of the most recent field, here buf + 1 after the 1-byte value.
  uint8_t* count = c.PutU16(0).last();
  ASSERT_EQ(count, buf + 1);
  // count[1] is the low byte of the big-endian u16, which becomes buf[2].
  count[1] = 7;  // back-patching a count after the fact
  EXPECT_EQ(buf[2], 7);
}

// A text whose length has no 16-bit form must fail the write even when the
// buffer could hold it; writing the truncated length followed by all the
// bytes would corrupt every later field of the frame.
TEST(CodecWrite, OversizedStringFailsInsteadOfTruncatingItsLength) {
  struct Case {
    const char* name;
    std::function<void(PkgCursor&)> write;
  };
  // 65536 is one more than the largest 16-bit length, 65535.
  const std::string big(65536, 'a');
  const std::wstring wbig(65536, L'a');
  const Case cases[] = {
      {"narrow", [&](PkgCursor& c) { c.PutStr(big); }},
      {"wide", [&](PkgCursor& c) { c.PutWStr(wbig); }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes buf(70000, 0xEE);
    PkgCursor c(buf.data(), static_cast<int>(buf.size()));
    c.PutU8(9);
    tc.write(c);
    // After the 1-byte PutU8, the need is 1 + 2 + 65536 = 65539, so result is −65539, which is
    // below −65535.
    EXPECT_LT(c.result(), -65535);
    // Bytes 1 and 2, where the length would go, still hold the sentinel.
    EXPECT_EQ(buf[1], 0xEE);
    EXPECT_EQ(buf[2], 0xEE);
  }
  // The largest expressible text still goes through.
  Bytes buf(70000);
  PkgCursor ok(buf.data(), static_cast<int>(buf.size()));
  // 65535 characters plus the 2-byte length gives 65537.
  EXPECT_EQ(ok.PutStr(std::string(65535, 'b')).result(), 65537);
}

TEST(CodecRead, FailurePinsThePositionAtMinusOne) {
  uint8_t buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  PkgCursor c(static_cast<const uint8_t*>(buf), 8);
  uint16_t v16 = 0xFFFF;
  // After skipping 7 bytes only 1 remains, so a 2-byte read fails.
  c.Skip(7);
  // Unlike a failed write, a failed read reports −1 rather than the negated need, and later reads
  // stay at −1.
  EXPECT_EQ(c.GetU16(v16).result(), -1);
  EXPECT_EQ(v16, 0xFFFF) << "a failed read stores nothing";
  uint8_t v8 = 0;
  EXPECT_FALSE(c.GetU8(v8).ok());
  EXPECT_EQ(c.result(), -1);
  EXPECT_EQ(v8, 0);
}

TEST(CodecRead, AddressTags) {
  struct Case {
    const char* bytes;
    int consumed;  // -1: refused
    uint8_t family;
  };
  // Tags 0a, 17 and 1e all read as IPv6. An all-zero address still consumes its bytes but reads as
  // no address. Unknown tags, truncated bytes and empty input are refused.
  const Case cases[] = {
      {"02 c0a80001", 5, kAddrFamilyIPv4},
      {"02 00000000", 5, kAddrFamilyNone},  // all-zero IPv4 is no address
      {"0a 00000000000000000000000000000001", 17, kAddrFamilyIPv6},
      {"17 00000000000000000000000000000001", 17, kAddrFamilyIPv6},  // tag 23
      {"1e 00000000000000000000000000000001", 17, kAddrFamilyIPv6},  // tag 30
      {"0a 00000000000000000000000000000000", 17, kAddrFamilyNone},
      {"00", 1, kAddrFamilyNone},
      {"05 c0a80001", -1, 0},
      {"02 c0a800", -1, 0},
      {"0a 0000", -1, 0},
      {"", -1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    Bytes in = Hex(tc.bytes);
    PkgCursor c(static_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()));
    OxAddr a = V4(9, 9, 9, 9);
    c.GetAddr(a);
    EXPECT_EQ(c.result(), tc.consumed);
    if (tc.consumed > 0) {
      EXPECT_EQ(a.family, tc.family);
    }
  }
}

TEST(CodecRead, StringsAndFixedStrings) {
  Bytes empty = Hex("00 00");
  std::string s = "old";
  PkgCursor c1(static_cast<const uint8_t*>(empty.data()), 2);
  // An empty string replaces the old value rather than leaving it.
  EXPECT_EQ(c1.GetStr(s).result(), 2);
  EXPECT_EQ(s, "");

  Bytes short_body = Hex("00 05 61 62");
  PkgCursor c2(static_cast<const uint8_t*>(short_body.data()), 4);
  s = "old";
  // The declared length of 5 needs 5 bytes but only 2 follow, so the read fails and s keeps "old".
  EXPECT_EQ(c2.GetStr(s).result(), -1);
  EXPECT_EQ(s, "old");

  Bytes fifteen = Hex("00 0f") ;
  fifteen.resize(2 + 16, 'x');
  char dst[17];
  PkgCursor c3(static_cast<const uint8_t*>(fifteen.data()), static_cast<int>(fifteen.size()));
  // A declared length of 15 is refused for a 16-byte fixed field, even though 16 bytes are
  // present.
  EXPECT_EQ(c3.GetFixedStr(dst, 16).result(), -1);

  Bytes sixteen = Hex("00 10");
  sixteen.resize(2 + 16, 'y');
  // dst is filled with 0x55, so std::string(dst) ending at 16 characters proves the read wrote a
  // terminator at dst[16].
  std::memset(dst, 0x55, sizeof dst);
  PkgCursor c4(static_cast<const uint8_t*>(sixteen.data()), static_cast<int>(sixteen.size()));
  EXPECT_EQ(c4.GetFixedStr(dst, 16).result(), 18);
  EXPECT_EQ(std::string(dst), std::string(16, 'y'));
}

TEST(CodecRead, WideStrings) {
  struct Case {
    const char* bytes;
    std::wstring before;
    std::wstring after;
    int result;
  };
  // The c3 a9 case still consumes its 4 bytes but keeps the old text. The truncated case fails
  // with −1 and also keeps it.
  const Case cases[] = {
      {"00 02 68 69", L"x", L"hi", 4},
      {"00 00", L"x", L"", 2},
      {"00 02 c3 a9", L"keep", L"keep", 4},  // not convertible under the C locale
      {"00 03 68", L"keep", L"keep", -1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    Bytes in = Hex(tc.bytes);
    std::wstring w = tc.before;
    PkgCursor c(static_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()));
    EXPECT_EQ(c.GetWStr(w).result(), tc.result);
    EXPECT_EQ(w, tc.after);
  }
}

TEST(CodecRead, SessionIds) {
  struct Case {
    const char* bytes;
    int result;
    uint16_t len;
  };
  const Case cases[] = {
      {"00 08 00000001 00000002", 10, 8},
      {"00 00", 2, 0},
      {"00 20 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 34, 32},
      {"00 21 000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20", -1, 0},
      {"00 08 00000001", -1, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.bytes);
    Bytes in = Hex(tc.bytes);
    PkgSessionId sid;
    // sid starts as 7;8. In every failing case len must read 0, so a failed session read clears
    // the id instead of keeping it.
    sid.SetPair(7, 8);
    PkgCursor c(static_cast<const uint8_t*>(in.data()), static_cast<int>(in.size()));
    EXPECT_EQ(c.GetSid(sid).result(), tc.result);
    EXPECT_EQ(sid.len, tc.len);
  }
  Bytes pair = Hex("00 08 00000001 00000002");
  PkgSessionId sid;
  PkgCursor c(static_cast<const uint8_t*>(pair.data()), 10);
  c.GetSid(sid);
  EXPECT_EQ(sid.ToText(), "1;2");
}

TEST(CodecRead, EveryFormReadsBackWhatWasWritten) {
  OxGuid g = NewGuid();
  PkgSessionId group;
  uint8_t raw[32];
  // Multiples of 7 make the 32 group bytes distinct, so a shifted or reordered copy fails the
  // comparison.
  for (int i = 0; i < 32; ++i) raw[i] = static_cast<uint8_t>(i * 7);
  group.SetGroup(raw);
  Bytes buf(256);
  PkgCursor w(buf.data(), static_cast<int>(buf.size()));
  w.PutU8(1).PutU16(2).PutU32(3).PutU64(4).PutId32(g).PutStr(std::string("s"));
  w.PutWStr(L"w").PutSid(group).PutAddr(V4(10, 0, 0, 1)).PutBytes(raw, 5);
  ASSERT_GT(w.result(), 0);

  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  uint64_t d = 0;
  OxGuid g2;
  std::string s;
  std::wstring ws;
  PkgSessionId sid;
  OxAddr addr;
  uint8_t five[5] = {};
  // The reader is limited to exactly w.result() bytes, so remaining() being 0 proves that the
  // reads consumed everything written and nothing more.
  PkgCursor r(static_cast<const uint8_t*>(buf.data()), w.result());
  r.GetU8(a).GetU16(b).GetU32(c).GetU64(d).GetId32(g2).GetStr(s).GetWStr(ws);
  r.GetSid(sid).GetAddr(addr).GetBytes(five, 5);
  ASSERT_EQ(r.result(), w.result());
  EXPECT_EQ(r.remaining(), 0);
  // The four integers written were 1, 2, 3 and 4, so their sum is 10.
  EXPECT_EQ(a + b + c + d, 10u);
  EXPECT_TRUE(g2 == g);
  EXPECT_EQ(s, "s");
  EXPECT_EQ(ws, L"w");
  EXPECT_TRUE(sid == group);
  EXPECT_EQ(addr, V4(10, 0, 0, 1));
  EXPECT_EQ(std::memcmp(five, raw, 5), 0);
}

TEST(SessionIdText, ParsesAndRefuses) {
  const std::string hex64 =
      "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F";
  struct Case {
    std::string text;
    bool ok;
    std::string canonical;  // ToText after parsing
  };
  // Pairs accept any single non-digit separator and are written back in ascending order. Equal
  // numbers, extra parts and numbers above 4294967295 are refused. A 64-character hex id is
  // accepted in either case and written back in upper case.
  const Case cases[] = {
      {"1;2", true, "1;2"},
      {"2,1", true, "1;2"},  // any single non-digit separator, ascending order
      {"4294967295;10000", true, "10000;4294967295"},
      {hex64, true, hex64},
      {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", true, hex64},
      {"1;1", false, ""},
      {"1;;2", false, ""},
      {"1;2;3", false, ""},
      {";2", false, ""},
      {"12", false, ""},
      {"4294967296;1", false, ""},
      {"", false, ""},
      {hex64.substr(1), false, ""},
      {"zz" + hex64.substr(2), false, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    PkgSessionId sid;
    // sid starts as 5;6. For a refused text, the canonical text "" shows that a failed parse
    // clears the id.
    sid.SetPair(5, 6);
    EXPECT_EQ(sid.FromText(tc.text), tc.ok);
    EXPECT_EQ(sid.ToText(), tc.canonical);
  }
}

}  // namespace
