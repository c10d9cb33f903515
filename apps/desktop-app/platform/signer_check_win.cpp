/*
 * Gathers the system folder, the Windows folder and the running program's path, then starts the
 * shared PowerShell comparison between `file` and that program. If any of the three paths cannot
 * be found, the answer is false and nothing is started.
 */
#include "platform/signer_check.hpp"

#include <windows.h>

#include <string>

namespace tessaryn::platform {
namespace {

std::filesystem::path system_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    // When the buffer is big enough, the call returns the length without the terminating NUL.
    // Otherwise it returns the size needed including the NUL, and the loop resizes to that and
    // tries again.
    const UINT n = GetSystemDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

std::filesystem::path windows_folder() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const UINT n = GetSystemWindowsDirectoryW(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(n);
  }
}

std::filesystem::path running_program() {
  std::wstring buffer(MAX_PATH, L'\0');
  // GetModuleFileNameW truncates and returns the buffer size when the path does not fit. The
  // buffer doubles until 32768 characters, and after that an empty path is returned.
  while (buffer.size() <= 32768) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) {
      buffer.resize(n);
      return std::filesystem::path(buffer);
    }
    buffer.resize(buffer.size() * 2);
  }
  return {};
}

}  // namespace

std::filesystem::path system_powershell_path() {
  const auto system = system_folder();
  if (system.empty()) return {};
  return system / L"WindowsPowerShell" / L"v1.0" / L"powershell.exe";
}

bool shares_signer_with_running_program(const std::filesystem::path& file,
                                        std::chrono::milliseconds timeout) {
  const auto powershell = system_powershell_path();
  const auto application = running_program();
  const auto windows = windows_folder();
  // A missing path gives false without starting a child.
  if (powershell.empty() || application.empty() || windows.empty()) return false;
  const auto command = signer_check_command(powershell, file, application, windows);
  return command && run_signer_check_command(*command, timeout);
}

}  // namespace tessaryn::platform
