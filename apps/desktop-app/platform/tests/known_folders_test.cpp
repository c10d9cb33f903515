/*
 * Checks the known-folder lookups three ways: reading ProgramData through a fake environment,
 * asking the real system for this process's folders, and using the fake store that other tests
 * inject. absolute_data lets one set of expectations hold on both platforms.
 */
#include "platform/known_folders.hpp"

#include <gtest/gtest.h>

#include "platform/fakes/fake_known_folders.hpp"

namespace tessaryn::platform {
namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
// Each platform needs its own spelling of an absolute path, since a path without a drive is not
// absolute on Windows.
const fs::path absolute_data = "C:\\ProgramData";
#else
const fs::path absolute_data = "/srv/data";
#endif

TEST(ProgramDataFromEnvironment, TakesOnlyAnAbsoluteValue) {
  EXPECT_EQ(program_data_from_environment(fake_environment({{"ProgramData", absolute_data.string()}})),
            absolute_data);
  // Unset, empty and relative values each give nullopt rather than a path.
  EXPECT_EQ(program_data_from_environment(fake_environment({})), std::nullopt);
  EXPECT_EQ(program_data_from_environment(fake_environment({{"ProgramData", ""}})), std::nullopt);
  EXPECT_EQ(program_data_from_environment(fake_environment({{"ProgramData", "relative"}})),
            std::nullopt);
}

TEST(SystemKnownFolders, NameAbsoluteFoldersForThisProcess) {
  // This machine has a home folder, so every folder can be named.
  for (auto folder : {KnownFolder::local_app_data, KnownFolder::roaming_app_data,
                      KnownFolder::profile, KnownFolder::program_data}) {
    auto path = known_folder(folder);
    ASSERT_TRUE(path) << static_cast<int>(folder);
    EXPECT_TRUE(path->is_absolute()) << path->string();
  }
}

TEST(FakeKnownFolders, ReturnsWhatWasSetAndRecordsLookups) {
  FakeKnownFolders fake;
  fake.set(KnownFolder::profile, absolute_data / "home");
  EXPECT_EQ(fake.get(KnownFolder::profile), absolute_data / "home");
  EXPECT_EQ(fake.get(KnownFolder::roaming_app_data), std::nullopt);
  fake.unset(KnownFolder::profile);
  EXPECT_EQ(fake.get(KnownFolder::profile), std::nullopt);
  // calls() records each get in order, including the miss and the get after unset, while set and
  // unset leave no entry.
  EXPECT_EQ(fake.calls(), (std::vector<KnownFolder>{KnownFolder::profile,
                                                    KnownFolder::roaming_app_data,
                                                    KnownFolder::profile}));
}

}  // namespace
}  // namespace tessaryn::platform
