#pragma once
// The running processes of this machine, as the application blocker sees them: a list of
// (process id, executable name) pairs, and a process opened by its identifier so that the
// image check and the termination act on one and the same process object, never on whatever
// the identifier names by the time of a second look-up.
// Windows: a Toolhelp snapshot, OpenProcess, QueryFullProcessImageNameW, TerminateProcess.
// Linux: /proc, the base name of /proc/<pid>/exe, and a pidfd for the checks and the kill.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {

struct RunningProcess {
  std::uint32_t process_id = 0;
  // Windows: the snapshot's executable file name; Linux: the base name of the executable.
  std::string executable_name;

  bool operator==(const RunningProcess&) const = default;
};

// A process held open: it stays the same process however its identifier is reused.
class OpenedProcess {
 public:
  virtual ~OpenedProcess() = default;
  // The full path of the process's image. Fails when it cannot be read, or (Linux) when the
  // process ended since it was opened.
  virtual Result<std::string> image_path() = 0;
  // Ends the process. Windows: with this exit code; Linux: SIGKILL (the code is not kept).
  // The failure is the system's sentence.
  virtual Status terminate(std::uint32_t exit_code) = 0;
};

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;
  // The processes running now, in the system's order. A snapshot the system cannot take fails
  // with its sentence; one it refuses without saying why is empty.
  virtual Result<std::vector<RunningProcess>> snapshot() = 0;
  // Opens the process for reading its image path and for terminating it; the failure is the
  // system's sentence.
  virtual Result<std::unique_ptr<OpenedProcess>> open(std::uint32_t process_id) = 0;
};

// The real processes of this machine.
ProcessControl& system_process_control();

}  // namespace tessaryn::platform
