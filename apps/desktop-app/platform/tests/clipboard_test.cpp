// The clipboard facility's pure parts: Unicode blocks, drop lists and UI Automation's verdict.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/clipboard.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"

namespace tessaryn::platform {
namespace {

// Builds the little-endian UTF-16 bytes of units: each unit becomes its low byte followed by its
// high byte, then extra_bytes zeros are added. For example, block(u"ab", 1) gives the five bytes
// 61 00 62 00 00, an odd size.
std::vector<std::uint8_t> block(std::u16string units, std::size_t extra_bytes = 0) {
  std::vector<std::uint8_t> bytes;
  for (char16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  bytes.resize(bytes.size() + extra_bytes, 0);
  return bytes;
}

TEST(ClipboardUnicodeBlock, SizesTerminatorsAndSurrogates) {
  struct Case {
    std::string name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> text;
  };
  // The cases show the rules parse_unicode_block follows. The byte count must be even and
  // non-zero, and a NUL unit must appear. The text ends at the first NUL. An unpaired surrogate is
  // refused, while a proper pair becomes one four-byte UTF-8 character. Up to 0x80000 units before
  // the terminating NUL are accepted, and 0x80001 are refused.
  const std::vector<Case> cases = {
      {"empty block", {}, std::nullopt},
      {"one byte", {0}, std::nullopt},
      {"odd size", block(u"ab", 1), std::nullopt},
      {"just the NUL", block(std::u16string(1, u'\0')), std::string()},
      {"text and NUL", block(std::u16string(u"h\u00e9llo") + u'\0'), "h\xc3\xa9llo"},
      {"NUL in the middle ends it", block(std::u16string(u"ab\0cd", 5) + u'\0'), "ab"},
      {"no NUL", block(u"abc"), std::nullopt},
      {"unpaired surrogate", block(std::u16string(u"a\xd800") + u'\0'), std::nullopt},
      {"pair", block(std::u16string(u"\xd83d\xde00") + u'\0'), "\xf0\x9f\x98\x80"},
      {"largest block", block(std::u16string(0x80000, u'x') + u'\0'), std::string(0x80000, 'x')},
      {"one unit more", block(std::u16string(0x80001, u'x') + u'\0'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = parse_unicode_block(c.bytes);
    // The presence of a result is checked first, so *c.text is dereferenced only when the case
    // expects text. "just the NUL" yields an empty string, which is not the same as no text.
    ASSERT_EQ(text.has_value(), c.text.has_value());
    if (text) {
      EXPECT_EQ(text->expose(), *c.text);
    }
  }
}

class ScriptedDrop final : public DropQuery {
 public:
  std::vector<std::u16string> paths;
  std::uint32_t reported_count = 0;
  std::vector<std::uint32_t> second_lengths;  // what the read answers, per index (0: the real one)
  std::uint32_t count() override { return reported_count ? reported_count : static_cast<std::uint32_t>(paths.size()); }
  std::uint32_t length(std::uint32_t index) override { return static_cast<std::uint32_t>(paths.at(index).size()); }
  std::uint32_t read(std::uint32_t index, std::span<char16_t> buffer) override {
    const auto& path = paths.at(index);
    // Checks that collect_drop_list gives read a buffer with room for length + 1 units.
    EXPECT_GE(buffer.size(), path.size() + 1);
    std::copy(path.begin(), path.end(), buffer.begin());
    buffer[path.size()] = 0;
    if (index < second_lengths.size() && second_lengths[index] != 0) return second_lengths[index];
    return static_cast<std::uint32_t>(path.size());
  }
};

// A copy whose UTF-8 form is longer than its UTF-16 units leaves no copy of itself in freed
// memory while it is converted.
TEST(ClipboardUnicodeBlock, ConvertingLeavesNoCopyInFreedMemory) {
  constexpr std::u16string_view marker = u"clip-marker-Hq3vT8wZ";
  struct Case {
    const char* name;
    std::u16string text;
  };
  // Each text's UTF-8 form is larger than its unit count. The first has 1001 units and 1002 bytes,
  // the CJK case has 400 units and 1200 bytes, and the emoji has 2 units and 4 bytes, all on top
  // of the marker.
  const Case cases[] = {
      {"a thousand ASCII characters and one accented", std::u16string(marker) + std::u16string(1000, u'a') + u"\u00e9"},
      {"CJK", std::u16string(marker) + std::u16string(400, u'\u4e2d')},
      {"outside the BMP", std::u16string(marker) + std::u16string(300, u'a') + u"\U0001F600"},
  };
  std::string narrow;
  for (char16_t unit : marker) narrow.push_back(static_cast<char>(unit));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = block(c.text + u'\0');
    // text lives outside the inner scope, so the check covers only the conversion while the
    // converted result itself stays alive.
    std::optional<SecretString> text;
    {
      testing::FreedMemoryCheck check({narrow});
      text = parse_unicode_block(bytes);
      // finish() must report no freed block that held the marker.
      EXPECT_THAT(check.finish(), ::testing::IsEmpty());
    }
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->expose().starts_with(narrow));
  }
}

TEST(ClipboardDropList, LimitsAndSkippedPaths) {
  ScriptedDrop none;
  EXPECT_FALSE(collect_drop_list(none));

  ScriptedDrop seventeen;
  // Seventeen paths, C:\fa through C:\fq. Only the first sixteen are kept, in order, and
  // incomplete is set.
  for (int i = 0; i < 17; ++i) seventeen.paths.push_back(u"C:\\f" + std::u16string(1, static_cast<char16_t>(u'a' + i)));
  auto list = collect_drop_list(seventeen);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths.size(), 16u);
  EXPECT_TRUE(list->incomplete);
  EXPECT_EQ(list->paths.front(), "C:\\fa");

  ScriptedDrop long_path;
  long_path.paths = {std::u16string(40000, u'x')};
  list = collect_drop_list(long_path);
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->paths.empty());
  EXPECT_TRUE(list->incomplete);

  ScriptedDrop changed;
  changed.paths = {u"C:\\one", u"C:\\two", u""};
  // The first path, 6 units long, is read back as 3, so it is dropped. The empty third path is
  // dropped too, which leaves only C:\two.
  changed.second_lengths = {3};
  list = collect_drop_list(changed);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths, std::vector<std::string>{"C:\\two"});
  EXPECT_TRUE(list->incomplete);

  ScriptedDrop fine;
  // A non-ASCII path comes back as UTF-8, and a complete list leaves incomplete false.
  fine.paths = {u"C:\\r\u00e9sum\u00e9.pdf", std::u16string(32767, u'y')};
  list = collect_drop_list(fine);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths.size(), 2u);
  EXPECT_EQ(list->paths[0], "C:\\r\xc3\xa9sum\xc3\xa9.pdf");
  EXPECT_FALSE(list->incomplete);
}

TEST(ClipboardUriList, LocalFilesOnly) {
  EXPECT_FALSE(parse_uri_list(""));
  EXPECT_FALSE(parse_uri_list("# only a comment\r\n"));
  auto list = parse_uri_list("file:///home/me/a%20b.txt\r\nfile://localhost/tmp/x\r\n# note\r\n");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths, (std::vector<std::string>{"/home/me/a b.txt", "/tmp/x"}));
  EXPECT_FALSE(list->incomplete);
  // Another scheme, another host and a decoded NUL are each skipped and set incomplete. Plain LF
  // line ends and a last line without a line end are accepted.
  list = parse_uri_list("https://example.com/x\nfile://other-host/y\nfile:///z%00\nfile:///ok");
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths, std::vector<std::string>{"/ok"});
  EXPECT_TRUE(list->incomplete);
  std::string many;
  // The same sixteen-path limit as the drop list applies: seventeen URIs give sixteen paths and
  // incomplete.
  for (int i = 0; i < 17; ++i) many += "file:///f" + std::to_string(i) + "\n";
  list = parse_uri_list(many);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->paths.size(), 16u);
  EXPECT_TRUE(list->incomplete);
}

TEST(ClipboardFocus, OnlyAnElementThatPositivelyTakesNoTextVetoes) {
  // The arguments, in order, are: automation available, element found, control type, text pattern,
  // value pattern.
  auto facts = [](bool automation, bool element, std::optional<std::int32_t> type, bool text, bool value) {
    return FocusFacts{automation, element, type, text, value};
  };
  EXPECT_TRUE(focus_takes_text(facts(false, false, std::nullopt, false, false)));  // Wine: class not registered
  EXPECT_TRUE(focus_takes_text(facts(true, false, std::nullopt, false, false)));
  EXPECT_TRUE(focus_takes_text(facts(true, true, std::nullopt, false, false)));
  EXPECT_TRUE(focus_takes_text(facts(true, true, 50003, false, false)));
  EXPECT_TRUE(focus_takes_text(facts(true, true, 50004, false, false)));
  EXPECT_TRUE(focus_takes_text(facts(true, true, 50030, false, false)));
  // Among these cases, the only false answer needs automation, an element and a known control type
  // with neither pattern. Either pattern alone turns it back to true.
  EXPECT_FALSE(focus_takes_text(facts(true, true, 50000, false, false)));  // a button
  EXPECT_TRUE(focus_takes_text(facts(true, true, 50000, true, false)));
  EXPECT_TRUE(focus_takes_text(facts(true, true, 50000, false, true)));
}

}  // namespace
}  // namespace tessaryn::platform
