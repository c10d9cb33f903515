// The parts of child processes that are the same on every system.
#include "platform/process.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "platform/path_utf8.hpp"

namespace tessaryn::platform {

namespace {

// Gives the name used in error sentences. "/usr/bin/git" gives "git", while a path whose last
// component is empty, such as "tools/", falls back to the whole path. The lossy conversion means
// this never fails, even for a path that is not valid Unicode.
std::string program_name(const std::filesystem::path& program) {
  auto name = path_to_utf8_lossy(program.filename());
  if (name.empty()) name = path_to_utf8_lossy(program);
  return name;
}

// A whole number of seconds is shown in seconds, anything else in milliseconds. For example, 5000
// gives "5 seconds", 1000 gives "1 second" and 1500 gives "1500 milliseconds".
std::string duration_text(std::chrono::milliseconds timeout) {
  auto ms = timeout.count();
  if (ms % 1000 == 0) {
    auto s = ms / 1000;
    return std::to_string(s) + (s == 1 ? " second" : " seconds");
  }
  return std::to_string(ms) + (ms == 1 ? " millisecond" : " milliseconds");
}

}  // namespace

std::string ExitStatus::text() const {
  // The signal is checked first, so a Linux status from killed_by(9) reads as the signal and not
  // as its code of 137.
  if (signal) return "terminated by signal " + std::to_string(*signal);
  // A negative code is one with its top bit set. It is printed as its unsigned 32-bit pattern, so
  // -1073741819 becomes "0xc0000005". The 16 chars hold "0x", at most eight digits and the
  // terminator.
  if (code < 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", static_cast<unsigned>(static_cast<std::uint32_t>(code)));
    return std::string("exit code: ") + hex;
  }
  return "exit code: " + std::to_string(code);
}

ExitStatus ExitStatus::after_kill() {
#ifdef _WIN32
  return exited(1);
#else
  return killed_by(9);
#endif
}

Result<std::size_t> PipeReader::read(std::span<char> buffer) {
  if (!stream_) return fail("The pipe from the child process is closed.");
  return stream_->read(buffer);
}

// Reads 64 KiB chunks until a read returns 0. A failed read drops everything gathered so far and
// returns only the error.
Result<std::string> PipeReader::read_all() {
  std::string all;
  char buffer[65536];
  for (;;) {
    auto n = read(buffer);
    if (!n) return fail(n.error());
    if (*n == 0) return all;
    all.append(buffer, *n);
  }
}

void PipeReader::cancel() const {
  if (stream_) stream_->cancel();
}

Status PipeWriter::write(std::string_view bytes) {
  if (!stream_) return fail("The pipe to the child process is closed.");
  return stream_->write(bytes);
}

// The stream is closed before it is released, so the child sees the end of input. Later writes
// then fail with the "closed" sentence, and a second close does nothing.
void PipeWriter::close() {
  if (stream_) stream_->close();
  stream_.reset();
}

ChildProcess::ChildProcess(std::unique_ptr<Backend> backend, PipeWriter stdin_pipe,
                           PipeReader stdout_pipe, PipeReader stderr_pipe)
    : backend_(std::move(backend)),
      stdin_(std::move(stdin_pipe)),
      stdout_(std::move(stdout_pipe)),
      stderr_(std::move(stderr_pipe)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child this object holds is killed and reaped before the other's child replaces it. The
    // defaulted move constructor leaves the source's backend null, so a moved-from object's
    // destructor and end_child do nothing.
    end_child();
    backend_ = std::move(other.backend_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { end_child(); }

// A child that try_wait reports as exited is left alone. A still-running child, or a failed
// try_wait, leads to a kill and an unbounded wait. Both results are dropped because this runs from
// the destructor and must not throw.
void ChildProcess::end_child() noexcept {
  if (!backend_) return;
  auto done = backend_->try_wait();
  if (done && *done) return;
  (void)backend_->kill();
  (void)backend_->wait_for(std::nullopt);
}

std::uint32_t ChildProcess::pid() const { return backend_ ? backend_->pid() : 0; }

Status ChildProcess::write_stdin(std::string_view bytes) {
  if (!stdin_) return fail("The child process has no standard input pipe.");
  return stdin_.write(bytes);
}

void ChildProcess::close_stdin() { stdin_.close(); }

Result<std::size_t> ChildProcess::read_stdout(std::span<char> buffer) {
  if (!stdout_) return fail("The child process has no standard output pipe.");
  return stdout_.read(buffer);
}

Result<std::size_t> ChildProcess::read_stderr(std::span<char> buffer) {
  if (!stderr_) return fail("The child process has no standard error pipe.");
  return stderr_.read(buffer);
}

Result<std::string> ChildProcess::read_all_stdout() {
  if (!stdout_) return fail("The child process has no standard output pipe.");
  return stdout_.read_all();
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (!backend_) return fail("The child process is gone.");
  return backend_->try_wait();
}

Result<ExitStatus> ChildProcess::wait() {
  if (!backend_) return fail("The child process is gone.");
  auto status = backend_->wait_for(std::nullopt);
  if (!status) return fail(status.error());
  // An unbounded wait_for should never come back empty. If a backend does return empty, this is
  // reported as a failure rather than dereferenced.
  if (!*status) return fail("The state of the child process could not be read.");
  return **status;
}

Result<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (!backend_) return fail("The child process is gone.");
  // A negative timeout becomes zero, which turns the call into a poll that does not block.
  if (timeout.count() < 0) timeout = std::chrono::milliseconds(0);
  return backend_->wait_for(timeout);
}

Status ChildProcess::kill() {
  if (!backend_) return fail("The child process is gone.");
  return backend_->kill();
}

Result<CapturedOutput> ChildProcess::collect_output() {
  close_stdin();
  // Standard error moves into a local for its reader thread, so after this call the object no
  // longer holds that pipe. Standard output is read on this thread at the same time.
  PipeReader err = take_stderr();
  Result<std::string> err_text = std::string();
  std::jthread err_reader;
  if (err) err_reader = std::jthread([&] { err_text = err.read_all(); });
  Result<std::string> out_text = std::string();
  if (stdout_) out_text = stdout_.read_all();
  // The join comes before either result is looked at, because err_text is written by the other
  // thread. Standard output's error is reported first. The exit is waited for only after both
  // streams reached their end.
  if (err_reader.joinable()) err_reader.join();
  if (!out_text) return fail(out_text.error());
  if (!err_text) return fail(err_text.error());
  auto status = wait();
  if (!status) return fail(status.error());
  return CapturedOutput{*status, std::move(*out_text), std::move(*err_text)};
}

ProcessLauncher& system_process_launcher() {
  static SystemProcessLauncher launcher;
  return launcher;
}

Result<CapturedOutput> run_and_capture(ProcessLauncher& launcher, SpawnOptions options,
                                       std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed before spawning, so the time spent starting the child counts against the
  // timeout.
  const auto deadline = Clock::now() + timeout;
  const std::string name = program_name(options.program);
  auto child = launcher.spawn(options);
  if (!child) return fail(child.error());
  // Closing standard input means a child that reads it sees the end of input at once.
  child->close_stdin();

  // Both streams are drained at once so that a child filling one of them never blocks.
  struct Drain {
    PipeReader pipe;
    std::string text;
    Status result;
    // Starting as true lets an absent pipe count as finished in the wait below. Only pipes that
    // get a reader thread are set to false.
    bool done = true;
  };
  Drain drains[2];
  drains[0].pipe = child->take_stdout();
  drains[1].pipe = child->take_stderr();
  std::mutex mutex;
  std::condition_variable finished;
  std::jthread readers[2];
  for (int i = 0; i < 2; ++i) {
    Drain& d = drains[i];
    if (!d.pipe) continue;
    d.done = false;
    // The thread holds references to locals of this function, so every return path below runs
    // stop_readers first. The result and done are stored under the mutex so the waiting predicate
    // sees them together.
    readers[i] = std::jthread([&d, &mutex, &finished] {
      char buffer[16384];
      Status result;
      for (;;) {
        auto n = d.pipe.read(buffer);
        if (!n) {
          result = fail(n.error());
          break;
        }
        if (*n == 0) break;
        d.text.append(buffer, *n);
      }
      std::lock_guard lock(mutex);
      d.result = result;
      d.done = true;
      finished.notify_all();
    });
  }
  auto stop_readers = [&] {
    // Cancelling makes a blocked read fail at once, so the joins cannot hang on a pipe that
    // something else still holds open. A thread that already finished has stored its result and is
    // not affected.
    for (auto& d : drains) d.pipe.cancel();
    for (auto& r : readers)
      if (r.joinable()) r.join();
  };

  auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Only what remains of the timeout is spent waiting, and never less than zero.
  auto status = child->wait_for(std::max(remaining, std::chrono::milliseconds(0)));
  if (!status) {
    stop_readers();
    return fail(status.error());
  }
  if (!*status) {
    (void)child->kill();
    (void)child->wait();
    stop_readers();
    // The sentence names the full timeout, not what remained. The child is killed and reaped
    // before the readers are stopped.
    return fail(name + " did not finish within " + duration_text(timeout) + " and was stopped.");
  }

  bool all_read;
  {
    std::unique_lock lock(mutex);
    // After the exit, the readers get the rest of the deadline to reach their ends. If they do not
    // (all_read false), their errors are not checked and the text read so far is returned. If they
    // all finished, any read failure fails the whole call.
    all_read = finished.wait_until(lock, deadline,
                                   [&] { return drains[0].done && drains[1].done; });
  }
  stop_readers();
  if (all_read) {
    for (auto& d : drains)
      if (!d.result) return fail("The output of " + name + " could not be read.");
  }
  return CapturedOutput{**status, std::move(drains[0].text), std::move(drains[1].text)};
}

Result<CapturedOutput> run_and_capture(const SpawnOptions& options,
                                       std::chrono::milliseconds timeout) {
  // Forwards to the launcher form with the system launcher; options is copied into its by-value
  // parameter.
  return run_and_capture(system_process_launcher(), options, timeout);
}

}  // namespace tessaryn::platform
