// Conversions between seconds since 1970, the broken-down calendar record the
// protocol and the file service carry, and the split 64-bit time of the wire;
// plus the wall clock in milliseconds.
#pragma once

#include <cstdint>

// Year with century, month 1-12, day of the week (see each function), day of
// the month, hour, minute, second, milliseconds (always 0).
struct OxCalendar {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t millisecond = 0;

  bool operator==(const OxCalendar& other) const = default;
};

// Seconds since 1970 as two 32-bit words, low word first.
struct OxSplitTime {
  uint32_t low = 0;
  uint32_t high = 0;

  bool operator==(const OxSplitTime& other) const = default;
};

// UTC (or local time with `local`); day of the week 1-7 with Sunday as 7.
OxCalendar TimeToCalendar(int64_t seconds, bool local);
// Inverse of TimeToCalendar; the day of the week is ignored.
int64_t CalendarToTime(const OxCalendar& cal, bool local);

// UTC; day of the week 0-6 with Sunday as 0.
OxCalendar SplitToCalendar(OxSplitTime split);
OxSplitTime CalendarToSplit(const OxCalendar& cal);

// Seconds to split time and back, through the UTC calendar record.
OxSplitTime TimeToSplit(int64_t seconds);
int64_t SplitToTime(OxSplitTime split);

// Wall-clock milliseconds since 1970.
int64_t NowMs();

// Milliseconds from now to just past the next change of the wall-clock
// second: a thread that waits this long wakes to see the new second.
int64_t MsToNextSecond();
