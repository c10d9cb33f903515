#pragma once
// The one conversion between a file system path and UTF-8 text. A path is the system's own
// string: bytes on Linux, UTF-16 units on Windows, and neither is bound to be valid Unicode.
//
// - path_to_utf8 refuses a path that is not valid Unicode (ill-formed UTF-8 bytes on Linux,
//   an unpaired surrogate on Windows): for text that builds a command line, goes into a file or
//   is compared.
// - path_to_utf8_lossy puts U+FFFD in place of each ill-formed part: for logs and display.
// - path_from_utf8 names the path the text spells. Neither form throws.
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

Result<std::string> path_to_utf8(const std::filesystem::path& path);
std::string path_to_utf8_lossy(const std::filesystem::path& path);

// Ill-formed UTF-8 stays as it is on Linux (a path there is bytes); on Windows each ill-formed
// part becomes U+FFFD.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace tessaryn::platform
