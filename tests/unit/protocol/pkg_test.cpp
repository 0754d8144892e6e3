// Packet framing: TCP frames and UDP datagrams against bytes written out by
// hand (check words computed independently), the result codes of both
// unpack forms, two-pass sizing, re-framing with route entries (through
// PPkg_Unknown and through the raw-frame fast path) and stream cutting.
#include "protocol/pkg.h"

#include <gtest/gtest.h>

#include "kind_test_util.h"

#include <cstring>
#include <string>
#include <vector>

#include "oxlib/keys.h"
#include "protocol/pkg_session.h"

namespace {

using Bytes = std::vector<uint8_t>;

using kindtest::Hex;

// Concatenates byte vectors in order; expected frames are assembled from a hex header, a body and
// a trailer this way.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A raw packet with cmd 7, ver 2, r 0x01020304, s 0x0A0B0C0D and body "AB".
PPkg_Unknown Sample() {
  PPkg_Unknown p;
  p.h.cmd = 7;
  p.h.ver = 2;
  p.h.r = 0x01020304;
  p.h.s = 0x0A0B0C0D;
  p.body = {'A', 'B'};
  return p;
}

// Packs into a buffer of cap bytes and trims it to the returned length. A zero or negative result
// (nothing written, or the size needed) gives an empty vector, so a failed pack never equals an
// expected frame.
Bytes PackTcp(PPkg& p, int cap = 4096, const AesKey* key = nullptr) {
  Bytes out(static_cast<size_t>(cap));
  int n = p.PackTcp(out.data(), cap, key);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Expected 20-byte header for Sample(). The first word 0x0016 is the frame length 22 (20 header
// bytes plus the 2-byte body) and the second is the trailer length 0. Bytes 8 to 11 hold r and
// bytes 12 to 15 hold s.
const char* kSampleHeader = "0016 0000 0003 07 02 01020304 0a0b0c0d 0000 0000";

TEST(TcpFrame, HeaderAndBodyBytes) {
  PPkg_Unknown p = Sample();
  // PackTcp also stores the lengths it computed in p.h, which the next two checks read.
  EXPECT_EQ(PackTcp(p), Cat({Hex(kSampleHeader), Hex("4142")}));
  EXPECT_EQ(p.h.len, 22);
  EXPECT_EQ(p.h.tail_len, 0);
}

TEST(TcpFrame, TrailerWithRouteEntries) {
  PPkg_Unknown p = Sample();
  p.t.wnd = 0x1122334455667788ull;
  p.t.msg = 0x99AABBCC;
  p.t.recver = {10001};
  p.AddRoute(7, 0x0102030405060708ull, kRouteOnline, "ip");
  p.AddRoute(8, 9, kRouteCenter);
  // The trailer length 0x33 = 51 is wnd 8 + msg 4 + receiver count 2 + one id 4 + route count 1,
  // then the first route 17 (node 4, conn 8, kind 1, text length 2, "ip" 2) and the second route
  // 15 with empty text. The frame length 0x49 = 20 + 2 + 51 = 73.
  Bytes want = Cat({Hex("0049 0033 0003 07 02 01020304 0a0b0c0d 0000 0000"), Hex("4142"),
                    Hex("1122334455667788 99aabbcc 0001 00002711 02"
                        "00000007 0102030405060708 02 0002 6970"
                        "00000008 0000000000000009 ff 0000")});
  EXPECT_EQ(PackTcp(p), want);

  PPkg_Unknown back;
  // UnpackTcp returns the bytes consumed, here the whole 73-byte frame.
  ASSERT_EQ(back.UnpackTcp(want.data(), static_cast<int>(want.size())), 0x49);
  EXPECT_EQ(back.t, p.t);
  EXPECT_EQ(back.body, p.body);
  EXPECT_EQ(back.h.s, p.h.s);
}

TEST(TcpFrame, TrailerWithoutReplyTargetOmitsMsg) {
  PPkg_Unknown p = Sample();
  p.t.msg = 5;  // ignored while wnd is 0
  p.t.recver = {1};
  Bytes frame = PackTcp(p);
  // With wnd 0 the msg word is left out, so the trailer is 15 bytes: wnd 8, receiver count 2, one
  // id 4 and route count 1.
  EXPECT_EQ(Bytes(frame.end() - 15, frame.end()), Hex("0000000000000000 0001 00000001 00"));
  EXPECT_EQ(p.h.tail_len, 15);
}

TEST(TcpFrame, EmptyBodyIsNotFramedAndReadsAsRejected) {
  PPkg_Unknown p = Sample();
  p.body.clear();
  Bytes out(64);
  // An empty body is not packed, and the result 0 means nothing was written.
  EXPECT_EQ(p.PackTcp(out.data(), 64), 0);

  Bytes frame = Cat({Hex("0015 0000 0003 07 01 00000000 00000000 0000 0000"), Hex("00")});
  // Setting the length byte to 20 makes the frame header-only, so the 21st byte lies outside it
  // and is not consumed.
  frame[1] = 20;  // header only, plus one stray byte outside the frame
  PnsPkg_Keeplive k;
  EXPECT_EQ(k.UnpackTcp(frame.data(), static_cast<int>(frame.size())), 20);
  // A header-only frame is consumed (20 is returned), but the packet reads as rejected rather than
  // as an error.
  EXPECT_TRUE(k.IsRejected());
}

TEST(TcpFrame, UnknownVersionIsMarkedRejectedAndTrailerSkipped) {
  PnsPkg_Keeplive k;
  k.text = "x";
  k.AddRoute(1, 2, 3);
  Bytes frame = PackTcp(k);
  // Byte 7 is ver; before it come len, tail_len, the two mark bytes and cmd.
  frame[7] = 2;  // ver
  PnsPkg_Keeplive r;
  // The whole frame is still consumed even though the version is unknown. The trailer is dropped
  // and tail_len is reported as 0.
  ASSERT_EQ(r.UnpackTcp(frame.data(), static_cast<int>(frame.size())), static_cast<int>(frame.size()));
  EXPECT_TRUE(r.IsRejected());
  EXPECT_EQ(r.h.tail_len, 0);
  EXPECT_TRUE(r.t.routes.empty());
}

TEST(TcpFrame, UnpackResultCodes) {
  PnsPkg_Keeplive k;
  k.text = "abc";
  // 20 header bytes plus a 5-byte body: a 2-byte string length and "abc".
  const Bytes good = PackTcp(k);  // 20 + 5
  struct Case {
    const char* name;
    Bytes frame;
    int given;  // bytes handed to unpack (-1: all)
    int result;
  };
  Bytes long_len = good;
  long_len[1] = 26;
  Bytes tail_too_big = good;
  tail_too_big[3] = 6;  // len 25 < 20 + 6
  Bytes short_string = good;
  // Bytes 20 and 21 are the string length, so this changes its low byte.
  short_string[21] = 9;  // string claims 9 bytes
  Bytes ext_without_room = good;
  // Byte 4 is the first mark byte. The extension block needs 16 bytes, but the body is only 5.
  ext_without_room[4] = 0x10;  // extension flag on a 25-byte frame
  // Result 0 covers both a short buffer and header lengths that cannot fit the bytes given. Only a
  // failing body reader gives a negative code (-4).
  const Case cases[] = {
      {"whole", good, -1, 25},
      {"20 bytes", good, 20, 0},
      {"partial", good, 24, 0},
      {"len beyond the bytes", long_len, -1, 0},
      {"tail_len beyond len", tail_too_big, -1, 0},
      {"extension block does not fit", ext_without_room, -1, 0},
      {"body reader fails", short_string, -1, -4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PnsPkg_Keeplive r;
    int n = tc.given < 0 ? static_cast<int>(tc.frame.size()) : tc.given;
    EXPECT_EQ(r.UnpackTcp(tc.frame.data(), n), tc.result);
  }
}

TEST(TcpFrame, EncryptedBodyLengthMustBeBlockMultiple) {
  PnsPkg_Keeplive k;
  k.text = "abc";
  Bytes frame = PackTcp(k);
  PnsPkg_Keeplive r;
  // With a key the body must be whole 16-byte blocks, and a 5-byte body gives -2.
  EXPECT_EQ(r.UnpackTcp(frame.data(), static_cast<int>(frame.size()), &kDefaultPacketKey), -2);
}

TEST(TcpFrame, EncryptionRoundTripPadsToBlocks) {
  PnsPkg_Keeplive k;
  k.text = "hello";  // 7-byte body, padded to 16
  k.AddRoute(3, 4, kRouteLogin);
  Bytes frame = PackTcp(k, 4096, &kDefaultPacketKey);
  // 20 header bytes + 16 cipher bytes (the 7-byte body padded) + the trailer: wnd 8, receiver
  // count 2, route count 1 and one route with empty text 15.
  EXPECT_EQ(frame.size(), 20u + 16u + 8u + 2u + 1u + 15u);
  // The plaintext must not appear in the encrypted block.
  EXPECT_EQ(std::string(frame.begin() + 20, frame.begin() + 36).find("hello"), std::string::npos);
  PnsPkg_Keeplive r;
  ASSERT_EQ(r.UnpackTcp(frame.data(), static_cast<int>(frame.size()), &kDefaultPacketKey),
            static_cast<int>(frame.size()));
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.t.routes, k.t.routes);
}

TEST(TcpFrame, TwoPassSizing) {
  PPkg_Unknown p = Sample();
  p.body.assign(20000, 0x5A);
  p.AddRoute(1, 2, kRouteOnline, "abc");  // 18-byte entry, 29-byte trailer
  Bytes first(kFirstPackBuffer);
  // A buffer that is too small yields the negative of the bytes needed, so the caller can allocate
  // exactly that much and pack again.
  int need = p.PackTcp(first.data(), kFirstPackBuffer);
  // 20 header bytes + 20000 body bytes + 29 trailer bytes (wnd 8, receiver count 2, route count 1,
  // an 18-byte entry).
  EXPECT_EQ(need, -(20 + 20000 + 29));
  Bytes exact(static_cast<size_t>(-need));
  EXPECT_EQ(p.PackTcp(exact.data(), -need), -need);
  Bytes one_short(static_cast<size_t>(-need - 1));
  // A buffer one byte short still reports the full need rather than writing a partial frame.
  EXPECT_EQ(p.PackTcp(one_short.data(), -need - 1), need);

  // With a key the need includes a block of padding room.
  PnsPkg_Keeplive k;
  k.text.assign(100, 'k');
  Bytes small(64);
  // The body is 102 bytes (a 2-byte length + 100 characters). The need adds a whole 16-byte block
  // of padding room on top: 20 + 102 + 16 = 138.
  EXPECT_EQ(k.PackTcp(small.data(), 64, &kDefaultPacketKey), -(20 + 102 + 16));

  // A frame needing 65281 bytes is beyond what a sender may send.
  p.t.Clear();
  p.body.assign(65281 - 20, 1);
  // The pack itself does not refuse a need above kMaxSendFrame; it only reports the size.
  EXPECT_EQ(p.PackTcp(first.data(), kFirstPackBuffer), -65281);
  EXPECT_GT(65281, kMaxSendFrame);
  // No frame can exceed the 16-bit length, whatever the buffer.
  p.body.assign(65536, 1);
  Bytes huge(70000);
  // 20 header bytes + a 65536-byte body cannot fit the 16-bit len word, so even a 70000-byte
  // buffer gets a result below -65535.
  EXPECT_LT(p.PackTcp(huge.data(), 70000), -65535);
}

TEST(TcpFrame, ExtensionValuesSurviveReframing) {
  PPkg_Unknown p = Sample();
  p.h.mark |= kMarkExt;
  p.ext1 = 0x0102030405060708ull;
  p.ext2 = 0x1112131415161718ull;
  Bytes frame = PackTcp(p);
  // With kMarkExt set, ext1 and ext2 follow the header as two big-endian 64-bit words at bytes 20
  // to 35, ahead of the body.
  EXPECT_EQ(Bytes(frame.begin() + 20, frame.begin() + 36),
            Hex("0102030405060708 1112131415161718"));

  PPkg_Unknown fwd;
  ASSERT_GT(fwd.UnpackTcp(frame.data(), static_cast<int>(frame.size())), 0);
  fwd.AddRoute(1024, 77, kRouteOnline);
  Bytes again = PackTcp(fwd);
  // Bytes 20 to 37 are the two extension words and the 2-byte body. Decoding and repacking with an
  // added route must leave them unchanged.
  EXPECT_EQ(Bytes(again.begin() + 20, again.begin() + 38), Bytes(frame.begin() + 20, frame.begin() + 38));
  EXPECT_EQ(fwd.ext1, p.ext1);
  EXPECT_EQ(fwd.ext2, p.ext2);
}

TEST(Trailer, OversizedReceiverListsReadAsEmpty) {
  struct Case {
    const char* name;
    uint16_t count;
    int ids_present;
  };
  const Case cases[] = {
      {"count above 10240", 10241, 10241},
      {"ids missing", 3, 2},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The trailer is built as a zero wnd of 8 bytes, a 16-bit receiver count, 4 bytes per id
    // present, and a final route count of 0.
    Bytes tr = Hex("0000000000000000");
    tr.push_back(static_cast<uint8_t>(tc.count >> 8));
    tr.push_back(static_cast<uint8_t>(tc.count));
    tr.resize(tr.size() + 4u * static_cast<size_t>(tc.ids_present), 1);
    tr.push_back(0);
    PkgTrailer t;
    // A stale route shows that Read clears earlier contents instead of leaving them behind after a
    // bad list.
    t.routes.push_back(PkgRoute{1, 2, 3, "x"});
    PkgCursor c(static_cast<const uint8_t*>(tr.data()), static_cast<int>(tr.size()));
    t.Read(c);
    EXPECT_TRUE(t.recver.empty());
    // A count over the limit, or one that overruns the bytes, makes both lists read as empty.
    EXPECT_TRUE(t.routes.empty());
  }
}

TEST(Trailer, WriterKeepsToTheLimits) {
  PkgTrailer t;
  t.recver.assign(kMaxRecvers + 5, 1);
  for (int i = 0; i < 10; ++i) t.routes.push_back(PkgRoute{1, 2, 3, ""});
  // WireSize caps the output at 10240 receivers and 8 routes of 15 bytes each (empty text). The 5
  // extra ids and 2 extra routes are ignored.
  EXPECT_EQ(t.WireSize(), 8 + 2 + 4 * 10240 + 1 + 8 * 15);
  Bytes buf(static_cast<size_t>(t.WireSize()));
  PkgCursor c(buf.data(), static_cast<int>(buf.size()));
  t.Write(c);
  // c.result() is the number of bytes written, which must match the WireSize prediction.
  EXPECT_EQ(c.result(), t.WireSize());
  PkgTrailer back;
  PkgCursor r(static_cast<const uint8_t*>(buf.data()), c.result());
  back.Read(r);
  EXPECT_EQ(back.recver.size(), kMaxRecvers);
  EXPECT_EQ(back.routes.size(), kMaxRoutes);
}

TEST(PacketBase, DefaultsCopyAndReply) {
  PnsPkg_Keeplive k;
  EXPECT_EQ(k.h.s, 0u) << "whoever builds a packet for the wire names its sender";
  EXPECT_EQ(k.h.mark, kMarkDefault);
  EXPECT_EQ(k.deadline, -1);

  k.h.s = 4321;
  k.h.r = 9;
  k.ext1 = 5;
  k.deadline = 100;
  k.t.recver = {1, 2};
  k.dgram = std::make_unique<PkgDatagram>();
  k.dgram->seq = 42;
  // The copy keeps the header and trailer and gives dgram its own PkgDatagram with the same
  // contents. ext1 and deadline go back to their defaults.
  PnsPkg_Keeplive copy(k);
  EXPECT_EQ(copy.h.r, 9u);
  EXPECT_EQ(copy.ext1, 0u);
  EXPECT_EQ(copy.deadline, -1);
  EXPECT_EQ(copy.t.recver, k.t.recver);
  ASSERT_TRUE(copy.dgram);
  EXPECT_EQ(copy.dgram->seq, 42u);
  EXPECT_NE(copy.dgram.get(), k.dgram.get());

  // MakeReply swaps s and r and marks the packet as a reply.
  copy.MakeReply();
  EXPECT_TRUE(copy.IsReply());
  EXPECT_EQ(copy.h.s, 9u);
  EXPECT_EQ(copy.h.r, 4321u);
}

TEST(PacketBase, UnknownResetClearsForReuse) {
  PPkg_Unknown p = Sample();
  p.h.mark |= kMarkExt;
  p.ext1 = 3;
  p.AddRoute(1, 2, 3);
  // Reset(false) returns the header, mark, extension and trailer to their defaults but keeps the
  // body. Reset(true) also clears the body.
  p.Reset(false);
  EXPECT_EQ(p.h.cmd, kCmdUnknown);
  EXPECT_EQ(p.h.mark, kMarkDefault);
  EXPECT_EQ(p.ext1, 0u);
  EXPECT_TRUE(p.t.routes.empty());
  EXPECT_EQ(p.body.size(), 2u);
  p.Reset(true);
  EXPECT_TRUE(p.body.empty());
}

// ---- UDP ----

const char* kSampleDatagram =
    "6e63 0000000000000000"
    "0022 0000 0003 07 02 01020304 0a0b0c0d 0000 0000"
    "4142 6ec4";

// The datagram is a 2-byte leading check word, an 8-byte sequence, the 20-byte header, the body
// "AB" and a 2-byte trailing check word: 2 + 8 + 20 + 2 + 2 = 34, and len 0x22 counts all of it.
TEST(UdpDatagram, BytesAndCheckWords) {
  PPkg_Unknown p = Sample();
  Bytes out(kUdpPackBuffer);
  OxAddr peer = AddrFromIPv4(0x7F000001);
  int n = p.PackUdp(false, peer, 5055, out.data(), kUdpPackBuffer);
  ASSERT_EQ(n, 34);
  out.resize(34);
  EXPECT_EQ(out, Hex(kSampleDatagram));
  // PackUdp leaves p.dgram set, holding the peer and port it was given.
  ASSERT_TRUE(p.dgram);
  EXPECT_EQ(p.dgram->port, 5055);
  EXPECT_EQ(p.dgram->peer, peer);

  PPkg_Unknown back;
  ASSERT_EQ(back.UnpackUdp(out.data(), 34), 34);
  EXPECT_EQ(back.body, p.body);
  EXPECT_EQ(back.h.r, p.h.r);
  // check1 holds the leading check word as read.
  EXPECT_EQ(back.dgram->check1, 0x6e63);
}

TEST(UdpDatagram, NumberedDatagramsCountUp) {
  PPkg_Unknown p = Sample();
  Bytes out(kUdpPackBuffer);
  OxAddr peer;
  // With numbering on, each pack takes a sequence number one higher than the last, starting at 1
  // or above.
  ASSERT_GT(p.PackUdp(true, peer, 1, out.data(), kUdpPackBuffer), 0);
  uint64_t first = p.dgram->seq;
  ASSERT_GT(p.PackUdp(true, peer, 1, out.data(), kUdpPackBuffer), 0);
  EXPECT_EQ(p.dgram->seq, first + 1);
  EXPECT_GE(first, 1u);
  PPkg_Unknown back;
  // After packing, p.h.len is the datagram length, so it serves as the size to hand over.
  ASSERT_GT(back.UnpackUdp(out.data(), p.h.len), 0);
  EXPECT_EQ(back.dgram->seq, first + 1);
}

TEST(UdpDatagram, UnpackResultCodes) {
  const Bytes good = Hex(kSampleDatagram);
  struct Case {
    const char* name;
    int offset;   // byte to change (-1: none)
    uint8_t xor_with;
    int size;     // bytes handed over (-1: all)
    int result;
  };
  // Byte 11 is the low byte of len, which starts after the 10-byte prefix. Byte 30 is the first
  // body byte. The expected codes run -1 for too short, -2 for a len mismatch, -3 for a check word
  // and -4 for the payload.
  const Case cases[] = {
      {"whole", -1, 0, -1, 34},
      {"32 bytes", -1, 0, 32, -1},
      {"len differs from the datagram", 11, 0x01, -1, -2},
      {"trailing word wrong (checksum wrong too)", 33, 0x01, -1, -3},
      {"leading word wrong", 1, 0x01, -1, -3},
      {"payload changed", 30, 0x01, -1, -4},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes d = good;
    if (tc.offset >= 0) d[static_cast<size_t>(tc.offset)] ^= tc.xor_with;
    // Bytes 30 and 33 are both flipped, so the payload check fails too. The expected -3 shows the
    // check words are tested before the payload.
    if (tc.offset == 33) d[30] ^= 0x01;  // a checksum error must not be reported first
    int n = tc.size < 0 ? static_cast<int>(d.size()) : tc.size;
    PPkg_Unknown r;
    EXPECT_EQ(r.UnpackUdp(d.data(), n), tc.result);
  }
}

TEST(UdpDatagram, BodyReaderFailureAndEncryption) {
  PnsPkg_Keeplive k;
  k.text = "abc";
  Bytes out(kUdpPackBuffer);
  int n = k.PackUdp(false, OxAddr{}, 0, out.data(), kUdpPackBuffer, &kDefaultPacketKey);
  // 10-byte prefix + 20 header bytes + 16 cipher bytes (the 5-byte body padded) + the 2-byte
  // trailing word = 48.
  ASSERT_EQ(n, 30 + 16 + 2);
  PnsPkg_Keeplive r;
  EXPECT_EQ(r.UnpackUdp(out.data(), n, &kDefaultPacketKey), n);
  EXPECT_EQ(r.text, "abc");
  PnsPkg_Keeplive plain;
  // Read without the key, the cipher block fails the body reader and gives -5.
  EXPECT_EQ(plain.UnpackUdp(out.data(), n), -5) << "ciphertext read as plain text";
}

// ---- stream cutting ----

TEST(FrameCutting, StreamsAreCutIntoWholeFrames) {
  const Bytes frame = Cat({Hex(kSampleHeader), Hex("4142")});  // 22 bytes
  struct Case {
    const char* name;
    Bytes stream;
    int consumed;
    int frames;
  };
  // Two 22-byte frames plus 21 bytes of a third: only 44 bytes are consumed, and the tail waits
  // for more input.
  Bytes two_and_part = Cat({frame, frame, Bytes(frame.begin(), frame.begin() + 21)});
  // A len of 0 after one good frame: the good frame is delivered first, then kFrameError is
  // returned.
  Bytes zero_len = Cat({frame, Hex("0000"), Bytes(18, 0)});
  // A len of 5 is below the 20-byte header, which is an error before any frame is delivered.
  Bytes tiny_len = Cat({Hex("0005"), Bytes(18, 0)});
  const Case cases[] = {
      {"two frames and a partial", two_and_part, 44, 2},
      {"fewer than 20 bytes", Bytes(frame.begin(), frame.begin() + 19), 0, 0},
      {"header but not the body", Bytes(frame.begin(), frame.begin() + 21), 0, 0},
      {"len 0 closes", zero_len, kFrameError, 1},
      {"len below a header closes", tiny_len, kFrameError, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    int frames = 0;
    // PkgCutFrames calls the callback once per complete frame with its start and length. It
    // returns the bytes consumed, or kFrameError on a bad length.
    int used = PkgCutFrames(tc.stream.data(), static_cast<int>(tc.stream.size()),
                            [&](const uint8_t* f, int n) {
                              EXPECT_EQ(Bytes(f, f + n), frame);
                              ++frames;
                              return true;
                            });
    EXPECT_EQ(used, tc.consumed);
    EXPECT_EQ(frames, tc.frames);
  }
  // PkgFrameNeed returns the frame length from the header once 20 bytes are present, and 0
  // otherwise.
  EXPECT_EQ(PkgFrameNeed(two_and_part.data(), 20), 22);
  EXPECT_EQ(PkgFrameNeed(two_and_part.data(), 19), 0);
}

// ---- raw-frame fast edits ----

TEST(RawFrame, AppendRouteMatchesDecodeAndReframe) {
  struct Case {
    const char* name;
    uint64_t wnd;
    std::vector<uint32_t> recver;
    int routes_before;
  };
  const Case cases[] = {
      {"no trailer", 0, {}, 0},
      {"receivers only", 0, {5, 6}, 0},
      {"reply target", 0xABCDEFull, {}, 1},
      {"seven routes", 0, {1}, 7},
  };
  const PkgRoute add{1024, 0x1122334455ull, kRouteOnline, "{\"ip\":\"127.0.0.1\",\"port\":9}"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PPkg_Unknown p = Sample();
    p.h.mark |= kMarkExt;
    p.ext2 = 99;
    p.t.wnd = tc.wnd;
    p.t.msg = tc.wnd ? 7 : 0;
    p.t.recver = tc.recver;
    for (int i = 0; i < tc.routes_before; ++i) p.AddRoute(static_cast<uint32_t>(i), 1, 2, "r");
    // Each case packs a frame with an extension block and a differently shaped trailer, from no
    // trailer at all to seven routes, one below the limit.
    Bytes frame = PackTcp(p);

    Bytes fast(frame.size() + 100);
    // FrameAppendRoute works on the packed bytes, writes the result to the output buffer and
    // returns the new length.
    int n = FrameAppendRoute(frame.data(), static_cast<int>(frame.size()), add, fast.data(),
                             static_cast<int>(fast.size()));
    ASSERT_GT(n, 0);
    fast.resize(static_cast<size_t>(n));

    PPkg_Unknown slow;
    ASSERT_GT(slow.UnpackTcp(frame.data(), static_cast<int>(frame.size())), 0);
    slow.AddRoute(add.node_id, add.conn_id, add.kind, add.text);
    // The fast path must produce the same bytes as decoding, adding the route and repacking.
    EXPECT_EQ(fast, PackTcp(slow));

    Bytes small(static_cast<size_t>(n - 1));
    // A buffer one byte short returns the negative of the needed size, as PackTcp does.
    EXPECT_EQ(FrameAppendRoute(frame.data(), static_cast<int>(frame.size()), add, small.data(),
                               n - 1),
              -n);
  }
}

TEST(RawFrame, AppendRouteRefusesFullOrMalformedTrailers) {
  PPkg_Unknown p = Sample();
  // Eight routes is the limit, so appending to this frame returns 0.
  for (int i = 0; i < 8; ++i) p.AddRoute(1, 2, 3);
  Bytes full = PackTcp(p);
  Bytes out(full.size() + 64);
  PkgRoute add{1, 2, 3, ""};
  EXPECT_EQ(FrameAppendRoute(full.data(), static_cast<int>(full.size()), add, out.data(), 4096), 0);

  p.t.routes.resize(1);
  Bytes bad = PackTcp(p);
  // The last byte is the low byte of the route text length, which now claims more bytes than the
  // trailer holds.
  bad.back() = 9;  // the route text length no longer matches the trailer
  EXPECT_EQ(FrameAppendRoute(bad.data(), static_cast<int>(bad.size()), add, out.data(), 4096), 0);
  // Fewer than 20 bytes cannot hold a header.
  EXPECT_EQ(FrameAppendRoute(bad.data(), 19, add, out.data(), 4096), 0);
}

TEST(RawFrame, SetReceiverInPlace) {
  Bytes frame = Cat({Hex(kSampleHeader), Hex("4142")});
  // FrameSetReceiver rewrites r at bytes 8 to 11 in place, and it refuses buffers under 20 bytes.
  ASSERT_TRUE(FrameSetReceiver(frame.data(), static_cast<int>(frame.size()), 0xCAFEBABE));
  EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 12), Hex("cafebabe"));
  EXPECT_FALSE(FrameSetReceiver(frame.data(), 19, 1));
}

}  // namespace
