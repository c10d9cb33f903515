// The named pipe with real MinGW clients: a copy of the test client as tessaryn-desktop.exe beside
// the "service" is served, a copy elsewhere is disconnected, a second client finds the one
// instance busy.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/file_observer_messages.hpp"
#include "base/text.hpp"
#include "pipe.hpp"
#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::observer {
namespace {

using namespace std::chrono_literals;

std::string run_client(const std::filesystem::path& program, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = program;
  options.args = std::move(args);
  options.stdout_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn(options);
  if (!child) return "spawn failed: " + child.error();
  auto output = child->collect_output();
  if (!output) return "collect failed";
  std::string text;
  for (char c : output->stdout_text) {
    if (c != '\r') text += c;
  }
  return text;
}

std::string own_record(std::string path) {
  wchar_t self[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::string image = utf16_to_utf8_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(self), n));
  ObservedOpen open{1, GetCurrentProcessId(), *extract_exe_name(image), std::move(path)};
  return serialize_observed_open(open).value();
}

// The server over the real pipe, with the test client installed as the agent beside the
// "service" and as a copy elsewhere; stopped by a few clients that wake it.
class PipeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tessaryn::testing::scratch_dir("observer-pipe");
    const auto client = tessaryn::testing::executable_dir() / "tessaryn-observer-test-client.exe";
    std::filesystem::create_directories(dir / "other");
    std::filesystem::copy_file(client, dir / "tessaryn-desktop.exe");
    std::filesystem::copy_file(client, dir / "other" / "tessaryn-desktop.exe");
    PipeSystemOptions options;
    options.own_executable = dir / "tessaryn-file-observer.exe";
    system = make_system_pipe(options);
    server = std::thread([this] { serve_observer_pipe(queue, *system, [this] { return running.load(); }); });
  }
  void TearDown() override {
    running = false;
    for (int i = 0; i < 5; ++i) run_client(dir / "other" / "tessaryn-desktop.exe", {"connect-drop", "1"});
    server.join();
  }

  std::filesystem::path dir;
  std::unique_ptr<PipeSystem> system;
  std::shared_ptr<ObservationQueue> queue = std::make_shared<ObservationQueue>();
  std::atomic<bool> running{true};
  std::thread server;
};

TEST_F(PipeServer, ServesTheAgentBesideTheServiceOnly) {
  const std::string line = own_record("C:\\Users\\ann\\plan.txt");
  queue->push(line);
  std::string served;
  for (int i = 0; i < 50; ++i) {
    served = run_client(dir / "tessaryn-desktop.exe", {"read", "1", "5000"});
    if (served != "connect failed\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served, line + "\n");

  std::string refused;
  for (int i = 0; i < 50; ++i) {
    queue->push(line);
    refused = run_client(dir / "other" / "tessaryn-desktop.exe", {"read", "1", "3000"});
    if (refused != "connect failed\n") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(refused, "<closed>\n");

  // While one agent is served, a second connection finds the one instance busy.
  std::string first;
  std::thread holder([&] {
    for (int i = 0; i < 50; ++i) {
      first = run_client(dir / "tessaryn-desktop.exe", {"read", "1", "6000", "", "second"});
      if (first != "connect failed\n") break;
      std::this_thread::sleep_for(100ms);
    }
  });
  std::this_thread::sleep_for(2500ms);  // past the refused client's pause, the holder is in
  EXPECT_EQ(run_client(dir / "tessaryn-desktop.exe", {"read", "1", "500"}), "connect failed\n");
  queue->push(own_record("C:\\Users\\ann\\second.txt"));
  holder.join();
  EXPECT_NE(first.find("second.txt"), std::string::npos) << first;
}

// A local user who connects again as soon as the server lets go, for 20 s: the agent that comes
// meanwhile is served at its first attempt and receives the file open.
TEST_F(PipeServer, AClientReconnectingInALoopNeverKeepsTheAgentOut) {
  std::string hostile;
  std::thread loop([&] { hostile = run_client(dir / "other" / "tessaryn-desktop.exe", {"reconnect-loop", "20000"}); });
  std::this_thread::sleep_for(2s);  // the loop is under way
  std::string out;
  int attempts = 0;
  while (attempts < 10 && out.find("while-hostile") == std::string::npos) {
    if (attempts++ > 0) std::this_thread::sleep_for(1s);
    queue->push(own_record("C:\\Users\\ann\\while-hostile.txt"));
    out = run_client(dir / "tessaryn-desktop.exe", {"read", "1", "5000", "", "while-hostile"});
  }
  loop.join();
  EXPECT_NE(out.find("while-hostile.txt"), std::string::npos) << out;
  EXPECT_EQ(attempts, 1) << "the agent waited behind the other client";
  EXPECT_GT(std::atoi(hostile.c_str()), 0) << "the other client was connected and dropped: " << hostile;
}

}  // namespace
}  // namespace tessaryn::observer
