#pragma once
// The organisation's policy bundle as it arrives from the protection service, and the checks of
// its shape, its organisation and its safety limits that come before the agent accepts it. The
// rules themselves are enforced elsewhere (the local policy service); here only structure and
// bounds count, and a bundle with one bad part is refused whole.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tessaryn {

inline constexpr std::size_t policy_rule_limit = 2'000;
inline constexpr std::size_t policy_custom_pattern_limit = 500;
inline constexpr std::size_t policy_pattern_bytes_limit = 10'000;
inline constexpr std::size_t policy_qualifier_rule_limit = 500;
inline constexpr std::size_t policy_list_limit = 1'000;
inline constexpr std::size_t policy_app_index_limit = 10'000;

struct PolicyBundle {
  std::uint32_t schema_version = 0;
  std::string bundle_version;
  std::string organization_id;
  std::string compiled_at;
  std::string default_decision;
  std::string hash_salt;
  std::vector<nlohmann::json> rules;
  std::vector<nlohmann::json> custom_patterns;
  std::optional<nlohmann::json> content_analysis;  // none when missing or null
  nlohmann::json extra_members = nlohmann::json::object();
};
const JsonRecord<PolicyBundle>& json_record(std::type_identity<PolicyBundle>);

// Reads a parsed value as a bundle: the declared members with their JSON types, every other
// member kept aside. A missing required member or a wrong type fails.
Result<PolicyBundle> deserialize_policy_bundle(const nlohmann::json& value);

// The ten checks in order; the first failure's sentence, or "This key belongs to a different
// organization." when the bundle names another organisation.
Result<PolicyBundle> validate_policy_bundle(PolicyBundle bundle, std::string_view organization_id);

}  // namespace tessaryn
