// Wide/narrow conversion and the string helpers: lists, escaping, random text.
#include "oxlib/text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <vector>

namespace {

// Switches the process locale for the life of the object.
class ScopedLocale {
 public:
  // setlocale with null only queries. The name is copied because the returned pointer may be
  // overwritten by the next setlocale call.
  explicit ScopedLocale(const char* name) : previous_(setlocale(LC_ALL, nullptr)) {
    ok_ = setlocale(LC_ALL, name) != nullptr;
  }
  // Restores the locale active before construction, even when the switch failed.
  ~ScopedLocale() { setlocale(LC_ALL, previous_.c_str()); }
  bool ok() const { return ok_; }

 private:
  std::string previous_;
  bool ok_ = false;
};

TEST(TextConversion, CLocaleConvertsAsciiAndRefusesTheRest) {
  std::wstring wide = L"keep";
  EXPECT_TRUE(WideFromNarrow("abc", wide));
  EXPECT_EQ(wide, L"abc");
  // Empty input counts as a failed conversion and, like the non-ASCII bytes below, leaves the
  // output unchanged.
  EXPECT_FALSE(WideFromNarrow("", wide));
  EXPECT_EQ(wide, L"abc") << "a failed conversion leaves the output alone";
  EXPECT_FALSE(WideFromNarrow("\xC3\xA4", wide));
  EXPECT_EQ(wide, L"abc");

  std::string narrow = "keep";
  EXPECT_FALSE(NarrowFromWide(L"a\u00E4", narrow));
  EXPECT_EQ(narrow, "keep");
  EXPECT_TRUE(NarrowFromWide(L"xyz", narrow));
  EXPECT_EQ(narrow, "xyz");

  EXPECT_EQ(ToNarrow(L"\u20AC"), "") << "callers see a failed conversion as empty text";
  // Three characters give 5, the character count plus two. In the C locale the three UTF-8 bytes
  // of the euro sign cannot convert and give 0.
  EXPECT_EQ(WideBufferSize("abc"), 5u);
  EXPECT_EQ(WideBufferSize("\xE2\x82\xAC"), 0u);
}

TEST(TextConversion, Utf8LocaleRoundTripsNonAscii) {
  ScopedLocale utf8("C.UTF-8");
  // The test skips rather than fails where the UTF-8 locale is missing.
  if (!utf8.ok()) GTEST_SKIP() << "C.UTF-8 locale not installed";
  const std::string text = "\xC3\xA4\xE2\x82\xAC!";
  std::wstring wide;
  ASSERT_TRUE(WideFromNarrow(text, wide));
  EXPECT_EQ(wide, L"\u00E4\u20AC!");
  // Six bytes decode to three wide characters, so the size is again the count plus two.
  EXPECT_EQ(WideBufferSize(text), 5u);
  std::string back;
  ASSERT_TRUE(NarrowFromWide(wide, back));
  EXPECT_EQ(back, text);
}

TEST(TextFormat, FixedBuffersReportWhatTheTextNeeds) {
  char small[4];
  // The return is the length the full text needs, 6 for "12-abc". The four-byte buffer gets three
  // characters and the terminator.
  EXPECT_EQ(FormatA(small, sizeof small, "%u-%s", 12u, "abc"), 6);
  EXPECT_STREQ(small, "12-") << "truncated but terminated";

  wchar_t wide[4];
  // The wide form differs. Six digits do not fit in four places and give a negative result, while
  // three digits fit with the terminator and return 3.
  EXPECT_LT(FormatW(wide, 4, L"%d", 123456), 0);
  EXPECT_EQ(FormatW(wide, 4, L"%d", 123), 3);
  EXPECT_EQ(std::wstring(wide), L"123");
  EXPECT_EQ(UIntToWide(4294967295u), L"4294967295");
}

TEST(TextCase, BytesAndAsciiRangeOnly) {
  std::string s = "aBc1-Z";
  ToUpper(s);
  EXPECT_EQ(s, "ABC1-Z");
  ToLower(s);
  EXPECT_EQ(s, "abc1-z");
  std::wstring w = L"ab\u00E4\u0431z";
  ToUpperW(w);
  // Only ASCII letters change; the two non-ASCII letters keep their case.
  EXPECT_EQ(w, L"AB\u00E4\u0431Z");
}

struct SplitCase {
  std::string text;
  char sep;
  std::vector<std::string> fields;
};

TEST(SplitString, FieldsBetweenSeparators) {
  // Separators at the start or the end add no field, but empty text between two separators is a
  // field. So ",," gives one empty field, while "," gives none.
  const SplitCase cases[] = {
      {"", ',', {}},
      {",a,,b", ',', {"a", "", "b"}},
      {"a,b,", ',', {"a", "b"}},
      {"a", ',', {"a"}},
      {",", ',', {}},
      {",,", ',', {""}},
      {"x;y", ';', {"x", "y"}},
      {"x;y", ',', {"x;y"}},
  };
  for (const SplitCase& c : cases) {
    // The stale entry shows that the output is replaced, not appended to.
    std::vector<std::string> out = {"stale"};
    SplitString(c.text, c.sep, out);
    EXPECT_EQ(out, c.fields) << "text '" << c.text << "'";
  }
  std::vector<std::wstring> wide;
  SplitString(std::wstring_view(L",\u00E4,,b"), L',', wide);
  EXPECT_EQ(wide, (std::vector<std::wstring>{L"\u00E4", L"", L"b"}));
}

struct ParseCase {
  std::string text;
  std::set<uint32_t> numbers;
};

TEST(UIntList, ParseKeepsOnlyNumbers) {
  // Both ',' and ';' separate numbers. Fields without digits, "-5" and values beyond 32 bits yield
  // nothing, "a1" still yields 1, and the set drops the repeated 9.
  const ParseCase cases[] = {
      {"", {}},
      {",3,x,15,", {3, 15}},
      {"7", {7}},
      {"1,2,,3", {1, 2, 3}},
      {"a1", {1}},
      {";9;9;4", {4, 9}},
      {",4294967295,4294967296,99999999999999999999999,", {4294967295u}},
      {",-5,6", {6}},
  };
  for (const ParseCase& c : cases) {
    // The old value 12345 must be gone afterwards, so parsing replaces the set.
    std::set<uint32_t> out = {12345};
    ParseUIntList(c.text, out);
    EXPECT_EQ(out, c.numbers) << "text '" << c.text << "'";
  }
}

TEST(UIntList, JoinWrapsEveryNumberInSeparators) {
  EXPECT_EQ(JoinUIntList(std::set<uint32_t>{}, ','), "");
  // Every number is wrapped in separators, so two numbers give three commas, and a set comes out
  // in ascending order.
  EXPECT_EQ(JoinUIntList(std::set<uint32_t>{15, 3}, ','), ",3,15,");
  const uint32_t in_order[] = {15, 3, 4294967295u};
  // A span keeps the order it is given.
  EXPECT_EQ(JoinUIntList(std::span<const uint32_t>(in_order), ';'), ";15;3;4294967295;");

  std::set<uint32_t> back;
  ParseUIntList(JoinUIntList(std::set<uint32_t>{1, 10000, 4294967293u}, ','), back);
  EXPECT_EQ(back, (std::set<uint32_t>{1, 10000, 4294967293u}));
}

TEST(EscapeHtml, EntitiesOnlyWhenAsked) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Tab, newline, carriage return and space each get their own entity, and a backslash is doubled.
  // An existing entity is escaped again through its &.
  const Case cases[] = {
      {"a<b", "a&lt;b"},
      {"\t\n\r \"&'<>", "&emsp;&#10;&#13;&nbsp;&quot;&amp;&apos;&lt;&gt;"},
      {"c:\\x", "c:\\\\x"},
      {"&lt;", "&amp;lt;"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeHtml(c.in, true), c.out) << c.in;
    EXPECT_EQ(EscapeHtml(c.in, false), c.in);
  }
  EXPECT_EQ(EscapeHtmlW(L"\u00A9\u00AE\u00D7\u00F7 <\\", true),
            L"&copy;&reg;&times;&divide;&nbsp;&lt;\\\\");
  EXPECT_EQ(EscapeHtmlW(L"\u00A9<", false), L"\u00A9<");
  EXPECT_EQ(EscapeHtml("\xC2\xA9", true), "\xC2\xA9") << "narrow text keeps its bytes";
}

TEST(RandomText, LengthAndAlphabet) {
  // The 63 characters random text may use: underscore, digits and both letter cases.
  const std::string alphabet =
      "_0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  EXPECT_EQ(RandomString(0), "");
  std::string s = RandomString(500);
  ASSERT_EQ(s.size(), 500u);
  EXPECT_EQ(s.find_first_not_of(alphabet), std::string::npos);
  // Two hundred tokens sample the length, which must lie between 16 and 32.
  for (int i = 0; i < 200; ++i) {
    std::string token = RandomToken();
    ASSERT_GE(token.size(), 16u);
    ASSERT_LE(token.size(), 32u);
    ASSERT_EQ(token.find_first_not_of(alphabet), std::string::npos);
  }
}

}  // namespace
