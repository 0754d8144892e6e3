// Seconds, calendar records and split times; the wall clock in milliseconds.
#include "oxlib/time_format.h"

#include <sys/time.h>

#include <ctime>

namespace {

constexpr uint16_t kSundayAsSeven = 7;

tm BrokenDown(int64_t seconds, bool local) {
  time_t t = static_cast<time_t>(seconds);
  tm out{};
  if (local) {
    localtime_r(&t, &out);
  } else {
    gmtime_r(&t, &out);
  }
  return out;
}

// The calendar record with day of the week 0-6, Sunday 0.
OxCalendar FromTm(const tm& t) {
  OxCalendar cal;
  cal.year = static_cast<uint16_t>(t.tm_year + 1900);
  cal.month = static_cast<uint16_t>(t.tm_mon + 1);
  cal.day_of_week = static_cast<uint16_t>(t.tm_wday);
  cal.day = static_cast<uint16_t>(t.tm_mday);
  cal.hour = static_cast<uint16_t>(t.tm_hour);
  cal.minute = static_cast<uint16_t>(t.tm_min);
  cal.second = static_cast<uint16_t>(t.tm_sec);
  return cal;
}

tm ToTm(const OxCalendar& cal) {
  tm t{};
  t.tm_year = cal.year - 1900;
  t.tm_mon = cal.month - 1;
  t.tm_wday = cal.day_of_week % 7;
  t.tm_mday = cal.day;
  t.tm_hour = cal.hour;
  t.tm_min = cal.minute;
  t.tm_sec = cal.second;
  t.tm_isdst = -1;
  return t;
}

}  // namespace

OxCalendar TimeToCalendar(int64_t seconds, bool local) {
  OxCalendar cal = FromTm(BrokenDown(seconds, local));
  if (cal.day_of_week == 0) cal.day_of_week = kSundayAsSeven;
  return cal;
}

int64_t CalendarToTime(const OxCalendar& cal, bool local) {
  tm t = ToTm(cal);
  return local ? static_cast<int64_t>(mktime(&t)) : static_cast<int64_t>(timegm(&t));
}

OxCalendar SplitToCalendar(OxSplitTime split) {
  return FromTm(BrokenDown(SplitToTime(split), false));
}

OxSplitTime CalendarToSplit(const OxCalendar& cal) {
  return TimeToSplit(CalendarToTime(cal, false));
}

// Going through the calendar record is the identity for every time it can
// hold, so the words are taken from the count directly; this also keeps times
// past year 65535 (which the record's 16-bit year cannot hold) intact.
OxSplitTime TimeToSplit(int64_t seconds) {
  uint64_t bits = static_cast<uint64_t>(seconds);
  return OxSplitTime{static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32)};
}

int64_t SplitToTime(OxSplitTime split) {
  return static_cast<int64_t>((static_cast<uint64_t>(split.high) << 32) | split.low);
}

int64_t NowMs() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t MsToNextSecond() { return 1000 - NowMs() % 1000 + 1; }
