// Digests, checksums, hexadecimal and base64 text, and the relay OKey.
#include "oxlib/digest.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Lowercase hex of a digest, compared with the expected text.
std::string Hex(const Md5Digest& d) { return HexEncode(d.data(), d.size(), false); }
std::string Hex(const Sha256Digest& d) { return HexEncode(d.data(), d.size(), false); }

TEST(Digest, KnownValues) {
  struct Case {
    std::string in;
    std::string md5;
    std::string sha256;
  };
  // The third input embeds a NUL byte, so the hash must take its length from the string and not
  // stop at a terminator.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b",
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(Md5(c.in)), c.md5) << "'" << c.in << "'";
    EXPECT_EQ(Hex(Sha256(c.in)), c.sha256);
  }
  // For ASCII text, the wide overload gives the same digest as the narrow bytes.
  EXPECT_EQ(Md5(std::wstring_view(L"abc")), Md5(std::string_view("abc")));
  EXPECT_EQ(Sha256(std::wstring_view(L"abc")), Sha256(std::string_view("abc")));
  Md5Digest empty = Md5(std::string_view());
  // Passing true selects uppercase hex.
  EXPECT_EQ(HexEncode(empty.data(), empty.size(), true), "D41D8CD98F00B204E9800998ECF8427E");
}

TEST(Hex, EncodeIntoStopsAtHalfTheBuffer) {
  const uint8_t bytes[] = {0xAB, 0x01, 0xFF};
  EXPECT_EQ(HexEncode(bytes, 3, true), "AB01FF");
  EXPECT_EQ(HexEncode(bytes, 3, false), "ab01ff");
  // Six dots with a stated capacity of 5: each byte needs two characters, so only two bytes fit.
  // The result is "AB01", and out[4] and out[5] keep their dots.
  char out[6] = {'.', '.', '.', '.', '.', '.'};
  HexEncodeInto(bytes, 3, out, 5, true);
  EXPECT_EQ(std::string(out, 6), "AB01..") << "5 characters hold two whole bytes";
}

TEST(Hex, DecodeLetterValuesAndOddLength) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Letters continue counting past 9 whatever their case, and other characters count 0. For "zz",
  // z is 35, so 35 * 16 + 35 = 595, kept to 8 bits as 83 (0x53). An odd last character is dropped.
  const Case cases[] = {
      {"0g", "\x10"},          // g counts 16
      {"zz", "\x53"},          // 35 * 16 + 35, kept to 8 bits
      {"4A4b", "JK"},
      {"abc", "\xAB"},         // odd last character ignored
      {"!!", std::string(1, '\0')},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecode(c.text), c.bytes) << c.text;

  uint8_t buf[2] = {7, 7};
  // The buffer form returns -1 and writes nothing when the output would not fit. With room, it
  // returns the number of bytes written.
  EXPECT_EQ(HexDecode("0102", buf, 1), -1);
  EXPECT_EQ(buf[0], 7);
  EXPECT_EQ(HexDecode("0102", buf, 2), 2);
  EXPECT_EQ(buf[1], 2);
}

TEST(Base64, DecodeSuppliesMissingPadding) {
  struct Case {
    std::string text;
    bool multiline;
    std::string bytes;
  };
  // Missing "=" padding is supplied, and text with no valid characters decodes to nothing. In
  // multi-line form, newlines between groups and at the end are skipped.
  const Case cases[] = {
      {"QQ", false, "A"},      {"QQ==", false, "A"},     {"QUI", false, "AB"},
      {"QUJD", false, "ABC"},  {"", false, ""},          {"!!!!", false, ""},
      {"QQ", true, "A"},       {"QQ\n", true, "A"},      {"QUJD\nQUI", true, "ABCAB"},
      {"QUJD\nQUI\n", true, "ABCAB"}, {"", true, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Decode(c.text, c.multiline), c.bytes) << c.text << " multiline " << c.multiline;
  }
}

TEST(Base64, LineBreaksOnlyInMultiLineForm) {
  EXPECT_EQ(Base64Encode("A", false), "QQ==");
  std::string data;
  for (int i = 0; i < 100; ++i) data.push_back(static_cast<char>(i * 7));
  std::string one_line = Base64Encode(data, false);
  EXPECT_EQ(one_line.find('\n'), std::string::npos);
  // 100 bytes make 34 groups of three (the last partial), and each group becomes 4 characters:
  // 136.
  EXPECT_EQ(one_line.size(), 136u);
  std::string lines = Base64Encode(data, true);
  // Lines are 64 characters, each ended by '\n', the last one included: 64 + 64 + 8.
  EXPECT_EQ(lines, one_line.substr(0, 64) + "\n" + one_line.substr(64, 64) + "\n" +
                       one_line.substr(128) + "\n");
  EXPECT_EQ(Base64Decode(one_line, false), data);
  EXPECT_EQ(Base64Decode(lines, true), data);
  // Dropped padding on multi-line text: the line breaks must not count.
  std::string unpadded = lines;
  // The text ends in "==\n", so erasing 2 characters from size - 3 leaves 134 characters plus the
  // newlines. The decoder must pad from that 134, not from the length including breaks.
  unpadded.erase(unpadded.size() - 3, 2);  // "==" before the final '\n'
  EXPECT_EQ(Base64Decode(unpadded, true), data);
}

TEST(Checksum, KnownValues) {
  struct Case {
    std::string in;
    uint16_t crc16;
    uint32_t crc32;
  };
  // Empty input gives 0 for both checksums. "123456789" is the usual check input for these CRCs.
  const Case cases[] = {
      {"", 0x0000, 0x00000000},
      {"abc", 0xC390, 0x352441C2},
      {"123456789", 0xB955, 0xCBF43926},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Crc16(c.in.data(), c.in.size()), c.crc16) << c.in;
    EXPECT_EQ(Crc32(c.in.data(), c.in.size()), c.crc32) << c.in;
  }
}

TEST(OKey, RelayCredentialWorkedExample) {
  // Swapping the two numbers gives a different key, so argument order matters. Flipping one bit in
  // any of the 16 bytes makes the check fail.
  Md5Digest key = MakeOKey(10001, 7);
  EXPECT_EQ(Hex(key), "b8813a037fa3db1b0cacc206fb5ffd61");
  EXPECT_TRUE(CheckOKey(10001, 7, key.data()));
  EXPECT_FALSE(CheckOKey(7, 10001, key.data()));
  for (size_t i = 0; i < key.size(); ++i) {
    Md5Digest bad = key;
    bad[i] ^= 0x01;
    EXPECT_FALSE(CheckOKey(10001, 7, bad.data())) << "byte " << i;
  }
}

}  // namespace
