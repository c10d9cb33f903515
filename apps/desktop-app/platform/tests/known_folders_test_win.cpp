/*
 * Checks the Windows known-folder and environment readers against the real shell and process
 * environment, with no fakes. The environment tests set, empty and then remove one variable with
 * SetEnvironmentVariableW. Each step's expectation therefore depends on the step before it, and
 * the variable is left removed at the end.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

TEST(KnownFoldersWindows, ComeFromTheShellAndExist) {
  auto local = known_folder(KnownFolder::local_app_data);
  auto roaming = known_folder(KnownFolder::roaming_app_data);
  auto profile = known_folder(KnownFolder::profile);
  ASSERT_TRUE(local && roaming && profile);
  for (const auto& path : {*local, *roaming, *profile}) {
    EXPECT_TRUE(fs::is_directory(path)) << path.string();
  }
  EXPECT_NE(*local, *roaming);
  // Both application-data folders lie in the profile.
  EXPECT_EQ(local->native().rfind(profile->native(), 0), 0u);
  EXPECT_EQ(roaming->native().rfind(profile->native(), 0), 0u);
}

TEST(KnownFoldersWindows, ProgramDataMatchesTheServiceEnvironment) {
  auto folder = known_folder(KnownFolder::program_data);
  auto from_environment = program_data_from_environment();
  ASSERT_TRUE(folder && from_environment);
  // equivalent compares the folders on disk, so two spellings of one folder, differing in case or
  // separators, still pass.
  EXPECT_TRUE(fs::equivalent(*folder, *from_environment));
}

TEST(SystemEnvironmentVariable, ReadsUnicodeValuesAndTellsUnsetFromEmpty) {
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", L"caf\u00e9");
  EXPECT_EQ(system_environment_variable("TESSARYN_TEST_VALUE"), "caf\xc3\xa9");
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", L"");
  EXPECT_EQ(system_environment_variable("TESSARYN_TEST_VALUE"), "");
  // Passing nullptr deletes the variable, which must read as nullopt, unlike the empty value set
  // just before.
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", nullptr);
  EXPECT_EQ(system_environment_variable("TESSARYN_TEST_VALUE"), std::nullopt);
}

TEST(SystemEnvironmentPath, KeepsAValueThatUtf8CannotHold) {
  const std::wstring value = L"C:\\Users\\r\xD800oaming";  // an unpaired surrogate
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", value.c_str());
  auto path = system_environment_path("TESSARYN_TEST_VALUE");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->native(), value);
  // The text form cannot say it: it holds U+FFFD instead.
  EXPECT_EQ(system_environment_variable("TESSARYN_TEST_VALUE"), "C:\\Users\\r\xEF\xBF\xBDoaming");
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", L"");
  EXPECT_EQ(system_environment_path("TESSARYN_TEST_VALUE"), std::filesystem::path());
  SetEnvironmentVariableW(L"TESSARYN_TEST_VALUE", nullptr);
  EXPECT_EQ(system_environment_path("TESSARYN_TEST_VALUE"), std::nullopt);
}

}  // namespace
}  // namespace tessaryn::platform
