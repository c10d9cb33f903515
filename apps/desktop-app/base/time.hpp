#pragma once
// Calendar time in UTC with RFC 3339 formatting and parsing. Pure arithmetic on the proleptic
// Gregorian calendar: no time zone database, no C library time functions.
#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn {

using SystemTime = std::chrono::system_clock::time_point;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// e.g. format_rfc3339(t, 6, UtcSuffix::Z) == "2026-01-31T09:05:01.123456Z".
// fraction_digits 0..9 (values outside are clamped); 0 writes no fraction and no dot.
// Digits beyond the requested ones are cut off, never rounded, so the text never lies in
// the future of the instant.
std::string format_rfc3339(SystemTime time, int fraction_digits, UtcSuffix suffix = UtcSuffix::Z);

// The stamp of signed messages: three fraction digits and "Z", e.g. 2026-03-01T08:15:30.250Z.
std::string format_rfc3339_millis(SystemTime time);

// The fewest of 0, 3, 6 or 9 fraction digits that show the instant exactly.
std::string format_rfc3339_exact(SystemTime time, UtcSuffix suffix = UtcSuffix::Z);

// Parses an RFC 3339 date-time with any offset, returned as the UTC instant.
// Accepted: YYYY-MM-DD "T" hh:mm:ss, an optional fraction of any length (digits past the
// ninth are cut off), then "Z" or +hh:mm / -hh:mm; "t" and "z" in lower case too (the
// grammar's literals are case-insensitive). Second 60 (a leap second) reads as the first
// instant of the next minute. Instants beyond the range of SystemTime (about 1677 to 2262
// where the clock counts nanoseconds, so "9999-12-31T23:59:59Z" among them) are held at its
// smallest or largest value; parse_rfc3339_instant keeps them exact.
Result<SystemTime> parse_rfc3339(std::string_view text);

// A UTC instant over the whole range RFC 3339 can write in UTC (years 0000 to 9999), to the
// nanosecond. A text whose offset or leap second puts the instant outside those years is refused,
// so that every instant parsed formats as a text that parses again.
struct UtcInstant {
  std::int64_t seconds = 0;        // since 1970-01-01T00:00:00Z; negative before
  std::uint32_t nanoseconds = 0;   // 0..999999999
  auto operator<=>(const UtcInstant&) const = default;
};

Result<UtcInstant> parse_rfc3339_instant(std::string_view text);
std::string format_rfc3339(UtcInstant time, int fraction_digits, UtcSuffix suffix = UtcSuffix::Z);
UtcInstant to_utc_instant(SystemTime time);
// Held at the smallest or largest SystemTime when out of its range.
SystemTime to_system_time(UtcInstant time);

}  // namespace tessaryn
