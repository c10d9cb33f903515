#pragma once
// The one include of toml++ in the tree (3.3, header-only on both targets): every file that reads
// TOML includes this, never <toml++/toml.h>, so that all of them see the same configuration.
//
// - toml++'s internal checks (TOML_ASSERT, also where it would otherwise only assume) throw
//   toml::parse_error instead of aborting: a document that trips one is refused like any other
//   malformed document, in every build type. Under NDEBUG toml++ would turn them into
//   optimiser assumptions, so NDEBUG is lifted while it is included.
// - The headers are Debian's with scripts/tomlplusplus-3.3-whitespace.patch applied (CMake puts
//   that copy first on the include path): unpatched, the check for non-ASCII white space reaches
//   __builtin_unreachable() on letters such as "é". The static_assert below refuses the
//   unpatched headers.
#include <string>

namespace tessaryn {
[[noreturn]] inline void toml_internal_check_failed(const char* expression);
}  // namespace tessaryn

#pragma push_macro("NDEBUG")
#undef NDEBUG
#define TOML_ASSERT(expression) \
  ((expression) ? static_cast<void>(0) : ::tessaryn::toml_internal_check_failed(#expression))
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

namespace tessaryn {

inline void toml_internal_check_failed(const char* expression) {
  const std::string message = std::string("The TOML reader refused the document (internal check: ") + expression + ").";
  throw toml::parse_error(message.c_str(), toml::source_region{});
}

static_assert(!toml::impl::is_non_ascii_horizontal_whitespace(U'\u00E9') &&
                  toml::impl::is_non_ascii_horizontal_whitespace(U'\u3000'),
              "toml++ headers without scripts/tomlplusplus-3.3-whitespace.patch");

}  // namespace tessaryn
