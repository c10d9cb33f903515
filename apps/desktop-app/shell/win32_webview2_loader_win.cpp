/*
 * Finds the installed WebView2 runtime through its registry registration, checks that the
 * registered folder holds the library for this process's architecture, and then loads that library
 * and calls its environment export directly. registered_folder reads one registry value.
 * runtime_library turns that value into a library path or rejects it. find_webview2_runtime walks
 * the channels and hives through both. create_webview2_environment takes a runtime from that
 * search and must run on the thread whose message loop later delivers the completion.
 */
#include "shell/win32_webview2_loader_win.hpp"

#include <objbase.h>

#include <cstdio>
#include <string>

#include "platform/wide_string_win.hpp"

namespace tessaryn::win32 {
namespace {

using webview2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler;
using webview2::ICoreWebView2Environment;

// The library's export: (check for a running instance, runtime kind, user data folder, options,
// completion handler). Kind 0 is an installed (evergreen) runtime.
using CreateEnvironmentInternal = HRESULT(STDAPICALLTYPE*)(bool, int, PCWSTR, IUnknown*,
                                                           ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler*);
constexpr int installed_runtime = 0;

// Reads the folder value under one channel's key, or returns none when the key or a string value
// is missing. The first RegGetValueW call only asks for the size in bytes, terminator included,
// and the second fills a buffer of that many wide characters.
std::optional<std::wstring> registered_folder(HKEY root, std::wstring_view channel) {
  const std::wstring key = std::wstring(webview2_client_state_key) + std::wstring(channel);
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_32KEY, &opened) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  const std::wstring name(webview2_folder_value);
  DWORD bytes = 0;
  LSTATUS status = RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  std::optional<std::wstring> value;
  // A size below one wide character means there is no text at all, so an empty value counts as
  // missing.
  if (status == ERROR_SUCCESS && bytes >= sizeof(wchar_t)) {
    std::wstring text(bytes / sizeof(wchar_t), L'\0');
    status = RegGetValueW(opened, nullptr, name.c_str(), RRF_RT_REG_SZ, nullptr, text.data(), &bytes);
    if (status == ERROR_SUCCESS) {
      // Trims the terminator: a value of "C:\R" reports 10 bytes, which gives 5 characters, and
      // the resize leaves 4.
      text.resize(wcsnlen(text.c_str(), text.size()));
      value = std::move(text);
    }
  }
  RegCloseKey(opened);
  return value;
}

// A relative value would make the load depend on the current folder: only absolute folders count.
std::optional<std::filesystem::path> runtime_library(const std::wstring& folder, std::wstring_view architecture) {
  if (folder.empty()) return std::nullopt;
  const std::filesystem::path version_folder(folder);
  if (!version_folder.is_absolute()) return std::nullopt;
  // The error_code overloads keep a missing or unreadable path from throwing, so each check just
  // reports false.
  std::error_code error;
  if (!std::filesystem::is_directory(version_folder, error)) return std::nullopt;
  const std::filesystem::path library =
      version_folder / L"EBWebView" / std::wstring(architecture) / std::wstring(webview2_library_name);
  if (!std::filesystem::is_regular_file(library, error)) return std::nullopt;
  return library;
}

}  // namespace

std::string hresult_text(HRESULT code) {
  char hex[16];
  // The unsigned cast prints a negative code as eight hex digits; "0x", the eight digits and the
  // terminator fit in the 16 bytes.
  std::snprintf(hex, sizeof hex, "0x%08lX", static_cast<unsigned long>(code));
  return hex;
}

// Fixed at compile time, so it names the build's architecture rather than the machine's.
std::wstring_view process_architecture() {
#if defined(__aarch64__) || defined(_M_ARM64)
  return L"arm64";
#elif defined(__x86_64__) || defined(_M_X64)
  return L"x64";
#else
  return L"x86";
#endif
}

RuntimeRegistrations runtime_registrations_for_this_process() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return RuntimeRegistrations::machine_only;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  const BOOL read = GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size);
  // The token is closed before the result is checked, so neither path leaks it.
  CloseHandle(token);
  if (!read || elevation.TokenIsElevated != 0) return RuntimeRegistrations::machine_only;
  return RuntimeRegistrations::machine_then_user;
}

std::optional<WebView2Runtime> find_webview2_runtime(RuntimeRegistrations registrations,
                                                     std::wstring_view architecture) {
  // Channel is the outer loop, so a per-user stable registration beats a per-machine beta one,
  // while a per-machine stable one beats both.
  for (std::wstring_view channel : webview2_channels) {
    for (const bool per_user : {false, true}) {
      if (per_user && registrations == RuntimeRegistrations::machine_only) continue;
      auto folder = registered_folder(per_user ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, channel);
      if (!folder) continue;
      if (auto library = runtime_library(*folder, architecture)) {
        return WebView2Runtime{std::filesystem::path(*folder), *library, channel, per_user};
      }
    }
  }
  return std::nullopt;
}

Status create_webview2_environment(const WebView2Runtime& runtime, const std::filesystem::path& user_data_folder,
                                   EnvironmentCreated created) {
  // The runtime's objects live in a single-threaded apartment: this thread's, whose loop
  // delivers the callbacks.
  const HRESULT joined = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  // S_FALSE, returned when this thread is already in an STA, passes this check; a thread already
  // in a multithreaded apartment fails here.
  if (FAILED(joined)) {
    return fail("The web view needs a single-threaded apartment on the window thread (" + hresult_text(joined) + ").");
  }
  // The runtime's own libraries load from its folder, not from the program's.
  HMODULE library = LoadLibraryExW(runtime.library.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (library == nullptr) {
    return fail("The WebView2 runtime could not be loaded: " + platform::system_text(GetLastError()));
  }
  auto create = reinterpret_cast<CreateEnvironmentInternal>(
      reinterpret_cast<void*>(GetProcAddress(library, webview2_entry_point)));
  if (create == nullptr) return fail("The WebView2 runtime has no environment entry point.");

  // The handler owns `created` and reports S_OK to the runtime whatever outcome it passes on.
  auto handler = webview2::Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler>::make(
      [created = std::move(created)](HRESULT outcome, ICoreWebView2Environment* environment) -> HRESULT {
        created(outcome, environment);
        return S_OK;
      });
  const HRESULT started =
      create(true, installed_runtime, user_data_folder.c_str(), nullptr, handler.get());
  if (FAILED(started)) return fail("The WebView2 environment could not be created (" + hresult_text(started) + ").");
  return {};
}

}  // namespace tessaryn::win32
