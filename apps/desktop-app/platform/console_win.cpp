/*
 * Gets output out of a GUI program with no console of its own. The inherited standard output is
 * tried first: a console gets UTF-16 through WriteConsoleW, anything else gets raw bytes.
 * Otherwise the program briefly attaches to the parent's console. Standard error is written in
 * binary mode.
 */
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "base/text.hpp"
#include "platform/console.hpp"

namespace tessaryn::platform {
namespace {

bool write_all(HANDLE handle, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD written = 0;
    // At most 1 MiB (1 << 20 bytes) goes out per call; partial writes loop, and zero bytes written
    // counts as failure so the loop cannot spin.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 20));
    if (!WriteFile(handle, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

bool is_console(HANDLE handle) {
  DWORD mode = 0;
  return GetConsoleMode(handle, &mode) != 0;
}

void write_to_console(HANDLE console, std::string_view line) {
  const std::u16string wide = utf8_to_utf16_lossy(line);
  DWORD written = 0;
  WriteConsoleW(console, reinterpret_cast<const wchar_t*>(wide.data()),
                static_cast<DWORD>(wide.size()), &written, nullptr);
}

}  // namespace

void write_console_line(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  // A GUI program started with redirected handles (a pipe, a file) still has them.
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out != nullptr && out != INVALID_HANDLE_VALUE) {
    if (is_console(out)) {
      write_to_console(out, line);
      return;
    }
    if (write_all(out, line)) return;
  }
  // Reached with no usable standard output or after a failed write; the parent's console is opened
  // through CONOUT$ and detached again afterwards.
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                               nullptr);
  if (console != INVALID_HANDLE_VALUE) {
    write_to_console(console, line);
    CloseHandle(console);
  }
  FreeConsole();
}

void write_error_output(std::string_view text) {
  // Binary mode: a line ends in a bare line feed on every system, as MCP clients read it.
  _setmode(_fileno(stderr), _O_BINARY);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace tessaryn::platform
