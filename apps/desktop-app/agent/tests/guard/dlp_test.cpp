#include "guard/dlp.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "base/encoding.hpp"

namespace tessaryn {
namespace {

struct Found {
  std::string detector;
  std::uint64_t start;
  std::uint64_t end;
  bool operator==(const Found&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Found& f) {
  return out << f.detector << "[" << f.start << "," << f.end << ")";
}

std::vector<Found> found(const DlpScanResult& result) {
  std::vector<Found> out;
  for (const auto& f : result.findings) out.push_back({f.detector, f.start, f.end});
  return out;
}

DlpScanResult scan(std::string_view text) {
  auto result = test_dlp_scan(text);
  EXPECT_TRUE(result) << result.error();
  return result ? *result : DlpScanResult{};
}

TEST(DlpScan, ExamplesOfTheDetectors) {
  const std::string key_header = "-----BEGIN RSA PRIVATE KEY-----";
  const struct {
    std::string text;
    std::vector<Found> findings;
    std::string redacted;
  } cases[] = {
      {"", {}, ""},
      {"nothing to see here", {}, "nothing to see here"},
      {"SSN 123-45-6789", {{"US_SSN", 4, 15}}, "SSN [TESSARYN_REDACTED_SSN]"},
      {"\xC3\xA9 123-45-6789", {{"US_SSN", 3, 14}}, "\xC3\xA9 [TESSARYN_REDACTED_SSN]"},
      {"1234-56-7890 and 123-456-7890", {}, "1234-56-7890 and 123-456-7890"},
      {"card 4111 1111 1111 1111", {}, "card 4111 1111 1111 1111"},
      {"card 4111111111111111.", {{"CREDIT_CARD", 5, 21}}, "card [TESSARYN_REDACTED_PAYMENT_CARD]."},
      {"amex 371449635398431 diners 30569309025904",
       {{"CREDIT_CARD", 5, 20}, {"CREDIT_CARD", 28, 42}},
       "amex [TESSARYN_REDACTED_PAYMENT_CARD] diners [TESSARYN_REDACTED_PAYMENT_CARD]"},
      {"41111111111111111", {}, "41111111111111111"},  // 17 digits: no issuer length
      {"Diagnosis: AB12", {{"PHI", 0, 15}}, "[TESSARYN_REDACTED_HEALTH_DATA]"},
      {"diagnosis: AB1", {}, "diagnosis: AB1"},
      {"PATIENT ID = 778-12", {{"PHI", 0, 19}}, "[TESSARYN_REDACTED_HEALTH_DATA]"},
      {"MRN:ABCDEFGHIJKLMNOPQRSTU", {}, "MRN:ABCDEFGHIJKLMNOPQRSTU"},  // 21 characters run past the word
      // The key header comes first among the findings though the card comes first in the text.
      {"4111111111111111\n" + key_header + "\nMIIB",
       {{"PRIVATE_KEY", 17, 48}, {"CREDIT_CARD", 0, 16}},
       "[TESSARYN_REDACTED_PAYMENT_CARD]\n[TESSARYN_REDACTED_PRIVATE_KEY]\nMIIB"},
      {"-----BEGIN PRIVATE KEY----- -----BEGIN OPENSSH PRIVATE KEY-----",
       {{"PRIVATE_KEY", 0, 27}, {"PRIVATE_KEY", 28, 63}},
       "[TESSARYN_REDACTED_PRIVATE_KEY] [TESSARYN_REDACTED_PRIVATE_KEY]"},
      {"-----begin private key-----", {}, "-----begin private key-----"},  // case-sensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const DlpScanResult result = scan(c.text);
    EXPECT_EQ(found(result), c.findings);
    EXPECT_EQ(result.redacted_text, c.redacted);
    EXPECT_EQ(result.has_violations, !c.findings.empty());
  }
}

TEST(DlpScan, UnicodeDigitsAndOffsets) {
  // Arabic-Indic digits are decimal digits: the SSN pattern's \d takes them.
  const std::string arabic = "\xD9\xA1\xD9\xA2\xD9\xA3-\xD9\xA4\xD9\xA5-\xD9\xA6\xD9\xA7\xD9\xA8\xD9\xA9";
  DlpScanResult result = scan("رقم " + arabic);
  EXPECT_EQ(found(result), (std::vector<Found>{{"US_SSN", 7, 7 + arabic.size()}}));
  EXPECT_EQ(result.redacted_text, "رقم [TESSARYN_REDACTED_SSN]");
  // A letter of another script right before the number is a word character: no boundary.
  EXPECT_FALSE(scan("é123-45-6789").has_violations);
  // Card digits are ASCII only.
  EXPECT_FALSE(scan("\xD9\xA4\xD9\xA1\xD9\xA1\xD9\xA1" "111111111111").has_violations);
  // Offsets after a four-byte character.
  result = scan("\xF0\x9F\x94\x91 ghp_" + std::string(36, 'a'));
  EXPECT_EQ(found(result), (std::vector<Found>{{"API_TOKEN", 5, 45}}));
}

TEST(DlpScan, WordBoundariesTakePerlsWordCharacters) {
  // Perl 5.36's answers (its \b under Unicode rules, the same patterns, byte offsets), computed
  // once: superscripts and fractions are no word characters; marks, connector punctuation, the
  // joiners and alphabetic symbols are.
  const struct {
    std::string text;
    std::vector<Found> findings;
  } cases[] = {
      {"123-45-6789\u00B2", {{"US_SSN", 0, 11}}},
      {"123-45-6789\u00BD", {{"US_SSN", 0, 11}}},
      {"\u00B9123-45-6789", {{"US_SSN", 2, 13}}},
      {"e\u0301123-45-6789", {}},
      {"\u200D123-45-6789", {}},
      {"\u200C123-45-6789", {}},
      {"123-45-6789\u203F", {}},
      {"\u2160123-45-6789", {}},
      {"\u24B6123-45-6789", {}},
      {"\u0663123-45-6789", {}},
      {"_123-45-6789", {}},
      {"\u0661\u0662\u0663-\u0664\u0665-\u0666\u0667\u0668\u0669", {{"US_SSN", 0, 20}}},
      {"e\u0301 123-45-6789", {{"US_SSN", 4, 15}}},
      {"4111111111111111\u00B2", {{"CREDIT_CARD", 0, 16}}},
      {"4111111111111111\u0300", {}},
      {"sk-abcdefgh12345678\u0301", {}},
      {"sk-abcdefgh12345678\u00BD", {{"API_TOKEN", 0, 19}}},
      {"x\u200Dsk_live_abcdefgh12", {}},
      {"AKIAABCDEFGHIJKLMNOP\u0308", {}},
      {"eyJhbGciOiJI.eyJzdWIi\u00B2", {{"API_TOKEN", 0, 21}}},
      {"diagnosis: AB12\u00B3", {{"PHI", 0, 15}}},
      {"MRN: 1234\u0301", {}},
      {"\u2040mrn=ab12", {}},
      {"mrn=ab12\u2040", {}},
      {"SSN 123-45-6789", {{"US_SSN", 4, 15}}},
      {"\u00E9 123-45-6789", {{"US_SSN", 3, 14}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(found(scan(c.text)), c.findings);
  }
}

TEST(DlpScan, RedactionBuildsOnEarlierDetectorsWhileOffsetsStayInTheInput) {
  // The token's body holds an SSN: the token is replaced first, so the redacted text has no SSN
  // token, yet the SSN found in the input is reported at its input offsets.
  const std::string text = "key sk-live_123-45-6789abcd end";
  const DlpScanResult result = scan(text);
  EXPECT_EQ(found(result), (std::vector<Found>{{"API_TOKEN", 4, 27}}));
  const std::string nested = "x 123-45-6789 sk_proj-ab-123-45-6789";
  const DlpScanResult second = scan(nested);
  EXPECT_EQ(found(second), (std::vector<Found>{{"API_TOKEN", 14, 36}, {"US_SSN", 2, 13}, {"US_SSN", 25, 36}}));
  EXPECT_EQ(second.redacted_text, "x [TESSARYN_REDACTED_SSN] [TESSARYN_REDACTED_SECRET]");
}

TEST(DlpScan, SnippetHashesAreFreshLowerCaseDigests) {
  std::set<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    const DlpScanResult result = scan("123-45-6789 987-65-4321");
    ASSERT_EQ(result.findings.size(), 2u);
    for (const auto& finding : result.findings) {
      EXPECT_TRUE(is_lower_hex(finding.snippet_hash, 64)) << finding.snippet_hash;
      EXPECT_EQ(finding.severity, "HIGH");
      seen.insert(finding.snippet_hash);
    }
  }
  EXPECT_EQ(seen.size(), 4u) << "every finding of every scan has its own";
  EXPECT_EQ(scan("-----BEGIN EC PRIVATE KEY-----").findings.at(0).severity, "CRITICAL");
}

TEST(DlpScan, ApiTokenFormsAtTheirLengthBounds) {
  const auto body = [](std::size_t n, char c = 'a') { return std::string(n, c); };
  const struct {
    std::string token;
    bool found;
  } cases[] = {
      {"sk-" + body(8), true},
      {"sk-" + body(7), false},
      {"SK__" + body(8), true},
      {"sk-proj-" + body(3), true},  // the sub-prefix's characters count towards the body
      {"sk-ant-api03-" + body(8), true},
      {"sk_live_" + body(20), true},
      {"sk_test_" + body(20), true},
      {"sk-------", false},
      {"ghp_" + body(20), true},
      {"ghp_" + body(19), false},
      {"gho_" + body(255), true},
      {"ghs_" + body(256), false},  // runs past the longest form: no word end inside
      {"ghx_" + body(30), false},
      {"github_pat_" + body(20, '_'), true},
      {"github_pat_" + body(255), true},
      {"github_pat_" + body(19), false},
      {"glpat-" + body(16, '-'), false},  // dashes only: the token never ends at a word
      {"glpat-" + body(15) + "x", true},
      {"glpat-" + body(15), false},
      {"xoxb-" + body(10), true},
      {"xoxp-" + body(9), false},
      {"xoxz-" + body(10), false},
      {"npm_" + body(20), true},
      {"npm_" + body(19), false},
      {"hf_" + body(16), true},
      {"hf_" + body(15), false},
      {"AKIA" + body(16, 'Z'), true},
      {"ASIA" + body(16, '7'), true},
      {"AKIA" + body(15, 'Z'), false},
      {"AKIA" + body(17, 'Z'), false},
      {"AIza" + body(35, '-'), false},  // ends in a dash: no word boundary after it
      {"AIza" + body(34, '-') + "q", true},
      {"AIza" + body(34), false},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
      {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0", true},
      {"eyJhbGciOiJIUzI1NiJ9", false},
      {"EYJHBGCI.ABC", true},  // case-insensitive
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    const DlpScanResult result = scan("token: " + c.token + " end");
    if (c.found) {
      EXPECT_EQ(found(result), (std::vector<Found>{{"API_TOKEN", 7, 7 + c.token.size()}}));
      EXPECT_EQ(result.redacted_text, "token: [TESSARYN_REDACTED_SECRET] end");
    } else {
      EXPECT_TRUE(result.findings.empty()) << result.redacted_text;
    }
  }
  // Word-bounded: glued to other letters it is no token.
  EXPECT_FALSE(scan("xghp_" + body(30)).has_violations);
  // A token inside a first segment that is no token of its own is still found.
  EXPECT_EQ(found(scan("eyJx-sk_abcdefgh12 rest")), (std::vector<Found>{{"API_TOKEN", 5, 18}}));
}

// The scan as the detectors define it, one whole text after the other: findings from the input,
// each detector's replacements made in the text the earlier ones left.
std::pair<std::vector<Found>, std::string> by_definition(const std::string& text) {
  std::vector<Found> findings;
  std::string redacted = text;
  for (std::size_t i = 0; i < dlp_detector_specs().size(); ++i) {
    const auto& spec = dlp_detector_specs()[i];
    const auto in_text = dlp_detector_matches(i, text).value();
    for (auto [start, end] : in_text) findings.push_back({std::string(spec.name), start, end});
    std::string next;
    std::size_t copied = 0;
    const auto in_redacted = dlp_detector_matches(i, redacted).value();
    for (auto [start, end] : in_redacted) {
      next += redacted.substr(copied, start - copied);
      next += spec.token;
      copied = end;
    }
    redacted = next + redacted.substr(copied);
  }
  return {findings, redacted};
}

TEST(DlpScan, AgreesWithTheDetectorsAppliedOneAfterTheOther) {
  // Fragments that put detectors next to and inside each other, and next to their tokens.
  const std::vector<std::string> fragments = {
      "123-45-6789", "4111111111111111", "sk-", "abcdefgh", "_", "-", " ", "\n", "diagnosis:", "mrn=",
      "-----BEGIN PRIVATE KEY-----", "eyJ", ".", "=", "ghp_", "aaaaaaaaaaaaaaaaaaaa", "AKIA", "ZZZZZZZZZZZZZZZZ",
      "[", "]", "[TESSARYN_REDACTED_SSN]", "\xD9\xA1\xD9\xA2\xD9\xA3", "\xC3\xA9", "12", "x", "npm_", "0"};
  std::mt19937 random(20261214);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = 1 + static_cast<int>(random() % 12);
    for (int i = 0; i < count; ++i) text += fragments[random() % fragments.size()];
    SCOPED_TRACE(text);
    const DlpScanResult result = scan(text);
    const auto [findings, redacted] = by_definition(text);
    ASSERT_EQ(found(result), findings);
    ASSERT_EQ(result.redacted_text, redacted);
  }
}

TEST(DlpScan, JsonForm) {
  const DlpScanResult result = scan("SSN 123-45-6789");
  const auto json = dlp_scan_result_json(result);
  EXPECT_EQ(json.dump().substr(0, 82),
            R"({"has_violations":true,"redacted_text":"SSN [TESSARYN_REDACTED_SSN]","findings":[{)");
  const auto& finding = json.at("findings").at(0);
  std::vector<std::string> keys;
  for (auto it = finding.begin(); it != finding.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"detector", "severity", "start", "end", "snippet_hash"}));
  EXPECT_EQ(dlp_scan_result_json(scan("")).dump(), R"({"has_violations":false,"redacted_text":"","findings":[]})");
}

}  // namespace
}  // namespace tessaryn
