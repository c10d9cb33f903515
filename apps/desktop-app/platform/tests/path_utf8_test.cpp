/*
 * Tests converting filesystem paths to and from UTF-8 for both native forms: bytes on Linux and
 * UTF-16 units on Windows. Each table row carries both platforms' native spelling, and native_path
 * picks the one this build uses. The strict result refuses anything that is not Unicode, and the
 * lossy result puts U+FFFD in its place. A last test creates a real file from UTF-8 text and lists
 * the folder to read the same text back.
 */
#include "platform/path_utf8.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;
using Native = fs::path::string_type;

// A path from this system's native units: bytes on Linux, UTF-16 units on Windows.
fs::path native_path(const std::string& bytes, const std::u16string& units) {
#ifdef _WIN32
  (void)bytes;
  // Each 16-bit unit is copied as one native unit, so unpaired surrogates reach the path
  // unchanged.
  return fs::path(Native(units.begin(), units.end()));
#else
  (void)units;
  return fs::path(Native(bytes));
#endif
}

TEST(PathToUtf8, StrictRefusesAndLossyReplacesWhatIsNotUnicode) {
  struct Case {
    const char* name;
    std::string linux_bytes;       // the native path on Linux
    std::u16string windows_units;  // the native path on Windows
    std::optional<std::string> strict;  // none: refused
    std::string linux_lossy;
    std::string windows_lossy;
  };
  const std::string nonascii = "\xC3\x9C" "bersicht/\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt";
  const std::string fffd = "\xEF\xBF\xBD";
  // In the encoded-surrogate row, the Linux lossy form has one U+FFFD per rejected byte, three in
  // all, while the Windows form has one per unpaired unit, two in all.
  const Case cases[] = {
      {"empty", "", u"", "", "", ""},
      {"ASCII", "dir/file name.txt", u"dir/file name.txt", "dir/file name.txt", "dir/file name.txt",
       "dir/file name.txt"},
      {"two-, three- and four-byte characters", nonascii, u"\u00DCbersicht/\u65E5\u672C \U0001F600.txt", nonascii,
       nonascii, nonascii},
      {"a stray byte, an unpaired high surrogate", "bad\xFFname", u"bad\xD800name", std::nullopt,
       "bad" + fffd + "name", "bad" + fffd + "name"},
      {"a cut sequence, an unpaired low surrogate at the end", "end\xE6\x97", u"end\xDC00", std::nullopt,
       "end" + fffd, "end" + fffd},
      {"an encoded surrogate, surrogates in the wrong order", "x\xED\xA0\x80y", u"x\xDC00\xD800y", std::nullopt,
       "x" + fffd + fffd + fffd + "y", "x" + fffd + fffd + "y"},
  };
  // True only where path units are 16 bits wide, and this chooses which lossy column applies.
  constexpr bool utf16 = sizeof(fs::path::value_type) == sizeof(char16_t);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = native_path(c.linux_bytes, c.windows_units);
    const auto strict = path_to_utf8(path);
    // Checking presence first means *c.strict is read only when both sides hold a value.
    ASSERT_EQ(strict.has_value(), c.strict.has_value());
    if (strict) {
      EXPECT_EQ(*strict, *c.strict);
    }
    EXPECT_EQ(path_to_utf8_lossy(path), utf16 ? c.windows_lossy : c.linux_lossy);
  }
}

TEST(PathFromUtf8, NamesThePathTheTextSpells) {
  struct Case {
    const char* name;
    std::string text;
    std::string linux_bytes;
    std::u16string windows_units;
  };
  const Case cases[] = {
      {"ASCII", "C:/folder/file.txt", "C:/folder/file.txt", u"C:/folder/file.txt"},
      {"non-ASCII", "caf\xC3\xA9/\xF0\x9F\x98\x80", "caf\xC3\xA9/\xF0\x9F\x98\x80", u"caf\u00E9/\U0001F600"},
      // Linux keeps the bytes, which are a path there; Windows has only U+FFFD for them.
      {"ill-formed", "a\xFF" "b\xE6\x97", "a\xFF" "b\xE6\x97", u"a\uFFFDb\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(path_from_utf8(c.text).native(), native_path(c.linux_bytes, c.windows_units).native());
  }
}

TEST(PathFromUtf8, NamesARealFileThatReadsBackAsTheSameText) {
  const fs::path dir = tessaryn::testing::scratch_dir("path-utf8");
  const std::string name = "r\xC3\xA9sum\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80.txt";
  { std::ofstream(dir / path_from_utf8(name)) << "x"; }

  // found counts directory entries, which must come to exactly the one file written above.
  int found = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const auto text = path_to_utf8(entry.path().filename());
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, name);
    ++found;
  }
  EXPECT_EQ(found, 1);
}

}  // namespace
}  // namespace tessaryn::platform
