// The named pipe \\.\pipe\tessaryn-file-observer: one outbound instance for the local system
// account and interactive users, remote clients rejected by the system. The handle is
// overlapped so that a write to a client that stopped reading can be given up after the stall
// limit instead of holding the pipe thread for good.
#include <windows.h>
#include <sddl.h>

#include <vector>

#include "base/file_observer_messages.hpp"
#include "base/text.hpp"
#include "platform/path_utf8.hpp"
#include "pipe.hpp"

namespace tessaryn::observer {
namespace {

constexpr wchar_t kPipeSddl[] = L"D:P(A;;GA;;;SY)(A;;GR;;;IU)";
constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\tessaryn-file-observer";
constexpr DWORD kPipeBufferSize = 65536;

std::optional<std::string> strict_utf8(const wchar_t* text, std::size_t length) {
  auto converted = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), length));
  if (!converted) return std::nullopt;
  return std::move(*converted);
}

class Event {
 public:
  Event() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
  }
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_;
};

class WinPipeSystem final : public PipeSystem {
 public:
  explicit WinPipeSystem(PipeSystemOptions options) : options_(std::move(options)) {}
  WinPipeSystem(const WinPipeSystem&) = delete;
  WinPipeSystem& operator=(const WinPipeSystem&) = delete;
  ~WinPipeSystem() override { close(); }

  bool create() override {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    pipe_ = CreateNamedPipeW(kPipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
                             PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1,
                             kPipeBufferSize, kPipeBufferSize, 0, &attributes);
    LocalFree(descriptor);
    return pipe_ != INVALID_HANDLE_VALUE;
  }

  bool connect() override {
    Event event;
    if (event.get() == nullptr) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (ConnectNamedPipe(pipe_, &overlapped)) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    if (error != ERROR_IO_PENDING) return false;
    DWORD ignored = 0;
    return GetOverlappedResult(pipe_, &overlapped, &ignored, TRUE) != FALSE;
  }

  std::optional<std::uint32_t> client_process_id() override {
    ULONG process_id = 0;
    if (!GetNamedPipeClientProcessId(pipe_, &process_id)) return std::nullopt;
    return static_cast<std::uint32_t>(process_id);
  }

  std::optional<std::string> expected_client_image() override {
    std::filesystem::path own = options_.own_executable;
    if (own.empty()) {
      std::vector<wchar_t> buffer(32768);
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0 || n >= buffer.size()) return std::nullopt;
      auto text = strict_utf8(buffer.data(), n);
      if (!text) return std::nullopt;
      own = platform::path_from_utf8(*text);
    }
    const std::wstring expected = (own.parent_path() / L"tessaryn-desktop.exe").wstring();
    return strict_utf8(expected.data(), expected.size());
  }

  std::optional<ProcessIdentity> query_process_identity(std::uint32_t process_id) override {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (process == nullptr) return std::nullopt;
    std::optional<ProcessIdentity> identity;
    std::vector<wchar_t> image(32768);
    DWORD size = static_cast<DWORD>(image.size());
    HANDLE token = nullptr;
    if (QueryFullProcessImageNameW(process, 0, image.data(), &size) && OpenProcessToken(process, TOKEN_QUERY, &token)) {
      TOKEN_STATISTICS statistics{};
      DWORD length = 0;
      const BOOL read = GetTokenInformation(token, TokenStatistics, &statistics, sizeof statistics, &length);
      CloseHandle(token);
      auto path = read ? strict_utf8(image.data(), size) : std::nullopt;
      if (path) {
        const LUID luid = statistics.AuthenticationId;
        identity = ProcessIdentity{std::move(*path), (static_cast<std::uint64_t>(static_cast<std::uint32_t>(luid.HighPart)) << 32) |
                                                         luid.LowPart};
      }
    }
    CloseHandle(process);
    return identity;
  }

  bool write(std::string_view bytes) override {
    Event event;
    if (event.get() == nullptr) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD written = 0;
    if (!WriteFile(pipe_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const DWORD limit = static_cast<DWORD>(options_.stall_limit.count());
      if (WaitForSingleObject(event.get(), limit) != WAIT_OBJECT_0) {
        // The client stopped reading: the write is given up and the line counts as dropped.
        CancelIoEx(pipe_, &overlapped);
        GetOverlappedResult(pipe_, &overlapped, &written, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(pipe_, &overlapped, &written, TRUE)) return false;
    return written == bytes.size();
  }

  void disconnect() override {
    if (pipe_ != INVALID_HANDLE_VALUE) DisconnectNamedPipe(pipe_);
  }

  void close() override {
    if (pipe_ != INVALID_HANDLE_VALUE) CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }

  void sleep(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }

 private:
  PipeSystemOptions options_;
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<PipeSystem> make_system_pipe(PipeSystemOptions options) {
  return std::make_unique<WinPipeSystem>(std::move(options));
}

}  // namespace tessaryn::observer
