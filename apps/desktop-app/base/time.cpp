/*
 * Converts between system clock time points, a UTC instant held as whole seconds plus nanoseconds,
 * and RFC 3339 text. Formatting goes from SystemTime through to_utc_instant to format_rfc3339,
 * which splits the seconds into a civil date via std::chrono and a time of day. Parsing reads
 * fixed-width fields, applies the offset, rejects instants outside years 0000 to 9999, and
 * converts back with to_system_time, which saturates at the clock's limits.
 */
#include "base/time.hpp"

#include <algorithm>
#include <limits>
#include <optional>

namespace tessaryn {

namespace {

using namespace std::chrono;

constexpr std::int64_t seconds_per_day = 86400;
constexpr std::int64_t nanoseconds_per_second = 1'000'000'000;
// The instants RFC 3339 can write in UTC: 0000-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z.
constexpr std::int64_t first_writable_second = -62167219200;
constexpr std::int64_t last_writable_second = 253402300799;

// Zero-pads the digits to width after an optional minus sign. For example, 7 with width 2 gives
// "07", while a value wider than width is written whole.
void append_number(std::string& out, std::int64_t value, int width) {
  if (value < 0) {
    out.push_back('-');
    value = -value;
  }
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  for (int i = count; i < width; ++i) out.push_back('0');
  while (count > 0) out.push_back(digits[--count]);
}

// Reads a fixed count of ASCII digits at `at`, moving past them.
std::optional<int> read_digits(std::string_view text, std::size_t& at, std::size_t count) {
  // The first test keeps the subtraction from wrapping when at is already past the end.
  if (at > text.size() || text.size() - at < count) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += count;
  return value;
}

bool read_char(std::string_view text, std::size_t& at, char expected) {
  if (at >= text.size() || text[at] != expected) return false;
  ++at;
  return true;
}

bool read_either(std::string_view text, std::size_t& at, char upper, char lower) {
  // Used for the letters RFC 3339 allows in either case, "T" and "Z".
  return read_char(text, at, upper) || read_char(text, at, lower);
}

}  // namespace

std::string format_rfc3339(UtcInstant time, int fraction_digits, UtcSuffix suffix) {
  fraction_digits = std::clamp(fraction_digits, 0, 9);
  std::int64_t day = time.seconds / seconds_per_day;
  // % truncates toward zero, so negative seconds leave a negative remainder. For example, -1 gives
  // day 0 and remainder -1, corrected to day -1 and second 86399, which is 1969-12-31T23:59:59.
  std::int64_t second_of_day = time.seconds % seconds_per_day;
  if (second_of_day < 0) {
    second_of_day += seconds_per_day;
    --day;
  }
  // days counts from the 1970 epoch, and year_month_day gives the proleptic Gregorian date.
  const year_month_day date{sys_days{days{day}}};

  std::string text;
  text.reserve(40);
  append_number(text, static_cast<int>(date.year()), 4);
  text.push_back('-');
  append_number(text, static_cast<unsigned>(date.month()), 2);
  text.push_back('-');
  append_number(text, static_cast<unsigned>(date.day()), 2);
  text.push_back('T');
  append_number(text, second_of_day / 3600, 2);
  text.push_back(':');
  append_number(text, second_of_day / 60 % 60, 2);
  text.push_back(':');
  append_number(text, second_of_day % 60, 2);
  if (fraction_digits > 0) {
    std::int64_t fraction = time.nanoseconds;
    // For example, 123456789 ns with 3 digits is divided six times to 123 and written ".123";
    // 5000000 ns with 3 digits gives 5, padded to ".005".
    for (int i = fraction_digits; i < 9; ++i) fraction /= 10;  // cut off, not rounded
    text.push_back('.');
    append_number(text, fraction, fraction_digits);
  }
  text.append(suffix == UtcSuffix::Z ? "Z" : "+00:00");
  return text;
}

std::string format_rfc3339(SystemTime time, int fraction_digits, UtcSuffix suffix) {
  return format_rfc3339(to_utc_instant(time), fraction_digits, suffix);
}

std::string format_rfc3339_millis(SystemTime time) {
  return format_rfc3339(time, 3, UtcSuffix::Z);
}

std::string format_rfc3339_exact(SystemTime time, UtcSuffix suffix) {
  const UtcInstant instant = to_utc_instant(time);
  int digits = 9;
  // Picks the fewest of 0, 3, 6 or 9 digits that lose nothing. For example, 1500000 ns is not a
  // whole millisecond but is a whole microsecond, so it gets 6 digits: ".001500".
  if (instant.nanoseconds == 0) {
    digits = 0;
  } else if (instant.nanoseconds % 1'000'000 == 0) {
    digits = 3;
  } else if (instant.nanoseconds % 1'000 == 0) {
    digits = 6;
  }
  return format_rfc3339(instant, digits, suffix);
}

Result<UtcInstant> parse_rfc3339_instant(std::string_view text) {
  // Every kind of malformation gets this one sentence.
  const auto invalid = [] { return fail("The text is not an RFC 3339 date and time."); };
  std::size_t at = 0;

  const auto year = read_digits(text, at, 4);
  if (!year || !read_char(text, at, '-')) return invalid();
  const auto month = read_digits(text, at, 2);
  if (!month || !read_char(text, at, '-')) return invalid();
  const auto day = read_digits(text, at, 2);
  if (!day || !read_either(text, at, 'T', 't')) return invalid();
  const auto hour = read_digits(text, at, 2);
  if (!hour || !read_char(text, at, ':')) return invalid();
  const auto minute = read_digits(text, at, 2);
  if (!minute || !read_char(text, at, ':')) return invalid();
  const auto second = read_digits(text, at, 2);
  if (!second) return invalid();

  std::uint32_t nanoseconds = 0;
  // Any number of fraction digits is read, but only the first nine are kept and the rest
  // truncated. Fewer digits are scaled up, so ".5" gives 500000000 ns.
  if (read_char(text, at, '.')) {
    std::size_t digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 9) nanoseconds = nanoseconds * 10 + static_cast<std::uint32_t>(text[at] - '0');
      ++digits;
      ++at;
    }
    // A dot with no digit after it is refused.
    if (digits == 0) return invalid();
    for (std::size_t i = digits; i < 9; ++i) nanoseconds *= 10;
  }

  std::int64_t offset_seconds = 0;
  // Without "Z" or "z", the offset must be "+hh:mm" or "-hh:mm"; "-00:00" is read as zero.
  if (!read_either(text, at, 'Z', 'z')) {
    int sign = 0;
    if (read_char(text, at, '+')) {
      sign = 1;
    } else if (read_char(text, at, '-')) {
      sign = -1;
    } else {
      return invalid();
    }
    const auto offset_hour = read_digits(text, at, 2);
    if (!offset_hour || !read_char(text, at, ':')) return invalid();
    const auto offset_minute = read_digits(text, at, 2);
    if (!offset_minute || *offset_hour > 23 || *offset_minute > 59) return invalid();
    offset_seconds = sign * (*offset_hour * 3600 + *offset_minute * 60);
  }
  // Any text after the offset is refused.
  if (at != text.size()) return invalid();

  const year_month_day date{std::chrono::year{*year}, std::chrono::month{static_cast<unsigned>(*month)},
                            std::chrono::day{static_cast<unsigned>(*day)}};
  // date.ok() refuses days such as February 30, or February 29 in a common year. Second 60 is
  // allowed and simply adds on, so 23:59:60Z equals 00:00:00Z of the next day.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return invalid();

  const std::int64_t day_number = sys_days{date}.time_since_epoch().count();
  UtcInstant instant;
  // The offset is subtracted: 10:00:00+02:00 becomes 08:00:00 UTC.
  instant.seconds = day_number * seconds_per_day + *hour * 3600 + *minute * 60 + *second -
                    offset_seconds;
  instant.nanoseconds = nanoseconds;
  // An offset or a leap second can carry the instant past the years 0000 to 9999, where its UTC
  // form could no longer be written or read back.
  if (instant.seconds < first_writable_second || instant.seconds > last_writable_second) {
    return invalid();
  }
  return instant;
}

Result<SystemTime> parse_rfc3339(std::string_view text) {
  auto instant = parse_rfc3339_instant(text);
  if (!instant) return fail(instant.error());
  return to_system_time(*instant);
}

UtcInstant to_utc_instant(SystemTime time) {
  using Period = SystemTime::duration::period;
  // The clock must tick in whole fractions of a second that divide 10^9, so each tick is a whole
  // number of nanoseconds; 100 ns ticks, for instance, are multiplied by 100.
  static_assert(Period::num == 1 && nanoseconds_per_second % Period::den == 0);
  // Integer steps only: converting the clock's extremes to nanoseconds first would overflow.
  const std::int64_t ticks = time.time_since_epoch().count();
  std::int64_t whole = ticks / Period::den;
  std::int64_t rest = ticks % Period::den;
  // Floors negative tick counts the same way format_rfc3339 floors days, so nanoseconds stay
  // between 0 and 999999999.
  if (rest < 0) {
    rest += Period::den;
    --whole;
  }
  return UtcInstant{whole, static_cast<std::uint32_t>(rest * (nanoseconds_per_second / Period::den))};
}

SystemTime to_system_time(UtcInstant time) {
  using Duration = SystemTime::duration;
  using Period = Duration::period;
  // Whole-second limits of the clock's range. Instants at or beyond them saturate to the clock's
  // max or min instead of overflowing the multiplication below.
  constexpr std::int64_t largest = Duration::max().count() / Period::den;
  constexpr std::int64_t smallest = Duration::min().count() / Period::den;
  if (time.seconds >= largest) return SystemTime::max();
  if (time.seconds <= smallest) return SystemTime::min();
  const std::int64_t ticks = time.seconds * Period::den +
                             time.nanoseconds / (nanoseconds_per_second / Period::den);
  return SystemTime(Duration(ticks));
}

}  // namespace tessaryn
