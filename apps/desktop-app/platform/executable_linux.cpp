/*
 * Reports the program's path by reading the /proc/self/exe link, turning a read error into a
 * FileError, and the process id from getpid.
 */
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "platform/executable.hpp"

namespace tessaryn::platform {

FileResult<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    FileError e;
    e.system_code = error.value();
    e.message = error.message();
    return std::unexpected(e);
  }
  return path;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace tessaryn::platform
