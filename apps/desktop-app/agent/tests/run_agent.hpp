/*
 * Finds the agent executable beside the test binary, with ".exe" on Windows, and runs it with the
 * given arguments and extra environment variables, capturing both standard output and standard
 * error through pipes and waiting up to 120 seconds.
 */
#pragma once
// The shipped program beside the test executable, run with a command line and its output captured.
#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::testing {

inline std::filesystem::path agent_executable() {
#ifdef _WIN32
  return executable_dir() / "tessaryn-desktop.exe";
#else
  return executable_dir() / "tessaryn-desktop";
#endif
}

inline Result<platform::CapturedOutput> run_agent(std::vector<std::string> args,
                                                  std::vector<std::pair<std::string, std::string>> env = {}) {
  platform::SpawnOptions options;
  options.program = agent_executable();
  options.args = std::move(args);
  options.environment = std::move(env);
  // Keeping the inherited environment lets callers list only the variables they override.
  options.inherit_environment = true;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  return platform::run_and_capture(options, std::chrono::seconds(120));
}

}  // namespace tessaryn::testing
