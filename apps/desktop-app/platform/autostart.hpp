#pragma once
// Launch at login for the current user.
//
// Windows: the value `name` under HKCU\Software\Microsoft\Windows\CurrentVersion\Run holding
// the quoted executable and the arguments, with its StartupApproved\Run counterpart marked
// enabled. A user who turned the entry off in the system settings has it not enabled.
// Linux: the XDG autostart entry $XDG_CONFIG_HOME/autostart/{name}.desktop (default
// ~/.config), whose Exec line quotes the executable and every argument.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {

struct AutostartEntry {
  std::string name;  // e.g. "Tessaryn"; no path separators
  std::filesystem::path executable;
  std::vector<std::string> arguments;
};

Result<bool> autostart_is_enabled(const AutostartEntry& entry);
Status autostart_enable(const AutostartEntry& entry);
// Removes the entry; nothing to remove is success.
Status autostart_disable(const AutostartEntry& entry);

// The command line Windows stores: the executable in double quotes, then each argument
// (quoted when it holds a space, a tab or a quote, by the rules programs parse with). A program
// path that is not valid Unicode has no such line.
Result<std::string> autostart_command_line(const AutostartEntry& entry);

#if !defined(_WIN32)
// Desktop entry helpers, shared with the URL scheme's handler entry.

// One argument of an Exec line, double-quoted with '"', '`', '$' and '\' escaped and '%'
// doubled, then escaped as a key-file string value.
std::string desktop_exec_argument(std::string_view argument);
// A key-file string value: '\', newline, tab and carriage return escaped.
std::string desktop_string_value(std::string_view text);
// Writes the whole file through a temporary file beside it and a rename, creating the folder.
Status replace_file_contents(const std::filesystem::path& file, std::string_view contents);
#endif

}  // namespace tessaryn::platform
