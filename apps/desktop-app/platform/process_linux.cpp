// Child processes on Linux: posix_spawn with an explicit environment, every descriptor above
// the standard three closed in the child, and a pidfd so that kill never hits a reused pid.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/path_utf8.hpp"
#include "platform/process.hpp"

// The parent's environment, read only when inherit_environment is set; each entry is copied into
// an owned string.
extern char** environ;

namespace tessaryn::platform {

namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Lowers the first letter of the errno message so it reads well after a colon, as in "could not be
// started: <message>."
std::string errno_text(int error) {
  std::string text = std::generic_category().message(error);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// explicit_bzero is not dropped as a dead store, so the bytes are really zeroed before the string
// is emptied; environment entries may hold secrets.
void wipe(std::string& s) {
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

// Owns one descriptor, -1 meaning none. The declared move constructor suppresses copying, so only
// one owner ever closes a given descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  // Hands the descriptor over without closing it and leaves this object empty.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads one pipe end while also watching an eventfd, so cancel from any thread wakes a read
// blocked in poll. A result of 0 bytes means the child closed its end.
class FdReadStream final : public ReadStream {
 public:
  FdReadStream(UniqueFd fd, UniqueFd cancel) : fd_(std::move(fd)), cancel_(std::move(cancel)) {}

  Result<std::size_t> read(std::span<char> buffer) override {
    for (;;) {
      // No timeout on either. A closed write end shows as POLLHUP on fds[0], after which read
      // answers 0, the end of the output.
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {cancel_.get(), POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail("The output of the child process could not be read.");
      }
      // Cancellation wins over pending data. The eventfd counter is never read back, so once
      // cancelled every later read fails too.
      if (fds[1].revents) return fail("Reading from the child process was cancelled.");
      if (!fds[0].revents) continue;
      ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail("The output of the child process could not be read.");
      }
      return static_cast<std::size_t>(n);
    }
  }

  // Adds 1 to the eventfd counter, which leaves it readable from then on; a failed write is
  // ignored.
  void cancel() override {
    std::uint64_t one = 1;
    (void)!::write(cancel_.get(), &one, sizeof one);
  }

 private:
  UniqueFd fd_;
  UniqueFd cancel_;
};

class FdWriteStream final : public WriteStream {
 public:
  explicit FdWriteStream(UniqueFd fd) : fd_(std::move(fd)) {}

  // Loops over partial writes and EINTR until every byte is written, stopping at the first real
  // failure; bytes already written stay written.
  Status write(std::string_view bytes) override {
    if (fd_.get() < 0) return fail("The standard input of the child process is closed.");
    // A child that closed its input must not end this process with SIGPIPE: block the
    // signal on this thread and swallow the one the write raises.
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // A SIGPIPE that was pending before this write must stay pending; only one raised by this
    // write is taken.
    const bool was_pending = sigismember(&pending, SIGPIPE);
    Status result;
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        result = fail(errno == EPIPE ? "The child process closed its standard input."
                                     : "The standard input of the child process could not be written.");
        if (errno == EPIPE && !was_pending) {
          timespec zero{};
          // Zero timeout: takes the queued SIGPIPE without waiting, so restoring the old mask
          // below does not deliver it.
          while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
          }
        }
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    // Reached after success and after every failure, so the caller's mask always comes back.
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    return result;
  }

  // The child then sees end of input; later writes fail with the closed message.
  void close() override { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// A signal death keeps its signal number; any other status is read as a normal exit. Stopped
// states do not come back because waitpid is called without WUNTRACED.
ExitStatus decode(int raw) {
  if (WIFSIGNALED(raw)) return ExitStatus::killed_by(WTERMSIG(raw));
  return ExitStatus::exited(WEXITSTATUS(raw));
}

// Tracks one child. status_ caches the exit once reaped; mutex_ makes reaping and kill exclusive,
// so a signal is sent only while the pid is still unreaped. pidfd_ is -1 when the kernel gave
// none.
class LinuxChild final : public ChildProcess::Backend {
 public:
  LinuxChild(pid_t pid, UniqueFd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}

  std::uint32_t pid() const override { return static_cast<std::uint32_t>(pid_); }

  Result<std::optional<ExitStatus>> try_wait() override {
    std::lock_guard lock(mutex_);
    return reap();
  }

  // Alternates between trying to reap and sleeping until the pidfd turns readable or the deadline.
  // Example: 249.2 ms left rounds up to 250 ms, so the last try comes after the deadline, not just
  // before. No lock is held while sleeping, so kill can run meanwhile.
  Result<std::optional<ExitStatus>> wait_for(std::optional<milliseconds> timeout) override {
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    milliseconds nap(1);
    for (;;) {
      auto status = try_wait();
      if (!status || *status) return status;
      auto now = Clock::now();
      // A timeout answers an empty optional, not an error.
      if (timeout && now >= deadline) return std::optional<ExitStatus>();
      int wait_ms = -1;
      if (timeout) {
        auto left = std::chrono::ceil<milliseconds>(deadline - now).count();
        // A timeout beyond INT_MAX ms is clamped to what poll accepts; -1 means no deadline.
        wait_ms = static_cast<int>(std::min<long long>(left, INT_MAX));
      }
      if (pidfd_.get() >= 0) {
        pollfd p{pidfd_.get(), POLLIN, 0};
        ::poll(&p, 1, wait_ms);
      } else {
        // Without a pidfd (older kernels) the exit is polled for.
        auto step = wait_ms < 0 ? nap : std::min(nap, milliseconds(wait_ms));
        std::this_thread::sleep_for(step);
        // Sleeps grow 1, 2, 4 ms and so on, up to 50 ms each.
        nap = std::min(nap * 2, milliseconds(50));
      }
    }
  }

  // Sends SIGKILL without waiting; the exit is picked up by try_wait or wait_for. Once reaped it
  // does nothing.
  Status kill() override {
    std::lock_guard lock(mutex_);
    if (status_) return {};
    // Not yet reaped (reaping happens only under this lock), so the pid is still ours.
    int r = pidfd_.get() >= 0 ? static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_.get(),
                                                            SIGKILL, nullptr, 0))
                              : ::kill(pid_, SIGKILL);
    // ESRCH means the process is already gone, which counts as stopped.
    if (r < 0 && errno != ESRCH) return fail("The child process could not be stopped.");
    return {};
  }

 private:
  // Caller holds mutex_. With WNOHANG, 0 means still running and the pid means it ended and is
  // reaped now; the pidfd is then closed and the cached status answers every later call.
  Result<std::optional<ExitStatus>> reap() {
    if (status_) return status_;
    for (;;) {
      int raw = 0;
      pid_t r = ::waitpid(pid_, &raw, WNOHANG);
      if (r == pid_) {
        status_ = decode(raw);
        pidfd_.reset();
        return status_;
      }
      if (r == 0) return std::optional<ExitStatus>();
      if (errno == EINTR) continue;
      // Any other waitpid failure, such as ECHILD, is reported and nothing is cached.
      return fail("The state of the child process could not be read.");
    }
  }

  pid_t pid_;
  UniqueFd pidfd_;
  std::mutex mutex_;
  std::optional<ExitStatus> status_;
};

// Only a regular file this user may execute passes; folders and missing files do not.
bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name without '/' and with search_path is looked up in PATH; anything else must be
// absolute and is not checked here. Example: "./tool" contains '/' yet is relative, so it fails as
// not absolute.
Result<std::string> resolve_program(const SpawnOptions& options) {
  std::string program = options.program.native();
  if (program.empty()) return fail("No program was given to start.");
  if (program.find('\0') != std::string::npos) return fail("The program path is not valid.");
  if (options.search_path && program.find('/') == std::string::npos) {
    const char* path_var = std::getenv("PATH");
    // An unset PATH falls back to this fixed list.
    std::string_view dirs = path_var ? path_var : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
      auto colon = dirs.find(':');
      // With no colon left, substr(0, npos) takes the rest as the last entry. Example:
      // "/usr/bin::bin" tries only /usr/bin; the empty entry and "bin" are skipped.
      std::string_view dir = dirs.substr(0, colon);
      // Empty and relative entries would search the current folder: skipped.
      if (!dir.empty() && dir.front() == '/') {
        std::string candidate = std::string(dir) + "/" + program;
        if (is_executable_file(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
    return fail("The program " + program + " was not found.");
  }
  if (!options.program.is_absolute()) return fail("The program path " + program + " is not absolute.");
  return program;
}

// The entry is built as name=value and passed as a C string, so a name may not be empty or hold
// '=' or NUL.
bool valid_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Starts from a copy of the parent's environment when asked, then applies options.environment in
// order: the first entry with the same name is replaced in place, otherwise the entry is appended.
// Names compare exactly, case included.
Result<std::vector<std::string>> build_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  // The name is the text before the first '='; an entry without '=' is all name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  if (options.inherit_environment && environ) {
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  }
  for (const auto& [name, value] : options.environment) {
    if (!valid_name(name)) return fail("The environment variable name \"" + name + "\" is not valid.");
    if (value.find('\0') != std::string::npos)
      return fail("The value of the environment variable " + name + " is not valid.");
    std::string entry = name + "=" + value;
    auto same = std::find_if(entries.begin(), entries.end(),
                             [&](const std::string& e) { return name_of(e) == name; });
    if (same != entries.end()) {
      // The old value is zeroed before its storage is replaced.
      wipe(*same);
      *same = std::move(entry);
    } else {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

// A pipe whose ends are close-on-exec and never one of the standard descriptors, so that
// the dup2 into the child's 0, 1 or 2 always clears close-on-exec.
Status make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  // Created close-on-exec, so no other spawn gets these ends; only the dup2 into 0, 1 or 2 hands
  // the child its copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("A pipe for the child process could not be made.");
  UniqueFd r(fds[0]), w(fds[1]);
  for (UniqueFd* end : {&r, &w}) {
    if (end->get() <= 2) {
      // An end that landed on 0, 1 or 2 (possible when this process has them closed) moves to the
      // lowest free descriptor from 3; overwriting the UniqueFd closes the old one.
      int moved = ::fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
      if (moved < 0) return fail("A pipe for the child process could not be made.");
      *end = UniqueFd(moved);
    }
  }
  read_end = std::move(r);
  write_end = std::move(w);
  return {};
}

// The counter starts at 0, so the descriptor is not readable until cancel writes to it.
Result<UniqueFd> make_eventfd() {
  int fd = ::eventfd(0, EFD_CLOEXEC);
  if (fd < 0) return fail("A pipe for the child process could not be made.");
  return UniqueFd(fd);
}

// Owns the file actions and attributes of one posix_spawn and destroys them on every return path.
class SpawnActions {
 public:
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// posix_spawn cannot arm the parent-death signal, so a child that must die with us is forked:
// between fork and exec only system calls run (no allocation, no locks). The same descriptors,
// signal state and folder as the spawn actions above; a failure before the program runs comes
// back as its errno through a close-on-exec pipe. Answers the errno, or 0 with `pid` set.
int fork_dying_with_parent(pid_t& pid, const char* program, char* const* argv, char* const* envp,
                           const StdioMode (&modes)[3], const UniqueFd (&child_ends)[3], const char* cwd) {
  // The report pipe is close-on-exec: a successful execve closes the child's write end, and the
  // parent reads end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Taken before fork so the child can compare it with getppid once the death signal is armed.
  const pid_t parent = ::getpid();
  const pid_t forked = ::fork();
  if (forked < 0) {
    const int error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return error;
  }
  if (forked == 0) {
    // Sends the errno to the parent and exits with 127 through _exit, which runs no atexit
    // handlers and flushes no stdio buffers copied from the parent.
    auto fail_child = [&](int error) {
      (void)!::write(report[1], &error, sizeof error);
      ::_exit(127);
    };
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_child(errno);
    // The parent died before the signal was armed: nobody would ever deliver it.
    if (::getppid() != parent) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) {
      if (modes[fd] == StdioMode::Pipe) {
        if (::dup2(child_ends[fd].get(), fd) < 0) fail_child(errno);
      } else if (modes[fd] == StdioMode::Null) {
        // Opened without O_CLOEXEC: if it lands directly on fd because that slot was closed, it
        // stays as it is across exec.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null < 0) fail_child(errno);
        if (null != fd) {
          if (::dup2(null, fd) < 0) fail_child(errno);
          if (null > 2) ::close(null);
        }
      }
    }
    // Everything above the standard three but the report pipe, which exec closes.
    if (report[1] > 3) ::close_range(3, static_cast<unsigned>(report[1]) - 1, 0);
    ::close_range(static_cast<unsigned>(report[1]) + 1, ~0U, 0);
    // The program path is absolute by now, so changing folder here does not change which program
    // runs.
    if (cwd && ::chdir(cwd) != 0) fail_child(errno);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Every handler goes back to its default, as POSIX_SPAWN_SETSIGDEF does on the other path; the
    // refusals for SIGKILL and SIGSTOP are ignored.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    fail_child(errno);
  }
  ::close(report[1]);
  // Exactly sizeof(int) bytes means the child failed before or in exec; 0 bytes, end of file,
  // means exec succeeded.
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof error)) {
    int ignored = 0;
    // The failed child is reaped here so it is not left as a zombie; its status is not needed.
    while (::waitpid(forked, &ignored, 0) < 0 && errno == EINTR) {
    }
    return error;
  }
  pid = forked;
  return 0;
}

}  // namespace

// Validates the request, builds argv and the environment, prepares the standard descriptors and
// cancel eventfds, then starts the child with posix_spawn or, for kill_with_parent,
// fork_dying_with_parent. A failure before the start returns with every descriptor made so far
// closed by its owner.
Result<ChildProcess> spawn(const SpawnOptions& options) {
  auto program = resolve_program(options);
  if (!program) return fail(program.error());
  for (const auto& arg : options.args)
    if (arg.find('\0') != std::string::npos)
      return fail("An argument for " + *program + " contains a NUL character.");
  // Checked here only for a clear message; the chdir in the child still fails if the folder
  // vanishes meanwhile.
  if (options.working_directory) {
    std::error_code ec;
    if (!std::filesystem::is_directory(*options.working_directory, ec))
      return fail("The working directory " + path_to_utf8_lossy(*options.working_directory) +
                  " does not exist.");
  }
  auto env = build_environment(options);
  if (!env) return fail(env.error());
  // Zeroes every environment string on each return path; the child has its own copy by then.
  struct WipeEnv {
    std::vector<std::string>& e;
    ~WipeEnv() {
      for (auto& s : e) wipe(s);
    }
  } wipe_env{*env};

  std::vector<char*> argv;
  // argv[0] is the resolved path. posix_spawn and execve take mutable char*, hence the copies
  // argv0 and args, which live until spawn returns.
  std::string argv0 = *program;
  argv.push_back(argv0.data());
  std::vector<std::string> args = options.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : *env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnActions sa;
  UniqueFd parent_ends[3], child_ends[3];
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  for (int fd = 0; fd < 3; ++fd) {
    switch (modes[fd]) {
      case StdioMode::Pipe: {
        UniqueFd r, w;
        if (auto made = make_pipe(r, w); !made) return fail(made.error());
        // For stdin the parent writes and the child reads; for stdout and stderr it is the other
        // way round.
        parent_ends[fd] = fd == 0 ? std::move(w) : std::move(r);
        child_ends[fd] = fd == 0 ? std::move(r) : std::move(w);
        posix_spawn_file_actions_adddup2(&sa.actions, child_ends[fd].get(), fd);
        break;
      }
      case StdioMode::Null:
        // The child opens /dev/null itself; nothing is opened in the parent.
        posix_spawn_file_actions_addopen(&sa.actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case StdioMode::Inherit:
        break;
    }
  }
  // Descriptors opened without close-on-exec elsewhere in this process stay here.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  std::string cwd;
  if (options.working_directory) {
    cwd = options.working_directory->native();
    posix_spawn_file_actions_addchdir_np(&sa.actions, cwd.c_str());
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // The child starts with nothing blocked and every handler at its default, whatever this process
  // has set.
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // Cancel eventfds only for the piped outputs; stdin has no blocking read to cancel.
  UniqueFd cancels[3];
  for (int fd = 1; fd < 3; ++fd) {
    if (modes[fd] != StdioMode::Pipe) continue;
    auto e = make_eventfd();
    if (!e) return fail(e.error());
    cancels[fd] = std::move(*e);
  }

  pid_t pid = 0;
  int error = options.kill_with_parent
                  ? fork_dying_with_parent(pid, program->c_str(), argv.data(), envp.data(), modes, child_ends,
                                           options.working_directory ? cwd.c_str() : nullptr)
                  : ::posix_spawn(&pid, program->c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  // The child holds its own copies now. Closing ours lets a reader see end of file once the child
  // exits, and the child see end of input when the writer closes.
  for (auto& c : child_ends) c.reset();
  if (error == ENOENT) return fail("The program " + *program + " was not found.");
  if (error != 0)
    return fail("The program " + *program + " could not be started: " + errno_text(error) + ".");

  // -1 when the call fails, in which case LinuxChild waits by sleeping instead of polling the
  // pidfd.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  auto backend = std::make_unique<LinuxChild>(pid, std::move(pidfd));
  PipeWriter in;
  PipeReader out, err;
  // A stream is made only for a piped slot; the others stay empty.
  if (parent_ends[0].get() >= 0) in = PipeWriter(std::make_unique<FdWriteStream>(std::move(parent_ends[0])));
  if (parent_ends[1].get() >= 0)
    out = PipeReader(std::make_unique<FdReadStream>(std::move(parent_ends[1]), std::move(cancels[1])));
  if (parent_ends[2].get() >= 0)
    err = PipeReader(std::make_unique<FdReadStream>(std::move(parent_ends[2]), std::move(cancels[2])));
  return ChildProcess(std::move(backend), std::move(in), std::move(out), std::move(err));
}

}  // namespace tessaryn::platform
