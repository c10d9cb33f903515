// The named pipe with real MinGW clients: a copy of the test client as tessaryn-desktop.exe beside
// the "service" is served, a copy elsewhere is disconnected, a second client finds the one
// instance busy.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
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

TEST(NamedPipe, ServesTheAgentBesideTheServiceOnly) {
  const auto dir = tessaryn::testing::scratch_dir("observer-pipe");
  const auto client = tessaryn::testing::executable_dir() / "tessaryn-observer-test-client.exe";
  std::filesystem::create_directories(dir / "other");
  std::filesystem::copy_file(client, dir / "tessaryn-desktop.exe");
  std::filesystem::copy_file(client, dir / "other" / "tessaryn-desktop.exe");

  PipeSystemOptions options;
  options.own_executable = dir / "tessaryn-file-observer.exe";
  auto system = make_system_pipe(options);
  auto queue = std::make_shared<ObservationQueue>();
  std::atomic<bool> running{true};
  std::thread server([&] { serve_observer_pipe(queue, *system, [&] { return running.load(); }); });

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

  running = false;
  for (int i = 0; i < 5; ++i) run_client(dir / "other" / "tessaryn-desktop.exe", {"connect-drop", "1"});
  server.join();
}

}  // namespace
}  // namespace tessaryn::observer
