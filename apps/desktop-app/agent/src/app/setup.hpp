#pragma once
// The desktop agent's one-time start-up step, run by the shell on its main thread once its
// event loop is ready: launch at login, the URL scheme and deep links, the program's folders,
// the packaged desktop agent, the endpoint configuration, the start-up branch, the background
// tasks and the tray, in that order.
#include <string_view>

#include "base/result.hpp"
#include "core/agent_operations.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

inline constexpr std::string_view executable_path_unavailable = "The Tessaryn executable path is unavailable.";
inline constexpr std::string_view executable_dir_unavailable = "The Tessaryn executable directory is unavailable.";
inline constexpr std::string_view resource_dir_unavailable = "The Tessaryn resource directory is unavailable.";
inline constexpr std::string_view state_dir_unavailable = "The Tessaryn state directory is unavailable.";

// Success, or the sentence that ends the process (exit code 101). Tasks are spawned detached on
// the shell's runtime; nothing after a failing step runs.
Status setup_app(const AppHandle& app, const AgentOperationsPtr& operations);

}  // namespace tessaryn
