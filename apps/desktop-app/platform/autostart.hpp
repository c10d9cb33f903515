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
// (quoted when it holds a space, a tab or a quote, by the rules programs parse with).
std::string autostart_command_line(const AutostartEntry& entry);

}  // namespace tessaryn::platform
