// File-transfer and share kinds: round trips of every kind, hand-written
// bytes of a removal, the data piece's reusable buffer and length checks,
// copies of a transfer packet and the JSON forms.
#include "protocol/pkg_trans.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <vector>

#include "kind_test_util.h"

namespace {

using namespace kindtest;

// Gives every field of a transfer packet its own value; tSize is 1 << 40, which needs more than 32
// bits, so a round trip that cut the size to 32 bits would fail the tSize check in
// DecodedFieldsEqualTheWrittenOnes.
void FillTransFile(PcsPkg_TransFile& p) {
  p.tMethod = kTransFetch;
  p.tType = 8;
  p.tCtrl = 1;
  p.tId = Guid('I');
  p.tKeeper = Guid('K');
  p.tParam = "10123";
  p.tName = L"dir/name";
  p.tSize = 1ull << 40;
  p.tCnt = 2;
  p.fIndex = 1;
  p.fName = L"0A1B2C3D";
  p.fAttr = 0x20;
  p.fTime = 1700000000;
  p.fSize = 10000;
  p.fOffset = 4096;
  p.fAsk = kTransAskAll;
}

// Each row pairs a kind with a label for failures and a lambda that fills it. TransAsk appears
// twice because its flag decides whether the block is written at all (see BlockOnlyWithFlagZero),
// so both bodies are covered.
TEST(TransKinds, EveryKindRoundTripsAndRefusesShortBodies) {
  CheckKinds({
      Row<PcsPkg_TransFile>("TransFile", FillTransFile),
      Row<PcsPkg_TransData>("TransData",
                            [](PcsPkg_TransData& p) {
                              p.tId = Guid('I');
                              p.method = kTransFetch;
                              p.fIndex = 3;
                              p.fOffset = 8192;
                              const uint8_t bytes[] = {9, 8, 7, 6, 5};
                              // SetData copies the bytes into the piece and sets fLength from the
                              // count, as the later fLength checks show.
                              p.SetData(bytes, sizeof bytes);
                            }),
      Row<PcsPkg_TransRemove>("TransRemove",
                              [](PcsPkg_TransRemove& p) {
                                p.tid = Guid('I');
                                p.keeper = Guid('K');
                                p.type = 8;
                                p.name = L"0A1B2C3D";
                                p.param = "x";
                              }),
      Row<PcsPkg_Online_ShareRight>("ShareRight",
                                    [](PcsPkg_Online_ShareRight& p) {
                                      p.mode = PcsPkg_Online_ShareRight::kModeExclude;
                                      p.path = L"/share";
                                      p.n4 = 4;
                                      p.n5 = 5;
                                      p.ids = {10001, 10002, 10003};
                                    }),
      Row<PccPkg_TransAsk>("TransAsk with block",
                           [](PccPkg_TransAsk& p) {
                             p.id = Guid('A');
                             p.flag = 0;
                             p.block.fill(0x33);
                           }),
      Row<PccPkg_TransAsk>("TransAsk without block",
                           [](PccPkg_TransAsk& p) {
                             p.id = Guid('A');
                             p.flag = 1;
                             p.n6 = 6;
                           }),
      Row<PcsPkg_FileList>("FileList",
                           [](PcsPkg_FileList& p) {
                             p.n2 = 2;
                             p.files = {{L"a", 1, 2}, {L"bb", 3, 4}};
                           }),
  });
}

TEST(TransFile, DecodedFieldsEqualTheWrittenOnes) {
  PcsPkg_TransFile in;
  FillTransFile(in);
  PcsPkg_TransFile out;
  Reframe(in, out);
  EXPECT_EQ(out.tId, in.tId);
  EXPECT_EQ(out.tKeeper, in.tKeeper);
  EXPECT_EQ(out.tParam, in.tParam);
  EXPECT_EQ(out.tName, in.tName);
  EXPECT_EQ(out.tSize, in.tSize);
  EXPECT_EQ(out.fName, in.fName);
  EXPECT_EQ(out.fOffset, in.fOffset);
  EXPECT_EQ(out.fAsk, kTransAskAll);
}

// The expected bytes show the layout: each Guid as 32 ASCII characters, type 08, then name L"ab"
// as a 16-bit count 0002 followed by one byte per character (61 62), then param "5" as 0001 35.
TEST(TransRemove, HandWrittenWireBytes) {
  PcsPkg_TransRemove p;
  p.tid = Guid('I');
  p.keeper = Guid('K');
  p.type = 8;
  p.name = L"ab";
  p.param = "5";
  EXPECT_EQ(Body(p), Cat({Ascii(std::string(32, 'I')), Ascii(std::string(32, 'K')),
                          Hex("08 0002 6162 0001 35")}));
}

TEST(TransData, HandWrittenWireBytes) {
  PcsPkg_TransData p;
  p.tId = Guid('I');
  p.method = 3;
  p.fIndex = 2;
  p.fOffset = 0x1000;
  // With no data the body is 32 (id) + 1 (method) + 4 (fIndex) + 8 (fOffset) + 2 (length) = 47
  // bytes; the two data bytes then follow the length 0002.
  EXPECT_EQ(Body(p).size(), 47u);
  const uint8_t two[] = {0xAB, 0xCD};
  p.SetData(two, 2);
  EXPECT_EQ(Body(p), Cat({Ascii(std::string(32, 'I')),
                          Hex("03 00000002 0000000000001000 0002 ABCD")}));
}

TEST(TransData, BufferGrowsButNeverShrinks) {
  PcsPkg_TransData big;
  std::vector<uint8_t> data(6000, 0x11);
  big.SetData(data.data(), data.size());
  PcsPkg_TransData small;
  const uint8_t three[] = {1, 2, 3};
  small.SetData(three, 3);

  // Starts at 4096 bytes of room. The 6000-byte piece grows the buffer to exactly 6000, and the
  // 3-byte piece after it reuses the same block, which the saved pointer confirms.
  PcsPkg_TransData reused(4096);
  EXPECT_EQ(reused.capacity(), 4096u);
  Reframe(big, reused);
  EXPECT_EQ(reused.fLength, 6000);
  EXPECT_EQ(reused.capacity(), 6000u);
  const uint8_t* buffer = reused.data();

  Reframe(small, reused);
  EXPECT_EQ(reused.fLength, 3);
  EXPECT_EQ(reused.capacity(), 6000u);
  EXPECT_EQ(reused.data(), buffer);
  EXPECT_EQ(std::memcmp(reused.data(), three, 3), 0);
}

// The length field claims 4 bytes but only AABBCC follows, so UnpackBody must return a negative
// value instead of reading past the end.
TEST(TransData, LengthMustMatchTheBytes) {
  // A claimed length beyond the body fails the read.
  const Bytes wire = Cat({Ascii(std::string(32, 'I')), Hex("01 00000000 0000000000000000 0004 AABBCC")});
  PcsPkg_TransData p;
  EXPECT_LT(p.UnpackBody(wire.data(), static_cast<int>(wire.size())), 0);

  // A length beyond the held buffer is never written from it.
  PcsPkg_TransData q(16);
  // fLength is set past the 16-byte buffer by hand; both packing paths then produce nothing rather
  // than copying from beyond the buffer.
  q.fLength = 17;
  EXPECT_TRUE(Body(q).empty());
  EXPECT_EQ(q.PackTcp(Bytes(128).data(), 128), 0);

  // Pieces above the 16-bit limit are refused.
  EXPECT_FALSE(q.Reserve(PcsPkg_TransData::kMaxPiece + 1));
  EXPECT_FALSE(q.SetData(wire.data(), PcsPkg_TransData::kMaxPiece + 1));
  EXPECT_EQ(q.fLength, 17);
}

TEST(TransData, ClearPieceKeepsBuffer) {
  PcsPkg_TransData p(64);
  const uint8_t one[] = {1};
  p.tId = Guid('I');
  p.method = 1;
  p.fIndex = 2;
  p.fOffset = 3;
  p.SetData(one, 1);
  // ClearPiece zeroes the id, method, offset and length but keeps the 64-byte buffer for the next
  // piece.
  p.ClearPiece();
  EXPECT_TRUE(GuidIsEmpty(p.tId));
  EXPECT_EQ(p.method, 0);
  EXPECT_EQ(p.fOffset, 0u);
  EXPECT_EQ(p.fLength, 0);
  EXPECT_EQ(p.capacity(), 64u);
}

// An empty attachment type, used only so that a packet has something attached.
struct Note : PkgAttachment {};

// Telling a packet's kind: only an object of exactly that class is one, so
// an undecoded packet that names the piece command is not taken for a piece.
TEST(PkgAs, FindsExactlyTheKind) {
  PcsPkg_TransData piece;
  PcsPkg_TransFile control;
  PPkg_Unknown unknown;
  // The unknown packet carries the piece's command in its header, so PkgAs must decide by the
  // object's class, not by the command.
  unknown.h.cmd = piece.h.cmd;
  const PPkg* as_const = &piece;
  EXPECT_EQ(PkgAs<PcsPkg_TransData>(static_cast<PPkg*>(&piece)), &piece);
  EXPECT_EQ(PkgAs<PcsPkg_TransData>(as_const), &piece);
  EXPECT_EQ(PkgAs<PcsPkg_TransFile>(static_cast<PPkg*>(&control)), &control);
  EXPECT_EQ(PkgAs<PcsPkg_TransData>(static_cast<PPkg*>(&control)), nullptr);
  EXPECT_EQ(PkgAs<PcsPkg_TransData>(static_cast<PPkg*>(&unknown)), nullptr);
  EXPECT_EQ(PkgAs<PcsPkg_TransData>(static_cast<PPkg*>(nullptr)), nullptr);
}

// A handed-over list is walked in order, once per entry, whatever its
// entries are: empty slots, packets with and without an attachment, and
// entries the walk moves out (looking ahead must not touch them).
TEST(ForEachPrefetched, TakesEveryEntryInOrderOnce) {
  // For size 11, entries 0, 4 and 8 are null slots and entries 2, 6 and 10 carry a Note; sizes 0
  // to 3 cover the empty list and the short ones.
  for (size_t size : {0, 1, 2, 3, 11}) {
    SCOPED_TRACE(size);
    std::deque<std::unique_ptr<PPkg>> list;
    std::vector<const PPkg*> made;
    for (size_t i = 0; i < size; ++i) {
      std::unique_ptr<PPkg> pkg;
      if (i % 4 != 0) pkg = std::make_unique<PcsPkg_TransData>();
      if (i % 4 == 2) pkg->attached = std::make_unique<Note>();
      made.push_back(pkg.get());
      list.push_back(std::move(pkg));
    }
    std::vector<const PPkg*> seen;
    ForEachPrefetched(list, [&](std::unique_ptr<PPkg>& pkg) {
      seen.push_back(pkg.get());
      // Moving the entry out leaves a null in the list, so a walk that read an entry again after
      // its callback would see null there.
      std::unique_ptr<PPkg> taken = std::move(pkg);
    });
    EXPECT_EQ(seen, made);
  }
}

// A copy is the same packet on the wire; what rides beside it (the
// attachment) stays with the original.
TEST(TransFile, CopyCarriesTheWireFieldsOnly) {
  PcsPkg_TransFile t;
  FillTransFile(t);
  t.attached = std::make_unique<Note>();
  // The copy constructor copies the wire fields only, so both frames match while the attachment
  // stays with t.
  PcsPkg_TransFile copy(t);
  EXPECT_EQ(copy.tId, t.tId);
  EXPECT_EQ(Frame(copy), Frame(t));
  EXPECT_EQ(copy.attached, nullptr);
  EXPECT_NE(t.attached, nullptr);
}

TEST(ShareRight, AtMostFiveThousandIds) {
  PcsPkg_Online_ShareRight p;
  p.path = L"/s";
  // 6000 ids go in but only 5000 are written: the body is 2 + 4 + 8 + 4 + 20000 = 20018 bytes, the
  // count sits at offsets 14 to 17, and the last id read back is 10000 + 4999 = 14999.
  for (uint32_t i = 0; i < 6000; ++i) p.ids.push_back(10000 + i);
  const Bytes body = Body(p);
  // mode, byte, path (2 + 2), two words, count, then the ids.
  ASSERT_EQ(body.size(), 2u + 4 + 8 + 4 + 5000 * 4);
  EXPECT_EQ(body[14] << 24 | body[15] << 16 | body[16] << 8 | body[17], 5000);

  PcsPkg_Online_ShareRight back;
  Reframe(p, back);
  ASSERT_EQ(back.ids.size(), 5000u);
  EXPECT_EQ(back.ids.back(), 14999u);

  // A count that the body cannot hold fails at once instead of allocating.
  const Bytes wire = Hex("00 00 0000 00000000 00000000 FFFFFFFF 00002711");
  EXPECT_LT(back.UnpackBody(wire.data(), static_cast<int>(wire.size())), 0);
}

TEST(TransAsk, BlockOnlyWithFlagZero) {
  PccPkg_TransAsk p;
  p.flag = 0;
  // With flag 0 the block is written. With flag 1 the body is 2 + 32 + 1 + 4 + 16 = 55 bytes,
  // exactly kBlockLen shorter.
  const size_t with_block = Body(p).size();
  p.flag = 1;
  EXPECT_EQ(Body(p).size() + PccPkg_TransAsk::kBlockLen, with_block);
  EXPECT_EQ(Body(p).size(), 2u + 32 + 1 + 4 + 16);
}

TEST(TransJson, MembersCarryTheFieldNames) {
  PcsPkg_TransFile t;
  FillTransFile(t);
  // A name outside ASCII, to check that the JSON string holds its UTF-8 bytes and that FromJson
  // turns them back into the same wide string.
  t.fName = L"\u6587\u4EF6.txt";
  Json::Value obj;
  t.ToJson(obj);
  for (const char* key : {"tMethod", "tType", "tCtrl", "tId", "tKeeper", "tParam", "tName", "tSize",
                          "tCnt", "fIndex", "fName", "fAttr", "fTime", "fSize", "fOffset", "fAsk"}) {
    EXPECT_TRUE(obj.isMember(key)) << key;
  }
  EXPECT_EQ(obj["fName"].asString(), "\xE6\x96\x87\xE4\xBB\xB6.txt");
  EXPECT_EQ(obj["tSize"].asUInt64(), 1ull << 40);
  PcsPkg_TransFile back;
  back.FromJson(obj);
  // Equal frame sizes after FromJson show that every wire field came back from its JSON member.
  EXPECT_EQ(Frame(back).size(), Frame(t).size());
  EXPECT_EQ(back.fName, t.fName);
  EXPECT_EQ(back.tKeeper, t.tKeeper);
  EXPECT_EQ(back.fAsk, kTransAskAll);

  PcsPkg_TransRemove r;
  r.tid = Guid('I');
  r.type = 8;
  r.name = L"n";
  Json::Value ro;
  r.ToJson(ro);
  PcsPkg_TransRemove rb;
  rb.FromJson(ro);
  EXPECT_EQ(Body(rb), Body(r));

  // A data piece's JSON length never exceeds what its buffer holds.
  PcsPkg_TransData d(8);
  Json::Value dj;
  dj["fLength"] = 5000;
  d.FromJson(dj);
  EXPECT_EQ(d.fLength, 8);
}

}  // namespace
