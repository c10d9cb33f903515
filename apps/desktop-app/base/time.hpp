#pragma once
// Calendar time in UTC with RFC 3339 formatting and parsing.
#include <chrono>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn {

using SystemTime = std::chrono::system_clock::time_point;

enum class UtcSuffix { Z, PlusZero };  // "Z" or "+00:00"

// e.g. format_rfc3339(t, 6, UtcSuffix::Z) == "2026-01-31T09:05:01.123456Z".
// fraction_digits 0..9; 0 writes no fraction and no dot.
std::string format_rfc3339(SystemTime time, int fraction_digits, UtcSuffix suffix = UtcSuffix::Z);

// Parses an RFC 3339 date-time with any offset, returned as the UTC instant.
Result<SystemTime> parse_rfc3339(std::string_view text);

}  // namespace tessaryn
