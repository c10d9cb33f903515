/*
 * Drives the Linux known-folder resolution from table rows, each giving a fake environment, a
 * folder and the expected path or nullopt. An XDG variable wins only when it is absolute and
 * non-empty. Otherwise the folder is a fixed one under HOME. A missing or relative HOME leaves no
 * answer, and program_data stays /var/lib whatever the environment holds.
 */
#include <gtest/gtest.h>

#include "platform/fakes/fake_known_folders.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn::platform {
namespace {

using Env = std::map<std::string, std::string>;

struct Case {
  const char* name;
  Env environment;
  KnownFolder folder;
  std::optional<std::filesystem::path> expected;
};

TEST(KnownFoldersLinux, FollowTheXdgVariablesThenHome) {
  const Case cases[] = {
      {"data from XDG", {{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}},
       KnownFolder::local_app_data, "/x/data"},
      {"data under home", {{"HOME", "/home/u"}}, KnownFolder::local_app_data,
       "/home/u/.local/share"},
      {"relative XDG ignored", {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/u"}},
       KnownFolder::local_app_data, "/home/u/.local/share"},
      {"empty XDG ignored", {{"XDG_CONFIG_HOME", ""}, {"HOME", "/home/u"}},
       KnownFolder::roaming_app_data, "/home/u/.config"},
      {"config from XDG", {{"XDG_CONFIG_HOME", "/x/config"}}, KnownFolder::roaming_app_data,
       "/x/config"},
      {"config without home", {}, KnownFolder::roaming_app_data, std::nullopt},
      {"profile", {{"HOME", "/home/u"}}, KnownFolder::profile, "/home/u"},
      {"relative home", {{"HOME", "home/u"}}, KnownFolder::profile, std::nullopt},
      {"no home", {{"XDG_DATA_HOME", "/x/data"}}, KnownFolder::profile, std::nullopt},
      {"program data", {}, KnownFolder::program_data, "/var/lib"},
      // The service's variable does not move the known folder.
      {"program data ignores the variable", {{"ProgramData", "/elsewhere"}},
       KnownFolder::program_data, "/var/lib"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder set is built for each row, so one row's environment cannot affect the next.
    auto folders = make_system_known_folders(fake_environment(c.environment));
    EXPECT_EQ(folders->get(c.folder), c.expected);
  }
}

}  // namespace
}  // namespace tessaryn::platform
