/*
 * Runs the system folder's reg.exe to query MachineGuid in the 64-bit registry view and returns
 * its captured standard output.
 */
#include <windows.h>

#include <string>

#include "platform/machine_guid.hpp"
#include "platform/process.hpp"

namespace tessaryn::platform {

Result<std::string> read_machine_guid_report(std::chrono::milliseconds timeout) {
  // By absolute path in the system folder: never a reg.exe found in the current folder or PATH.
  wchar_t folder[MAX_PATH];
  const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
  // A result of MAX_PATH or more is the size the path would need, so it did not fit the buffer.
  if (length == 0 || length >= MAX_PATH) return fail("The system folder could not be found.");
  SpawnOptions options;
  options.program = std::filesystem::path(std::wstring(folder, length)) / L"reg.exe";
  options.args = {"query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid",
                  "/reg:64"};
  options.inherit_environment = true;
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Pipe;
  options.stderr_mode = StdioMode::Pipe;
  options.hide_console = true;
  auto captured = run_and_capture(options, timeout);
  if (!captured) return fail(std::move(captured.error()));
  // Standard error is piped but dropped; only standard output is returned.
  return std::move(captured->stdout_text);
}

}  // namespace tessaryn::platform
