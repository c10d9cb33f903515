/*
 * Reports the program's path through GetModuleFileNameW, doubling the buffer until the name fits,
 * and the process id from GetCurrentProcessId.
 */
#include <windows.h>

#include <vector>

#include "platform/executable.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

FileResult<std::filesystem::path> current_executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      FileError e;
      e.system_code = static_cast<int>(GetLastError());
      e.message = system_text(GetLastError());
      return std::unexpected(e);
    }
    // A count equal to the buffer size means the name was cut short. Only a smaller count is
    // complete, and a cut name at 260 retries with 520.
    if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
    if (buffer.size() >= 32768) {
      FileError e;
      e.system_code = ERROR_INSUFFICIENT_BUFFER;
      e.message = system_text(ERROR_INSUFFICIENT_BUFFER);
      return std::unexpected(e);
    }
    buffer.resize(buffer.size() * 2);
  }
}

std::uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace tessaryn::platform
