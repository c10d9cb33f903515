/*
 * Opens libraries and looks up exports with the Windows loader: LoadLibraryExW takes the UTF-8
 * name widened, and GetProcAddress takes the symbol name as is.
 */
#include <windows.h>

#include "platform/shared_library.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn::platform {

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  // With flags 0, the usual search order applies. The module is never freed, so it stays loaded.
  HMODULE module = LoadLibraryExW(to_wide(name).c_str(), nullptr, 0);
  if (module == nullptr) {
    return fail("The library " + name + " could not be loaded (error " + std::to_string(GetLastError()) + ").");
  }
  SharedLibrary library;
  library.handle_ = reinterpret_cast<void*>(module);
  return library;
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(handle_), name);
  if (address == nullptr) return fail(std::string("The library has no ") + name + ".");
  return reinterpret_cast<void*>(address);
}

}  // namespace tessaryn::platform
