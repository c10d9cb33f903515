/*
 * Tests the program's entry helpers. MCP proxy mode needs the exact first argument --mcp-proxy,
 * forwards the arguments it is given, and turns a failure into exit code 1 with a prefixed
 * sentence in the error text. The log file's folder is created, and a log over the size limit is
 * deleted. Opening the activity queue removes the legacy queue file.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib.hpp"
#include "guard/activity_queue.hpp"
#include "testing/support/test_support.hpp"

namespace fs = std::filesystem;
using namespace tessaryn;

namespace {

// Writes exactly size bytes of 'x' in 64 KiB pieces: 5,000,001 bytes is 76 full pieces of 65,536
// plus a last piece of 19,265.
void write_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string chunk(64 * 1024, 'x');
  while (size > 0) {
    auto n = std::min<std::uint64_t>(size, chunk.size());
    out.write(chunk.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

}  // namespace

// The match is case-sensitive and exact: an "=" suffix or a later position does not count, and no
// arguments means no proxy.
TEST(AgentEntry, ProxyModeOnlyForAnExactFirstArgument) {
  struct Case {
    std::vector<std::string> args;
    bool proxy;
  } cases[] = {
      {{"--mcp-proxy", "--server-name=x", "--", "cmd"}, true},
      {{"--mcp-proxy"}, true},
      {{"--mcp-proxy", "--reset"}, true},
      {{"--autostart", "--mcp-proxy"}, false},
      {{"--MCP-PROXY"}, false},
      {{"--mcp-proxy="}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    // The first argument labels a failing case; an empty list is labelled with an empty string.
    EXPECT_EQ(is_mcp_proxy_mode(c.args), c.proxy) << (c.args.empty() ? "" : c.args.front());
  }
}

TEST(AgentEntry, ProxyReceivesItsArgumentsAndGivesItsExitCode) {
  std::vector<std::string> seen;
  std::string err;
  // Every argument reaches the proxy runner unchanged and in order, including the "--" separator
  // and a trailing --reset.
  int code = run_mcp_proxy_mode({"--server-name=x", "--", "cmd", "--reset"},
                                [&](std::vector<std::string> args) -> Result<int> {
                                  seen = args;
                                  return 7;
                                },
                                err);
  EXPECT_EQ(code, 7);
  EXPECT_EQ(err, "");
  EXPECT_EQ(seen, (std::vector<std::string>{"--server-name=x", "--", "cmd", "--reset"}));

  code = run_mcp_proxy_mode({}, [](std::vector<std::string>) -> Result<int> {
    return fail("The upstream command is missing.");
  }, err);
  // A runner failure gives exit code 1, and its message is written to err after the fixed prefix.
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "Tessaryn MCP protection could not start: The upstream command is missing.\n");
}

TEST(AgentEntry, LogFileSizeRule) {
  auto root = tessaryn::testing::scratch_dir("log");
  // Without a root folder there is no log path.
  EXPECT_FALSE(prepare_log_file(std::nullopt));

  auto path = prepare_log_file(root);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, root / "Tessaryn" / "logs" / "tessaryn-desktop.log");
  EXPECT_TRUE(fs::is_directory(root / "Tessaryn" / "logs"));

  // 5,000,000 bytes is kept and 5,000,001 is deleted, so the limit itself is allowed.
  write_file(*path, 5'000'000);
  prepare_log_file(root);
  EXPECT_EQ(fs::file_size(*path), 5'000'000u) << "a file at the limit is kept";

  write_file(*path, 5'000'001);
  prepare_log_file(root);
  EXPECT_FALSE(fs::exists(*path)) << "a file over the limit is deleted";

  // A file where the log folder should be: no log at all.
  auto blocked = tessaryn::testing::scratch_dir("log-blocked");
  // A file named Tessaryn stands where the folder must go, so the log folder cannot be created and
  // no path is returned.
  write_file(blocked / "Tessaryn", 1);
  EXPECT_FALSE(prepare_log_file(blocked));
  fs::remove_all(root);
  fs::remove_all(blocked);
}

TEST(AgentEntry, TheLegacyQueueGoesAndTheActivityQueueIsLoaded) {
  auto profile = tessaryn::testing::scratch_dir("queue");
  auto folder = profile / ".tessaryn";
  fs::create_directories(folder);
  write_file(folder / "prompt-evidence-queue.json", 10);

  // The queue file sits in the same .tessaryn folder as the legacy file it replaces.
  auto queue = open_activity_queue(profile);
  EXPECT_EQ(queue->path, folder / "event-queue.json");
  EXPECT_FALSE(fs::exists(folder / "prompt-evidence-queue.json")) << "legacy file deleted";
  fs::remove_all(profile);
}
