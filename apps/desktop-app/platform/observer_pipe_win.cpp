// The named pipe of the file-observation service, as its client.
#include <windows.h>

#include <optional>
#include <string>

#include "platform/observer_pipe.hpp"

namespace tessaryn::platform {
namespace {

constexpr wchar_t pipe_path[] = L"\\\\.\\pipe\\tessaryn-file-observer";
constexpr wchar_t service_name_w[] = L"TessarynFileObserver";

// Closes a service-manager handle when it goes out of scope; a null handle is held but never
// closed.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// The process of the service as its manager reports it; 0 while it is not running.
std::optional<std::uint32_t> scm_service_process_id(std::uint32_t) {
  // The pid argument is ignored; the service handle outlives the manager handle, which is closed
  // when the inner block ends.
  std::optional<ScHandle> service;
  {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return std::nullopt;
    service.emplace(OpenServiceW(manager.get(), service_name_w, SERVICE_QUERY_STATUS));
  }
  // emplace has always run by here, so the optional holds a handle, null when the service could
  // not be opened.
  if (service->get() == nullptr) return std::nullopt;
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service->get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status), sizeof status,
                            &needed)) {
    return std::nullopt;
  }
  // A stopped service reports 0, which passes through and fails verification.
  return static_cast<std::uint32_t>(status.dwProcessId);
}

class PipeConnection final : public ObserverConnection {
 public:
  // Takes ownership of both handles; the one manual-reset event serves every read.
  PipeConnection(HANDLE pipe, HANDLE event) : pipe_(pipe), event_(event) {}
  PipeConnection(const PipeConnection&) = delete;
  PipeConnection& operator=(const PipeConnection&) = delete;
  ~PipeConnection() override {
    CloseHandle(pipe_);
    CloseHandle(event_);
  }

  ObserverRead read(std::span<char> buffer, std::chrono::milliseconds wait) override {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event_;
    // Reset before each read, because a manual-reset event stays signalled from the previous
    // completion.
    ResetEvent(event_);
    DWORD count = 0;
    const DWORD size = static_cast<DWORD>(buffer.size());
    // An overlapped ReadFile may still finish at once; its result is then collected below without
    // waiting.
    if (!ReadFile(pipe_, buffer.data(), size, &count, &overlapped)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return {ObserverReadStatus::closed, 0};
      if (error != ERROR_IO_PENDING) return {ObserverReadStatus::failed, 0};
      const DWORD waited = WaitForSingleObject(event_, static_cast<DWORD>(wait.count()));
      if (waited != WAIT_OBJECT_0) {
        // The read must be over before its buffer goes away. It may have completed before the
        // cancel took effect: what it delivered is kept, or those bytes would be lost.
        CancelIoEx(pipe_, &overlapped);
        // TRUE blocks until the system is done with the stack-held OVERLAPPED as well as the
        // buffer.
        if (GetOverlappedResult(pipe_, &overlapped, &count, TRUE) && count > 0) {
          return {ObserverReadStatus::data, count};
        }
        return {waited == WAIT_TIMEOUT ? ObserverReadStatus::timed_out : ObserverReadStatus::failed, 0};
      }
    }
    // The event has signalled, so FALSE is enough; a broken pipe found at completion still means
    // closed.
    if (!GetOverlappedResult(pipe_, &overlapped, &count, FALSE)) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED) return {ObserverReadStatus::closed, 0};
      return {ObserverReadStatus::failed, 0};
    }
    // A zero-byte completion is taken as the end of the connection.
    if (count == 0) return {ObserverReadStatus::closed, 0};
    return {ObserverReadStatus::data, count};
  }

 private:
  HANDLE pipe_;
  HANDLE event_;
};

class PipeConnector final : public ObserverConnector {
 public:
  explicit PipeConnector(ObserverConnectorOptions options) : options_(std::move(options)) {
    // The default lookup is installed here, so connect calls service_process_id without checking
    // it.
    if (!options_.service_process_id) options_.service_process_id = scm_service_process_id;
  }

  Result<std::unique_ptr<ObserverConnection>> connect() override {
    // Identification level: the server may learn who connected but never act as this user.
    HANDLE pipe = CreateFileW(pipe_path, FILE_GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    // Any open failure, a busy pipe included, returns at once without waiting for a free instance.
    if (pipe == INVALID_HANDLE_VALUE) return fail("The observer pipe could not be opened.");
    ULONG server_pid = 0;
    std::optional<std::uint32_t> server;
    // Without the server's pid the service is never asked, and verification fails.
    if (GetNamedPipeServerProcessId(pipe, &server_pid)) server = static_cast<std::uint32_t>(server_pid);
    const auto service = server ? options_.service_process_id(*server) : std::nullopt;
    if (!observer_server_verified(server, service)) {
      CloseHandle(pipe);
      return fail("The observer pipe's server is not the file observer service.");
    }
    // Made only after verification; manual reset and initially unsignalled, as read expects.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
      CloseHandle(pipe);
      return fail("The observer pipe's wait handle could not be created.");
    }
    return std::make_unique<PipeConnection>(pipe, event);
  }

 private:
  ObserverConnectorOptions options_;
};

}  // namespace

// Windows uses the fixed pipe name, so there is no socket path.
std::filesystem::path default_observer_socket_path() { return {}; }

std::unique_ptr<ObserverConnector> make_system_observer_connector(ObserverConnectorOptions options) {
  return std::make_unique<PipeConnector>(std::move(options));
}

}  // namespace tessaryn::platform
