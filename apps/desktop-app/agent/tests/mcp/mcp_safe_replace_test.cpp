#include "mcp/mcp_safe_replace.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/file_info.hpp"
#include "mcp_test_support.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::read_file;

namespace fs = std::filesystem;
using platform::FileResult;

std::vector<std::string> siblings(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tessaryn-") != std::string::npos) out.push_back(name);
  }
  return out;
}

using Step = testing::ReplaceStep;
using FaultyOps = testing::FaultyReplaceOps;

TEST(InstallMcpClientConfig, ReplacesTheFileAndLeavesNothingBeside) {
  const fs::path dir = testing::scratch_dir("install-ok");
  const fs::path file = dir / "mcp.json";
  write_file(file, "old");
  FaultyOps ops;
  ASSERT_TRUE(install_mcp_client_config(file, "new", {}, ops));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_TRUE(siblings(dir).empty());
  ASSERT_EQ(ops.created.size(), 1u);
  const std::string temporary = ops.created[0].filename().string();
  EXPECT_TRUE(temporary.starts_with(".mcp.json.tessaryn-") && temporary.ends_with(".tmp")) << temporary;
  EXPECT_EQ(temporary.size(), std::string(".mcp.json.tessaryn-").size() + 36 + 4);
  EXPECT_NE(mcp_config_sibling_path(file, ".tmp"), mcp_config_sibling_path(file, ".tmp"));
}

TEST(InstallMcpClientConfig, SizeAndFolderAreCheckedBeforeAnythingIsCreated) {
  const fs::path dir = testing::scratch_dir("install-size");
  const fs::path file = dir / "mcp.json";
  write_file(file, "old");
  EXPECT_TRUE(install_mcp_client_config(file, std::string(2'097'152, 'x'), {}));
  EXPECT_EQ(install_mcp_client_config(file, std::string(2'097'153, 'x'), {}),
            Status(fail("The managed MCP client configuration would be too large.")));
  EXPECT_EQ(install_mcp_client_config(fs::path("mcp.json"), "x", {}),
            Status(fail("The MCP client configuration directory is invalid.")));
  EXPECT_TRUE(siblings(dir).empty());
}

TEST(InstallMcpClientConfig, EveryFailingStepLeavesTheOldFileAndNoTemporaryFile) {
  const std::vector<std::pair<Step, std::string>> table{
      {Step::create, "A temporary MCP client configuration could not be created."},
      {Step::attributes, "MCP client configuration permissions could not be preserved."},
      {Step::write, "The managed MCP client configuration could not be written."},
      {Step::flush, "The managed MCP client configuration could not be written."},
      {Step::recheck, "The MCP client configuration changed while it was being managed."},
      {Step::keep_copy, "The previous MCP client configuration could not be preserved."},
      {Step::move, "The managed MCP client configuration could not be installed: injected failure"},
  };
  for (const auto& [step, sentence] : table) {
    SCOPED_TRACE(sentence);
    const fs::path dir = testing::scratch_dir("install-fault");
    const fs::path file = dir / "config.toml";
    write_file(file, "old content");
    FaultyOps ops;
    ops.fail_at = step;
    EXPECT_EQ(install_mcp_client_config(file, "new content", {}, ops), Status(fail(sentence)));
    EXPECT_EQ(read_file(file), "old content");
    EXPECT_TRUE(siblings(dir).empty());
  }
}

TEST(InstallMcpClientConfig, APathThatStoppedBeingAPlainFileIsLeftAsFound) {
  const fs::path dir = testing::scratch_dir("install-changed");
  const fs::path file = dir / "mcp.json";
  EXPECT_EQ(install_mcp_client_config(file, "new", {}),
            Status(fail("The MCP client configuration changed while it was being managed.")));
  EXPECT_FALSE(fs::exists(file));
  fs::create_directory(file);
  EXPECT_EQ(install_mcp_client_config(file, "new", {}),
            Status(fail("The MCP client configuration changed while it was being managed.")));
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_TRUE(siblings(dir).empty());
}

#ifdef _WIN32
TEST(InstallMcpClientConfig, ReadOnlyAndHiddenFilesKeepTheirBitsAndLeaveNoBackup) {
  const fs::path dir = testing::scratch_dir("install-attributes");
  const fs::path file = dir / "mcp.json";
  write_file(file, "old");
  const std::uint32_t bits = file_attribute_readonly | file_attribute_hidden;
  ASSERT_TRUE(platform::read_symlink_metadata(file));
  ASSERT_TRUE(install_mcp_client_config(file, "new", {bits, 0}));
  EXPECT_EQ(read_file(file), "new");
  auto metadata = platform::read_symlink_metadata(file);
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->attributes & bits, bits);
  EXPECT_TRUE(siblings(dir).empty());
  // A failure after the attributes were set still removes the read-only temporary file.
  FaultyOps ops;
  ops.fail_at = Step::move;
  EXPECT_FALSE(install_mcp_client_config(file, "newer", {bits, 0}, ops));
  EXPECT_EQ(read_file(file), "new");
  EXPECT_TRUE(siblings(dir).empty());
  metadata = platform::read_symlink_metadata(file);
  EXPECT_EQ(metadata->attributes & bits, bits);
}
#else
TEST(InstallMcpClientConfig, ThePermissionBitsAreCarried) {
  const fs::path dir = testing::scratch_dir("install-mode");
  const fs::path file = dir / "mcp.json";
  write_file(file, "old");
  ASSERT_TRUE(install_mcp_client_config(file, "new", {file_attribute_readonly, 0400}));
  EXPECT_EQ(platform::read_symlink_metadata(file)->posix_mode & 0777, 0400u);
  EXPECT_TRUE(siblings(dir).empty());
}

// A process killed right after any step leaves the complete old or the complete new content
// at the path, never nothing and never a part.
TEST(InstallMcpClientConfig, AProcessKilledAfterAnyStepLeavesOldOrNewContent) {
  const std::string old_content(100'000, 'o');
  const std::string new_content(120'000, 'n');
  for (Step step : {Step::create, Step::attributes, Step::write, Step::flush, Step::recheck, Step::keep_copy,
                    Step::move}) {
    SCOPED_TRACE(static_cast<int>(step));
    const fs::path dir = testing::scratch_dir("install-kill");
    const fs::path file = dir / "mcp.json";
    write_file(file, old_content);
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
      FaultyOps ops;
      ops.after = [step](Step done, const fs::path&) {
        if (done == step) raise(SIGKILL);
      };
      (void)install_mcp_client_config(file, new_content, {}, ops);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string now = read_file(file);
    EXPECT_TRUE(now == old_content || now == new_content) << now.size();
    EXPECT_EQ(now == new_content, step == Step::move);
    // The next pass recognises what this one left (its configuration, tokens included) and removes it.
    remove_mcp_config_leftovers(file, platform::system_replace_file_ops());
    EXPECT_TRUE(siblings(dir).empty());
    EXPECT_EQ(read_file(file), now);
  }
}
#endif

}  // namespace
}  // namespace tessaryn
