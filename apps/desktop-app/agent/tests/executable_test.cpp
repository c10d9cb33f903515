// The real tessaryn-desktop executable, started as a child process.
#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;

namespace {

std::filesystem::path agent_executable() {
#ifdef _WIN32
  return tessaryn::testing::executable_dir() / "tessaryn-desktop.exe";
#else
  return tessaryn::testing::executable_dir() / "tessaryn-desktop";
#endif
}

Result<platform::CapturedOutput> run_agent(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = agent_executable();
  options.args = std::move(args);
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  options.inherit_environment = true;
  return platform::run_and_capture(options, 60s);
}

}  // namespace

TEST(AgentExecutable, FailingProxyWritesItsSentenceAndExitsWithOne) {
  auto out = run_agent({"--mcp-proxy", "--server-name=x", "--", "cmd", "--reset"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text,
            "Tessaryn MCP protection could not start: The packaged JavaScript runtime is unavailable.\n");
}
