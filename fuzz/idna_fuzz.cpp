// International domain names to ASCII: an accepted domain gives lower-case printable ASCII that
// is its own ASCII form, and the URL parser reads a plain host name the same written either way.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/idna.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  const auto ascii = tessaryn::domain_to_ascii(text);
  if (!ascii) return 0;
  FUZZ_CHECK(!ascii->empty());
  for (char c : *ascii) {
    const auto u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u < 0x80);
    FUZZ_CHECK(!(u >= 'A' && u <= 'Z'));
  }
  const auto again = tessaryn::domain_to_ascii(*ascii);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *ascii);

  // Where the ASCII form is a plain host name, the URL parser must read the domain as written
  // and in that form alike (other code points may be mapped into ones a host cannot hold).
  const bool plain = ascii->find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._") == std::string::npos;
  if (plain && text.find_first_of("/?#\\@:[]%") == std::string_view::npos) {
    const auto written = tessaryn::Url::parse("https://" + std::string(text) + "/");
    const auto converted = tessaryn::Url::parse("https://" + *ascii + "/");
    FUZZ_CHECK(written.has_value() == converted.has_value());
    if (written) FUZZ_CHECK(written->href() == converted->href());
  }
  return 0;
}
