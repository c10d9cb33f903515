#pragma once
// Child processes with an explicit environment, explicit standard streams and nothing else
// inherited. A child still running when its handle is dropped is killed and reaped.
//
// Thread safety: try_wait, wait, wait_for and kill of one ChildProcess may be called from
// different threads at once. Each pipe is used by one thread at a time, except cancel().
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {

enum class StdioMode {
  Pipe,     // a pipe to this process
  Null,     // the null device
  Inherit,  // this process's own stream
};

struct SpawnOptions {
  // An absolute path. A bare name is searched for only with search_path: in the system
  // folders and then in this process's PATH (never the current or the program's folder).
  std::filesystem::path program;
  bool search_path = false;
  // Arguments after the program's own name (which the child receives as its first one).
  std::vector<std::string> args;
  // The child's whole environment, unless inherit_environment: then this process's
  // environment with these variables added or replaced (names compare case-insensitively
  // on Windows).
  std::vector<std::pair<std::string, std::string>> environment;
  bool inherit_environment = false;
  std::optional<std::filesystem::path> working_directory;
  StdioMode stdin_mode = StdioMode::Null;
  StdioMode stdout_mode = StdioMode::Null;
  StdioMode stderr_mode = StdioMode::Null;
  // Windows: CREATE_NO_WINDOW, so that a console program shows no window. No effect on Linux.
  bool hide_console = false;
  // The child ends with this process, also when this process is killed or crashes. Windows: it
  // starts suspended inside a job object that kills on close (its only handle is the child's
  // handle here), and runs only once it is in the job. Linux: the child asks for SIGKILL at its
  // parent's death before it runs the program, and ends at once when the parent is already
  // gone. The signal follows the thread that started the child: start such children from
  // threads that live as long as the process (the runtime's workers, the main thread).
  bool kill_with_parent = false;
};

struct ExitStatus {
  // The exit code: on Windows the 32-bit value the system reports, as signed; on Linux 0 to
  // 255, or 128 plus the signal number when a signal ended the child.
  std::int32_t code = 0;
  // Linux: the signal that ended the child.
  std::optional<int> signal;

  bool success() const { return code == 0 && !signal; }
  // "exit code: 3"; a code with its top bit set in hexadecimal ("exit code: 0xc0000005");
  // "terminated by signal 9".
  std::string text() const;

  static ExitStatus exited(std::int32_t code) { return ExitStatus{code, std::nullopt}; }
  static ExitStatus killed_by(int signal) { return ExitStatus{128 + signal, signal}; }
  // What kill() leaves on this system (signal 9 on Linux, exit code 1 on Windows).
  static ExitStatus after_kill();

  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The ends of a pipe as streams; the platform and the fake implement them.
class ReadStream {
 public:
  virtual ~ReadStream() = default;
  // Blocks until some bytes arrived (their count) or the end of input (0).
  virtual Result<std::size_t> read(std::span<char> buffer) = 0;
  // Makes a blocked or later read fail at once; callable from any thread.
  virtual void cancel() = 0;
};

class WriteStream {
 public:
  virtual ~WriteStream() = default;
  // Writes all bytes or fails.
  virtual Status write(std::string_view bytes) = 0;
  // Closes this end; the child sees the end of input.
  virtual void close() = 0;
};

class PipeReader {
 public:
  PipeReader() = default;
  explicit PipeReader(std::unique_ptr<ReadStream> stream) : stream_(std::move(stream)) {}
  explicit operator bool() const { return stream_ != nullptr; }
  Result<std::size_t> read(std::span<char> buffer);
  Result<std::string> read_all();
  void cancel() const;
  void close() { stream_.reset(); }

 private:
  std::unique_ptr<ReadStream> stream_;
};

class PipeWriter {
 public:
  PipeWriter() = default;
  explicit PipeWriter(std::unique_ptr<WriteStream> stream) : stream_(std::move(stream)) {}
  explicit operator bool() const { return stream_ != nullptr; }
  Status write(std::string_view bytes);
  void close();

 private:
  std::unique_ptr<WriteStream> stream_;
};

struct CapturedOutput {
  ExitStatus status;
  std::string stdout_text;
  std::string stderr_text;
};

class ChildProcess {
 public:
  // The process itself; the platform and the fake implement it.
  class Backend {
   public:
    virtual ~Backend() = default;
    virtual std::uint32_t pid() const = 0;
    // Without blocking: the status once the child has exited.
    virtual Result<std::optional<ExitStatus>> try_wait() = 0;
    // Blocks at most timeout (forever when absent).
    virtual Result<std::optional<ExitStatus>> wait_for(
        std::optional<std::chrono::milliseconds> timeout) = 0;
    // Kills the child; nothing happens when it has already exited.
    virtual Status kill() = 0;
  };

  ChildProcess(std::unique_ptr<Backend> backend, PipeWriter stdin_pipe, PipeReader stdout_pipe,
               PipeReader stderr_pipe);
  ChildProcess(ChildProcess&&) noexcept = default;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  std::uint32_t pid() const;

  // The pipes, while they are still here (not taken, not closed).
  Status write_stdin(std::string_view bytes);
  void close_stdin();
  Result<std::size_t> read_stdout(std::span<char> buffer);
  Result<std::size_t> read_stderr(std::span<char> buffer);
  // Reads standard output to its end. Standard error should not be a pipe that nobody
  // reads, or a child that fills it blocks.
  Result<std::string> read_all_stdout();
  // Moves a pipe out, for example to a reader thread; empty when there is none.
  PipeWriter take_stdin() { return std::move(stdin_); }
  PipeReader take_stdout() { return std::move(stdout_); }
  PipeReader take_stderr() { return std::move(stderr_); }

  Result<std::optional<ExitStatus>> try_wait();
  Result<ExitStatus> wait();
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  Status kill();

  // Closes standard input, reads standard output and error to their ends at the same time
  // (no deadlock however much the child writes to either), then waits for the exit.
  Result<CapturedOutput> collect_output();

 private:
  void end_child() noexcept;

  std::unique_ptr<Backend> backend_;
  PipeWriter stdin_;
  PipeReader stdout_;
  PipeReader stderr_;
};

// Starts a child on this system.
Result<ChildProcess> spawn(const SpawnOptions& options);

// Starting children through an interface, so that callers can be tested with the fake.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  virtual Result<ChildProcess> spawn(const SpawnOptions& options) = 0;
};

class SystemProcessLauncher final : public ProcessLauncher {
 public:
  Result<ChildProcess> spawn(const SpawnOptions& options) override {
    return platform::spawn(options);
  }
};

ProcessLauncher& system_process_launcher();

// Runs a child to its end with an empty standard input, capturing standard output and error
// (streams set to Null stay empty; Inherit is kept). When the child has not exited within
// timeout it is killed and the result is the sentence "<name> did not finish within <n>
// seconds and was stopped.". When the child has exited but something it started still
// holds its output open at the time-out, the output read so far is returned.
Result<CapturedOutput> run_and_capture(ProcessLauncher& launcher, SpawnOptions options,
                                       std::chrono::milliseconds timeout);
Result<CapturedOutput> run_and_capture(const SpawnOptions& options,
                                       std::chrono::milliseconds timeout);

}  // namespace tessaryn::platform
