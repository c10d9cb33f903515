// The pipe client's connector over a real named pipe served by the test: the server's process
// is checked before anything is read, and a silent server is given up.
#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/observer_pipe.hpp"
#include "protection/file_observer_client.hpp"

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

}  // namespace
}  // namespace tessaryn
