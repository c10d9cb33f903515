// RFC 3339 time stamps: an accepted stamp names an instant whose formatted forms (every number
// of fraction digits the agent writes, both UTC suffixes) are accepted again, as the same instant
// or, with fewer digits, the same instant cut to them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/time.hpp"
#include "fuzz_support.hpp"

namespace {

using tessaryn::UtcInstant;
using tessaryn::UtcSuffix;

std::uint32_t cut(std::uint32_t nanoseconds, int digits) {
  std::uint32_t unit = 1;
  for (int i = digits; i < 9; ++i) unit *= 10;
  return nanoseconds - nanoseconds % unit;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  auto instant = tessaryn::parse_rfc3339_instant(text);
  auto system = tessaryn::parse_rfc3339(text);
  FUZZ_CHECK(instant.has_value() == system.has_value());
  if (!instant) return 0;
  FUZZ_CHECK(instant->nanoseconds < 1'000'000'000u);

  for (UtcSuffix suffix : {UtcSuffix::Z, UtcSuffix::PlusZero}) {
    for (int digits : {0, 3, 6, 9}) {
      const std::string formatted = tessaryn::format_rfc3339(*instant, digits, suffix);
      auto again = tessaryn::parse_rfc3339_instant(formatted);
      FUZZ_CHECK(again.has_value());
      FUZZ_CHECK(*again == (UtcInstant{instant->seconds, cut(instant->nanoseconds, digits)}));
    }
    const std::string exact = tessaryn::format_rfc3339_exact(tessaryn::to_system_time(*instant), suffix);
    auto from_exact = tessaryn::parse_rfc3339_instant(exact);
    FUZZ_CHECK(from_exact.has_value());
    FUZZ_CHECK(tessaryn::format_rfc3339_exact(tessaryn::to_system_time(*from_exact), suffix) == exact);
  }
  return 0;
}
