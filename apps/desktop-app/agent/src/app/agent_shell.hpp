#pragma once
// The second half of `run`: the application state, the window shell with its facilities and
// handlers, and the event loop that owns the main thread from then on.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "app/program.hpp"
#include "base/result.hpp"
#include "core/agent_operations.hpp"
#include "shell/shell.hpp"
#include "shell/shell_factory.hpp"
#include "trust/control_plane.hpp"

namespace tessaryn {

// The builder `run` hands the shell, in the order the facilities are registered: single
// instance, deep links, URL opener, launch at login ("--autostart"), notifications, the
// managed state, the window-event handler, the command handler and setup.
ShellBuilder make_shell_builder(const AppState& state, const AgentOperationsPtr& operations);

// Creates the application state with the activity queue `event_queue`, builds the
// shell from the builder and the compiled-in configuration, and runs it. Returns only when the
// shell cannot be built (after logging "Tessaryn could not start: {e}", which is also its
// failure) or when its loop returns.
Status run_agent_shell(std::shared_ptr<EventQueue> event_queue,
                     const AgentOperationsPtr& operations = default_agent_operations(),
                     const ShellFactory& factory = platform_shell_factory());

}  // namespace tessaryn
