// The strict JSON reader: what it accepts it accepts again once written out (compact, canonical
// and pretty), and to the same document; writing is idempotent. Both duplicate-member modes.
#include <cstddef>
#include <cstdint>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "fuzz_support.hpp"

namespace {

using tessaryn::DuplicateMembers;
using tessaryn::JsonLimits;

void check_round_trip(const nlohmann::json& document) {
  const std::string compact = tessaryn::dump_json(document);
  auto again = tessaryn::parse_json_strict(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == document);
  FUZZ_CHECK(tessaryn::dump_json(*again) == compact);

  const std::string canonical = tessaryn::encode_canonical_json(document);
  auto from_canonical = tessaryn::parse_json_strict(canonical);
  FUZZ_CHECK(from_canonical.has_value());
  FUZZ_CHECK(*from_canonical == document);
  FUZZ_CHECK(tessaryn::encode_canonical_json(*from_canonical) == canonical);

  auto from_pretty = tessaryn::parse_json_strict(tessaryn::dump_json_pretty_sorted(document));
  FUZZ_CHECK(from_pretty.has_value());
  FUZZ_CHECK(*from_pretty == document);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  auto strict = tessaryn::parse_json_strict(text);
  auto lenient = tessaryn::parse_json_strict(text, JsonLimits{.max_depth = 128, .duplicates = DuplicateMembers::keep_last});
  // A text without a member given twice reads the same in both modes.
  if (strict) {
    FUZZ_CHECK(lenient.has_value());
    FUZZ_CHECK(*lenient == *strict);
    check_round_trip(*strict);
  } else {
    FUZZ_CHECK(!strict.error().empty());
  }
  if (lenient) check_round_trip(*lenient);
  auto shallow = tessaryn::parse_json_strict(text, JsonLimits{.max_depth = 2});
  if (shallow) FUZZ_CHECK(strict.has_value() && *shallow == *strict);
  return 0;
}
