// The URL parser and serializer: a parsed URL's serialization parses to the same URL (the
// serializer's output is a fixed point), relative references resolve to URLs that do the same,
// and percent and form encoding round-trip valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"

namespace {

using tessaryn::Url;

void check_fixed_point(const Url& url) {
  const std::string href = url.href();
  auto again = Url::parse(href);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == href);
  FUZZ_CHECK(again->origin() == url.origin());
  FUZZ_CHECK(again->host() == url.host());
  FUZZ_CHECK(again->port() == url.port());
  FUZZ_CHECK(again->path() == url.path());
  FUZZ_CHECK(again->query() == url.query());
  FUZZ_CHECK(again->fragment() == url.fragment());
  FUZZ_CHECK(tessaryn::is_valid_utf8(href));
  // Printable ASCII only: controls and everything beyond ASCII are percent-encoded.
  for (char c : href) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F);
  FUZZ_CHECK(url.serialize(true) == href.substr(0, href.find('#')));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);

  auto url = Url::parse(text);
  if (url) check_fixed_point(*url);

  // The first line is a reference, resolved against a fixed base and against the rest as a base.
  static const Url fixed_base = *Url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  const auto newline = text.find('\n');
  const std::string_view reference = text.substr(0, newline);
  if (auto resolved = fixed_base.resolve(reference)) check_fixed_point(*resolved);
  if (newline != std::string_view::npos) {
    if (auto base = Url::parse(text.substr(newline + 1))) {
      if (auto resolved = base->resolve(reference)) check_fixed_point(*resolved);
    }
  }

  if (tessaryn::is_valid_utf8(text)) {
    // The two sets that hold "%" itself.
    for (auto set : {tessaryn::PercentEncodeSet::component, tessaryn::PercentEncodeSet::form_urlencoded}) {
      FUZZ_CHECK(tessaryn::percent_decode(tessaryn::percent_encode(text, set)) == text);
    }
    std::vector<tessaryn::FormField> fields{{std::string(reference), std::string(text)}};
    if (!fields[0].name.empty() || !fields[0].value.empty()) {
      const auto parsed = tessaryn::parse_form_urlencoded(tessaryn::serialize_form_urlencoded(fields));
      FUZZ_CHECK(parsed == fields);
    }
  }
  // Decoding form data never yields ill-formed UTF-8, and writing it back reads the same.
  const auto fields = tessaryn::parse_form_urlencoded(text);
  for (const auto& field : fields) {
    FUZZ_CHECK(tessaryn::is_valid_utf8(field.name));
    FUZZ_CHECK(tessaryn::is_valid_utf8(field.value));
  }
  FUZZ_CHECK(tessaryn::parse_form_urlencoded(tessaryn::serialize_form_urlencoded(fields)) == fields);
  return 0;
}
