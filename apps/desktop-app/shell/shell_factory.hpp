#pragma once
// Building the window shell of this platform from what the application hands it.
#include <functional>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace tessaryn {

// A shell built and ready to run: `run` hands the main thread to its event loop, which first
// creates the configured windows and runs setup (a failure of either ends the process with
// exit code 101 and the sentence on standard error), and ends the process on exit.
struct BuiltShell {
  AppHandle app;
  std::function<void(RunEventHandler)> run;
};

using ShellFactory = std::function<Result<BuiltShell>(ShellBuilder builder, const AppContext& context)>;

// The window shell of this platform: GTK 3 with WebKitGTK on Linux, Win32 on Windows.
ShellFactory platform_shell_factory();

}  // namespace tessaryn
