/*
 * Registers a URL scheme on Windows by writing string values under HKCU\Software\Classes\{scheme}:
 * the description, the "URL Protocol" marker, the icon and the open command. Each value goes
 * through set_default, which creates its key as needed, and the writes stop at the first failure.
 */
#include <windows.h>

#include "platform/url_scheme.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {
namespace {

// A null name writes the key's default value; the byte size includes the terminating null
// character.
Status set_default(const std::wstring& key_path, const wchar_t* name, const std::wstring& value) {
  HKEY key = nullptr;
  LSTATUS code = RegCreateKeyExW(HKEY_CURRENT_USER, key_path.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                 nullptr, &key, nullptr);
  if (code == ERROR_SUCCESS) {
    code = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
  }
  if (code != ERROR_SUCCESS) {
    return fail("The URL scheme's registration could not be written (error " + std::to_string(code) + ").");
  }
  return {};
}

}  // namespace

Status register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                           std::string_view description) {
  if (!is_usable_url_scheme(scheme)) return fail("The URL scheme is not usable.");
  const std::wstring exe = executable.wstring();
  // A double quote in the path would end the quoted program name early in the command and icon
  // values.
  if (exe.empty() || exe.find(L'"') != std::wstring::npos) {
    return fail("The program for the URL scheme is not usable.");
  }
  const std::wstring root = L"Software\\Classes\\" + to_wide(scheme);
  // Both the program and the link are quoted, so that a link with spaces or quotes stays one
  // argument and cannot add arguments of its own.
  const std::wstring command = L"\"" + exe + L"\" \"%1\"";
  // Each step runs only after the previous one succeeded; keys written before a failure stay in
  // the registry.
  Status written = set_default(root, nullptr, L"URL:" + to_wide(description));
  if (written) written = set_default(root, L"URL Protocol", L"");
  if (written) written = set_default(root + L"\\DefaultIcon", nullptr, L"\"" + exe + L"\",0");
  if (written) written = set_default(root + L"\\shell\\open\\command", nullptr, command);
  return written;
}

}  // namespace tessaryn::platform
