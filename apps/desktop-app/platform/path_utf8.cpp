// One definition for both systems: a path's native string is bytes or UTF-16 units, and the
// text helpers of base/ convert both.
#include "platform/path_utf8.hpp"

#include <utility>

#include "base/text.hpp"

namespace tessaryn::platform {

namespace {

// Templates so that only the branch of this system's string type is compiled.
template <class Char>
std::u16string_view utf16_view(const std::basic_string<Char>& native) {
  return std::u16string_view(reinterpret_cast<const char16_t*>(native.data()), native.size());
}

template <class Char>
Result<std::string> strict_text(const std::basic_string<Char>& native) {
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    auto text = utf16_to_utf8(utf16_view(native));
    if (!text) return fail("The path is not valid Unicode text.");
    return std::move(*text);
  } else {
    if (!is_valid_utf8(native)) return fail("The path is not valid Unicode text.");
    return native;
  }
}

template <class Char>
std::string lossy_text(const std::basic_string<Char>& native) {
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    return utf16_to_utf8_lossy(utf16_view(native));
  } else {
    return utf8_lossy(native);
  }
}

template <class Char>
std::basic_string<Char> native_text(std::string_view text) {
  if constexpr (sizeof(Char) == sizeof(char16_t)) {
    const std::u16string wide = utf8_to_utf16_lossy(text);
    return std::basic_string<Char>(wide.begin(), wide.end());
  } else {
    return std::basic_string<Char>(text);
  }
}

}  // namespace

Result<std::string> path_to_utf8(const std::filesystem::path& path) { return strict_text(path.native()); }

std::string path_to_utf8_lossy(const std::filesystem::path& path) { return lossy_text(path.native()); }

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(native_text<std::filesystem::path::value_type>(text));
}

}  // namespace tessaryn::platform
