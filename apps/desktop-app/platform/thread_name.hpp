#pragma once
// Names the calling thread for debuggers and system tools.
#include <string_view>

namespace tessaryn::platform {

// Windows: SetThreadDescription where the system has it (looked up at run time, older systems
// lack it). Linux: the kernel keeps 15 bytes, so longer names are cut there. Failures are
// ignored: a name is only a help.
void set_current_thread_name(std::string_view name);

}  // namespace tessaryn::platform
