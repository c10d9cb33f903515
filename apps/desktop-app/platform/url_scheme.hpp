#pragma once
// Makes this program the current user's handler of a URL scheme (deep links).
//
// Windows: the class key HKCU\Software\Classes\{scheme} with "URL:{description}", the
// "URL Protocol" marker, the icon and shell\open\command = "\"{exe}\" \"%1\"".
// Linux: the desktop entry $XDG_DATA_HOME/applications/{application id}-handler.desktop for
// x-scheme-handler/{scheme}, made the default in $XDG_CONFIG_HOME/mimeapps.list (every other
// line of that file kept).
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

// `scheme`: a letter then letters, digits, '+', '-' or '.'. Registering again is harmless.
Status register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                           std::string_view description);

// A scheme register_url_scheme accepts (RFC 3986 syntax, at most 64 characters).
bool is_usable_url_scheme(std::string_view scheme);

#if !defined(_WIN32)
// The handler entry's file name, "{application id}-handler.desktop".
std::string url_scheme_handler_file_name();
// mimeapps.list text with `handler` made the default for `mime_type` under
// [Default Applications]; every other line is kept as it was.
std::string set_default_application(std::string_view mimeapps, std::string_view mime_type,
                                    std::string_view handler);
#endif

}  // namespace tessaryn::platform
