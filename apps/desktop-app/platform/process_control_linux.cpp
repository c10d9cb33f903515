// Processes on Linux: /proc for the list and the image path; a pidfd taken at open, checked
// alive after the image path was read (so the path belongs to the process the pidfd holds)
// and used for the kill, so that a reused identifier is never the one signalled.
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/process_control.hpp"

namespace tessaryn::platform {

namespace {

std::string errno_sentence(int error) { return std::generic_category().message(error) + "."; }

std::string proc_path(std::uint32_t pid, std::string_view entry) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(entry);
}

// The target of /proc/<pid>/exe; errno is kept for the caller when it fails.
std::optional<std::string> read_exe_link(std::uint32_t pid) {
  std::string buffer(PATH_MAX, '\0');
  const std::string link = proc_path(pid, "exe");
  const ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string base_name(std::string_view path) {
  const auto slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

class LinuxOpenedProcess final : public OpenedProcess {
 public:
  LinuxOpenedProcess(std::uint32_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  ~LinuxOpenedProcess() override { ::close(pidfd_); }
  LinuxOpenedProcess(const LinuxOpenedProcess&) = delete;
  LinuxOpenedProcess& operator=(const LinuxOpenedProcess&) = delete;

  Result<std::string> image_path() override {
    auto path = read_exe_link(pid_);
    if (!path) return fail(errno_sentence(errno));
    // Still alive after the read: the identifier was not handed on in between, so the path is
    // this process's own.
    if (::syscall(SYS_pidfd_send_signal, pidfd_, 0, nullptr, 0) != 0) return fail(errno_sentence(errno));
    return *path;
  }

  Status terminate(std::uint32_t) override {
    if (::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0) return fail(errno_sentence(errno));
    return {};
  }

 private:
  std::uint32_t pid_;
  int pidfd_;
};

class LinuxProcessControl final : public ProcessControl {
 public:
  Result<std::vector<RunningProcess>> snapshot() override {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return fail(errno_sentence(errno));
    std::vector<RunningProcess> processes;
    while (const dirent* entry = ::readdir(proc)) {
      const std::string_view name(entry->d_name);
      std::uint32_t pid = 0;
      const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
      if (error != std::errc() || end != name.data() + name.size() || pid == 0) continue;
      // Kernel threads have no executable, and other users' processes may not show theirs.
      auto exe = read_exe_link(pid);
      if (!exe) continue;
      processes.push_back({pid, base_name(*exe)});
    }
    ::closedir(proc);
    return processes;
  }

  Result<std::unique_ptr<OpenedProcess>> open(std::uint32_t process_id) override {
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) return fail(errno_sentence(ESRCH));
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0);
    if (fd < 0) return fail(errno_sentence(errno));
    return std::unique_ptr<OpenedProcess>(std::make_unique<LinuxOpenedProcess>(process_id, static_cast<int>(fd)));
  }
};

}  // namespace

ProcessControl& system_process_control() {
  static LinuxProcessControl control;
  return control;
}

}  // namespace tessaryn::platform
