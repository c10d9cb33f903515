/*
 * Names the calling thread with SetThreadDescription, found at run time in kernel32, and does
 * nothing when the function is not there.
 */
#include "platform/thread_name.hpp"

#include <windows.h>

#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

void set_current_thread_name(std::string_view name) {
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  // Looked up instead of linked directly, so the program still loads on systems whose kernel32
  // lacks the function.
  auto set_description =
      reinterpret_cast<SetDescription>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring wide = to_wide(name);
  (void)set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace tessaryn::platform
