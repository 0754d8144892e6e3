// The shared protocol constants, the default keys and their text checks.
#include "oxlib/keys.h"

#include <gtest/gtest.h>

#include "oxlib/digest.h"

namespace {

TEST(ProtocolKeys, DefaultsAreTheSharedValues) {
  ProtocolKeys keys = DefaultProtocolKeys();
  // Both default keys are 16 bytes and are compared as lowercase hex against the shared constants.
  EXPECT_EQ(HexEncode(keys.packet_key.data(), 16, false), kDefaultPacketKeyHex);
  EXPECT_EQ(HexEncode(keys.mobile_key.data(), 16, false), kDefaultMobileKeyHex);
  EXPECT_EQ(keys.pair_key, "pK8#wQ2z");
  EXPECT_EQ(HexEncode(kAesIv.data(), 16, false), "7c2e915ab3d04f68e19a2c57b40d63f8");
}

TEST(ProtocolKeys, HexKeyTextMustBeThirtyTwoHexDigits) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The first two texts differ only in case. The rest are one digit short, one digit long, carry
  // non-hex letters, contain a space, or are empty.
  const Case cases[] = {
      {"3a91c4e25f0b7d6813a4f2c95e07b81d", true},
      {"3A91C4E25F0B7D6813A4F2C95E07B81D", true},
      {"3a91c4e25f0b7d6813a4f2c95e07b81", false},
      {"3a91c4e25f0b7d6813a4f2c95e07b81d0", false},
      {"3a91c4e25f0b7d6813a4f2c95e07b8zz", false},
      {"3a91c4e25f0b7d6813a4f2c95e07b8 d", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::array<uint8_t, 16> out;
    // 0xCD fills the output so the test can tell whether a refused parse wrote anything.
    out.fill(0xCD);
    std::string error;
    EXPECT_EQ(ParseHexKey(c.text, out, &error), c.ok) << "'" << c.text << "'";
    if (c.ok) {
      // Both accepted texts must give the same bytes, so the hex digits are read regardless of
      // case.
      EXPECT_EQ(out, DefaultProtocolKeys().packet_key);
      EXPECT_TRUE(error.empty());
    } else {
      EXPECT_FALSE(error.empty()) << "a refusal says why";
      EXPECT_EQ(out[0], 0xCD) << "a refusal leaves the output alone";
    }
  }
}

TEST(ProtocolKeys, PairKeyTextMustBeEightAsciiCharacters) {
  struct Case {
    std::string text;
    bool ok;
  };
  // The tab case and the UTF-8 case are both exactly eight bytes long and are still refused, so
  // the check covers the characters as well as the length. A space is allowed.
  const Case cases[] = {
      {"pK8#wQ2z", true}, {"a b c de", true},  {"pK8#wQ2", false},
      {"pK8#wQ2zz", false}, {"pK8#wQ\t2", false}, {"pK8#w\xC3\xA4z", false},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    std::string error;
    EXPECT_EQ(ParsePairKey(c.text, out, &error), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(out, c.ok ? c.text : "unchanged");
    EXPECT_EQ(error.empty(), c.ok);
  }
  std::string out;
  // The error pointer may be null, and the call still returns false.
  EXPECT_FALSE(ParsePairKey("short", out, nullptr)) << "the reason is optional";
}

TEST(ProtocolKeys, CredentialAndSignatureTexts) {
  EXPECT_EQ(RelayCredText(10001, 7), "relay-cred:10001:7:v1");
  // The largest uint32 values print in full decimal without wrapping.
  EXPECT_EQ(RelayCredText(4294967295u, 4294967295u), "relay-cred:4294967295:4294967295:v1");
  EXPECT_EQ(PingSignText(10001), "ping-sign:10001:v1");
  Md5Digest cred = Md5(RelayCredText(10001, 7));
  // The MD5 of the credential text is pinned as lowercase hex, so any change to the text format
  // shows up here.
  EXPECT_EQ(HexEncode(cred.data(), cred.size(), false), "b8813a037fa3db1b0cacc206fb5ffd61");
}

}  // namespace
