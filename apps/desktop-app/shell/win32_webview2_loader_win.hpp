#pragma once
// Our own loader of the installed WebView2 runtime: finds it through the registration its
// installer writes, loads the runtime's library for this process's architecture and asks it for
// an environment. Main thread only (an STA with the shell's message loop).
#include <windows.h>

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/win32_webview2_api_win.hpp"

namespace tessaryn::win32 {

// Under HKLM (then HKCU), in the 32-bit view: one key per release channel whose value
// "EBWebView" names the runtime's version folder.
inline constexpr std::wstring_view webview2_client_state_key = L"Software\\Microsoft\\EdgeUpdate\\ClientState\\";
inline constexpr std::wstring_view webview2_folder_value = L"EBWebView";
// Release channels, most stable first: the runtime, then the beta, dev and canary builds.
inline constexpr std::array<std::wstring_view, 4> webview2_channels{
    L"{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",
    L"{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}", L"{65C35B14-6C1D-4122-AC46-7148CC9D6497}"};
inline constexpr std::wstring_view webview2_library_name = L"EmbeddedBrowserWebView.dll";
inline constexpr char webview2_entry_point[] = "CreateWebViewEnvironmentWithOptionsInternal";

// "0x80004005": a failure code of the runtime, for logs and sentences.
std::string hresult_text(HRESULT code);

// "x64", "x86" or "arm64": the runtime folder that matches this process.
std::wstring_view process_architecture();

struct WebView2Runtime {
  std::filesystem::path version_folder;  // the registered value
  std::filesystem::path library;         // <version folder>\EBWebView\<arch>\EmbeddedBrowserWebView.dll
  std::wstring_view channel;
  bool per_user = false;
};

// Which registrations the search may take. The per-user ones are the user's to write: an
// elevated process taking one would load a library of the user's choosing.
enum class RuntimeRegistrations { machine_then_user, machine_only };

// machine_only when this process runs elevated (or its token cannot be read).
RuntimeRegistrations runtime_registrations_for_this_process();

// The installed runtime: channel by channel, most stable first, the per-machine registration and
// then (unless machine_only) the per-user one; the first whose value is an absolute folder
// holding the library for `architecture`. None when no registration qualifies.
std::optional<WebView2Runtime> find_webview2_runtime(
    RuntimeRegistrations registrations = runtime_registrations_for_this_process(),
    std::wstring_view architecture = process_architecture());

using EnvironmentCreated = std::function<void(HRESULT, webview2::ICoreWebView2Environment*)>;

// Loads the runtime's library (kept for the life of the process) and starts creating an
// environment whose data lives in `user_data_folder`; `created` runs later on this thread's loop
// (with a borrowed environment, or a failure code). The calling thread joins a single-threaded
// apartment first. A failure to start is a sentence; `created` then never runs.
Status create_webview2_environment(const WebView2Runtime& runtime, const std::filesystem::path& user_data_folder,
                                   EnvironmentCreated created);

}  // namespace tessaryn::win32
