/*
 * Checks a downloaded policy bundle against fixed limits and enumerations before the endpoint
 * accepts it. json_record maps the bundle's declared members into PolicyBundle and keeps the rest
 * in extra_members; validate_policy_bundle then runs first_failure, which walks the checks in a
 * fixed order and stops at the first one that fails. Nested objects are checked by small
 * predicates built on member lookups: an absent optional member passes, JSON null passes only
 * where a check allows it, and a present member of the wrong type fails. When the organisation
 * differs, any failure is reported with the other-organisation sentence.
 */
#include "trust/policy_bundle.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>

#include "base/regex.hpp"
#include "base/time.hpp"
#include "trust/endpoint_identity.hpp"

namespace tessaryn {

namespace {

// Replaces whatever sentence first_failure found whenever the bundle's organisation identifier
// differs from the expected one.
constexpr std::string_view other_organization = "This key belongs to a different organization.";

// Accepted spellings, matched exactly and case-sensitively by in_set; "allow" in lower case fails.
constexpr std::array<std::string_view, 5> decisions = {"ALLOW", "REDACT", "COACH", "REQUIRE_APPROVAL", "BLOCK"};
constexpr std::array<std::string_view, 2> rule_modes = {"MONITOR", "ACTIVE"};
constexpr std::array<std::string_view, 4> sanctions = {"SANCTIONED", "UNDER_REVIEW", "UNSANCTIONED", "BLOCKED"};
constexpr std::array<std::string_view, 5> member_roles = {"owner", "admin", "member", "security_admin", "auditor"};
constexpr std::array<std::string_view, 3> account_types = {"UNKNOWN", "PERSONAL", "CORPORATE"};
constexpr std::array<std::string_view, 4> evidence_surfaces = {"BROWSER", "DESKTOP", "GATEWAY", "MCP"};
// Its size, 21, also caps a detector list's length, though repeated entries are not refused.
constexpr std::array<std::string_view, 21> detector_types = {
    "US_SSN", "UK_NINO",    "BR_CPF",  "PL_PESEL", "UK_NHS_NUMBER", "EMAIL",    "PHONE",
    "CREDIT_CARD", "IBAN",  "AWS_KEY", "GCP_KEY",  "PRIVATE_KEY",   "API_TOKEN", "PASSWORD",
    "SOURCE_CODE", "PII_NAME", "PHI",  "FINANCIAL", "LEGAL",        "IP_ADDRESS", "CUSTOM"};

// Optional members of a matchQualifiers object; each one present must be a list of short texts.
constexpr std::array<std::string_view, 7> qualifier_lists = {
    "contextMustContain",  "contextMustNotContain", "valueMustNotStartWith", "valueMustNotContain",
    "valueMustNotEndWith", "excludedEmailDomains",  "valueMustBeInIpRanges"};

// 500 × 1024 × 1024 = 524,288,000, the inclusive upper bound of maxFileSizeBytes.
constexpr std::uint64_t max_file_size_limit = 524'288'000;  // 500 MiB

// The pointer refers into object and is valid only while it lives; null when the member is absent.
// On a value that is not an object, find returns end, so that gives null too.
const nlohmann::json* member(const nlohmann::json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Counts bytes, not characters: 1 to 1024 bytes, so an empty string fails.
bool is_short_text(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const std::size_t size = value.get_ref<const std::string&>().size();
  return size >= 1 && size <= 1024;
}

bool in_set(const nlohmann::json& value, std::span<const std::string_view> set) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(set.begin(), set.end(), text) != set.end();
}

// Null counts as absent only in enumeration checks; elsewhere, e.g. "order": null, null fails the
// type test.
bool optional_enum(const nlohmann::json* value, std::span<const std::string_view> set) {
  return value == nullptr || value->is_null() || in_set(*value, set);
}

bool required_enum(const nlohmann::json* value, std::span<const std::string_view> set) {
  return value != nullptr && in_set(*value, set);
}

bool required_short_text(const nlohmann::json* value) { return value != nullptr && is_short_text(*value); }

bool absent_or_short_text(const nlohmann::json* value) { return value == nullptr || is_short_text(*value); }

// An empty list passes; more than 21 entries fails before any entry is looked at.
bool is_detector_list(const nlohmann::json& value) {
  if (!value.is_array() || value.size() > detector_types.size()) return false;
  return std::all_of(value.begin(), value.end(), [](const nlohmann::json& v) { return in_set(v, detector_types); });
}

// Lower-case ASCII letters and digits, with hyphens only inside; "Example" and "-a" both fail.
bool is_domain_label(std::string_view label) {
  if (label.empty() || label.size() > 63) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(label.front()) || !alnum(label.back())) return false;
  return std::all_of(label.begin(), label.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// Trace: "*.mail.example.com" loses its prefix, leaving labels mail, example and com, so 3 ≥ 2
// passes; "localhost" has one label and fails; "example.com." ends in an empty label and fails.
// The 253-byte limit applies after the prefix is removed.
bool is_domain_pattern(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  std::string_view text = value.get_ref<const std::string&>();
  // Only one leading "*." is removed; a "*" anywhere else fails the label check.
  if (text.starts_with("*.")) text.remove_prefix(2);
  if (text.size() > 253) return false;
  std::size_t labels = 0;
  for (;;) {
    const std::size_t dot = text.find('.');
    if (!is_domain_label(text.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

bool is_domain_list(const nlohmann::json& value) {
  if (!value.is_array() || value.size() > policy_list_limit) return false;
  return std::all_of(value.begin(), value.end(), is_domain_pattern);
}

// nlohmann stores non-negative integers as unsigned, so those above the largest int64 value are
// refused here; a float such as 1.0 is neither kind and fails.
bool is_signed_integer(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  return value.is_number_integer();
}

// Both bounds are inclusive: with 7 and 90, retentionDays 90 passes and 91 fails. Negative
// integers and floats always fail.
bool unsigned_in_range(const nlohmann::json* value, std::uint64_t low, std::uint64_t high) {
  if (value == nullptr) return false;
  std::uint64_t number = 0;
  if (value->is_number_unsigned()) {
    number = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    number = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    return false;
  }
  return number >= low && number <= high;
}

// policyId, policyName, ruleId, priority and decision are required; the other members named here
// are optional, and members not named are not inspected.
bool valid_rule(const nlohmann::json& rule) {
  if (!rule.is_object()) return false;
  for (std::string_view name : {"policyId", "policyName", "ruleId"}) {
    if (!required_short_text(member(rule, name))) return false;
  }
  const auto* priority = member(rule, "priority");
  if (priority == nullptr || !is_signed_integer(*priority)) return false;
  // Optional, but when present it must be an integer; null is refused here, unlike mode.
  if (const auto* order = member(rule, "order"); order != nullptr && !is_signed_integer(*order)) return false;
  if (!optional_enum(member(rule, "mode"), rule_modes)) return false;
  // appCategory, unlike order, accepts an explicit null.
  if (const auto* category = member(rule, "appCategory");
      category != nullptr && !category->is_null() && !is_short_text(*category)) {
    return false;
  }
  if (!optional_enum(member(rule, "sanction"), sanctions)) return false;
  if (const auto* list = member(rule, "detectorTypes"); list != nullptr && !is_detector_list(*list)) return false;
  if (const auto* list = member(rule, "appDomains"); list != nullptr && !is_domain_list(*list)) return false;
  if (!optional_enum(member(rule, "memberRole"), member_roles)) return false;
  if (!optional_enum(member(rule, "accountType"), account_types)) return false;
  if (const auto* list = member(rule, "accountDomains"); list != nullptr && !is_domain_list(*list)) return false;
  return required_enum(member(rule, "decision"), decisions);
}

bool valid_custom_pattern(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto* pattern = member(entry, "pattern");
  if (pattern == nullptr || !pattern->is_string()) return false;
  const auto& text = pattern->get_ref<const std::string&>();
  // The length limit is tested before compiling, so an oversized pattern is never handed to Regex;
  // an empty pattern or one that fails to compile also fails.
  if (text.empty() || text.size() > policy_pattern_bytes_limit || !Regex::compile(text)) return false;
  if (!required_short_text(member(entry, "name"))) return false;
  if (!required_enum(member(entry, "type"), detector_types)) return false;
  // Optional; an integer such as 1 passes, since is_number covers integers, and both ends of 0 to
  // 1 are allowed.
  if (const auto* confidence = member(entry, "confidence"); confidence != nullptr) {
    if (!confidence->is_number()) return false;
    const double value = confidence->get<double>();
    if (!(value >= 0.0 && value <= 1.0)) return false;
  }
  return true;
}

bool is_short_text_list(const nlohmann::json& value) {
  if (!value.is_array() || value.size() > policy_list_limit) return false;
  return std::all_of(value.begin(), value.end(), is_short_text);
}

// Required and must be an object, though an empty object passes; contextWindowCharacters, when
// present, must be 16 to 2048.
bool valid_qualifiers(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return false;
  for (std::string_view name : qualifier_lists) {
    if (const auto* list = member(*value, name); list != nullptr && !is_short_text_list(*list)) return false;
  }
  if (const auto* window = member(*value, "contextWindowCharacters");
      window != nullptr && !unsigned_in_range(window, 16, 2048)) {
    return false;
  }
  return true;
}

// Unlike a policy rule, detectorTypes is required here.
bool valid_qualifier_rule(const nlohmann::json& rule) {
  if (!rule.is_object()) return false;
  if (!required_short_text(member(rule, "id")) || !required_short_text(member(rule, "name"))) return false;
  const auto* detectors = member(rule, "detectorTypes");
  if (detectors == nullptr || !is_detector_list(*detectors)) return false;
  return valid_qualifiers(member(rule, "matchQualifiers"));
}

// Lower-case letters and digits only, 1 to 20 bytes: "pdf" passes, ".pdf" and "PDF" fail.
bool is_file_extension(const nlohmann::json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.empty() || text.size() > 20) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

// Every member checked here is required; the rule list is capped by policy_qualifier_rule_limit
// and the extension list at 100 entries.
bool valid_content_analysis(const nlohmann::json& analysis) {
  if (!analysis.is_object()) return false;
  const auto* rules = member(analysis, "detectorQualifierRules");
  if (rules == nullptr || !rules->is_array() || rules->size() > policy_qualifier_rule_limit ||
      !std::all_of(rules->begin(), rules->end(), valid_qualifier_rule)) {
    return false;
  }
  const auto* extensions = member(analysis, "fileExtensions");
  if (extensions == nullptr || !extensions->is_array() || extensions->size() > 100 ||
      !std::all_of(extensions->begin(), extensions->end(), is_file_extension)) {
    return false;
  }
  const auto* enabled = member(analysis, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return false;
  if (!required_short_text(member(analysis, "name"))) return false;
  const auto* detectors = member(analysis, "detectorTypes");
  if (detectors == nullptr || !is_detector_list(*detectors)) return false;
  if (!valid_qualifiers(member(analysis, "matchQualifiers"))) return false;
  if (!unsigned_in_range(member(analysis, "maxFileSizeBytes"), 1, max_file_size_limit)) return false;
  const auto* archives = member(analysis, "inspectArchives");
  return archives != nullptr && archives->is_boolean();
}

// All three members are required; the surfaces list may be empty and holds at most four entries.
bool valid_prompt_evidence(const nlohmann::json& evidence) {
  if (!evidence.is_object()) return false;
  const auto* enabled = member(evidence, "enabled");
  if (enabled == nullptr || !enabled->is_boolean()) return false;
  if (!unsigned_in_range(member(evidence, "retentionDays"), 7, 90)) return false;
  const auto* surfaces = member(evidence, "surfaces");
  if (surfaces == nullptr || !surfaces->is_array() || surfaces->size() > evidence_surfaces.size()) return false;
  return std::all_of(surfaces->begin(), surfaces->end(),
                     [](const nlohmann::json& v) { return in_set(v, evidence_surfaces); });
}

// memberRoles may be absent, but when present it must hold 1 to 20 known roles; repeats are not
// refused.
bool valid_identity_context(const nlohmann::json& context) {
  if (!context.is_object()) return false;
  const auto* roles = member(context, "memberRoles");
  if (roles == nullptr) return true;
  if (!roles->is_array() || roles->empty() || roles->size() > 20) return false;
  return std::all_of(roles->begin(), roles->end(), [](const nlohmann::json& v) { return in_set(v, member_roles); });
}

// domain uses the same pattern check as the rules' domain lists; sanctionedAlt may be absent but
// not null.
bool valid_app_index_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  const auto* domain = member(entry, "domain");
  if (domain == nullptr || !is_domain_pattern(*domain)) return false;
  if (!required_short_text(member(entry, "orgAiAppId")) || !required_short_text(member(entry, "category"))) {
    return false;
  }
  if (!optional_enum(member(entry, "sanction"), sanctions)) return false;
  return absent_or_short_text(member(entry, "sanctionedAlt"));
}

bool valid_app_index(const nlohmann::json& index) {
  if (!index.is_array() || index.size() > policy_app_index_limit) return false;
  return std::all_of(index.begin(), index.end(), valid_app_index_entry);
}

// The first failing step's sentence, or none.
std::optional<std::string_view> first_failure(const PolicyBundle& bundle, std::string_view organization_id) {
  // The version is text read as a counter, so "+12" and "007" are accepted; zero is refused just
  // below.
  const auto version = parse_counter_text(bundle.bundle_version);
  if (!version) return "Policy bundle version is invalid.";
  // These checks share one sentence: e.g. schemaVersion 2, an empty hashSalt or a salt of 1025
  // bytes all give it.
  if (*version == 0 || bundle.schema_version != 1 || bundle.organization_id != organization_id ||
      bundle.rules.size() > policy_rule_limit || bundle.custom_patterns.size() > policy_custom_pattern_limit ||
      bundle.hash_salt.empty() || bundle.hash_salt.size() > 1024) {
    return "Policy bundle is malformed, belongs to another tenant, or exceeds safety limits.";
  }
  // Compared against the same five decisions the rules use.
  if (std::find(decisions.begin(), decisions.end(), bundle.default_decision) == decisions.end()) {
    return "Policy default decision is invalid.";
  }
  // compiledAt must parse as an RFC 3339 instant.
  if (!parse_rfc3339_instant(bundle.compiled_at)) return "Policy compile time is invalid.";
  if (!std::all_of(bundle.rules.begin(), bundle.rules.end(), valid_rule)) {
    return "Policy rules are malformed or unsupported by this endpoint.";
  }
  if (!std::all_of(bundle.custom_patterns.begin(), bundle.custom_patterns.end(), valid_custom_pattern)) {
    return "Policy custom patterns are malformed or unsafe.";
  }
  // The content analysis is optional; only a present one is validated.
  if (bundle.content_analysis && !valid_content_analysis(*bundle.content_analysis)) {
    return "Policy content analysis is malformed.";
  }
  // These three are looked up among the undeclared members kept in extra_members, and each is
  // checked only when present.
  if (const auto* evidence = member(bundle.extra_members, "promptEvidence");
      evidence != nullptr && !valid_prompt_evidence(*evidence)) {
    return "Policy prompt evidence configuration is malformed.";
  }
  if (const auto* context = member(bundle.extra_members, "identityContext");
      context != nullptr && !valid_identity_context(*context)) {
    return "Policy endpoint identity context is malformed.";
  }
  if (const auto* index = member(bundle.extra_members, "appIndex"); index != nullptr && !valid_app_index(*index)) {
    return "Policy application index is malformed.";
  }
  return std::nullopt;
}

}  // namespace

// Unknown members are skipped here rather than refused, unlike the managed file; rules,
// customPatterns and contentAnalysis are marked defaulted(), the other declared members are not.
const JsonRecord<PolicyBundle>& json_record(std::type_identity<PolicyBundle>) {
  static const JsonRecord<PolicyBundle> record{
      {field("schemaVersion", &PolicyBundle::schema_version), field("bundleVersion", &PolicyBundle::bundle_version),
       field("organizationId", &PolicyBundle::organization_id), field("compiledAt", &PolicyBundle::compiled_at),
       field("defaultDecision", &PolicyBundle::default_decision), field("hashSalt", &PolicyBundle::hash_salt),
       field("rules", &PolicyBundle::rules, defaulted()),
       field("customPatterns", &PolicyBundle::custom_patterns, defaulted()),
       field("contentAnalysis", &PolicyBundle::content_analysis, defaulted()),
       extra_members(&PolicyBundle::extra_members)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// Only maps the JSON into the record; none of the checks above run until validate_policy_bundle.
Result<PolicyBundle> deserialize_policy_bundle(const nlohmann::json& value) { return read_json_as<PolicyBundle>(value); }

// Takes the bundle by value and returns it unchanged on success. A bundle for another tenant
// always fails, because the organisation test in first_failure is reached unless the version fails
// earlier; e.g. such a bundle with version "0" still reports the other-organisation sentence.
Result<PolicyBundle> validate_policy_bundle(PolicyBundle bundle, std::string_view organization_id) {
  if (auto failure = first_failure(bundle, organization_id)) {
    if (bundle.organization_id != organization_id) return fail(std::string(other_organization));
    return fail(std::string(*failure));
  }
  return bundle;
}

}  // namespace tessaryn
