// The named pipe \\.\pipe\tessaryn-file-observer for the local system account and interactive
// users, remote clients rejected by the system: several outbound instances listen while nobody
// is served, so a refused client never keeps the agent out, and one remains while the agent is.
// The handles are overlapped so that a write to a client that stopped reading can be given up
// after the stall limit instead of holding the pipe thread for good.
#include <windows.h>
#include <sddl.h>

#include <memory>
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

// One instance of the pipe and its pending wait for a client.
struct Instance {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE event = nullptr;  // signalled when a client connected
  OVERLAPPED overlapped{};
  bool pending = false;  // a ConnectNamedPipe is under way
};

class WinPipeSystem final : public PipeSystem {
 public:
  explicit WinPipeSystem(PipeSystemOptions options) : options_(std::move(options)) {}
  WinPipeSystem(const WinPipeSystem&) = delete;
  WinPipeSystem& operator=(const WinPipeSystem&) = delete;
  ~WinPipeSystem() override { close(); }

  // The first instance claims the name; the others let an agent in while a refused client is
  // still being checked or dropped.
  bool create() override {
    close();
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
      return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
    for (int i = 0; i < kListeningInstances; ++i) {
      const DWORD first = i == 0 ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
      HANDLE pipe = CreateNamedPipeW(kPipeName, PIPE_ACCESS_OUTBOUND | FILE_FLAG_OVERLAPPED | first,
                                     PIPE_REJECT_REMOTE_CLIENTS | PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT,
                                     kListeningInstances, kPipeBufferSize, kPipeBufferSize, 0, &attributes);
      if (pipe == INVALID_HANDLE_VALUE) break;
      auto instance = std::make_unique<Instance>();
      instance->pipe = pipe;
      instance->event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      instances_.push_back(std::move(instance));
      if (instances_.back()->event == nullptr || !listen(*instances_.back())) break;
    }
    LocalFree(descriptor);
    if (instances_.empty() || instances_.front()->event == nullptr) {
      close();
      return false;
    }
    return true;
  }

  bool connect() override {
    current_ = kNone;
    while (!instances_.empty()) {
      std::vector<HANDLE> events;
      for (const auto& instance : instances_) events.push_back(instance->event);
      const DWORD waited = WaitForMultipleObjects(static_cast<DWORD>(events.size()), events.data(), FALSE, INFINITE);
      if (waited >= WAIT_OBJECT_0 + events.size()) return false;
      const std::size_t index = waited - WAIT_OBJECT_0;
      Instance& instance = *instances_[index];
      DWORD ignored = 0;
      const bool connected = !instance.pending || GetOverlappedResult(instance.pipe, &instance.overlapped, &ignored, FALSE);
      instance.pending = false;
      ResetEvent(instance.event);
      if (connected) {
        current_ = index;
        return true;
      }
      // The client left before it was seen: this instance listens again.
      DisconnectNamedPipe(instance.pipe);
      if (!listen(instance)) return false;
    }
    return false;
  }

  // While one agent is served the other instances are gone, so a second client finds the pipe busy.
  void serve_only_current() override {
    if (current_ == kNone) return;
    for (std::size_t i = 0; i < instances_.size(); ++i) {
      if (i != current_) release(*instances_[i]);
    }
    auto served = std::move(instances_[current_]);
    instances_.clear();
    instances_.push_back(std::move(served));
    current_ = 0;
  }

  std::optional<std::uint32_t> client_process_id() override {
    ULONG process_id = 0;
    if (current_ == kNone || !GetNamedPipeClientProcessId(instances_[current_]->pipe, &process_id)) return std::nullopt;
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
    if (current_ == kNone) return false;
    const HANDLE pipe = instances_[current_]->pipe;
    Event event;
    if (event.get() == nullptr) return false;
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    DWORD written = 0;
    if (!WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &overlapped)) {
      if (GetLastError() != ERROR_IO_PENDING) return false;
      const DWORD limit = static_cast<DWORD>(options_.stall_limit.count());
      if (WaitForSingleObject(event.get(), limit) != WAIT_OBJECT_0) {
        // The client stopped reading: the write is given up and the line counts as dropped.
        CancelIoEx(pipe, &overlapped);
        GetOverlappedResult(pipe, &overlapped, &written, TRUE);
        return false;
      }
    }
    if (!GetOverlappedResult(pipe, &overlapped, &written, TRUE)) return false;
    return written == bytes.size();
  }

  // The client is dropped at once and its instance waits for the next one.
  void disconnect() override {
    if (current_ == kNone) return;
    Instance& instance = *instances_[current_];
    current_ = kNone;
    DisconnectNamedPipe(instance.pipe);
    listen(instance);
  }

  void close() override {
    for (auto& instance : instances_) release(*instance);
    instances_.clear();
    current_ = kNone;
  }

  void sleep(std::chrono::milliseconds duration) override { Sleep(static_cast<DWORD>(duration.count())); }

 private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

  // Starts waiting for a client on the instance; its event is set once one is there.
  static bool listen(Instance& instance) {
    instance.overlapped = OVERLAPPED{};
    instance.overlapped.hEvent = instance.event;
    ResetEvent(instance.event);
    instance.pending = false;
    if (ConnectNamedPipe(instance.pipe, &instance.overlapped)) return SetEvent(instance.event) != FALSE;
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      instance.pending = true;
      return true;
    }
    if (error == ERROR_PIPE_CONNECTED) return SetEvent(instance.event) != FALSE;
    return false;
  }

  static void release(Instance& instance) {
    if (instance.pending) {
      DWORD ignored = 0;
      CancelIoEx(instance.pipe, &instance.overlapped);
      GetOverlappedResult(instance.pipe, &instance.overlapped, &ignored, TRUE);
      instance.pending = false;
    }
    if (instance.pipe != INVALID_HANDLE_VALUE) CloseHandle(instance.pipe);
    if (instance.event != nullptr) CloseHandle(instance.event);
    instance.pipe = INVALID_HANDLE_VALUE;
    instance.event = nullptr;
  }

  PipeSystemOptions options_;
  // Each in its own allocation: the system writes to an instance's OVERLAPPED while it waits.
  std::vector<std::unique_ptr<Instance>> instances_;
  std::size_t current_ = kNone;
};

}  // namespace

std::unique_ptr<PipeSystem> make_system_pipe(PipeSystemOptions options) {
  return std::make_unique<WinPipeSystem>(std::move(options));
}

}  // namespace tessaryn::observer
