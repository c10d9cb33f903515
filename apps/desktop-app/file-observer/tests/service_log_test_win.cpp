// The log of a privileged service refuses a log name that is a second name of another file.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "service_log.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

TEST(ServiceLogSafety, RefusesAHardLinkAndLeavesItsTargetAlone) {
  const auto root = tessaryn::testing::scratch_dir("observer-log-link");
  const auto folder = root / "Tessaryn";
  ASSERT_TRUE(append_log_line_safely(folder, "first\n"));  // creates the protected folder
  std::filesystem::remove(folder / kObserverLogFileName);
  const auto victim = root / "victim.txt";
  { std::ofstream(victim, std::ios::binary) << std::string(2 * 1048576, 'v'); }
  ASSERT_TRUE(CreateHardLinkW((folder / kObserverLogFileName).wstring().c_str(), victim.wstring().c_str(), nullptr));
  EXPECT_FALSE(append_log_line_safely(folder, "line\n"));
  EXPECT_EQ(std::filesystem::file_size(victim), 2u * 1048576);
}

}  // namespace
}  // namespace tessaryn::observer
