/*
 * Checks the Linux URL scheme registration against a scratch folder: the handler desktop entry's
 * text, how mimeapps.list is edited and kept, that a second registration changes nothing, and that
 * unusable schemes write nothing. set_default_application is also tested on its own with a table
 * of file layouts.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.hpp"
#include "platform/url_scheme.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

using tessaryn::testing::read_file;

class UrlSchemeLinux : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pointing XDG_DATA_HOME and XDG_CONFIG_HOME at a fresh scratch folder keeps the tests away
    // from the user's real files and lets them predict the paths below.
    root_ = tessaryn::testing::scratch_dir("url-scheme");
    ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
  }
  std::filesystem::path handler() const {
    return root_ / "data" / "applications" / "com.tessaryn.desktop-handler.desktop";
  }
  std::filesystem::path mimeapps() const { return root_ / "config" / "mimeapps.list"; }

  std::filesystem::path root_;
};

TEST_F(UrlSchemeLinux, WritesTheHandlerEntryAndMakesItTheDefault) {
  ASSERT_TRUE(register_url_scheme("tessaryn", "/opt/My Apps/it's \"here\"/tessaryn-desktop", "Tessaryn"));
  // A double quote in the path becomes \" and each backslash is then doubled for the desktop
  // string value, giving \\" in the file; single quotes and spaces need only the outer quotes.
  EXPECT_EQ(read_file(handler()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tessaryn\n"
            "Exec=\"/opt/My Apps/it's \\\\\"here\\\\\"/tessaryn-desktop\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/tessaryn;\n");
  EXPECT_EQ(read_file(mimeapps()),
            "[Default Applications]\n"
            "x-scheme-handler/tessaryn=com.tessaryn.desktop-handler.desktop;\n");
}

// The tessaryn key under [Added Associations] must stay as it is; only the one under [Default
// Applications] is replaced, in place.
TEST_F(UrlSchemeLinux, KeepsEveryOtherLineOfTheDefaultsAndIsIdempotent) {
  const std::string before =
      "# my defaults\n"
      "[Added Associations]\n"
      "x-scheme-handler/tessaryn=other.desktop;\n"
      "\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/tessaryn=old.desktop\n"
      "x-scheme-handler/https=firefox.desktop\n"
      "\n"
      "[Removed Associations]\n"
      "image/png=viewer.desktop;\n";
  ASSERT_TRUE(replace_file_contents(mimeapps(), before));
  ASSERT_TRUE(register_url_scheme("tessaryn", "/usr/bin/tessaryn-desktop", "Tessaryn"));
  const std::string expected =
      "# my defaults\n"
      "[Added Associations]\n"
      "x-scheme-handler/tessaryn=other.desktop;\n"
      "\n"
      "[Default Applications]\n"
      "text/html=firefox.desktop\n"
      "x-scheme-handler/tessaryn=com.tessaryn.desktop-handler.desktop;\n"
      "x-scheme-handler/https=firefox.desktop\n"
      "\n"
      "[Removed Associations]\n"
      "image/png=viewer.desktop;\n";
  EXPECT_EQ(read_file(mimeapps()), expected);
  const std::string entry = read_file(handler());

  ASSERT_TRUE(register_url_scheme("tessaryn", "/usr/bin/tessaryn-desktop", "Tessaryn"));
  EXPECT_EQ(read_file(mimeapps()), expected);
  EXPECT_EQ(read_file(handler()), entry);
  // A single entry in the config folder means no temporary or backup file was left beside
  // mimeapps.list.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(root_ / "config"),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(MimeappsDefaults, TheLineGoesIntoTheDefaultsGroupWhereverItIs) {
  const std::string line = "x-scheme-handler/tessaryn=h.desktop;\n";
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  // Includes a file with no final newline, which gains one, and a repeated key written with spaces
  // around "=", which still counts as the same key.
  const Case cases[] = {
      {"empty file", "", "[Default Applications]\n" + line},
      {"no defaults group", "[Added Associations]\na=b;",
       "[Added Associations]\na=b;\n\n[Default Applications]\n" + line},
      {"group followed by another", "[Default Applications]\na=b\n\n[Other]\nc=d\n",
       "[Default Applications]\na=b\n" + line + "\n[Other]\nc=d\n"},
      {"empty group last", "[Default Applications]\n", "[Default Applications]\n" + line},
      {"repeated key collapses", "[Default Applications]\nx-scheme-handler/tessaryn=a\nx-scheme-handler/tessaryn = b\n",
       "[Default Applications]\n" + line},
      {"same key elsewhere untouched", "[Other]\nx-scheme-handler/tessaryn=a\n",
       "[Other]\nx-scheme-handler/tessaryn=a\n\n[Default Applications]\n" + line},
      {"similar key kept", "[Default Applications]\nx-scheme-handler/tessaryn2=a\n",
       "[Default Applications]\nx-scheme-handler/tessaryn2=a\n" + line},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(set_default_application(c.before, "x-scheme-handler/tessaryn", "h.desktop"), c.after);
  }
}

TEST_F(UrlSchemeLinux, UnusableSchemesAreRefusedAndNothingIsWritten) {
  // Each is refused: empty, starting with a digit, or containing a space, ';', '/' or a newline.
  for (const char* scheme : {"", "1abc", "tess aryn", "tessaryn;x", "a/b", "tessaryn\n"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(register_url_scheme(scheme, "/usr/bin/tessaryn-desktop", "Tessaryn"));
  }
  EXPECT_FALSE(std::filesystem::exists(handler()));
  EXPECT_FALSE(std::filesystem::exists(mimeapps()));
  EXPECT_TRUE(is_usable_url_scheme("web+tessaryn.x-1"));
}

}  // namespace
}  // namespace tessaryn::platform
