/*
 * Reports, turns on or turns off a launch-at-login entry through two per-user registry values that
 * share one name: the command line under the Run key, and an approval flag under the
 * StartupApproved Run key. Enabling writes the command first and the approval second. Disabling
 * deletes both and treats a value that is already absent as done. The check reads the command,
 * then consults the approval. Each entry point vets the name with value_name before any registry
 * call, and registry status codes end up in the returned messages.
 */
#include <windows.h>

#include <array>
#include <vector>

#include "platform/autostart.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
// What the system settings write for an entry that is switched on.
constexpr std::array<BYTE, 12> approved_enabled{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

std::string error_text(LSTATUS code) { return "error " + std::to_string(code); }

// Rejects an empty name, or one holding any byte below 0x20 or DEL, so a registry value name never
// carries control characters. A name whose wide conversion comes out empty is refused too.
Result<std::wstring> value_name(const AutostartEntry& entry) {
  bool plain = !entry.name.empty();
  for (char c : entry.name) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  const std::wstring name = to_wide(entry.name);
  if (!plain || name.empty()) return fail("The launch-at-login entry's name is not usable.");
  return name;
}

Status set_value(const wchar_t* key_path, const std::wstring& name, DWORD type, const BYTE* data,
                 DWORD size) {
  HKEY key = nullptr;
  // RegCreateKeyExW opens the key, or creates it when it is absent, so a user without a
  // StartupApproved key still gets one. The handle is closed whether or not the write succeeded,
  // and a failing open or a failing write lead to the same message.
  LSTATUS code = RegCreateKeyExW(HKEY_CURRENT_USER, key_path, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                 &key, nullptr);
  if (code == ERROR_SUCCESS) {
    code = RegSetValueExW(key, name.c_str(), 0, type, data, size);
    RegCloseKey(key);
  }
  if (code != ERROR_SUCCESS) return fail("The launch-at-login setting could not be written (" + error_text(code) + ").");
  return {};
}

}  // namespace

Result<bool> autostart_is_enabled(const AutostartEntry& entry) {
  auto name = value_name(entry);
  if (!name) return fail(name.error());
  DWORD size = 0;
  LSTATUS code = RegGetValueW(HKEY_CURRENT_USER, run_key, name->c_str(),
                              RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, nullptr, &size);
  // No Run value means the entry is not registered, which is a plain false rather than an error.
  if (code == ERROR_FILE_NOT_FOUND) return false;
  if (code != ERROR_SUCCESS) return fail("The launch-at-login setting could not be read (" + error_text(code) + ").");

  // This call passes no buffer and only asks for the size. A missing approval value means the Run
  // value alone decides, so the entry counts as enabled.
  size = 0;
  code = RegGetValueW(HKEY_CURRENT_USER, approved_key, name->c_str(), RRF_RT_REG_BINARY, nullptr, nullptr, &size);
  if (code == ERROR_FILE_NOT_FOUND) return true;
  if (code != ERROR_SUCCESS) return fail("The launch-at-login approval could not be read (" + error_text(code) + ").");
  // At least one byte, so data[0] stays addressable. The second read updates size, and a
  // zero-length approval value is taken as enabled.
  std::vector<BYTE> data(std::max<DWORD>(size, 1));
  code = RegGetValueW(HKEY_CURRENT_USER, approved_key, name->c_str(), RRF_RT_REG_BINARY, nullptr, data.data(), &size);
  if (code != ERROR_SUCCESS) return fail("The launch-at-login approval could not be read (" + error_text(code) + ").");
  // The settings mark a switched-off entry with an odd first byte (0x03), a switched-on one
  // with an even one (0x02, 0x06).
  return size == 0 || (data[0] & 0x01) == 0;
}

Status autostart_enable(const AutostartEntry& entry) {
  auto name = value_name(entry);
  if (!name) return fail(name.error());
  if (entry.executable.empty()) return fail("The program to launch at login is not named.");
  auto line = autostart_command_line(entry);
  if (!line) return fail(line.error());
  const std::wstring command = to_wide(*line);
  // The size counts the terminating NUL, so a 5-character command writes (5 + 1) * 2 = 12 bytes.
  // The Run value goes first, so a failure here leaves no approval behind without a command.
  if (auto written = set_value(run_key, *name, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                               static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
      !written) {
    return written;
  }
  return set_value(approved_key, *name, REG_BINARY, approved_enabled.data(),
                   static_cast<DWORD>(approved_enabled.size()));
}

Status autostart_disable(const AutostartEntry& entry) {
  auto name = value_name(entry);
  if (!name) return fail(name.error());
  for (const wchar_t* key : {run_key, approved_key}) {
    // Each value is deleted independently, and an absent value counts as removed, so disabling
    // twice succeeds.
    const LSTATUS code = RegDeleteKeyValueW(HKEY_CURRENT_USER, key, name->c_str());
    if (code != ERROR_SUCCESS && code != ERROR_FILE_NOT_FOUND) {
      return fail("The launch-at-login setting could not be removed (" + error_text(code) + ").");
    }
  }
  return {};
}

}  // namespace tessaryn::platform
