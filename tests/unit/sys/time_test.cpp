/*
 * Checks how times and durations are turned into text, read back and rounded. Instants are written
 * as nanoseconds since 1970 and pass through at(), so the expected strings do not depend on the
 * machine's time or zone. Parsers return either a value or an error, and the tests assert success
 * before they read the value. The last test alone reads the real clock.
 */
#include "sys/time.hpp"

#include <gtest/gtest.h>

namespace harbex::sys {
namespace {

using std::chrono::nanoseconds;

TimePoint at(int64_t unixNanos) {
  // The explicit cast compiles whatever tick TimePoint uses; cases such as -1 come through intact
  // because the tick is no coarser than a nanosecond.
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(nanoseconds(unixNanos)));
}

constexpr int64_t kSec = 1000000000;
// In seconds, so rows multiply by kSec. The product is about 1.8e18 and fits in int64_t, whose
// limit is about 9.2e18.
constexpr int64_t kStamp = 1797391374;  // 2026-12-16T03:22:54Z

TEST(Time, FormatRFC3339) {
  // The nano form drops trailing zeros, and the point too when nothing is left, while the millis
  // form keeps three digits: 100000000 ns gives ".1" and ".100". Before 1970 the fraction still
  // counts forward from the earlier second, so -1 is 23:59:59.999999999 of the day before.
  const struct {
    int64_t nanos;
    std::string nano, millis;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00.000Z"},
      {kStamp * kSec, "2026-12-16T03:22:54Z", "2026-12-16T03:22:54.000Z"},
      {kStamp * kSec + 123456789, "2026-12-16T03:22:54.123456789Z", "2026-12-16T03:22:54.123Z"},
      {kStamp * kSec + 100000000, "2026-12-16T03:22:54.1Z", "2026-12-16T03:22:54.100Z"},
      {kStamp * kSec + 1000, "2026-12-16T03:22:54.000001Z", "2026-12-16T03:22:54.000Z"},
      // Fractions are truncated, never rounded into the next second.
      {kStamp * kSec + 999999999, "2026-12-16T03:22:54.999999999Z", "2026-12-16T03:22:54.999Z"},
      {-1, "1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999Z"},
      {951782400LL * kSec, "2000-02-29T00:00:00Z", "2000-02-29T00:00:00.000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(at(c.nanos)), c.nano);
    EXPECT_EQ(FormatRFC3339Millis(at(c.nanos)), c.millis);
  }
}

TEST(Time, ParseRFC3339) {
  // The offset is subtracted to reach UTC: 10:22:54+07:00 and 03:22:54Z are the same instant, and
  // 02:52:54.25-00:30 is 03:22:54.25Z.
  const struct {
    std::string text;
    int64_t nanos;
  } ok[] = {
      {"2026-12-16T03:22:54Z", kStamp * kSec},
      {"2026-12-16T03:22:54.5Z", kStamp * kSec + 500000000},
      {"2026-12-16T03:22:54.123456789123Z", kStamp * kSec + 123456789},  // extra digits dropped
      {"2026-12-16T10:22:54+07:00", kStamp * kSec},
      {"2026-12-16T02:52:54.25-00:30", kStamp * kSec + 250000000},
      {"2026-12-16T3:22:54Z", kStamp * kSec},  // the hour may have one digit
      {"2026-12-16T03:22:54,5Z", kStamp * kSec + 500000000},
      {"1969-12-31T23:59:59.999999999Z", -1},
  };
  for (const auto& c : ok) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().Message();
    EXPECT_EQ(std::chrono::duration_cast<nanoseconds>(t->time_since_epoch()).count(), c.nanos)
        << c.text;
  }
  // An empty message means that the text must be refused but the wording is not checked. A signed
  // 64-bit count of nanoseconds reaches about 292 years either side of 1970, so the years 1 and
  // 9999 are well formed and still have to fail.
  const struct {
    std::string text, message;
  } bad[] = {
      {"", R"(parsing time "" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "2006")"},
      {"2026-12-16 03:22:54Z",
       R"(parsing time "2026-12-16 03:22:54Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 03:22:54Z" as "T")"},
      {"2026-12-16T03:22:54",
       R"(parsing time "2026-12-16T03:22:54" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-12-16T03:22:54z", ""},
      {"2026-12-16T03:22:54+0700", ""},
      {"2026-12-16T03:22:54.Z", ""},
      {"2026-12-16T03:22:54Zjunk",
       R"(parsing time "2026-12-16T03:22:54Zjunk": extra text: "junk")"},
      {"2026-13-16T03:22:54Z", R"(parsing time "2026-13-16T03:22:54Z": month out of range)"},
      {"2026-02-29T03:22:54Z", R"(parsing time "2026-02-29T03:22:54Z": day out of range)"},
      {"2026-12-16T24:00:00Z", R"(parsing time "2026-12-16T24:00:00Z": hour out of range)"},
      {"2026-12-16T03:22:60Z", R"(parsing time "2026-12-16T03:22:60Z": second out of range)"},
      {"0001-01-01T00:00:00Z", ""},  // before what a nanosecond clock can hold
      {"9999-12-31T23:59:59Z", ""},
  };
  for (const auto& c : bad) {
    auto t = ParseRFC3339(c.text);
    ASSERT_FALSE(t) << c.text;
    if (!c.message.empty()) {
      EXPECT_EQ(t.error().Message(), c.message);
    }
  }
}

TEST(Time, FormatAndParseRoundTrip) {
  // Covers zero, a single nanosecond, a fraction with trimmed zeros and a time before 1970. The
  // first element is spelled int64_t{0} because a plain 0 would leave the list without one common
  // type.
  for (int64_t n :
       {int64_t{0}, kStamp * kSec + 1, kStamp * kSec + 120000000, -kSec * 86400 * 365}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(at(n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, at(n));
  }
}

TEST(Time, FormatDuration) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // Below a second one unit is used, from ns to ms. From a second on, leading zero units are left
  // out but those after the first are kept, hence "1h0m0s". The minimum has no positive
  // counterpart in 64 bits, so its last digit is 8 where the maximum ends in 7, and plain negation
  // would overflow.
  const struct {
    Duration d;
    std::string want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(1500), "1.5\u00b5s"},
      {nanoseconds(-1500), "-1.5\u00b5s"},
      {milliseconds(350), "350ms"},
      {nanoseconds(2200000), "2.2ms"},
      {milliseconds(12345), "12.345s"},
      {minutes(1) + seconds(5), "1m5s"},
      {hours(1), "1h0m0s"},
      {minutes(8) + nanoseconds(1), "8m0.000000001s"},
      {hours(5) + minutes(6) + milliseconds(7001), "5h6m7.001s"},
      {-seconds(90), "-1m30s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Time, FixedFractionStamps) {
  // Digits beyond the requested count are cut, not rounded: 123456789 ns at seven digits loses its
  // final 89, and parsing that text below gives 123456700.
  EXPECT_EQ(FormatUTCWithFraction(at(kStamp * kSec + 123456789), 7),
            "2026-12-16T03:22:54.1234567Z");
  EXPECT_EQ(FormatUTCWithFraction(at(kStamp * kSec), 7), "2026-12-16T03:22:54.0000000Z");
  EXPECT_EQ(FormatUTCWithFraction(at(-1), 1), "1969-12-31T23:59:59.9Z");

  auto t = ParseUTCWithFraction("2026-12-16T03:22:54.1234567Z", 7);
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(*t, at(kStamp * kSec + 123456700));
  // The count of digits must match exactly, the zone must be a literal Z, and a sign may not stand
  // in for a digit. The last entry has the right form but lies outside the clock's range.
  for (const char* bad : {"2026-12-16T03:22:54.123456Z", "2026-12-16T03:22:54.12345678Z",
                          "2026-12-16T03:22:54.1234567+00:00", "2026-12-16T03:22:54.+123456Z",
                          "2026-12-16T03:22:54Z", "0001-01-01T00:00:00.0000000Z"}) {
    EXPECT_FALSE(ParseUTCWithFraction(bad, 7)) << bad;
  }
  EXPECT_EQ(ParseUTCWithFraction("2026-12-16T03:22:54.123456Z", 7).error().Message(),
            R"(parsing time "2026-12-16T03:22:54.123456Z" as "2006-01-02T15:04:05.0000000Z": )"
            R"(cannot parse ".123456Z" as ".0000000")");
  // A control time must give back its own text once rendered in UTC with three digits.
  const std::pair<std::string, bool> controls[] = {{"2026-12-16T03:22:54.120Z", true},
                                                   {"2026-12-16T03:22:54.12Z", false},
                                                   {"2026-12-16T03:22:54.120+00:00", false},
                                                   {"2026-12-16T03:22:54Z", false}};
  // ParseRFC3339 accepts all four texts, so parsing alone cannot tell them apart. Comparing the
  // rendered text does: ".12Z" comes back as ".120Z" and so differs.
  for (const auto& [text, roundTrips] : controls) {
    auto parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(FormatRFC3339Millis(*parsed) == text, roundTrips) << text;
  }
}

TEST(Time, RoundDuration) {
  using std::chrono::minutes;
  using std::chrono::seconds;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Rounds to the nearest multiple of m with halves away from zero, and returns d unchanged when m
  // is zero or negative. With d 9e18 and m 5e18 the next multiple is 1e19, which does not fit, so
  // the result is clamped to the maximum. In the last row twice the remainder exceeds 64 signed
  // bits, so the half test cannot simply double it.
  const struct {
    Duration d, m, want;
  } cases[] = {
      {Duration(0), seconds(1), Duration(0)},
      {minutes(1), Duration(-11), minutes(1)},
      {minutes(1), Duration(0), minutes(1)},
      {minutes(2) + seconds(10), minutes(1), minutes(2)},
      {minutes(2) + seconds(30), minutes(1), minutes(3)},
      {-minutes(2) - seconds(10), minutes(1), -minutes(2)},
      {-minutes(2) - seconds(30), minutes(1), -minutes(3)},
      {Duration(8000000000000000000), Duration(3000000000000000000), Duration(9000000000000000000)},
      {Duration(9000000000000000000), Duration(5000000000000000000), Duration(kMax)},
      {Duration(-9000000000000000000), Duration(5000000000000000000), Duration(kMin)},
      {Duration((int64_t{3} << 61) - 1), Duration(int64_t{3} << 61), Duration(int64_t{3} << 61)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundDuration(c.d, c.m), c.want) << c.d.count() << " " << c.m.count();
  }
  // The supervisor's restart line: a run's length to whole milliseconds.
  const std::pair<int64_t, std::string> runs[] = {
      {350499999, "350ms"}, {350500000, "351ms"}, {12345400000, "12.345s"}, {999999, "1ms"}};
  // 350499999 ns is just under half a millisecond past 350 and goes down; one nanosecond more goes
  // up.
  for (const auto& [nanos, text] : runs) {
    EXPECT_EQ(FormatDuration(RoundDuration(nanoseconds(nanos), std::chrono::milliseconds(1))),
              text);
  }
}

TEST(Time, RealClockTicks) {
  Clock clock = Clock::Real();
  const auto wall = clock.now();
  // The two clocks are read one after the other, so the margin leaves room for a slow machine.
  EXPECT_LE(std::chrono::abs(wall - std::chrono::system_clock::now()), std::chrono::seconds(5));
  const auto a = clock.monotonic();
  // Equality is allowed because two readings can fall on the same tick.
  EXPECT_LE(a, clock.monotonic());
}

}  // namespace
}  // namespace harbex::sys
