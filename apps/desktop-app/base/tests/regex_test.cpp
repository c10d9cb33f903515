#include "base/regex.hpp"

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

std::vector<RegexMatch> all(std::string_view pattern, std::string_view subject) {
  auto regex = Regex::compile(pattern, RegexLimits{.jit = true});
  EXPECT_TRUE(regex) << regex.error();
  auto found = regex->find_all(subject);
  EXPECT_TRUE(found) << found.error();
  return found ? *found : std::vector<RegexMatch>{};
}

TEST(Regex, MatchesAreByteOffsetsLeftmostFirstAndNotOverlapping) {
  EXPECT_EQ(all(R"(a+)", "baaxa"), (std::vector<RegexMatch>{{1, 3}, {4, 5}}));
  EXPECT_EQ(all(R"(\d{2})", "\xC3\xA9" "12345"), (std::vector<RegexMatch>{{2, 4}, {4, 6}}));
  // An empty match moves on by a whole character.
  EXPECT_EQ(all(R"(x*)", "\xC3\xA9x"), (std::vector<RegexMatch>{{0, 0}, {2, 3}, {3, 3}}));
  // A word boundary looks at the character before the search's start.
  auto word = Regex::compile(R"(\bab)").value();
  EXPECT_FALSE(word.find("xab", 1).value());
  EXPECT_EQ(word.find("x ab", 1).value(), (RegexMatch{2, 4}));
  EXPECT_TRUE(all(R"(a)", "a\xFF").empty()) << "ill-formed text has no match";
}

TEST(Regex, AStartGroupMovesTheMatchStartBack) {
  // Searched from the dash, reported from the digits; never before where the search began.
  const std::string_view pattern = R"((?<=\b(?<start>\d{3}))-\d{2}\b)";
  EXPECT_EQ(all(pattern, "x 123-45 678-90"), (std::vector<RegexMatch>{{2, 8}, {9, 15}}));
  EXPECT_EQ(all(pattern, "\xD9\xA1\xD9\xA2\xD9\xA3-45"), (std::vector<RegexMatch>{{0, 9}}));
  auto regex = Regex::compile(pattern).value();
  EXPECT_FALSE(regex.find("123-45", 1).value()) << "its digits begin before the search";
  EXPECT_EQ(regex.find("123-45 999-88", 1).value(), (RegexMatch{7, 13}));
  // A candidate whose digits lie inside the previous match is no match of its own.
  EXPECT_EQ(all(R"((?<=(?<start>\d{3}))-\d{2})", "123-456-78"), (std::vector<RegexMatch>{{0, 6}}));
  EXPECT_EQ(all(R"((?<=(?<start>\d{3}))-\d{2})", "123-45678-90"), (std::vector<RegexMatch>{{0, 6}, {6, 12}}));
}

TEST(Regex, LimitsAreReportedNotMistakenForNoMatch) {
  auto regex = Regex::compile(R"((a|a)*b)", RegexLimits{.match_limit = 1000}).value();
  auto found = regex.find(std::string(40, 'a') + "!b", 0);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error(), "The regular expression needs more work than allowed for this text.");
}

}  // namespace
}  // namespace tessaryn
