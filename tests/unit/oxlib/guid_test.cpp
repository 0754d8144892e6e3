// GUID records: creation, text forms, emptiness and ordering.
#include "oxlib/guid.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// The uppercase hex digits; the text of a new GUID may contain nothing else.
const std::string kHexUpper = "0123456789ABCDEF";

TEST(Guid, TextMustBeExactlyThirtyTwoCharacters) {
  struct Case {
    size_t length;
    bool ok;
  };
  // Only length 32 is accepted. One short, one long and the empty text are all refused.
  const Case cases[] = {{0, false}, {31, false}, {32, true}, {33, false}};
  for (const Case& c : cases) {
    // Each case starts from a SHA-256 form, so the test sees that parsing clears the digest flag
    // and that a refusal leaves the record empty instead of keeping the old digest.
    OxGuid guid = GuidFromSha256("x", 1);
    std::string text(c.length, 'A');
    EXPECT_EQ(GuidFromText(guid, text), c.ok) << c.length;
    EXPECT_EQ(guid.is_digest, 0) << "the digest flag is cleared either way";
    EXPECT_EQ(GuidIsEmpty(guid), !c.ok);
    EXPECT_EQ(GuidToText(guid), c.ok ? text : "");
    EXPECT_EQ(GuidEqualsText(guid, text), c.ok);
  }
  OxGuid wide;
  EXPECT_TRUE(GuidFromText(wide, std::wstring_view(L"0123456789ABCDEF0123456789ABCDEF")));
  EXPECT_EQ(GuidToTextW(wide), L"0123456789ABCDEF0123456789ABCDEF");
  // The first wide character is outside ASCII, so this 32-character text is refused. The record
  // held a valid value a line earlier and ends up empty.
  EXPECT_FALSE(GuidFromText(wide, std::wstring_view(L"\u00E4123456789ABCDEF0123456789ABCDEF")));
  EXPECT_TRUE(GuidIsEmpty(wide));
}

TEST(Guid, NewGuidsAreDistinctUpperHex) {
  OxGuid a = NewGuid();
  OxGuid b = NewGuid();
  EXPECT_NE(GuidToText(a), GuidToText(b));
  for (const OxGuid& g : {a, b}) {
    std::string text = GuidToText(g);
    ASSERT_EQ(text.size(), 32u);
    EXPECT_EQ(text.find_first_not_of(kHexUpper), std::string::npos) << text;
    EXPECT_EQ(g.is_digest, 0);
    EXPECT_EQ(g.zero[0] | g.zero[1] | g.zero[2], 0);
  }
}

TEST(Guid, DigestForms) {
  OxGuid md5 = GuidFromMd5("", 0);
  // This is the MD5 of empty input as 32 uppercase hex digits. It is stored as text, so the digest
  // flag stays 0.
  EXPECT_EQ(GuidToText(md5), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(md5.is_digest, 0);
  OxGuid sha = GuidFromSha256("abc", 3);
  EXPECT_EQ(sha.is_digest, 1);
  // The SHA-256 form keeps raw digest bytes in text, flagged by is_digest, so the bytes are
  // checked as numbers and not as hex digits.
  EXPECT_EQ(static_cast<uint8_t>(sha.text[0]), 0xBA);
  EXPECT_EQ(static_cast<uint8_t>(sha.text[31]), 0xAD);
}

TEST(Guid, OrderAndEqualityUseTheCharactersOnly) {
  OxGuid low;
  OxGuid high;
  ASSERT_TRUE(GuidFromText(low, std::string(32, '1')));
  ASSERT_TRUE(GuidFromText(high, std::string(31, '1') + "2"));
  // The two texts differ only in the last character, '1' against '2'.
  EXPECT_LT(GuidCompare(low, high), 0);
  EXPECT_GT(GuidCompare(high, low), 0);
  EXPECT_TRUE(low < high);

  // std::map orders by operator<, so the low key comes first even though it was inserted second.
  std::map<OxGuid, int> by_guid;
  by_guid[high] = 2;
  by_guid[low] = 1;
  EXPECT_EQ(by_guid.begin()->second, 1);

  OxGuid flagged = low;
  flagged.is_digest = 1;
  // Equality ignores the digest flag and looks only at the characters.
  EXPECT_TRUE(flagged == low);

  GuidSwap(low, high);
  EXPECT_EQ(GuidToText(high), std::string(32, '1'));
  // A 31-character text never equals a GUID, even when it matches its first 31 characters.
  EXPECT_FALSE(GuidEqualsText(high, std::string(31, '1')));
}

}  // namespace
