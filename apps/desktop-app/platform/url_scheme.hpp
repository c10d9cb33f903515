#pragma once
// Makes this program the current user's handler of a URL scheme (deep links).
//
// Windows: the class key HKCU\Software\Classes\{scheme} with "URL:{description}", the
// "URL Protocol" marker, the icon and shell\open\command = "\"{exe}\" \"%1\"".
// Linux: the desktop entry $XDG_DATA_HOME/applications/{application id}-handler.desktop for
// x-scheme-handler/{scheme}, made the default in $XDG_CONFIG_HOME/mimeapps.list (every other
// line of that file kept).
#include <filesystem>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

// `scheme`: a letter then letters, digits, '+', '-' or '.'. Registering again is harmless.
Status register_url_scheme(std::string_view scheme, const std::filesystem::path& executable,
                           std::string_view description);

}  // namespace tessaryn::platform
