// The pipe client's connector over a real named pipe served by the test: the server's process
// is checked before anything is read, and a silent server is given up.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/process.hpp"
#include "testing/support/test_support.hpp"

#include "platform/observer_pipe.hpp"
#include "guard/file_observer_client.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

// One outbound pipe instance of the service's name, as the service creates it.
class PipeServer {
 public:
  PipeServer() {
    pipe_ = CreateNamedPipeW(L"\\\\.\\pipe\\tessaryn-file-observer", PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  }
  ~PipeServer() {
    if (thread_.joinable()) thread_.join();
    CloseHandle(pipe_);
  }
  bool created() const { return pipe_ != INVALID_HANDLE_VALUE; }
  // Accepts one client, writes `text` and keeps the pipe open until `release`.
  void serve(std::string text, HANDLE release) {
    thread_ = std::thread([this, text = std::move(text), release] {
      if (!ConnectNamedPipe(pipe_, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
      DWORD written = 0;
      if (!text.empty()) WriteFile(pipe_, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
      WaitForSingleObject(release, 10000);
      DisconnectNamedPipe(pipe_);
    });
  }

 private:
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  std::thread thread_;
};

std::unique_ptr<platform::ObserverConnector> connector_expecting(std::optional<std::uint32_t> service) {
  platform::ObserverConnectorOptions options;
  options.service_process_id = [service](std::uint32_t) { return service; };
  return platform::make_system_observer_connector(options);
}

TEST(ObserverPipeWin, TheServiceProcessIsReadAndASilentServerTimesOut) {
  PipeServer server;
  ASSERT_TRUE(server.created());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  server.serve("{\"a\":1}\n", release);
  auto connection = connector_expecting(GetCurrentProcessId())->connect();
  ASSERT_TRUE(connection) << connection.error();
  char buffer[4096];
  auto read = (*connection)->read(buffer, 10s);
  ASSERT_EQ(read.status, platform::ObserverReadStatus::data);
  EXPECT_EQ(std::string(buffer, read.count), "{\"a\":1}\n");
  EXPECT_EQ((*connection)->read(buffer, 50ms).status, platform::ObserverReadStatus::timed_out);
  SetEvent(release);
  EXPECT_EQ((*connection)->read(buffer, 10s).status, platform::ObserverReadStatus::closed);
  CloseHandle(release);
}

// Reads that time out while the server keeps writing: a read that completed just before its
// cancel keeps its bytes, so every numbered line arrives once and in order.
TEST(ObserverPipeWin, AReadCutShortByItsWaitKeepsWhatArrived) {
  HANDLE pipe = CreateNamedPipeW(L"\\\\.\\pipe\\tessaryn-file-observer", PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_REJECT_REMOTE_CLIENTS, 1, 65536, 65536, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  constexpr int lines = 3000;
  std::thread writer([pipe] {
    if (!ConnectNamedPipe(pipe, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) return;
    for (int i = 0; i < lines; ++i) {
      const std::string line = std::to_string(i) + "\n";
      DWORD written = 0;
      if (!WriteFile(pipe, line.data(), static_cast<DWORD>(line.size()), &written, nullptr)) break;
      if (i % 7 == 0) Sleep(1);
    }
    FlushFileBuffers(pipe);
    DisconnectNamedPipe(pipe);
  });
  auto connection = connector_expecting(GetCurrentProcessId())->connect();
  ASSERT_TRUE(connection) << connection.error();
  std::string received;
  char buffer[4096];
  for (;;) {
    const auto read = (*connection)->read(buffer, 1ms);
    if (read.status == platform::ObserverReadStatus::timed_out) continue;
    if (read.status != platform::ObserverReadStatus::data) break;
    received.append(buffer, read.count);
  }
  writer.join();
  CloseHandle(pipe);
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected) << "lines were lost or reordered";
}

TEST(ObserverPipeWin, AServerThatIsNotTheServiceIsRefused) {
  PipeServer server;
  ASSERT_TRUE(server.created());
  HANDLE release = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  server.serve("{}\n", release);
  EXPECT_FALSE(connector_expecting(GetCurrentProcessId() + 4)->connect());
  // The service manager knows no such service here: refused as well.
  EXPECT_FALSE(platform::make_system_observer_connector()->connect());
  CloseHandle(release);
}

TEST(ObserverPipeWin, NoPipeNoConnection) {
  EXPECT_FALSE(connector_expecting(GetCurrentProcessId())->connect());
}

std::string sc(std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program = "sc.exe";
  options.search_path = true;
  options.args = std::move(args);
  options.inherit_environment = true;
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  auto child = platform::spawn(options);
  if (!child) return child.error();
  auto output = child->collect_output();
  return output ? output->stdout_text + output->stderr_text : output.error();
}

// The real service under Wine's service manager: the pipe's server is the process the manager
// reports for "TessarynFileObserver", so the system connector accepts it.
TEST(ObserverPipeWin, TheRunningServiceIsVerifiedThroughTheServiceManager) {
  const auto dir = testing::scratch_dir("observer-client-service");
  std::filesystem::copy_file(testing::executable_dir() / "tessaryn-file-observer.exe", dir / "tessaryn-file-observer.exe",
                             std::filesystem::copy_options::overwrite_existing);
  sc({"stop", "TessarynFileObserver"});
  sc({"delete", "TessarynFileObserver"});
  sc({"create", "TessarynFileObserver", "binPath=", (dir / "tessaryn-file-observer.exe").string(), "start=", "demand"});
  sc({"start", "TessarynFileObserver"});
  auto connector = platform::make_system_observer_connector();
  Result<std::unique_ptr<platform::ObserverConnection>> connection = fail("not tried");
  for (int i = 0; i < 100 && !connection; ++i) {
    connection = connector->connect();
    if (!connection) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(connection) << connection.error();
  connection = fail("closed");
  sc({"stop", "TessarynFileObserver"});
  for (int i = 0; i < 50; ++i) {
    if (sc({"query", "TessarynFileObserver"}).find("STOPPED") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  sc({"delete", "TessarynFileObserver"});
}

}  // namespace
}  // namespace tessaryn
