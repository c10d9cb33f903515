#pragma once
// How windows close and how the process ends: closing any window only hides it, and the exit
// event stops the packaged desktop agent before the process goes.
#include <string_view>

#include "shell/shell.hpp"

namespace tessaryn {

// A close request of any window is cancelled and the window hidden; other events are ignored.
void handle_window_event(const AppHandle& app, std::string_view window_label, WindowEvent& event);

// On the exit event: stops the supervisor, when there is one, blocking the calling (main)
// thread until the stop has finished within its bounds. Other run events are ignored.
void handle_run_event(const AppHandle& app, const RunEvent& event);

}  // namespace tessaryn
