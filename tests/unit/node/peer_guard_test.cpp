// Center login penalties per source address and the bound on peer-caused
// log lines, on a clock the test sets.
#include "node/socket/peer_guard.h"

#include <gtest/gtest.h>

#include "oxlib/address.h"

namespace {

// A parse failure fails the test but still returns an address.
OxAddr V4(const char* text) {
  OxAddr a;
  EXPECT_TRUE(TextToAddr(text, a));
  return a;
}

TEST(LoginPenalties, FiveFailuresInAMinuteRefuseTheAddressForAPeriodThatDoubles) {
  LoginPenalties p;
  const OxAddr guesser = V4("10.0.0.1");
  const OxAddr other = V4("10.0.0.2");
  int64_t now = 1000;
  // Four failures in one second stay under the limit and return 0; the fifth returns a 60-second
  // penalty.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p.Failed(guesser, now), 0) << i;
  EXPECT_FALSE(p.Refused(guesser, now));
  EXPECT_EQ(p.Failed(guesser, now), 60);
  EXPECT_TRUE(p.Refused(guesser, now));
  // The penalty covers now to now + 59 and ends at now + 60.
  EXPECT_TRUE(p.Refused(guesser, now + 59));
  EXPECT_FALSE(p.Refused(other, now)) << "another address pays for the guesser";
  // Refused attempts are not failures: the penalty does not grow by them.
  EXPECT_EQ(p.Failed(guesser, now + 30), 0);
  EXPECT_FALSE(p.Refused(guesser, now + 60));
  // The next failure after a penalty starts the next one, twice as long,
  // up to an hour.
  now += 60;
  // Doubling from 60 reaches 1920; the next, 3840, would pass an hour, so it is held at 3600.
  const int64_t want[] = {120, 240, 480, 960, 1920, 3600, 3600};
  for (int64_t len : want) {
    EXPECT_EQ(p.Failed(guesser, now), len);
    now += len;
    EXPECT_FALSE(p.Refused(guesser, now));
    // A sweep at the very second a penalty ends must keep the entry, or the doubling would restart
    // at 60.
    p.Sweep(now);
    EXPECT_EQ(p.Tracked(), 1u) << "a penalised address forgotten too soon";
  }
}

TEST(LoginPenalties, FailuresSpreadOverMoreThanAMinuteStartNoPenalty) {
  LoginPenalties p;
  const OxAddr a = V4("10.0.0.1");
  // At 1000, 1015, 1030, 1045 and 1060, the first is a full 60 seconds old when the fifth comes,
  // so such a failure must fall out of the window.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(p.Failed(a, 1000 + i * 15), 0) << i;
  p.Sweep(3000);
  EXPECT_EQ(p.Tracked(), 0u);
}

TEST(LoginPenalties, ASuccessForgetsTheFailures) {
  LoginPenalties p;
  const OxAddr a = V4("10.0.0.1");
  for (int i = 0; i < 4; ++i) p.Failed(a, 1000);
  p.Passed(a);
  EXPECT_EQ(p.Failed(a, 1000), 0);
}

TEST(LoginPenalties, IPv6CountsByItsNetwork) {
  LoginPenalties p;
  for (int i = 0; i < 5; ++i) {
    // All share the first four groups, 2001:db8:1:2, and count as one.
    p.Failed(V4(("2001:db8:1:2::" + std::to_string(i + 1)).c_str()), 1000);
  }
  EXPECT_TRUE(p.Refused(V4("2001:db8:1:2::ffff"), 1000));
  EXPECT_FALSE(p.Refused(V4("2001:db8:1:3::1"), 1000));
}

TEST(LoginPenalties, TheTableIsBounded) {
  LoginPenalties p;
  for (size_t i = 0; i < LoginPenalties::kMaxAddresses + 100; ++i) {
    OxAddr a;
    a.family = kAddrFamilyIPv4;
    a.bytes[0] = 10;
    a.bytes[1] = static_cast<uint8_t>(i >> 16);
    a.bytes[2] = static_cast<uint8_t>(i >> 8);
    a.bytes[3] = static_cast<uint8_t>(i);
    p.Failed(a, 1000);
  }
  EXPECT_EQ(p.Tracked(), LoginPenalties::kMaxAddresses);
  // A sweep one full window after every failure drops them all.
  p.Sweep(1000 + LoginPenalties::kWindowSeconds);
  EXPECT_EQ(p.Tracked(), 0u);
}

TEST(LogLimiter, OneLineASecondPerHolderAndABoundForTheNode) {
  LogLimiter limit;
  int64_t conn_a = 0;
  int64_t conn_b = 0;
  EXPECT_TRUE(limit.AllowFor(conn_a, 10));
  EXPECT_FALSE(limit.AllowFor(conn_a, 10));
  EXPECT_TRUE(limit.AllowFor(conn_b, 10));
  EXPECT_TRUE(limit.AllowFor(conn_a, 11));
  EXPECT_EQ(limit.Suppressed(), 1u);

  uint32_t written = 0;
  // The node-wide bound passes exactly kLinesPerSecond of 1000 calls in one second.
  for (int i = 0; i < 1000; ++i) written += limit.Allow(20) ? 1 : 0;
  EXPECT_EQ(written, LogLimiter::kLinesPerSecond);
  EXPECT_TRUE(limit.Allow(21)) << "the bound is per second";
}

}  // namespace
