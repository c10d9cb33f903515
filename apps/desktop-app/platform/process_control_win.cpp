// Processes on Windows: a Toolhelp snapshot for the list; one handle, opened for querying and
// terminating, serves both the image check and the termination.
#include <windows.h>

#include <tlhelp32.h>

#include "platform/process_control.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

namespace {

// The system's message for the code with a full stop added, the same form as the Linux errno
// sentences.
std::string system_sentence(DWORD error) { return system_text(error) + "."; }

class WinOpenedProcess final : public OpenedProcess {
 public:
  explicit WinOpenedProcess(HANDLE handle) : handle_(handle) {}
  // The handle is closed exactly once, since copying is deleted.
  ~WinOpenedProcess() override { CloseHandle(handle_); }
  WinOpenedProcess(const WinOpenedProcess&) = delete;
  WinOpenedProcess& operator=(const WinOpenedProcess&) = delete;

  Result<std::string> image_path() override {
    wchar_t buffer[520];
    // The size goes in as the buffer's capacity and comes back as the count of characters written,
    // without the terminator, so the view needs no scan.
    DWORD size = static_cast<DWORD>(std::size(buffer));
    if (!QueryFullProcessImageNameW(handle_, 0, buffer, &size)) return fail(system_sentence(GetLastError()));
    return to_utf8(std::wstring_view(buffer, size));
  }

  Status terminate(std::uint32_t exit_code) override {
    if (!TerminateProcess(handle_, exit_code)) return fail(system_sentence(GetLastError()));
    return {};
  }

 private:
  HANDLE handle_;
};

class WinProcessControl final : public ProcessControl {
 public:
  Result<std::vector<RunningProcess>> snapshot() override {
    std::vector<RunningProcess> processes;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    // An invalid handle with no error code set yields an empty list rather than a failure.
    if (snapshot == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error != 0) return fail(system_sentence(error));
      return processes;
    }
    PROCESSENTRY32W entry{};
    // dwSize must be set before the first Process32FirstW call.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
      const std::size_t capacity = std::size(entry.szExeFile);
      std::size_t length = 0;
      while (length < capacity && entry.szExeFile[length] != L'\0') ++length;
      processes.push_back({entry.th32ProcessID, to_utf8(std::wstring_view(entry.szExeFile, length))});
    }
    CloseHandle(snapshot);
    return processes;
  }

  Result<std::unique_ptr<OpenedProcess>> open(std::uint32_t process_id) override {
    // One handle carries both rights, so image_path and terminate act on this same process object
    // even when the identifier is later reused.
    HANDLE handle = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE, FALSE, process_id);
    if (handle == nullptr) return fail(system_sentence(GetLastError()));
    return std::unique_ptr<OpenedProcess>(std::make_unique<WinOpenedProcess>(handle));
  }
};

}  // namespace

ProcessControl& system_process_control() {
  // A function-local static is built once on first use and shared by all callers.
  static WinProcessControl control;
  return control;
}

}  // namespace tessaryn::platform
