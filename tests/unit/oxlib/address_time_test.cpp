// Address text forms, calendar records and split times.
#include <gtest/gtest.h>

#include <ctime>

#include "oxlib/address.h"
#include "oxlib/time_format.h"

namespace {

// Copies the listed bytes to the front of addr.bytes in order. Bytes past the list keep the value
// the declaration gave them.
OxAddr Make(uint8_t family, std::initializer_list<uint8_t> bytes) {
  OxAddr addr;
  addr.family = family;
  size_t i = 0;
  for (uint8_t b : bytes) addr.bytes[i++] = b;
  return addr;
}

TEST(Address, ToText) {
  struct Case {
    OxAddr addr;
    std::string text;
  };
  // The four-byte IPv6 case relies on the bytes after it being zero: "2001:db8" followed by twelve
  // zero bytes prints with the trailing zero run compressed to "::". A family of none, or an
  // unknown 7, prints as empty text.
  const Case cases[] = {
      {Make(kAddrFamilyIPv4, {192, 168, 0, 1}), "192.168.0.1"},
      {Make(kAddrFamilyIPv4, {255, 255, 255, 255}), "255.255.255.255"},
      {Make(kAddrFamilyIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {Make(kAddrFamilyIPv6, {0x20, 0x01, 0x0d, 0xb8}), "2001:db8::"},
      {Make(kAddrFamilyNone, {1, 2, 3, 4}), ""},
      {Make(7, {1, 2, 3, 4}), ""},
  };
  for (const Case& c : cases) {
    // The wide form must be the same characters as the narrow one, widened one by one.
    EXPECT_EQ(AddrToText(c.addr), c.text);
    EXPECT_EQ(AddrToTextW(c.addr), std::wstring(c.text.begin(), c.text.end()));
  }
}

TEST(Address, FromNumericTextOnly) {
  struct Case {
    std::string text;
    uint8_t family;
  };
  // Only numeric literals parse. "localhost" is not looked up, an octet of 256 is out of range,
  // and a trailing space is rejected.
  const Case cases[] = {
      {"127.0.0.1", kAddrFamilyIPv4}, {"::1", kAddrFamilyIPv6},
      {"fe80::1:2", kAddrFamilyIPv6}, {"localhost", kAddrFamilyNone},
      {"", kAddrFamilyNone},          {"1.2.3.256", kAddrFamilyNone},
      {"1.2.3.4 ", kAddrFamilyNone},
  };
  for (const Case& c : cases) {
    // The record is prefilled with a different address, so the clearing done by a failed parse is
    // visible.
    OxAddr addr = Make(kAddrFamilyIPv4, {9, 9, 9, 9});
    EXPECT_EQ(TextToAddr(c.text, addr), c.family != kAddrFamilyNone) << c.text;
    EXPECT_EQ(addr.family, c.family) << c.text;
    if (c.family != kAddrFamilyNone) {
      // Each accepted input prints back identically, so these inputs are already in their
      // canonical text form.
      EXPECT_EQ(AddrToText(addr), c.text);
    } else {
      EXPECT_EQ(addr, OxAddr{}) << "a failed parse clears the record";
    }
  }
}

TEST(Address, HostOrderNumbersAndAny) {
  EXPECT_EQ(AddrToText(AddrFromIPv4(2130706433u)), "127.0.0.1");
  EXPECT_EQ(AddrToText(AddrFromIPv4(3232235777u)), "192.168.1.1");
  OxAddr addr = Make(kAddrFamilyIPv6, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
  // SetAnyIPv4 also rewrites the family. The comparison with a fresh IPv4 record shows that the
  // former IPv6 bytes past the fourth are reset too.
  SetAnyIPv4(addr);
  EXPECT_EQ(addr, Make(kAddrFamilyIPv4, {0, 0, 0, 0}));
  EXPECT_EQ(AddrToText(addr), "0.0.0.0");
}

constexpr int64_t kFirstSunday = 3 * 86400;           // 1970-01-04
constexpr int64_t kSomeTuesday = 1700000000;           // 2023-11-14 22:13:20 UTC

TEST(Calendar, FieldsAndTheTwoSundayConventions) {
  OxCalendar cal = TimeToCalendar(kSomeTuesday, false);
  EXPECT_EQ(cal, (OxCalendar{2023, 11, 2, 14, 22, 13, 20, 0}));
  EXPECT_EQ(CalendarToTime(cal, false), kSomeTuesday);

  // The two paths disagree on Sunday: TimeToCalendar gives 7, while the split route gives 0.
  // CalendarToTime still accepts 7.
  EXPECT_EQ(TimeToCalendar(kFirstSunday, false).day_of_week, 7);
  EXPECT_EQ(SplitToCalendar(TimeToSplit(kFirstSunday)).day_of_week, 0);
  OxCalendar sunday = TimeToCalendar(kFirstSunday, false);
  EXPECT_EQ(CalendarToTime(sunday, false), kFirstSunday) << "day 7 is read as Sunday";
  // With the flag set to true, the conversion round-trips just as well.
  EXPECT_EQ(CalendarToTime(TimeToCalendar(kSomeTuesday, true), true), kSomeTuesday);
}

TEST(SplitTime, WordsRoundTrip) {
  struct Case {
    int64_t seconds;
    OxSplitTime split;
  };
  // A split time is the low 32 bits and then the high bits: (2 << 32) + 5 becomes {5, 2}.
  const Case cases[] = {
      {0, {0, 0}},
      {kSomeTuesday, {1700000000u, 0}},
      {(int64_t{2} << 32) + 5, {5, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TimeToSplit(c.seconds), c.split) << c.seconds;
    EXPECT_EQ(SplitToTime(c.split), c.seconds);
    EXPECT_EQ(CalendarToSplit(SplitToCalendar(c.split)), c.split);
  }
}

// The bounds come from the precise wall clock: time() reads a coarse clock
// that may lag a tick behind, so a NowMs just past a second boundary looked
// later than time()'s second allowed.
TEST(Clock, NowMsFollowsTheWallClock) {
  // Reads CLOCK_REALTIME in milliseconds, truncating the nanoseconds rather than rounding them.
  auto wall_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  };
  int64_t before = wall_ms();
  int64_t now = NowMs();
  int64_t after = wall_ms();
  // NowMs must fall between the two wall readings taken around it.
  EXPECT_GE(now, before);
  EXPECT_LE(now, after);
}

}  // namespace
