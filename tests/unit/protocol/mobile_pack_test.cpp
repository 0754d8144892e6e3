// Mobile framing: frame layout (header, JSON body, padding, trailer text),
// encryption under the framer's mobile key, reading with "h_cmd"/"h_ver",
// the retry at the needed size, refusal of kinds without a JSON form and of
// frames whose lengths do not add up.
#include "protocol/mobile_pack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kind_test_util.h"
#include "oxlib/keys.h"
#include "protocol/json_form.h"
#include "protocol/pkg_msg.h"
#include "protocol/pkg_session.h"
#include "protocol/pkg_session_records.h"
#include "protocol/pkg_trans.h"

namespace {

using kindtest::Bytes;

// Packs through MobileWriteFrame and expects a positive result; the returned bytes are the whole
// frame, or an empty vector when writing fails.
Bytes FrameOf(const PPkg& p, bool encrypt) {
  Bytes out;
  EXPECT_GT(MobileWriteFrame(p, out, encrypt), 0);
  return out;
}

// Uses uid 10001 with a non-ASCII text, so that the round trips below also check that wide text
// survives the JSON body.
PPkg_Logoff Logoff() {
  PPkg_Logoff p(10001, kLogoffReplaced);
  p.text = L"\u00FCber";
  return p;
}

TEST(MobilePack, FrameLayoutAndRoundTrip) {
  // Each check runs for both framings, and the same trailer is expected in both, so the trailer
  // text is never encrypted.
  for (bool encrypt : {false, true}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "plain");
    PPkg_Logoff in = Logoff();
    in.h.r = 4294957296u;  // ids beyond 16 bits
    in.h.s = 70000;
    in.t.wnd = 5;
    in.t.msg = 6;
    in.t.recver = {7, 8};
    const Bytes f = FrameOf(in, encrypt);

    PkgHeader h;
    ASSERT_TRUE(PkgPeekHeader(f.data(), static_cast<int>(f.size()), h));
    EXPECT_EQ(h.len, f.size());
    EXPECT_TRUE(h.mark & kMarkMobileFramed);
    // The area is everything between the header and the trailer. Encrypted, it must be whole
    // cipher blocks that hold body and ext with less than one block of padding. Plain, the divisor
    // and slack of 1 force area == body_len + ext_len exactly.
    const int area = h.len - h.tail_len - kPkgHeaderSize;
    EXPECT_EQ(area % (encrypt ? kMobileCipherBlock : 1), 0);
    EXPECT_GE(area, h.body_len + h.ext_len);
    EXPECT_LT(area, h.body_len + h.ext_len + (encrypt ? kMobileCipherBlock : 1));
    const std::string body(f.begin() + kPkgHeaderSize, f.begin() + kPkgHeaderSize + h.body_len);
    // The command member is readable in the body only when the frame is plain; in ciphertext the
    // text must not appear.
    EXPECT_EQ(body.find("\"h_cmd\":2") != std::string::npos, !encrypt);
    const std::string tail(f.end() - h.tail_len, f.end());
    // The trailer is the JSON of `t` with its members in key order and recver written as a
    // ';'-separated text.
    EXPECT_EQ(tail, R"({"t":{"msg":6,"recver":";7;8;","wnd":5}})");

    PPkg_Logoff out;
    MobilePack pack;
    // Read returns the number of bytes it consumed, and a whole frame consumes all of them.
    ASSERT_EQ(pack.Read(out, f.data(), static_cast<int>(f.size()), encrypt),
              static_cast<int>(f.size()));
    EXPECT_FALSE(out.IsRejected());
    EXPECT_EQ(out.h.r, in.h.r);
    EXPECT_EQ(out.h.s, in.h.s);
    EXPECT_EQ(out.uid, in.uid);
    EXPECT_EQ(out.reason, in.reason);
    EXPECT_EQ(out.text, in.text);
    EXPECT_EQ(out.t.wnd, 5u);
    EXPECT_EQ(out.t.msg, 6u);
    EXPECT_EQ(out.t.recver, in.t.recver);
  }
}

// A packet whose `t` is empty writes the four-byte trailer "null", and reading it clears any `t`
// values the target already held.
TEST(MobilePack, EmptyTrailerTravelsAsNull) {
  PcsPkg_TransRemove in;
  in.name = L"f";
  const Bytes f = FrameOf(in, true);
  PkgHeader h;
  ASSERT_TRUE(PkgPeekHeader(f.data(), static_cast<int>(f.size()), h));
  EXPECT_EQ(std::string(f.end() - h.tail_len, f.end()), "null");

  PcsPkg_TransRemove out;
  out.t.wnd = 3;  // left over from an earlier use of the object
  out.t.recver = {9};
  MobilePack pack;
  ASSERT_GT(pack.Read(out, f.data(), static_cast<int>(f.size()), true), 0);
  // WireSize 0 shows that the leftover wnd and recver were reset by the read and not merely left
  // alone.
  EXPECT_EQ(out.t.WireSize(), 0);
  EXPECT_EQ(out.name, L"f");
}

// Body (11 bytes) plus ext (2) gives 13. Encrypted, the area rounds up to 16, so the frame is
// header + 16 + 4 for "null". Plain, it is header + 13 + 4 with no padding.
TEST(MobilePack, ThirteenBytesEncryptAsSixteenWithThreePadBytes) {
  MobilePack pack;
  pack.h.cmd = 2;
  pack.body = R"({"h_cmd":2})";  // 11 bytes
  pack.ext = "xy";
  pack.tail = "null";
  Bytes f(256);
  const int n = pack.Emit(f.data(), static_cast<int>(f.size()), true);
  ASSERT_EQ(n, kPkgHeaderSize + 16 + 4);
  EXPECT_EQ(pack.area, 16);
  EXPECT_EQ(pack.h.body_len + pack.h.ext_len, 13);
  EXPECT_EQ(std::string(f.begin() + kPkgHeaderSize + 16, f.begin() + n), "null");

  MobilePack plain;
  plain.body = pack.body;
  plain.ext = pack.ext;
  plain.tail = pack.tail;
  EXPECT_EQ(plain.Emit(f.data(), static_cast<int>(f.size()), false), kPkgHeaderSize + 13 + 4);

  // Emitting again into a buffer of exactly n bytes shows that Emit needs no room beyond the frame
  // it writes.
  f.resize(static_cast<size_t>(n));
  pack.Emit(f.data(), n, true);
  PPkg_Logoff out;
  MobilePack back;
  // The decrypted area splits back into body and ext by their header lengths and drops the three
  // pad bytes. The packet command comes from the body's "h_cmd".
  ASSERT_EQ(back.Read(out, f.data(), n, true), n);
  EXPECT_EQ(back.body, pack.body);
  EXPECT_EQ(back.ext, "xy");
  EXPECT_EQ(out.h.cmd, 2);
}

TEST(MobilePack, CommandAndVersionComeFromTheBody) {
  const Bytes good = FrameOf(Logoff(), false);
  Bytes f = good;
  // Overwrites the header's command and version bytes; the read below must still take both from
  // the body.
  f[6] = 99;  // header cmd
  f[7] = 42;  // header ver
  PPkg_Logoff out;
  MobilePack pack;
  ASSERT_EQ(pack.Read(out, f.data(), static_cast<int>(f.size()), false),
            static_cast<int>(f.size()));
  EXPECT_EQ(out.h.cmd, 2);
  EXPECT_EQ(out.h.ver, 1);
  EXPECT_EQ(out.uid, 10001u);
}

// The header's sender is the one a server checks; a body member repeating
// it must not replace it.
TEST(MobilePack, TheBodyCannotChangeTheSender) {
  MobilePack pack;
  pack.h.s = 10001;
  // The body names sender 10002 while the header carries 10001.
  pack.body = R"({"h_cmd":96,"h_ver":1,"pkg_sender":10002,"pkg_mark":0,"type":14,)"
              R"("content":{"text":"x"}})";
  pack.tail = "null";
  Bytes f(512);
  const int n = pack.Emit(f.data(), static_cast<int>(f.size()), true);
  ASSERT_GT(n, 0);
  PPkg_Msg out;
  MobilePack reader;
  ASSERT_EQ(reader.Read(out, f.data(), n, true), n);
  EXPECT_EQ(out.h.s, 10001u);
  EXPECT_EQ(out.h.cmd, kCmdMsg);
  // The "content" object is read into the record chosen by "type"; here it becomes MsgPlain.
  EXPECT_EQ(std::get<MsgPlain>(out.content).text, "x");
}

TEST(MobilePack, KindsWithoutAJsonFormAreNotFramed) {
  PcsPkg_Server_Query query;
  PPkg_Unknown unknown;
  for (const PPkg* p : std::initializer_list<const PPkg*>{&query, &unknown}) {
    // The output starts filled with 16 bytes so the test can show that MobileWriteFrame clears it
    // when it refuses a kind.
    Bytes out(16, 1);
    EXPECT_EQ(MobileWriteFrame(*p, out, false), 0);
    EXPECT_TRUE(out.empty());
    MobilePack pack;
    uint8_t buf[kMobileFirstBuffer];
    // Write also returns 0 for these kinds, not a negative size that would ask for a retry.
    EXPECT_EQ(pack.Write(*p, buf, sizeof buf, true), 0);
  }
}

TEST(MobilePack, LargeFramesRetryOnceAndOversizeIsRefused) {
  PPkg_Logoff big = Logoff();
  big.text.assign(6000, L'a');
  MobilePack pack;
  uint8_t small[kMobileFirstBuffer];
  // A negative result is minus the size Write needs. Being below -kMobileFirstBuffer means the
  // frame does not fit the first buffer, and FrameOf below succeeds only through the retry at that
  // size.
  const int need = pack.Write(big, small, sizeof small, false);
  ASSERT_LT(need, -kMobileFirstBuffer);

  Bytes f = FrameOf(big, true);
  EXPECT_GT(f.size(), static_cast<size_t>(kMobileFirstBuffer));
  PPkg_Logoff back;
  MobilePack reader;
  ASSERT_EQ(reader.Read(back, f.data(), static_cast<int>(f.size()), true),
            static_cast<int>(f.size()));
  EXPECT_EQ(back.text, big.text);

  // The length fields are 16 bits: a larger frame must not be written with
  // a wrapped length.
  big.text.assign(70000, L'a');
  Bytes out;
  EXPECT_EQ(MobileWriteFrame(big, out, false), 0);
  EXPECT_TRUE(out.empty());
}

// An unencrypted frame of a body text of `n` bytes and a null trailer.
Bytes PlainFrame(size_t n) {
  MobilePack pack;
  pack.body.assign(n, ' ');
  pack.tail = "null";
  Bytes f(kPkgHeaderSize + n + pack.tail.size());
  EXPECT_EQ(pack.Emit(f.data(), static_cast<int>(f.size()), false), static_cast<int>(f.size()));
  return f;
}

TEST(MobilePack, ShortAndMalformedFrames) {
  const Bytes good = FrameOf(Logoff(), true);
  const int n = static_cast<int>(good.size());
  // Overwrites a two-byte field, high byte first. By the case names, offset 0 is len, 2 is the
  // trailer length and 16 is the body length.
  auto with = [&](int offset, uint8_t hi, uint8_t lo) {
    Bytes f = good;
    f[static_cast<size_t>(offset)] = hi;
    f[static_cast<size_t>(offset) + 1] = lo;
    return f;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    int given;
    bool decrypt;
    int result;
  } const cases[] = {
      {"fewer than a header", good, kPkgHeaderSize - 1, true, kMobileWait},
      {"fewer than len", good, n - 1, true, kMobileWait},
      {"len below a header", with(0, 0, 5), n, true, kMobileBadLength},
      {"trailer longer than the frame", with(2, 0xFF, 0xF0), n, true, kMobileBadLength},
      {"body beyond its area", with(16, 0xFF, 0x00), n, true, kMobileBadLength},
      {"area not whole blocks", PlainFrame(13), kPkgHeaderSize + 13 + 4, true, kMobileBadCipher},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PPkg_Logoff out;
    MobilePack pack;
    EXPECT_EQ(pack.Read(out, c.bytes.data(), c.given, c.decrypt), c.result);
    // A frame is marked rejected exactly when the result is negative. uid stays 0 in every case,
    // so no field is read from a bad or short frame.
    EXPECT_EQ(out.IsRejected(), c.result < 0);
    EXPECT_EQ(out.uid, 0u);
  }
}

// Any prefix waits for more; any damaged byte gives a defined result and
// never a read outside the given bytes (the sanitizers watch the reads).
TEST(MobilePack, PrefixesWaitAndDamagedBytesStayInBounds) {
  PPkg_Logoff in = Logoff();
  in.t.recver = {1, 2};
  for (bool encrypt : {false, true}) {
    const Bytes good = FrameOf(in, encrypt);
    const int n = static_cast<int>(good.size());
    for (int cut = 0; cut < n; ++cut) {
      Bytes part(good.begin(), good.begin() + cut);  // exact size: overreads are caught
      PPkg_Logoff out;
      MobilePack pack;
      ASSERT_EQ(pack.Read(out, part.data(), cut, encrypt), kMobileWait) << cut;
    }
    for (size_t i = 0; i < good.size(); ++i) {
      Bytes bad = good;
      // Flips bits in one byte at a time. A damaged length can make a shorter frame look complete,
      // which is why a result between the header size and n is also allowed.
      bad[i] ^= 0xA5;
      PPkg_Logoff out;
      MobilePack pack;
      const int r = pack.Read(out, bad.data(), n, encrypt);
      EXPECT_TRUE(r == n || r == kMobileWait || r == kMobileBadLength || r == kMobileBadCipher ||
                  (r > kPkgHeaderSize && r <= n))
          << "byte " << i << " result " << r;
    }
  }
}

// Texts that parse but have the wrong shape read as defaults, whatever the
// kind (the JSON library throws when asked for members of a non-object).
TEST(MobilePack, WrongShapedTextsReadAsDefaults) {
  // Each text parses as JSON, or in "nul"'s case does not, but none has the expected member types.
  // Emit frames them as given.
  const char* bodies[] = {"[1,2]", "5", "\"x\"", "null", R"({"h_cmd":[1],"cfg":7,"content":3})",
                          R"({"h_cmd":1,"cfg":[1,"x",{"k":5}],"type":17,"content":[]})"};
  const char* tails[] = {"[1]", R"({"t":5})", R"({"t":{"recver":[1],"wnd":"x"}})", "{}", "nul"};
  std::vector<std::function<std::unique_ptr<PPkg>()>> kinds = {
      [] { return std::make_unique<PcsPkg_Online_LoginR>(); },
      [] { return std::make_unique<PPkg_Msg>(); },
      [] { return std::make_unique<PcsPkg_TransFile>(); },
      [] { return std::make_unique<PPkg_SysMsg>(); },
  };
  for (const char* body : bodies) {
    for (const char* tail : tails) {
      MobilePack pack;
      pack.body = body;
      pack.tail = tail;
      Bytes f(256);
      const int n = pack.Emit(f.data(), static_cast<int>(f.size()), false);
      ASSERT_GT(n, 0);
      // Every kind must consume the whole frame and end with an empty `t`, whatever the body or
      // trailer shape.
      for (const auto& make : kinds) {
        auto p = make();
        MobilePack reader;
        EXPECT_EQ(reader.Read(*p, f.data(), n, false), n) << body << " / " << tail;
        EXPECT_EQ(p->t.WireSize(), 0) << body << " / " << tail;
      }
    }
  }
}

TEST(MobilePack, UsesTheConfiguredMobileKey) {
  const Bytes f = FrameOf(Logoff(), true);
  MobileKey other = DefaultProtocolKeys().mobile_key;
  // Changes the first key byte. Frames written with this key must differ, and the default key must
  // fail to yield the fields.
  other[0] ^= 0xFF;
  PPkg_Logoff wrong;
  const int got = MobilePack(other).Read(wrong, f.data(), static_cast<int>(f.size()), true);
  Bytes f2;
  ASSERT_GT(MobileWriteFrame(Logoff(), f2, true, other), 0);
  // A default-constructed pack uses the same key as MobileWriteFrame without a key argument, since
  // it reads `f` correctly.
  MobilePack pack;

  // Undecodable JSON leaves the fields at their defaults.
  EXPECT_EQ(got, static_cast<int>(f.size()));
  EXPECT_EQ(wrong.uid, 0u);
  EXPECT_NE(f2, f);
  PPkg_Logoff right;
  ASSERT_GT(pack.Read(right, f.data(), static_cast<int>(f.size()), true), 0);
  EXPECT_EQ(right.uid, 10001u);
}

}  // namespace
