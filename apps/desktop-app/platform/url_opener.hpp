#pragma once
// Opens a web address with the user's default handler. Only absolute http and https URLs
// are opened, so text from outside can never open a file or start a program.
//
// Windows: ShellExecuteW "open". Linux: xdg-open (else "gio open") as a child without a
// shell, not waited for, reaped in the background.
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

Status open_url(std::string_view url);

// The refusal sentence for a URL open_url will not open; none when it may be opened.
Status check_openable_url(std::string_view url);

}  // namespace tessaryn::platform
