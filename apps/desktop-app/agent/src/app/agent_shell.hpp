#pragma once
// The second half of `run`: the application state, the window shell with its facilities and
// handlers, and the event loop that owns the main thread from then on.
#include <filesystem>
#include <functional>
#include <string_view>

#include "app_config.hpp"
#include "base/result.hpp"
#include "services/agent_operations.hpp"
#include "shell.hpp"

namespace tessaryn {

// A shell built and ready to run: `run` hands the main thread to its event loop, which first
// creates the configured windows and runs setup (a failure of either ends the process with
// exit code 101 and the sentence on standard error), and ends the process on exit.
struct BuiltShell {
  AppHandle app;
  std::function<void(RunEventHandler)> run;
};

using ShellFactory = std::function<Result<BuiltShell>(ShellBuilder builder, const AppContext& context)>;

// The window shell of this platform. This build has none: building fails with
// "The window shell is not available in this build."
ShellFactory platform_shell_factory();

// The builder `run` hands the shell, in the order the facilities are registered: single
// instance, deep links, URL opener, launch at login ("--autostart"), notifications, the
// managed state, the window-event handler, the command handler and setup.
ShellBuilder make_shell_builder(const AppState& state, const AgentOperationsPtr& operations);

// Creates the application state with the activity queue at `event_queue_path`, builds the
// shell from the builder and the compiled-in configuration, and runs it. Returns only when the shell cannot be built (after logging
// "Tessaryn could not start: {e}") or when its loop returns.
void run_agent_shell(std::filesystem::path event_queue_path,
                     const AgentOperationsPtr& operations = default_agent_operations(),
                     const ShellFactory& factory = platform_shell_factory());

}  // namespace tessaryn
