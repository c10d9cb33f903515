#pragma once
// Opens a web address with the user's default handler. Only absolute http and https URLs
// are opened, so text from outside can never open a file or start a program.
//
// Windows: ShellExecuteW "open". Linux: xdg-open (else "gio open") as a child without a
// shell, not waited for, reaped in the background.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessaryn::platform {

Status open_url(std::string_view url);

// The address open_url hands to the system (the URL's serialization), or the refusal
// sentence for one it will not open.
Result<std::string> openable_url(std::string_view url);

#if !defined(_WIN32)
class ProcessLauncher;
// open_url with the children started through `launcher`.
Status open_url(std::string_view url, ProcessLauncher& launcher);
#endif

}  // namespace tessaryn::platform
