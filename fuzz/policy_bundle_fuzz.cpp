// The policy bundle's reading and its ten checks (outside input from the protection service).
// Property: an accepted bundle, written back and read again, is accepted again with the same
// version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json_reader.hpp"
#include "base/json_record.hpp"
#include "base/json_writer.hpp"
#include "trust/policy_bundle.hpp"

using namespace tessaryn;

namespace {

constexpr std::string_view organization = "org_example_1";

Result<PolicyBundle> check(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return fail(parsed.error());
  auto bundle = deserialize_policy_bundle(*parsed);
  if (!bundle) return bundle;
  return validate_policy_bundle(std::move(*bundle), organization);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto accepted = check(std::string_view(reinterpret_cast<const char*>(data), size));
  if (accepted) {
    auto again = check(dump_json(to_ordered_json(*accepted)));
    if (!again || again->bundle_version != accepted->bundle_version) std::abort();
  }
  return 0;
}
