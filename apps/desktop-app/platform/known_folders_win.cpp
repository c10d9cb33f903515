/*
 * Resolves known folders through the shell's known-folder API and reads environment variables as
 * wide text on Windows. The UTF-8 reader and the path reader share one wide lookup, which sizes
 * its buffer from a first call and retries if the variable grows in between. The factory ignores
 * the environment lookup.
 */
#include <windows.h>
#include <initguid.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "platform/known_folders.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

std::optional<std::filesystem::path> shell_folder(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  std::optional<std::filesystem::path> result;
  // An empty path is treated as no folder.
  if (SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0') result = std::filesystem::path(raw);
  // The shell's buffer is freed on success and failure alike; CoTaskMemFree ignores null.
  CoTaskMemFree(raw);
  return result;
}

class WindowsKnownFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> get(KnownFolder folder) const override {
    switch (folder) {
      case KnownFolder::local_app_data:
        return shell_folder(FOLDERID_LocalAppData);
      case KnownFolder::roaming_app_data:
        return shell_folder(FOLDERID_RoamingAppData);
      case KnownFolder::profile:
        return shell_folder(FOLDERID_Profile);
      case KnownFolder::program_data:
        return shell_folder(FOLDERID_ProgramData);
    }
    return std::nullopt;
  }
};

std::optional<std::wstring> wide_environment_variable(std::string_view name) {
  std::wstring wide_name = to_wide(name);
  // Cleared first, because a zero return is told apart only by the last error: not found means
  // unset, anything else is an empty value.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::wstring();
  }
  for (;;) {
    std::wstring value(n, L'\0');
    SetLastError(ERROR_SUCCESS);
    // When the buffer is too small the call returns the size needed, terminator included; when it
    // fits, the length without it, so written < n means the value is complete.
    DWORD written = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
    if (written == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    if (written < n) {
      value.resize(written);
      return value;
    }
    n = written;  // grew in between
  }
}

}  // namespace

std::optional<std::string> system_environment_variable(std::string_view name) {
  auto value = wide_environment_variable(name);
  if (!value) return std::nullopt;
  return to_utf8(*value);
}

std::optional<std::filesystem::path> system_environment_path(std::string_view name) {
  auto value = wide_environment_variable(name);
  if (!value) return std::nullopt;
  return std::filesystem::path(std::move(*value));
}

std::unique_ptr<KnownFolders> make_system_known_folders(EnvironmentLookup) {
  return std::make_unique<WindowsKnownFolders>();
}

}  // namespace tessaryn::platform
