#pragma once
// The running program's own file, as the system reports it (links not resolved further; see
// resolve_final_path for the final form).
#include <cstdint>
#include <filesystem>

#include "platform/file_info.hpp"

namespace tessaryn::platform {

// Windows: GetModuleFileNameW of the process. Linux: the target of /proc/self/exe.
FileResult<std::filesystem::path> current_executable_path();

// This process's id.
std::uint32_t current_process_id();

}  // namespace tessaryn::platform
