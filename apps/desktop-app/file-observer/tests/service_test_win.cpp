// The service program under the service manager (Wine's, within this test's wine server): started,
// serving keep-alives to a client beside it, stopped; and started by hand without --console.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

platform::CapturedOutput run(const std::filesystem::path& program, std::vector<std::string> args,
                             bool search = false) {
  platform::SpawnOptions options;
  options.program = program;
  options.search_path = search;
  options.args = std::move(args);
  options.inherit_environment = true;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn(options);
  if (!child) return {platform::ExitStatus::exited(-1), "", child.error()};
  auto output = child->collect_output();
  if (!output) return {platform::ExitStatus::exited(-1), "", output.error()};
  return *output;
}

std::string sc(std::vector<std::string> args) {
  auto out = run("sc.exe", std::move(args), true);
  return out.stdout_text + out.stderr_text;
}

using tessaryn::testing::read_file;

std::filesystem::path installed_service() {
  const auto dir = tessaryn::testing::scratch_dir("observer-service");
  const auto built = tessaryn::testing::executable_dir();
  std::filesystem::copy_file(built / "tessaryn-file-observer.exe", dir / "tessaryn-file-observer.exe");
  std::filesystem::copy_file(built / "tessaryn-observer-test-client.exe", dir / "tessaryn-desktop.exe");
  return dir;
}

TEST(ObserverService, StartedByHandWithoutConsoleSaysSo) {
  const auto dir = installed_service();
  const auto out = run(dir / "tessaryn-file-observer.exe", {});
  EXPECT_EQ(out.status.code, 1);
  EXPECT_NE(out.stderr_text.find("Not started as a service. Use --console to observe directly."), std::string::npos)
      << out.stderr_text;
}

TEST(ObserverService, RunsUnderTheServiceManager) {
  const auto dir = installed_service();
  const auto program = (dir / "tessaryn-file-observer.exe").string();
  sc({"stop", "TessarynFileObserver"});
  sc({"delete", "TessarynFileObserver"});
  // Wine's sc prints nothing on success; the state is read back with a query.
  sc({"create", "TessarynFileObserver", "binPath=", program, "start=", "demand"});
  sc({"start", "TessarynFileObserver"});
  std::string state = sc({"query", "TessarynFileObserver"});
  EXPECT_NE(state.find("RUNNING"), std::string::npos) << state;

  std::string received;
  for (int i = 0; i < 50; ++i) {
    received = run(dir / "tessaryn-desktop.exe", {"read", "1", "8000"}).stdout_text;
    if (received.find("connect failed") == std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(received.substr(0, 12), "<keep-alive>") << received;

  sc({"stop", "TessarynFileObserver"});
  for (int i = 0; i < 50; ++i) {
    state = sc({"query", "TessarynFileObserver"});
    if (state.find("STOPPED") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_NE(state.find("STOPPED"), std::string::npos) << state;
  EXPECT_NE(state.find("WIN32_EXIT_CODE    : 0 "), std::string::npos) << state;
  sc({"delete", "TessarynFileObserver"});
}

TEST(ObserverService, ConsoleModeLogsTheTraceFailureAndRetries) {
  const auto dir = installed_service();
  platform::SpawnOptions options;
  options.program = dir / "tessaryn-file-observer.exe";
  options.args = {"--console"};
  options.inherit_environment = true;
  options.environment = {{"ProgramData", (dir / "ProgramData").string()}};
  auto service = platform::spawn(options);
  ASSERT_TRUE(service.has_value()) << service.error();
  const auto log = dir / "ProgramData" / "Tessaryn" / "file-observer.log";
  std::string text;
  for (int i = 0; i < 100 && text.find("failed") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    text = read_file(log);
  }
  // The log is read already; the handle kills and reaps it again when dropped.
  (void)service->kill();
  // Wine starts and enables the session but cannot open it for reading.
  EXPECT_NE(text.find("Z Starting the file observation trace.\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Z File observation failed: The file observer trace could not be opened.\n"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace tessaryn::observer
