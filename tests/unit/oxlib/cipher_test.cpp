// AES-128-CBC zero padding and capacity rules, Blowfish-ECB blocks.
#include "oxlib/cipher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "oxlib/digest.h"
#include "oxlib/keys.h"

namespace {

// Lowercase hex, for comparing against the expected strings.
std::string Hex(const std::vector<uint8_t>& v) { return HexEncode(v.data(), v.size(), false); }

std::vector<uint8_t> Bytes(std::string_view hex) {
  std::string raw = HexDecode(hex);
  return std::vector<uint8_t>(raw.begin(), raw.end());
}

TEST(Aes, PaddedLengthAndCapacity) {
  struct Case {
    size_t len;
    size_t capacity;
    size_t result;
  };
  const Case cases[] = {
      {16, 16, 16}, {17, 32, 32}, {17, 31, 0}, {1, 16, 16}, {15, 15, 0}, {0, 16, 0}, {32, 64, 32},
  };
  const AesKey key = DefaultProtocolKeys().packet_key;
  for (const Case& c : cases) {
    // At least one byte is allocated so data() points at storage. Filling with 0x5A beyond the
    // data lets a refused call be compared byte for byte.
    std::vector<uint8_t> buf(std::max<size_t>(c.capacity, 1), 0x5A);
    for (size_t i = 0; i < c.len; ++i) buf[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> before = buf;
    EXPECT_EQ(AesEncrypt(key, buf.data(), c.len, c.capacity), c.result)
        << c.len << " bytes into " << c.capacity;
    if (c.result == 0) {
      EXPECT_EQ(buf, before) << "a refused call leaves the buffer alone";
    }
  }
}

TEST(Aes, KnownCiphertextUnderTheSharedKeyAndIv) {
  std::string plain = "0123456789abcdef0123456789abcdef";
  std::vector<uint8_t> buf(plain.begin(), plain.end());
  // The 32 bytes are already aligned, so nothing is added and the ciphertext is 32 bytes.
  ASSERT_EQ(AesEncrypt(DefaultProtocolKeys().packet_key, buf.data(), buf.size(), buf.size()), 32u);
  EXPECT_EQ(Hex(buf), "aea5ce6d4db4b7e61b3f558ecc283c96df7d90540547a00c80f70cfed51e8a46");
}

TEST(Aes, DecryptRestoresDataAndZeroPadding) {
  const AesKey key = DefaultProtocolKeys().packet_key;
  // The tail starts as 0xEE. After encrypting and decrypting, the 15 bytes past the 17-byte text
  // read zero, so encryption wrote zero padding over them rather than encrypting the old contents.
  std::vector<uint8_t> buf(32, 0xEE);
  const std::string text = "seventeen bytes!!";
  std::copy(text.begin(), text.end(), buf.begin());
  ASSERT_EQ(AesEncrypt(key, buf.data(), text.size(), buf.size()), 32u);
  ASSERT_EQ(AesDecrypt(key, buf.data(), 32), 32u);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + 17), text);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 17, buf.end()), std::vector<uint8_t>(15, 0));

  // Decrypt accepts only nonzero multiples of 16, returning 0 otherwise.
  for (size_t bad : {size_t{0}, size_t{15}, size_t{17}}) {
    EXPECT_EQ(AesDecrypt(key, buf.data(), bad), 0u) << bad;
  }
}

TEST(Blowfish, StandardVectors) {
  struct Case {
    std::string key;
    std::string plain;
    std::string cipher;
  };
  const Case cases[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
  };
  // Key, plaintext and ciphertext are written as hex, with one 8-byte block each. Encryption works
  // in place, and decrypting the result must restore the plaintext.
  for (const Case& c : cases) {
    std::vector<uint8_t> key = Bytes(c.key);
    std::vector<uint8_t> buf = Bytes(c.plain);
    ASSERT_TRUE(BlowfishEncrypt(key.data(), key.size(), buf.data(), buf.size()));
    EXPECT_EQ(Hex(buf), c.cipher) << "key " << c.key;
    ASSERT_TRUE(BlowfishDecrypt(key.data(), key.size(), buf.data(), buf.size()));
    EXPECT_EQ(Hex(buf), c.plain);
  }
}

TEST(Blowfish, BlocksAreIndependentAndLengthsChecked) {
  const auto key = DefaultProtocolKeys().mobile_key;
  std::vector<uint8_t> buf(16, 0x42);
  // Two identical 8-byte blocks are encrypted together.
  ASSERT_TRUE(BlowfishEncrypt(key.data(), key.size(), buf.data(), buf.size()));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 8),
            std::vector<uint8_t>(buf.begin() + 8, buf.end()))
      << "ECB: equal blocks give equal ciphertext";

  // A length that is not a multiple of 8 is refused in both directions, and the buffer is not
  // touched.
  for (size_t len : {size_t{12}, size_t{7}, size_t{9}}) {
    std::vector<uint8_t> odd(len, 0x11);
    EXPECT_FALSE(BlowfishEncrypt(key.data(), key.size(), odd.data(), len)) << len;
    EXPECT_FALSE(BlowfishDecrypt(key.data(), key.size(), odd.data(), len)) << len;
    EXPECT_EQ(odd, std::vector<uint8_t>(len, 0x11));
  }
  uint8_t block[8] = {};
  EXPECT_FALSE(BlowfishEncrypt(key.data(), 0, block, 8)) << "an empty key has no schedule";
}

TEST(Blowfish, KeysBeyondSeventyTwoBytesUseTheirStart) {
  std::vector<uint8_t> long_key(100);
  // Key bytes are i * 3 + 1. Equal ciphertext from all 100 bytes and from the first 72 shows that
  // bytes past 72 are ignored.
  for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<uint8_t>(i * 3 + 1);
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_TRUE(BlowfishEncrypt(long_key.data(), 100, a, 8));
  ASSERT_TRUE(BlowfishEncrypt(long_key.data(), 72, b, 8));
  EXPECT_EQ(std::vector<uint8_t>(a, a + 8), std::vector<uint8_t>(b, b + 8));
}

}  // namespace
