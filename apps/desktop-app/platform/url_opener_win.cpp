/*
 * Opens an accepted web address on Windows through ShellExecuteW with the "open" verb, setting up
 * COM on the calling thread for the call's duration.
 */
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdint>

#include "platform/url_opener.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

Status open_url(std::string_view url) {
  auto address = openable_url(url);
  if (!address) return fail(address.error());
  // Handlers reached through the shell may use COM on this thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const HINSTANCE result =
      ShellExecuteW(nullptr, L"open", to_wide(*address).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Uninitialized only when this call succeeded, which includes the already-initialized case; a
  // thread in another COM mode gets no unbalanced uninitialize.
  if (SUCCEEDED(com)) CoUninitialize();
  const auto code = reinterpret_cast<std::intptr_t>(result);
  // ShellExecuteW reports success with a value above 32; lower values are error codes.
  if (code <= 32) {
    return fail("The web address could not be opened (error " + std::to_string(code) + ").");
  }
  return {};
}

}  // namespace tessaryn::platform
