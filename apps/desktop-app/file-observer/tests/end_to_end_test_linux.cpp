// The real service program on Linux: fanotify sees a process open a document in a user folder and
// the agent's stand-in on the socket receives the line. Needs root (fanotify).
#include <signal.h>
#include <unistd.h>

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

using tessaryn::testing::read_file;

struct Installed {
  std::filesystem::path dir = tessaryn::testing::scratch_dir("observer-e2e");
  std::filesystem::path bin = dir / "bin";
  std::filesystem::path socket = dir / "rt" / "tessaryn-file-observer";
  std::filesystem::path log = dir / "pd" / "Tessaryn" / "file-observer.log";

  Installed() {
    const auto built = tessaryn::testing::executable_dir();
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir / "Users" / "ann" / "Documents");
    std::filesystem::copy_file(built / "tessaryn-file-observer", bin / "tessaryn-file-observer");
    std::filesystem::copy_file(built / "tessaryn-observer-test-client", bin / "tessaryn-desktop");
    std::filesystem::copy_file(built / "tessaryn-observer-test-client", dir / "editor");
  }

  Result<platform::ChildProcess> start(std::vector<std::string> args) const {
    platform::SpawnOptions options;
    options.program = bin / "tessaryn-file-observer";
    options.args = std::move(args);
    options.environment = {{"ProgramData", (dir / "pd").string()},
                           {"TESSARYN_OBSERVER_RUNTIME_DIR", (dir / "rt").string()},
                           {"TESSARYN_OBSERVER_USERS_ROOT", (dir / "Users").string()},
                           {"PATH", "/usr/bin:/bin"}};
    options.stderr_mode = platform::StdioMode::Pipe;
    return platform::spawn(options);
  }

  static std::string run(const std::filesystem::path& program, std::vector<std::string> args) {
    platform::SpawnOptions options;
    options.program = program;
    options.args = std::move(args);
    options.stdout_mode = platform::StdioMode::Pipe;
    auto child = platform::spawn(options);
    if (!child) return child.error();
    auto output = child->collect_output();
    return output ? output->stdout_text : output.error();
  }

  bool wait_for(const std::filesystem::path& path) const {
    for (int i = 0; i < 500; ++i) {
      if (std::filesystem::exists(path)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

TEST(EndToEnd, ConsoleModeReportsADocumentOpenedInAUserFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "fanotify needs root; this run is not root";
  Installed installed;
  const auto document = installed.dir / "Users" / "ann" / "Documents" / "plan.docx";
  { std::ofstream(document) << "quarterly plan"; }
  auto service = installed.start({"--console"});
  ASSERT_TRUE(service.has_value()) << service.error();
  ASSERT_TRUE(installed.wait_for(installed.socket));
  ASSERT_TRUE(installed.wait_for(installed.log));
  std::this_thread::sleep_for(300ms);  // the session's marks are in place once the log line is
  if (read_file(installed.log).find("failed") != std::string::npos) {
    GTEST_SKIP() << "the kernel trace is unavailable here: " << read_file(installed.log);
  }

  std::string received;
  std::thread agent([&] {
    received = Installed::run(installed.bin / "tessaryn-desktop",
                              {"read", "1", "15000", installed.socket.string(), "plan.docx"});
  });
  std::this_thread::sleep_for(500ms);
  std::string opener_pid;
  for (int i = 0; i < 5 && received.empty(); ++i) {
    platform::SpawnOptions options;
    options.program = installed.dir / "editor";
    options.args = {"open-and-wait", document.string(), "1500"};
    auto editor = platform::spawn(options);
    ASSERT_TRUE(editor.has_value());
    opener_pid = std::to_string(editor->pid());
    (void)editor->wait();
    if (received.empty()) std::this_thread::sleep_for(200ms);
  }
  agent.join();
  EXPECT_NE(received.find(R"(,"processName":"editor","path":"C:\\Users\\ann\\Documents\\plan.docx"})"), std::string::npos)
      << received;
  EXPECT_EQ(received.rfind(R"({"schemaVersion":1,"processId":)", 0), 0u) << received;
  // The handle kills and reaps it again when dropped: nothing is left running either way.
  (void)service->kill();
}

TEST(EndToEnd, WithoutConsoleTheForegroundServiceStopsOnSigterm) {
  Installed installed;
  auto service = installed.start({});
  ASSERT_TRUE(service.has_value()) << service.error();
  ASSERT_TRUE(installed.wait_for(installed.log));
  ::kill(static_cast<pid_t>(service->pid()), SIGTERM);
  auto status = service->wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_NE(read_file(installed.log).find("Z Starting the file observation trace.\n"), std::string::npos);
}

}  // namespace
}  // namespace tessaryn::observer
