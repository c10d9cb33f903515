/*
 * Tests the text helpers: strict and lossy conversion between UTF-8 and UTF-16, ASCII-only case
 * folding, the Unicode White_Space set and trim. Strict conversions return an expected value
 * carrying one fixed error message, while the lossy forms put one U+FFFD in place of each maximal
 * ill-formed subpart; the UTF-8 and UTF-16 lossy paths are checked to agree. Trim is checked
 * against every white-space code point and returns a view into its argument.
 */
#include "base/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessaryn {
namespace {

// Each value is cut to a char, so bytes above 0x7F can be written as plain numbers.
std::string bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

TEST(Utf8ToUtf16, ConvertsEveryEncodingLengthAtItsBoundaries) {
  struct Case {
    char32_t code_point;
    std::string utf8;
    std::u16string utf16;
  };
  // Each encoding length is tested at its first and last code point, as are both sides of the
  // surrogate gap. For 0x1F600, subtracting 0x10000 leaves 0xF600; its top ten bits, 0x3D, give
  // 0xD83D and its low ten bits, 0x200, give 0xDE00.
  const std::vector<Case> cases = {
      {0x0000, bytes({0x00}), {0x0000}},
      {0x007F, bytes({0x7F}), {0x007F}},
      {0x0080, bytes({0xC2, 0x80}), {0x0080}},
      {0x07FF, bytes({0xDF, 0xBF}), {0x07FF}},
      {0x0800, bytes({0xE0, 0xA0, 0x80}), {0x0800}},
      {0xD7FF, bytes({0xED, 0x9F, 0xBF}), {0xD7FF}},
      {0xE000, bytes({0xEE, 0x80, 0x80}), {0xE000}},
      {0xFFFF, bytes({0xEF, 0xBF, 0xBF}), {0xFFFF}},
      {0x10000, bytes({0xF0, 0x90, 0x80, 0x80}), {0xD800, 0xDC00}},
      {0x1F600, bytes({0xF0, 0x9F, 0x98, 0x80}), {0xD83D, 0xDE00}},
      {0x10FFFF, bytes({0xF4, 0x8F, 0xBF, 0xBF}), {0xDBFF, 0xDFFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.code_point));
    EXPECT_EQ(utf8_to_utf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8(c.utf16), c.utf8);
    // Well-formed input must pass through the lossy forms unchanged.
    EXPECT_EQ(utf8_to_utf16_lossy(c.utf8), c.utf16);
    EXPECT_EQ(utf16_to_utf8_lossy(c.utf16), c.utf8);
    std::string appended;
    append_utf8(appended, c.code_point);
    EXPECT_EQ(appended, c.utf8);
    // Decoding at offset 0 must consume exactly the whole sequence, no more.
    const Utf8Step step = decode_utf8_at(c.utf8, 0);
    EXPECT_TRUE(step.valid);
    EXPECT_EQ(step.code_point, c.code_point);
    EXPECT_EQ(step.length, c.utf8.size());
  }
  EXPECT_EQ(utf8_to_utf16("Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"), u"Gr\u00fc\u00dfe \u20ac");
}

// Ill-formed UTF-8 with its lossy decoding: one U+FFFD per maximal subpart.
TEST(Utf8ToUtf16, RefusesOrReplacesIllFormedSequences) {
  struct Case {
    const char* what;
    std::string input;
    std::u16string lossy;
  };
  // For example, 0xE0 needs a second byte from 0xA0 to 0xBF, so 0xE0 0x80 0xAF is three separate
  // subparts, while 0xE2 0x82 is a valid prefix cut short and yields a single replacement before
  // the A.
  const std::vector<Case> cases = {
      {"lone continuation", bytes({0x80}), u"\uFFFD"},
      {"two continuations", bytes({0x80, 0xBF}), u"\uFFFD\uFFFD"},
      {"C0 overlong", bytes({0xC0, 0xAF}), u"\uFFFD\uFFFD"},
      {"C1 overlong", bytes({0xC1, 0xBF}), u"\uFFFD\uFFFD"},
      {"E0 overlong", bytes({0xE0, 0x80, 0xAF}), u"\uFFFD\uFFFD\uFFFD"},
      {"F0 overlong", bytes({0xF0, 0x80, 0x80, 0xAF}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"surrogate D800", bytes({0xED, 0xA0, 0x80}), u"\uFFFD\uFFFD\uFFFD"},
      {"surrogate DFFF", bytes({0xED, 0xBF, 0xBF}), u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", bytes({0xF5, 0x80}), u"\uFFFD\uFFFD"},
      {"FF byte", bytes({0x61, 0xFF, 0x62}), u"a\uFFFDb"},
      {"truncated at end", bytes({0x61, 0xE2, 0x82}), u"a\uFFFD"},
      {"truncated four-byte", bytes({0xF0, 0x9F, 0x98}), u"\uFFFD"},
      {"truncated before ASCII", bytes({0xE2, 0x82, 0x41}), u"\uFFFDA"},
      {"Unicode's own example",
       bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       u"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(is_valid_utf8(c.input));
    const auto strict = utf8_to_utf16(c.input);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "The text is not valid UTF-8.");
    EXPECT_EQ(utf8_to_utf16_lossy(c.input), c.lossy);
    // The UTF-8-only lossy path must replace the same bytes as the path through UTF-16.
    EXPECT_EQ(utf8_lossy(c.input), utf16_to_utf8(c.lossy).value());
  }
}

TEST(Utf16ToUtf8, RefusesOrReplacesUnpairedSurrogates) {
  struct Case {
    const char* what;
    std::u16string input;
    std::string lossy;
  };
  // In the last case the first high surrogate has no low after it, while the second pairs with the
  // low into one code point.
  const std::vector<Case> cases = {
      {"lone high", {0x0061, 0xD800, 0x0062}, "a\xEF\xBF\xBD" "b"},
      {"lone low", {0xDC00}, "\xEF\xBF\xBD"},
      {"high at end", {0x0061, 0xDBFF}, "a\xEF\xBF\xBD"},
      {"reversed pair", {0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"two highs then low", {0xD800, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto strict = utf16_to_utf8(c.input);
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error(), "The text is not valid UTF-16.");
    EXPECT_EQ(utf16_to_utf8_lossy(c.input), c.lossy);
  }
  std::string out;
  // A surrogate or a value above 0x10FFFF written directly gives the same replacement bytes the
  // lossy conversions use.
  append_utf8(out, 0xD800);
  append_utf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(IsValidUtf8, AcceptsWellFormedText) {
  EXPECT_TRUE(is_valid_utf8(""));
  // Built with an explicit length so the embedded NUL is part of the tested text.
  EXPECT_TRUE(is_valid_utf8(std::string("a\0b", 3)));
  EXPECT_TRUE(is_valid_utf8("\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"));
  EXPECT_EQ(utf8_lossy("plain \xC3\xA9"), "plain \xC3\xA9");
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  // The punctuation sits right next to the letter ranges, so an off-by-one bound would change it.
  EXPECT_EQ(ascii_lower("PROMPT_Input-09 @[`{"), "prompt_input-09 @[`{");
  EXPECT_EQ(ascii_upper("prompt_input-09 @[`{"), "PROMPT_INPUT-09 @[`{");
  // Non-ASCII letters keep their bytes: no locale, no Unicode case mapping.
  EXPECT_EQ(ascii_lower("\xC3\x84\xC4\xB0K"), "\xC3\x84\xC4\xB0k");
  EXPECT_EQ(ascii_upper("\xC3\xA4\xC4\xB1k"), "\xC3\xA4\xC4\xB1K");
  EXPECT_EQ(ascii_lower('Z'), 'z');
  EXPECT_EQ(ascii_upper('a'), 'A');
  EXPECT_EQ(ascii_lower('['), '[');

  EXPECT_TRUE(ascii_iequals("PROMPT_INPUT", "prompt_input"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("prompt_input", "prompt_inpu"));
  // @ and ` differ only in 0x20, the bit that separates ASCII cases, yet they are not letters and
  // must not match.
  EXPECT_FALSE(ascii_iequals("@", "`"));  // differ by the case bit but are not letters
  EXPECT_FALSE(ascii_iequals("\xC3\xA4", "\xC3\x84"));
}

TEST(UnicodeWhiteSpace, IsExactlyTheTwentyFiveCodePoints) {
  const std::vector<char32_t> expected = {
      0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
      0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
      0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
  };
  std::vector<char32_t> found;
  // Scanning the whole code space makes a stray code point anywhere show up.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_unicode_white_space(c)) found.push_back(c);
  }
  EXPECT_EQ(found, expected);
}

TEST(Trim, RemovesEveryWhiteSpaceCodePointAtBothEnds) {
  // 0x3000 is the largest expected code point, so this range covers every white-space code point.
  for (char32_t c = 0; c <= 0x3000; ++c) {
    if (!is_unicode_white_space(c)) continue;
    std::string space;
    append_utf8(space, c);
    SCOPED_TRACE(static_cast<unsigned>(c));
    // White space between the letters stays; only the leading run and the trailing double run go.
    EXPECT_EQ(trim(space + "a" + space + "b" + space + space), "a" + space + "b");
  }
}

TEST(Trim, KeepsEverythingElse) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80\xC2\xA0", ""},
      {"abc", "abc"},
      {"  true  ", "true"},
      // Zero-width space, BOM and the Mongolian vowel separator are not White_Space.
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},
      {"\xEF\xBB\xBF" "a ", "\xEF\xBB\xBF" "a"},
      {" \xE1\xA0\x8E ", "\xE1\xA0\x8E"},
      {std::string("\0a\0", 3), std::string("\0a\0", 3)},
      {"\x1F" "a", "\x1F" "a"},
      // Ill-formed bytes are not white space: they stop the trim and stay.
      {" \xFF ", "\xFF"},
      {" a\xE2\x80 ", "a\xE2\x80"},
      // A truncated sequence that looks like U+3000 is not white space.
      {"a \xE3\x80", "a \xE3\x80"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.input), c.expected) << c.input;
  }
  const std::string text = "  view  ";
  const std::string_view trimmed = trim(text);
  // The result points into the argument, so the argument must outlive it.
  EXPECT_EQ(trimmed.data(), text.data() + 2);  // a view into the argument
}

}  // namespace
}  // namespace tessaryn
