#pragma once
// A library opened while the program runs, so that only the paths that use it pay for loading it
// (the proxy mode starts without the window, HTTP and X11 libraries). A library once opened stays
// loaded for the life of the process.
#include <string>

#include "base/result.hpp"

namespace tessaryn::platform {

class SharedLibrary {
 public:
  // By file name (searched where the system searches) or by path. The sentence names the library.
  static Result<SharedLibrary> open(const std::string& name);

  // The address of an exported function, or a sentence naming it.
  Result<void*> symbol(const char* name) const;

  // Points `out` at the exported function `name`; false when the library has none.
  template <class Function>
  bool bind(Function*& out, const char* name) const {
    auto address = symbol(name);
    if (!address) return false;
    out = reinterpret_cast<Function*>(*address);
    return true;
  }

 private:
  void* handle_ = nullptr;
};

}  // namespace tessaryn::platform
