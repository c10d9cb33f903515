#include "base/idna.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tessaryn {
namespace {

struct IdnaCase {
  const char* input;
  std::optional<std::string> ascii;  // none: refused
};

// Expected values are Node's domainToASCII where it follows the standard.
const std::vector<IdnaCase> cases = {
    // ASCII: lower-cased only, whatever the letters (no STD3 rules, no hyphen checks).
    {"A_B.Example", "a_b.example"},
    {"-x-.com", "-x-.com"},
    {"ab--cd.com", "ab--cd.com"},
    {"a..b.", "a..b."},
    {"", std::nullopt},
    // Mapping: case, width, compatibility forms, the dots that are full stops.
    {"B\xC3\x9C" "CHER.example", "xn--bcher-kva.example"},
    {"\xEF\xBD\x85\xEF\xBD\x98\xEF\xBC\x8E\xEF\xBD\x83\xEF\xBD\x8F", "ex.co"},
    {"b\xC3\xBC" "cher\xE3\x80\x82" "example", "xn--bcher-kva.example"},
    {"\xC7\x84.com", "xn--d-toa.com"},                  // U+01C4 DŽ to "dž"
    {"\xC4\xB0" "stanbul.tr", "xn--istanbul-o0e.tr"},   // U+0130 to "i" + U+0307
    {"\xEF\xAC\x80.com", "ff.com"},                     // U+FB00 ligature
    // Ignored code points vanish; a domain of nothing but them is empty and refused.
    {"a\xC2\xAD" "b", "ab"},
    {"\xC2\xAD", std::nullopt},
    // Deviations stay (nontransitional).
    {"fa\xC3\x9F.de", "xn--fa-hia.de"},
    {"\xCF\x82.gr", "xn--3xa.gr"},
    // Normalisation: reordering, composition across a mark, Hangul jamo.
    {"a\xCC\x87\xCC\xA3.com", "xn--rsa542l.com"},
    {"\xE1\xBA\xA1\xCC\x87.com", "xn--rsa542l.com"},
    {"x\xCC\xA7\xCC\x81.com", "xn--x-xbb7i.com"},
    {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8.kr", "xn--p39a.kr"},
    {"\xEA\xB0\x81.kr", "xn--p39a.kr"},
    // Encoding (samples of RFC 3492 and others).
    {"\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87",
     "xn--ihqwcrb4cv8a8dqg056pqjye"},
    {"\xD7\x9C\xD7\x9E\xD7\x94\xD7\x94\xD7\x9D\xD7\xA4\xD7\xA9\xD7\x95\xD7\x98\xD7\x9C\xD7\x90\xD7\x9E\xD7\x93\xD7\x91"
     "\xD7\xA8\xD7\x99\xD7\x9D\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA",
     "xn--4dbcagdahymbxekheh6e0a7fei0b"},
    {"\xD0\xBF\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBC\xD1\x83\xD0\xB6\xD0\xB5\xD0\xBE\xD0\xBD\xD0\xB8\xD0\xBD\xD0\xB5\xD0\xB3"
     "\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x80\xD1\x8F\xD1\x82\xD0\xBF\xD0\xBE\xD1\x80\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8",
     "xn--b1abfaaepdrnnbgefbadotcwatmq2g4l"},
    {"\xE2\x98\x95.us", "xn--53h.us"},
    // "xn--" labels: kept as written (lower-cased) when they decode to valid text beyond ASCII.
    {"XN--IHQWCRB4CV8A8DQG056PQJYE", "xn--ihqwcrb4cv8a8dqg056pqjye"},
    {"xn--zca.com", "xn--zca.com"},
    {"xn--abc-.com", std::nullopt},     // decodes to ASCII only
    {"xn--.com", std::nullopt},         // decodes to nothing
    {"xn--3ba.com", std::nullopt},      // decodes to U+00C0, which maps to another letter
    {"xn--e-xbb.com", std::nullopt},    // decodes to "e" + U+0301, not normalised
    {"xn--0ug.com", std::nullopt},      // decodes to a lone U+200C
    {"xn--99999999999.com", std::nullopt},
    {"xn--b\xC3\xBC" "cher.com", std::nullopt},
    {"xn--a!.com", std::nullopt},
    {"xn---9ca.com", std::nullopt},     // a leading "-" is no delimiter
    // Disallowed code points and marks at the start.
    {"\xEF\xBF\xBD.com", std::nullopt},
    {"\xEE\x80\x80.com", std::nullopt},
    {"a\xE2\x80\xA8" "b", std::nullopt},
    {"\xCC\x81" "a.com", std::nullopt},
    {"a\xFF" "b", std::nullopt},
    // Joiners: after a virama, or U+200C between joining letters.
    {"a\xE2\x80\x8D" "b", std::nullopt},
    {"a\xE2\x80\x8C" "b", std::nullopt},
    {"\xE0\xA4\x95\xE0\xA5\x8D\xE2\x80\x8D\xE0\xA4\xB7.in", "xn--11b2ezcw70k.in"},
    {"\xD8\xA8\xE2\x80\x8C\xD8\xA8.com", "xn--ngba799q.com"},
    // Bidi: every label of a domain with right-to-left text obeys the rule.
    {"a.\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84", "a.xn--mgbh0fb"},
    {"\xD7\x90" "1", "xn--1-zhc"},
    {"\xD7\x90" "a", std::nullopt},
    {"a\xD7\x90", std::nullopt},
    {"1.\xD9\x85\xD8\xAB\xD8\xA7\xD9\x84", std::nullopt},
    {"\xD9\xA1\xD9\xA2\xD9\xA3.com", std::nullopt},
    {"1.com", "1.com"},  // no right-to-left text: no bidi rule
};

TEST(DomainToAscii, MapsNormalisesChecksAndEncodes) {
  for (const IdnaCase& c : cases) {
    SCOPED_TRACE(c.input);
    const auto result = domain_to_ascii(c.input);
    if (!c.ascii) {
      EXPECT_FALSE(result.has_value()) << "gave " << result.value_or("");
      if (!result) {
        EXPECT_EQ(result.error(), "The domain name is not a valid international domain name.");
      }
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(*result, *c.ascii);
    // The ASCII form is its own ASCII form.
    const auto again = domain_to_ascii(*result);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, *result);
  }
}

// Labels far beyond DNS lengths are still converted (the URL Standard checks no lengths).
TEST(DomainToAscii, ChecksNoLengths) {
  std::string label;
  for (int i = 0; i < 300; ++i) label += "\xC3\xBC";
  const auto result = domain_to_ascii(label + ".com");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->substr(0, 9), "xn--tdaaa");
  EXPECT_TRUE(result->ends_with(".com"));
  const auto again = domain_to_ascii(*result);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *result);
}

}  // namespace
}  // namespace tessaryn
