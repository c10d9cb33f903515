// The log of a privileged service refuses entries that another user could have planted.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "service_log.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

using tessaryn::testing::read_file;

TEST(ServiceLogSafety, RefusesLinksAndExtraNames) {
  const auto root = tessaryn::testing::scratch_dir("observer-log-links");
  const auto folder = root / "Tessaryn";
  std::filesystem::create_directories(folder);
  const auto victim = root / "victim.txt";
  { std::ofstream(victim) << std::string(2 * 1048576, 'v'); }

  std::filesystem::create_symlink(victim, folder / "file-observer.log");
  EXPECT_FALSE(append_log_line_safely(folder, "line\n"));
  std::filesystem::remove(folder / "file-observer.log");

  std::filesystem::create_hard_link(victim, folder / "file-observer.log");
  EXPECT_FALSE(append_log_line_safely(folder, "line\n"));
  std::filesystem::remove(folder / "file-observer.log");
  EXPECT_EQ(std::filesystem::file_size(victim), 2u * 1048576);  // neither appended to nor emptied

  // A link in place of the folder is refused too.
  std::filesystem::remove(folder);
  std::filesystem::create_directory_symlink(root / "elsewhere", folder);
  std::filesystem::create_directories(root / "elsewhere");
  EXPECT_FALSE(append_log_line_safely(folder, "line\n"));
  EXPECT_FALSE(std::filesystem::exists(root / "elsewhere" / "file-observer.log"));
}

TEST(ServiceLogSafety, TakesOverAFolderMadeByOthers) {
  const auto root = tessaryn::testing::scratch_dir("observer-log-owner");
  const auto folder = root / "Tessaryn";
  std::filesystem::create_directories(folder);
  ::chmod(folder.c_str(), 0777);
  if (::geteuid() == 0) ::chown(folder.c_str(), 65534, 65534);
  ASSERT_TRUE(append_log_line_safely(folder, "line\n"));
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(read_file(folder / "file-observer.log"), "line\n");
}

}  // namespace
}  // namespace tessaryn::observer
