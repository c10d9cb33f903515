// The policy bundle's ten checks, their sentences and their limits, as tables over one bundle
// that passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json_reader.hpp"
#include "base/regex.hpp"
#include "trust/policy_bundle.hpp"

using namespace tessaryn;
using nlohmann::json;

namespace {

// check() compares the bundle's organizationId against this value unless a case passes another
// one.
constexpr std::string_view bundle_org = "org_example_1";

// Each validation area has its own sentence. bundle_malformed covers several top-level failures:
// version 0, schema 2, salt length and rule count. A tenant mismatch has its own sentence.
constexpr std::string_view version_invalid = "Policy bundle version is invalid.";
constexpr std::string_view bundle_malformed = "Policy bundle is malformed, belongs to another tenant, or exceeds safety limits.";
constexpr std::string_view decision_invalid = "Policy default decision is invalid.";
constexpr std::string_view compile_time = "Policy compile time is invalid.";
constexpr std::string_view rules_bad = "Policy rules are malformed or unsupported by this endpoint.";
constexpr std::string_view patterns_bad = "Policy custom patterns are malformed or unsafe.";
constexpr std::string_view analysis_bad = "Policy content analysis is malformed.";
constexpr std::string_view evidence_bad = "Policy prompt evidence configuration is malformed.";
constexpr std::string_view identity_bad = "Policy endpoint identity context is malformed.";
constexpr std::string_view index_bad = "Policy application index is malformed.";
constexpr std::string_view other_org = "This key belongs to a different organization.";

// The smallest rule the tables build on. Its two appDomains show that a leading wildcard label and
// a plain domain both pass.
json rule() {
  return {{"policyId", "p1"}, {"policyName", "Block uploads"}, {"ruleId", "r1"},
          {"priority", 10},   {"mode", "ACTIVE"},               {"decision", "BLOCK"},
          {"appDomains", {"*.example.com", "chat.example.org"}}};
}

json qualifiers() { return {{"contextMustContain", {"invoice"}}, {"contextWindowCharacters", 64}}; }

// maxFileSizeBytes is 524288000, which is 500 × 1048576. That is the inclusive upper limit, since
// 524288001 is refused below.
json content_analysis() {
  return {{"detectorQualifierRules",
           {{{"id", "q1"}, {"name", "Cards"}, {"detectorTypes", {"CREDIT_CARD"}}, {"matchQualifiers", qualifiers()}}}},
          {"fileExtensions", {"pdf", "docx"}},
          {"enabled", true},
          {"name", "Files"},
          {"detectorTypes", {"EMAIL", "IBAN"}},
          {"matchQualifiers", json::object()},
          {"maxFileSizeBytes", 524288000},
          {"inspectArchives", false}};
}

// This bundle passes every check. somethingNew is a member the bundle type does not know, and it
// is kept rather than refused. The app index entry has a null sanction, which the index check
// allows.
json bundle() {
  return {{"schemaVersion", 1},
          {"bundleVersion", "42"},
          {"organizationId", std::string(bundle_org)},
          {"compiledAt", "2026-01-31T09:00:00.123+01:00"},
          {"defaultDecision", "ALLOW"},
          {"hashSalt", "s"},
          {"rules", {rule()}},
          {"customPatterns", {{{"pattern", "\\b\\d{3}-\\d{2}-\\d{4}\\b"}, {"name", "SSN"}, {"type", "US_SSN"},
                               {"confidence", 1}}}},
          {"contentAnalysis", content_analysis()},
          {"promptEvidence", {{"enabled", true}, {"retentionDays", 30}, {"surfaces", {"DESKTOP", "MCP"}}}},
          {"identityContext", {{"memberRoles", {"admin"}}}},
          {"appIndex", {{{"domain", "chat.example.com"}, {"orgAiAppId", "a1"}, {"category", "chat"},
                         {"sanction", nullptr}}}},
          {"somethingNew", {{"ignored", true}}}};
}

// The outcome of the checks on the text, parsed as the download parses it: "ok", the
// sentence, or "unreadable" when the bundle does not even read.
std::string check(const json& value, std::string_view organization = bundle_org) {
  // There are three tiers of result. "not JSON" means the dump did not parse. "unreadable" means
  // deserialization failed, for example on a wrong type or a missing required member. Otherwise
  // the result is "ok" or the validator's sentence. No table here expects "not JSON".
  auto parsed = parse_json_strict(value.dump());
  if (!parsed) return "not JSON";
  auto read = deserialize_policy_bundle(*parsed);
  if (!read) return "unreadable";
  auto validated = validate_policy_bundle(std::move(*read), organization);
  return validated ? "ok" : validated.error();
}

using Edit = std::function<void(json&)>;

struct Case {
  const char* what;
  Edit edit;
  std::string_view expected;
};

// Each case edits a fresh copy of the bundle, so edits never carry over from one case to the next.
void run(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    json value = bundle();
    c.edit(value);
    EXPECT_EQ(check(value), c.expected) << c.what;
  }
}

// This is a string_view, so EXPECT_EQ can compare it directly with the std::string that check()
// returns.
std::string_view ok = "ok";

}  // namespace

TEST(PolicyBundle, TheFixturePassesAndItsOtherMembersAreKept) {
  auto parsed = parse_json_strict(bundle().dump());
  ASSERT_TRUE(parsed);
  auto read = deserialize_policy_bundle(*parsed);
  ASSERT_TRUE(read) << read.error();
  auto validated = validate_policy_bundle(std::move(*read), bundle_org);
  ASSERT_TRUE(validated) << validated.error();
  EXPECT_EQ(validated->bundle_version, "42");
  EXPECT_TRUE(validated->extra_members.contains("somethingNew"));
  // appIndex is validated, yet it still appears among the extra members next to the unknown one.
  EXPECT_TRUE(validated->extra_members.contains("appIndex"));
}

TEST(PolicyBundle, VersionSchemaAndOrganisation) {
  // bundleVersion is a decimal string that must fit in 64 bits without sign, space or fraction.
  // "0" fails a later check with bundle_malformed, not version_invalid. The organisation check
  // comes before the schema and version checks, as the mismatch cases show. The salt must be 1 to
  // 1024 bytes. A missing salt is unreadable, while missing rules are read as valid.
  run({
      {"42", [](json& b) { b["bundleVersion"] = "42"; }, ok},
      {"u64 max", [](json& b) { b["bundleVersion"] = "18446744073709551615"; }, ok},
      {"0", [](json& b) { b["bundleVersion"] = "0"; }, bundle_malformed},
      {"negative", [](json& b) { b["bundleVersion"] = "-1"; }, version_invalid},
      {"leading space", [](json& b) { b["bundleVersion"] = " 42"; }, version_invalid},
      {"fraction", [](json& b) { b["bundleVersion"] = "1.5"; }, version_invalid},
      {"beyond u64", [](json& b) { b["bundleVersion"] = "18446744073709551616"; }, version_invalid},
      {"a number", [](json& b) { b["bundleVersion"] = 42; }, "unreadable"},
      {"schema 2", [](json& b) { b["schemaVersion"] = 2; }, bundle_malformed},
      {"schema 2 of another organisation",
       [](json& b) {
         b["schemaVersion"] = 2;
         b["organizationId"] = "org_other_99";
       },
       other_org},
      {"another organisation", [](json& b) { b["organizationId"] = "org_other_99"; }, other_org},
      {"another organisation, bad version",
       [](json& b) {
         b["organizationId"] = "org_other_99";
         b["bundleVersion"] = "x";
       },
       other_org},
      {"empty salt", [](json& b) { b["hashSalt"] = ""; }, bundle_malformed},
      {"salt of 1024 bytes", [](json& b) { b["hashSalt"] = std::string(1024, 's'); }, ok},
      {"salt of 1025 bytes", [](json& b) { b["hashSalt"] = std::string(1025, 's'); }, bundle_malformed},
      {"decision case", [](json& b) { b["defaultDecision"] = "allow"; }, decision_invalid},
      {"compile time", [](json& b) { b["compiledAt"] = "yesterday"; }, compile_time},
      {"missing salt", [](json& b) { b.erase("hashSalt"); }, "unreadable"},
      {"no rules member", [](json& b) { b.erase("rules"); }, ok},
      {"rules null", [](json& b) { b["rules"] = nullptr; }, "unreadable"},
  });
}

TEST(PolicyBundle, CountLimitsAreInclusive) {
  // Every limit is inclusive: 2000 rules, 500 patterns, 10000 application entries and 1000 domains
  // per rule. Going over the rule or pattern count gives bundle_malformed, over the index gives
  // index_bad, and over the domains gives rules_bad.
  run({
      {"2000 rules", [](json& b) { b["rules"] = json::array(); for (int i = 0; i < 2000; ++i) b["rules"].push_back(rule()); }, ok},
      {"2001 rules", [](json& b) { b["rules"] = json::array(); for (int i = 0; i < 2001; ++i) b["rules"].push_back(rule()); }, bundle_malformed},
      {"500 patterns",
       [](json& b) {
         json p = b["customPatterns"][0];
         b["customPatterns"] = json::array();
         for (int i = 0; i < 500; ++i) b["customPatterns"].push_back(p);
       },
       ok},
      {"501 patterns",
       [](json& b) {
         json p = b["customPatterns"][0];
         b["customPatterns"] = json::array();
         for (int i = 0; i < 501; ++i) b["customPatterns"].push_back(p);
       },
       bundle_malformed},
      {"10000 application entries",
       [](json& b) {
         json e = b["appIndex"][0];
         b["appIndex"] = json::array();
         for (int i = 0; i < 10000; ++i) b["appIndex"].push_back(e);
       },
       ok},
      {"10001 application entries",
       [](json& b) {
         json e = b["appIndex"][0];
         b["appIndex"] = json::array();
         for (int i = 0; i < 10001; ++i) b["appIndex"].push_back(e);
       },
       index_bad},
      {"1000 domains", [](json& b) { b["rules"][0]["appDomains"] = json(std::vector<std::string>(1000, "a.example")); }, ok},
      {"1001 domains", [](json& b) { b["rules"][0]["appDomains"] = json(std::vector<std::string>(1001, "a.example")); }, rules_bad},
  });
}

TEST(PolicyBundle, RuleMembers) {
  // priority must be a JSON integer within signed 64 bits. 1.0 is refused, and 9223372036854775808
  // is one past the largest signed value. mode may be null, but order may only be absent. Repeated
  // detectors pass, but 22 known detectors are refused, so a count limit applies. A non-object
  // entry gives rules_bad rather than unreadable.
  run({
      {"mode null", [](json& b) { b["rules"][0]["mode"] = nullptr; }, ok},
      {"mode case", [](json& b) { b["rules"][0]["mode"] = "monitor"; }, rules_bad},
      {"priority 1.0", [](json& b) { b["rules"][0]["priority"] = 1.0; }, rules_bad},
      {"priority text", [](json& b) { b["rules"][0]["priority"] = "1"; }, rules_bad},
      {"priority -5", [](json& b) { b["rules"][0]["priority"] = -5; }, ok},
      {"priority beyond i64", [](json& b) { b["rules"][0]["priority"] = 9223372036854775808ULL; }, rules_bad},
      {"no priority", [](json& b) { b["rules"][0].erase("priority"); }, rules_bad},
      {"no order", [](json& b) { b["rules"][0].erase("order"); }, ok},
      {"order -3", [](json& b) { b["rules"][0]["order"] = -3; }, ok},
      {"order null", [](json& b) { b["rules"][0]["order"] = nullptr; }, rules_bad},
      {"empty policy name", [](json& b) { b["rules"][0]["policyName"] = ""; }, rules_bad},
      {"1024-byte rule id", [](json& b) { b["rules"][0]["ruleId"] = std::string(1024, 'r'); }, ok},
      {"app category null", [](json& b) { b["rules"][0]["appCategory"] = nullptr; }, ok},
      {"app category number", [](json& b) { b["rules"][0]["appCategory"] = 3; }, rules_bad},
      {"sanction", [](json& b) { b["rules"][0]["sanction"] = "UNDER_REVIEW"; }, ok},
      {"detector repeated", [](json& b) { b["rules"][0]["detectorTypes"] = {"EMAIL", "EMAIL"}; }, ok},
      {"detector unknown", [](json& b) { b["rules"][0]["detectorTypes"] = {"email"}; }, rules_bad},
      {"22 detectors", [](json& b) { b["rules"][0]["detectorTypes"] = json(std::vector<std::string>(22, "PHI")); }, rules_bad},
      {"member role", [](json& b) { b["rules"][0]["memberRole"] = "security_admin"; }, ok},
      {"member role case", [](json& b) { b["rules"][0]["memberRole"] = "Admin"; }, rules_bad},
      {"account type", [](json& b) { b["rules"][0]["accountType"] = "PERSONAL"; }, ok},
      {"no decision", [](json& b) { b["rules"][0].erase("decision"); }, rules_bad},
      {"a rule that is no object", [](json& b) { b["rules"].push_back("rule"); }, rules_bad},
  });
}

TEST(PolicyBundle, DomainPatterns) {
  struct DomainCase {
    std::string domain;
    bool passes;
  };
  // Labels use lowercase letters, digits and inner hyphens, with at most 63 characters each, at
  // least two labels, and only a whole leading "*." as a wildcard. Lengths: 61+1+63+1+63+1+63 =
  // 253 passes, and one more character fails.
  const DomainCase cases[] = {
      {"*.example.com", true},  {"a.b", true},        {"x-1.example", true},   {"Example.com", false},
      {"example", false},       {"-a.example", false}, {"a-.example", false},  {"a..example", false},
      {".example.com", false},  {"*.*.example", false}, {"*example.com", false}, {"a_b.example", false},
      {std::string(63, 'a') + ".com", true},  {std::string(64, 'a') + ".com", false},
      {std::string(61, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'), true},
      {std::string(62, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." + std::string(63, 'd'), false},
  };
  for (const DomainCase& c : cases) {
    json value = bundle();
    // accountDomains is set to a single-domain list on the fixture's one rule, so only the domain
    // under test can fail.
    value["rules"][0]["accountDomains"] = {c.domain};
    EXPECT_EQ(check(value), c.passes ? ok : rules_bad) << c.domain;
  }
}

TEST(PolicyBundle, CustomPatterns) {
  // A pattern must compile and be 1 to 10000 bytes, and \p classes are supported. confidence is
  // optional and must lie within 0 to 1 inclusive. type is case-sensitive.
  run({
      {"does not compile", [](json& b) { b["customPatterns"][0]["pattern"] = "(unclosed"; }, patterns_bad},
      {"10000 bytes", [](json& b) { b["customPatterns"][0]["pattern"] = std::string(10000, 'a'); }, ok},
      {"10001 bytes", [](json& b) { b["customPatterns"][0]["pattern"] = std::string(10001, 'a'); }, patterns_bad},
      {"empty", [](json& b) { b["customPatterns"][0]["pattern"] = ""; }, patterns_bad},
      {"unicode classes", [](json& b) { b["customPatterns"][0]["pattern"] = "\\p{L}+\\w"; }, ok},
      {"confidence 1.01", [](json& b) { b["customPatterns"][0]["confidence"] = 1.01; }, patterns_bad},
      {"confidence 0", [](json& b) { b["customPatterns"][0]["confidence"] = 0; }, ok},
      {"confidence 0.5", [](json& b) { b["customPatterns"][0]["confidence"] = 0.5; }, ok},
      {"confidence -0.1", [](json& b) { b["customPatterns"][0]["confidence"] = -0.1; }, patterns_bad},
      {"no confidence", [](json& b) { b["customPatterns"][0].erase("confidence"); }, ok},
      {"type case", [](json& b) { b["customPatterns"][0]["type"] = "us_ssn"; }, patterns_bad},
  });
}

TEST(PolicyBundle, ContentAnalysisEvidenceIdentityAndIndex) {
  // contentAnalysis may be null but not an empty object. Extensions are lowercase, without a dot,
  // and at most 20 characters. The file size must be 1 to 524288000. A context window of 15 is
  // refused while 2048 passes. Qualifier lists stop at 1000 entries, and unknown qualifiers are
  // ignored. Retention must be 7 to 90 days. surfaces may be empty but not unknown. memberRoles
  // may be absent but not empty, and 21 are refused.
  run({
      {"analysis null", [](json& b) { b["contentAnalysis"] = nullptr; }, ok},
      {"analysis empty", [](json& b) { b["contentAnalysis"] = json::object(); }, analysis_bad},
      {"extension with dot", [](json& b) { b["contentAnalysis"]["fileExtensions"] = {".pdf"}; }, analysis_bad},
      {"extension upper", [](json& b) { b["contentAnalysis"]["fileExtensions"] = {"PDF"}; }, analysis_bad},
      {"extension of 20", [](json& b) { b["contentAnalysis"]["fileExtensions"] = {std::string(20, 'x')}; }, ok},
      {"extension of 21", [](json& b) { b["contentAnalysis"]["fileExtensions"] = {std::string(21, 'x')}; }, analysis_bad},
      {"file size 0", [](json& b) { b["contentAnalysis"]["maxFileSizeBytes"] = 0; }, analysis_bad},
      {"file size above 500 MiB", [](json& b) { b["contentAnalysis"]["maxFileSizeBytes"] = 524288001; }, analysis_bad},
      {"window 15", [](json& b) { b["contentAnalysis"]["matchQualifiers"]["contextWindowCharacters"] = 15; }, analysis_bad},
      {"window 2048", [](json& b) { b["contentAnalysis"]["matchQualifiers"]["contextWindowCharacters"] = 2048; }, ok},
      {"qualifier list of 1001",
       [](json& b) { b["contentAnalysis"]["matchQualifiers"]["valueMustNotContain"] = json(std::vector<std::string>(1001, "x")); },
       analysis_bad},
      {"unknown qualifier ignored", [](json& b) { b["contentAnalysis"]["matchQualifiers"]["later"] = 1; }, ok},
      {"retention 6", [](json& b) { b["promptEvidence"]["retentionDays"] = 6; }, evidence_bad},
      {"retention 91", [](json& b) { b["promptEvidence"]["retentionDays"] = 91; }, evidence_bad},
      {"retention 7", [](json& b) { b["promptEvidence"]["retentionDays"] = 7; }, ok},
      {"no surfaces", [](json& b) { b["promptEvidence"]["surfaces"] = json::array(); }, ok},
      {"unknown surface", [](json& b) { b["promptEvidence"]["surfaces"] = {"PHONE"}; }, evidence_bad},
      {"roles empty", [](json& b) { b["identityContext"] = {{"memberRoles", json::array()}}; }, identity_bad},
      {"identity empty object", [](json& b) { b["identityContext"] = json::object(); }, ok},
      {"21 roles", [](json& b) { b["identityContext"]["memberRoles"] = json(std::vector<std::string>(21, "member")); }, identity_bad},
      {"index sanction null", [](json& b) { b["appIndex"][0]["sanction"] = nullptr; }, ok},
      {"index bad domain", [](json& b) { b["appIndex"][0]["domain"] = "*.Chat.com"; }, index_bad},
      {"index alternative", [](json& b) { b["appIndex"][0]["sanctionedAlt"] = "Use the approved app"; }, ok},
  });
}

TEST(PolicyBundle, StepsRunInOrderAndTheFirstFailureNamesTheArea) {
  json value = bundle();
  value["rules"][0]["mode"] = "monitor";
  value["contentAnalysis"] = json::object();
  value["appIndex"] = "x";
  // Three areas are broken at once, and rules are reported first. Although appIndex is a string,
  // the result is not "unreadable", so the index is only looked at by the validator.
  EXPECT_EQ(check(value), rules_bad);
  value["rules"][0]["mode"] = "MONITOR";
  // With the rule fixed, content analysis is reported next. The broken index is never reached, so
  // the order is rules, then analysis, then index.
  EXPECT_EQ(check(value), analysis_bad);
}

TEST(PolicyRegex, ABacktrackingPatternIsBoundedByItsMatchLimitNotHung) {
  // Compiles (it is a valid pattern) but a hostile subject would take exponential time.
  auto regex = Regex::compile("^(a+)+$");
  ASSERT_TRUE(regex) << regex.error();
  // 64 a's followed by "!" force the nested quantifiers into exhaustive backtracking. search
  // reports the match limit as an error instead of running on.
  const std::string subject = std::string(64, 'a') + "!";
  auto matched = regex->search(subject);
  ASSERT_FALSE(matched);
  EXPECT_EQ(matched.error(), "The regular expression needs more work than allowed for this text.");
  // A short subject still matches. A single high byte gives no match rather than an error.
  EXPECT_TRUE(*regex->search("aaaa"));
  EXPECT_FALSE(*regex->search("\xff"));
  // Nesting 300 groups is refused at compile time, so a nesting limit applies before any matching.
  EXPECT_FALSE(Regex::compile(std::string(300, '(') + std::string(300, ')')));
}
