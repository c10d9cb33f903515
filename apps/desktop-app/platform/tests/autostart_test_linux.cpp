/*
 * Tests the Linux autostart desktop entry against a scratch folder set as $XDG_CONFIG_HOME: the
 * quoting of Exec arguments, the written text and its read-back, entries switched off by the
 * desktop, and names that are refused.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "platform/autostart.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

using tessaryn::testing::read_file;

class AutostartLinux : public ::testing::Test {
 protected:
  // Points $XDG_CONFIG_HOME at a scratch folder, so entries land under it and not in the user's
  // configuration.
  void SetUp() override {
    config_ = tessaryn::testing::scratch_dir("autostart");
    ::setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
  }
  std::filesystem::path entry_path() const { return config_ / "autostart" / "Tessaryn.desktop"; }

  std::filesystem::path config_;
};

TEST(DesktopEntryQuoting, ExecArgumentsFollowTheQuotingAndEscapeRules) {
  struct Case {
    const char* input;
    const char* expected;  // as written in the file
  };
  const Case cases[] = {
      {"/usr/bin/tessaryn", "\"/usr/bin/tessaryn\""},
      {"with space", "\"with space\""},
      {"say \"hi\"", "\"say \\\\\"hi\\\\\"\""},
      {"$HOME`id`", "\"\\\\$HOME\\\\`id\\\\`\""},
      {"back\\slash", "\"back\\\\\\\\slash\""},
      {"100%u", "\"100%%u\""},
      {"line\nbreak\ttab", "\"line\\nbreak\\ttab\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(desktop_exec_argument(c.input), c.expected);
  }
}

TEST_F(AutostartLinux, EnableWritesTheEntryAndReadsBackEnabled) {
  const AutostartEntry entry{"Tessaryn", "/opt/My \"Apps\"/tessaryn-desktop", {"--autostart"}};
  ASSERT_EQ(autostart_is_enabled(entry), Result<bool>(false));
  ASSERT_TRUE(autostart_enable(entry));
  // The quotes in the path become `\\"` in the file, and `--autostart` is quoted too although it
  // is plain.
  EXPECT_EQ(read_file(entry_path()),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.0\n"
            "Name=Tessaryn\n"
            "Exec=\"/opt/My \\\\\"Apps\\\\\"/tessaryn-desktop\" \"--autostart\"\n"
            "Terminal=false\n"
            "StartupNotify=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));

  // Again: the same file, and no temporary left beside it.
  ASSERT_TRUE(autostart_enable(entry));
  // After a second enable the autostart folder holds exactly one file.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(config_ / "autostart"),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));

  ASSERT_TRUE(autostart_disable(entry));
  EXPECT_FALSE(std::filesystem::exists(entry_path()));
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(false));
  // Disabling an entry that is already gone still succeeds.
  EXPECT_TRUE(autostart_disable(entry));
}

TEST_F(AutostartLinux, AnEntrySwitchedOffByTheDesktopIsNotEnabledUntilEnabledAgain) {
  const AutostartEntry entry{"Tessaryn", "/usr/bin/tessaryn-desktop", {"--autostart"}};
  const char* switched_off[] = {
      "[Desktop Entry]\nExec=x\nHidden=true\n",
      "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n",
      "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled = false\r\n",
  };
  for (const char* text : switched_off) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(replace_file_contents(entry_path(), text));
    EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(false));
    ASSERT_TRUE(autostart_enable(entry));
    EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));
  }
  // The keys count only in the entry's own group.
  ASSERT_TRUE(replace_file_contents(entry_path(), "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n"));
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));
}

TEST_F(AutostartLinux, NamesThatAreNotPlainFileNamesAreRefused) {
  for (const char* name : {"", ".", "..", "a/b", "../Tessaryn", "line\nbreak"}) {
    SCOPED_TRACE(name);
    const AutostartEntry entry{name, "/usr/bin/tessaryn-desktop", {}};
    EXPECT_FALSE(autostart_enable(entry));
    EXPECT_FALSE(autostart_is_enabled(entry));
  }
  // Refused names create nothing, not even the autostart folder.
  EXPECT_FALSE(std::filesystem::exists(config_ / "autostart"));
}

}  // namespace
}  // namespace tessaryn::platform
