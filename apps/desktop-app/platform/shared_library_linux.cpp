#include <dlfcn.h>

#include "platform/shared_library.hpp"

namespace tessaryn::platform {

namespace {

std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown error");
}

}  // namespace

Result<SharedLibrary> SharedLibrary::open(const std::string& name) {
  // Bound at once, so that a missing symbol fails here and not at the first call.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail("The library " + name + " could not be loaded: " + loader_error());
  SharedLibrary library;
  library.handle_ = handle;
  return library;
}

Result<void*> SharedLibrary::symbol(const char* name) const {
  dlerror();
  void* address = dlsym(handle_, name);
  if (address == nullptr) return fail(std::string("The library has no ") + name + ": " + loader_error());
  return address;
}

}  // namespace tessaryn::platform
