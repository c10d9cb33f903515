/*
 * Tests RFC 3339 formatting and parsing for SystemTime and for UtcInstant, a
 * seconds-plus-nanoseconds value that reaches years 0 through 9999. Formatting cuts the fraction
 * to the requested digits without rounding and floors the seconds before the epoch; parsing
 * applies the offset, accepts lowercase letters and a leap second, and refuses everything else
 * with one fixed message. parse_rfc3339 returns SystemTime's max and min for the farthest years,
 * while parse_rfc3339_instant keeps them exact and refuses instants that an offset pushes out of
 * that span.
 */
#include "base/time.hpp"

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Adds the offset to the date's midnight and converts the sum to the clock's own duration.
SystemTime at(year_month_day date, nanoseconds since_midnight) {
  return SystemTime(duration_cast<SystemTime::duration>(sys_days(date).time_since_epoch() + since_midnight));
}

// A nonzero digit in every fraction place makes each cut length yield a distinct text.
const SystemTime sample = at(2026y / January / 31, 9h + 5min + 1s + 123456789ns);

TEST(FormatRfc3339, WritesEachFractionLengthByCuttingOff) {
  const std::string_view expected[] = {
      "2026-01-31T09:05:01Z",          "2026-01-31T09:05:01.1Z",
      "2026-01-31T09:05:01.12Z",       "2026-01-31T09:05:01.123Z",
      "2026-01-31T09:05:01.1234Z",     "2026-01-31T09:05:01.12345Z",
      "2026-01-31T09:05:01.123456Z",   "2026-01-31T09:05:01.1234567Z",
      "2026-01-31T09:05:01.12345678Z", "2026-01-31T09:05:01.123456789Z",
  };
  for (int digits = 0; digits <= 9; ++digits) {
    // Each extra digit appends the next digit of 123456789, never a rounded value.
    EXPECT_EQ(format_rfc3339(sample, digits), expected[digits]);
  }
  EXPECT_EQ(format_rfc3339(sample, 6, UtcSuffix::PlusZero), "2026-01-31T09:05:01.123456+00:00");
  EXPECT_EQ(format_rfc3339(sample, 0, UtcSuffix::PlusZero), "2026-01-31T09:05:01+00:00");
  // Out-of-range requests are clamped.
  EXPECT_EQ(format_rfc3339(sample, -1), expected[0]);
  EXPECT_EQ(format_rfc3339(sample, 12), expected[9]);
}

TEST(FormatRfc3339, NeverRoundsIntoTheNextSecond) {
  // One nanosecond short of the next second: rounding to three digits would carry into the next
  // day and year, so only cutting keeps the date.
  const SystemTime almost = at(2025y / December / 31, 23h + 59min + 59s + 999999999ns);
  EXPECT_EQ(format_rfc3339(almost, 0), "2025-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339(almost, 3), "2025-12-31T23:59:59.999Z");
  EXPECT_EQ(format_rfc3339_millis(almost), "2025-12-31T23:59:59.999Z");
}

TEST(FormatRfc3339, CalendarEdges) {
  struct Case {
    SystemTime time;
    std::string_view text;
  };
  // Twenty-four hours past midnight rolls into the next day, which checks February's length in
  // leap and common years; before the epoch, -500 ms floors to second -1 plus 500 ms.
  const Case cases[] = {
      {SystemTime{}, "1970-01-01T00:00:00.000Z"},
      {at(2024y / February / 29, 12h), "2024-02-29T12:00:00.000Z"},
      {at(2024y / February / 29, 24h), "2024-03-01T00:00:00.000Z"},
      {at(2023y / February / 28, 24h), "2023-03-01T00:00:00.000Z"},
      {at(2000y / February / 29, 0h), "2000-02-29T00:00:00.000Z"},
      // Before the epoch the second is floored, so the fraction still counts forward.
      {SystemTime{} - 500ms, "1969-12-31T23:59:59.500Z"},
      {at(1900y / March / 1, 1ms), "1900-03-01T00:00:00.001Z"},
      {at(2262y / January / 1, 0h), "2262-01-01T00:00:00.000Z"},
      {at(2026y / March / 1, 8h + 15min + 30s + 250ms), "2026-03-01T08:15:30.250Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339_millis(c.time), c.text);
}

TEST(FormatRfc3339Exact, UsesTheFewestOfZeroThreeSixOrNineDigits) {
  const SystemTime base = at(2026y / January / 31, 9h);
  // 120 ms needs three digits, 120100 µs needs six and 1 ns needs nine, each the shortest of 0, 3,
  // 6 or 9 that is exact.
  EXPECT_EQ(format_rfc3339_exact(base, UtcSuffix::PlusZero), "2026-01-31T09:00:00+00:00");
  EXPECT_EQ(format_rfc3339_exact(base + 120ms, UtcSuffix::PlusZero),
            "2026-01-31T09:00:00.120+00:00");
  EXPECT_EQ(format_rfc3339_exact(base + 120100us, UtcSuffix::PlusZero),
            "2026-01-31T09:00:00.120100+00:00");
  EXPECT_EQ(format_rfc3339_exact(base + 1ns), "2026-01-31T09:00:00.000000001Z");
}

TEST(ParseRfc3339, ReadsOffsetsFractionsAndLetterCase) {
  struct Case {
    std::string_view text;
    SystemTime expected;
  };
  // The offset is subtracted: 14:35:01 at +05:30 is 09:05:01 UTC, the sample's instant, and -23:59
  // adds nearly a day, carrying into the next one.
  const Case cases[] = {
      {"2026-01-31T09:05:01Z", at(2026y / January / 31, 9h + 5min + 1s)},
      {"2026-01-31t09:05:01z", at(2026y / January / 31, 9h + 5min + 1s)},
      {"2026-01-31T09:05:01.123456789Z", sample},
      {"2026-01-31T09:05:01.1Z", at(2026y / January / 31, 9h + 5min + 1s + 100ms)},
      // Past the ninth digit the fraction is cut off.
      {"2026-01-31T09:05:01.1234567899999Z", sample},
      {"2026-01-31T14:35:01.123456789+05:30", sample},
      {"2026-01-31T01:05:01.123456789-08:00", sample},
      {"2026-01-31T09:05:01.123456789+00:00", sample},
      {"2026-01-31T09:05:01.123456789-00:00", sample},
      {"2026-01-01T01:00:00+02:00", at(2025y / December / 31, 23h)},
      {"2025-12-31T23:00:00-23:59", at(2026y / January / 1, 22h + 59min)},
      {"2024-02-29T00:00:00Z", at(2024y / February / 29, 0h)},
      {"2000-02-29T00:00:00Z", at(2000y / February / 29, 0h)},
      // A leap second reads as the first instant of the next minute.
      {"2016-12-31T23:59:60Z", at(2017y / January / 1, 0h)},
      {"1969-12-31T23:59:59.5Z", SystemTime{} - 500ms},
  };
  for (const Case& c : cases) {
    auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(ParseRfc3339, RefusesWhatIsNotRfc3339) {
  // Each refusal must carry the same error message, checked in the loop below.
  const std::string_view refused[] = {
      "",
      "yesterday",
      "2026-01-31",
      "2026-01-31T09:05:01",        // no offset
      "2026-01-31 09:05:01Z",       // space for T
      "2026-01-31T09:05Z",          // no seconds
      "2026-1-31T09:05:01Z",
      "26-01-31T09:05:01Z",
      "+2026-01-31T09:05:01Z",
      "2026-00-10T09:05:01Z",
      "2026-13-01T09:05:01Z",
      "2026-04-31T09:05:01Z",
      "2023-02-29T09:05:01Z",       // not a leap year
      "1900-02-29T09:05:01Z",       // nor is 1900
      "2026-01-00T09:05:01Z",
      "2026-01-31T24:00:00Z",
      "2026-01-31T09:60:00Z",
      "2026-01-31T09:05:61Z",
      "2026-01-31T09:05:01.Z",      // dot without digits
      "2026-01-31T09:05:01,5Z",
      "2026-01-31T09:05:01+0530",
      "2026-01-31T09:05:01+05",
      "2026-01-31T09:05:01+24:00",
      "2026-01-31T09:05:01+05:60",
      "2026-01-31T09:05:01UTC",
      "2026-01-31T09:05:01Z ",
      " 2026-01-31T09:05:01Z",
      "2026-01-31T09:05:01ZZ",
      "2026-01-31T09:05:01.5.5Z",
      "2026-01-31T09:05:01+05:30Z",
  };
  for (std::string_view text : refused) {
    auto parsed = parse_rfc3339(text);
    EXPECT_FALSE(parsed) << text;
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "The text is not an RFC 3339 date and time.");
    }
  }
}

TEST(ParseRfc3339, RoundTripsTheClockToTheNanosecond) {
  const SystemTime now = system_clock::now();
  // Nine digits keep every nanosecond, so the parsed instant equals the clock reading exactly.
  EXPECT_EQ(parse_rfc3339(format_rfc3339(now, 9)).value(), now);
  // The millisecond text drops the rest, so it matches now truncated to milliseconds.
  const SystemTime millis = time_point_cast<milliseconds>(now);
  EXPECT_EQ(parse_rfc3339(format_rfc3339_millis(now)).value(), millis);
}

TEST(ParseRfc3339Instant, CoversYearsZeroToNineThousandNineHundredNinetyNine) {
  auto last = parse_rfc3339_instant("9999-12-31T23:59:59.999999999Z");
  ASSERT_TRUE(last);
  EXPECT_EQ(format_rfc3339(*last, 9), "9999-12-31T23:59:59.999999999Z");
  // 253402300800 seconds would be the first instant of year 10000; one less is the last whole
  // second of 9999.
  EXPECT_EQ(last->seconds, 253402300799);

  auto first = parse_rfc3339_instant("0000-01-01T00:00:00Z");
  ASSERT_TRUE(first);
  EXPECT_EQ(format_rfc3339(*first, 0), "0000-01-01T00:00:00Z");
  EXPECT_EQ(first->seconds, -62167219200);

  // Ordering holds far beyond the clock's range.
  auto issued = parse_rfc3339_instant("9999-12-31T00:00:00+01:00");
  auto not_after = parse_rfc3339_instant("9999-01-01T00:00:00Z");
  ASSERT_TRUE(issued && not_after);
  EXPECT_GT(*issued, *not_after);
  EXPECT_EQ(format_rfc3339(*issued, 0), "9999-12-30T23:00:00Z");

  // The clock type itself is held at its ends.
  EXPECT_EQ(parse_rfc3339("9999-12-31T23:59:59Z").value(), SystemTime::max());
  EXPECT_EQ(parse_rfc3339("0001-01-01T00:00:00Z").value(), SystemTime::min());
  EXPECT_GT(parse_rfc3339("9999-12-31T23:59:59Z").value(), system_clock::now());
}

TEST(ParseRfc3339Instant, RefusesInstantsOutsideTheWritableYearsAfterTheOffset) {
  // Each offset or leap second pushes the instant just before year 0 or past year 9999, so both
  // parsers refuse it.
  for (std::string_view text : {"0000-01-01T00:00:00+00:01", "0000-01-01T23:58:59+23:59",
                                "0000-01-01T00:00:00.5+00:01", "9999-12-31T23:59:59-00:01",
                                "9999-12-31T23:30:00-01:00", "9999-12-31T23:59:60Z"}) {
    EXPECT_FALSE(parse_rfc3339_instant(text)) << text;
    EXPECT_FALSE(parse_rfc3339(text)) << text;
  }
  // The edges themselves, reached through an offset, stay; and every accepted text formats as one
  // that parses back to the same instant.
  for (std::string_view text : {"0000-01-01T00:01:00+00:01", "0000-01-01T00:00:00-00:00",
                                "9999-12-31T22:59:59.999999999-01:00", "9999-12-31T23:59:59+00:00",
                                "0000-01-01T00:00:00z", "9999-12-31T23:58:60Z", "1969-12-31T23:59:60-23:59"}) {
    // Writing and reading back must give the same instant, so every accepted edge is also
    // writable.
    auto parsed = parse_rfc3339_instant(text);
    ASSERT_TRUE(parsed) << text;
    const std::string written = format_rfc3339(*parsed, 9);
    auto again = parse_rfc3339_instant(written);
    ASSERT_TRUE(again) << written;
    EXPECT_EQ(*again, *parsed) << text;
  }
}

TEST(UtcInstant, ConvertsToAndFromTheClock) {
  // 1769850301 is the sample's whole seconds since the epoch; its nanoseconds are kept apart.
  EXPECT_EQ(to_utc_instant(sample), (UtcInstant{1769850301, 123456789}));
  EXPECT_EQ(to_system_time(UtcInstant{1769850301, 123456789}), sample);
  // Before the epoch the seconds go down while the nanoseconds stay in [0, 1e9): one nanosecond
  // earlier is -1 s plus 999999999 ns.
  EXPECT_EQ(to_utc_instant(SystemTime{} - 1ns), (UtcInstant{-1, 999999999}));
  EXPECT_EQ(to_system_time(UtcInstant{-1, 999999999}), SystemTime{} - 1ns);
  // The clock's extremes convert without overflow.
  const UtcInstant top = to_utc_instant(SystemTime::max());
  const UtcInstant bottom = to_utc_instant(SystemTime::min());
  EXPECT_GT(top.seconds, 0);
  EXPECT_LT(bottom.seconds, 0);
  // The nanosecond part stays below one second even at the clock's minimum.
  EXPECT_LT(bottom.nanoseconds, 1'000'000'000u);
}

}  // namespace
}  // namespace tessaryn
