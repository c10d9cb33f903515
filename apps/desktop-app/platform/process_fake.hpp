#pragma once
// A recording stand-in for starting children: it keeps every SpawnOptions it was given and
// hands out scripted children that record what was written to them. Time does not pass for
// a fake child: wait_for returns at once when the child has not ended, and wait blocks until
// it is killed or ended by the test.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"

namespace tessaryn::platform {

struct FakeChildScript {
  std::optional<std::string> spawn_error;  // spawn fails with this sentence
  ExitStatus exit_status;                  // the status once ended
  bool runs_until_killed = false;          // otherwise it has ended as soon as it started
  std::string stdout_text;                 // what the stdout pipe gives before its end
  std::string stderr_text;
  std::optional<std::string> stdin_error;  // writes to stdin fail with this sentence
  std::optional<std::string> wait_error;   // try_wait, wait and wait_for fail with this
  std::uint32_t pid = 4242;
};

// One started fake child, shared between the launcher (for the test) and the ChildProcess.
class FakeChild {
 public:
  FakeChild(SpawnOptions options, FakeChildScript script)
      : options_(std::move(options)), script_(std::move(script)) {
    if (!script_.runs_until_killed) status_ = script_.exit_status;
  }

  const SpawnOptions& options() const { return options_; }
  const FakeChildScript& script() const { return script_; }

  std::string stdin_text() const {
    std::lock_guard lock(mutex_);
    return stdin_;
  }
  bool stdin_closed() const {
    std::lock_guard lock(mutex_);
    return stdin_closed_;
  }
  bool killed() const {
    std::lock_guard lock(mutex_);
    return killed_;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return !status_;
  }
  // Ends a child that runs until killed, as if it exited on its own.
  void finish(ExitStatus status) {
    std::lock_guard lock(mutex_);
    if (!status_) status_ = status;
    changed_.notify_all();
  }

  // Used by the fake's backend and streams.
  Status record_stdin(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (script_.stdin_error) return fail(*script_.stdin_error);
    if (stdin_closed_) return fail("The standard input of the child process is closed.");
    stdin_.append(bytes);
    return {};
  }
  void close_stdin() {
    std::lock_guard lock(mutex_);
    stdin_closed_ = true;
  }
  Result<std::optional<ExitStatus>> wait(bool block) {
    std::unique_lock lock(mutex_);
    if (script_.wait_error) return fail(*script_.wait_error);
    if (block) changed_.wait(lock, [&] { return status_.has_value(); });
    return status_;
  }
  void kill() {
    std::lock_guard lock(mutex_);
    if (status_) return;
    killed_ = true;
    status_ = ExitStatus::after_kill();
    changed_.notify_all();
  }

 private:
  SpawnOptions options_;
  FakeChildScript script_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string stdin_;
  bool stdin_closed_ = false;
  bool killed_ = false;
  std::optional<ExitStatus> status_;
};

class FakeProcessLauncher final : public ProcessLauncher {
 public:
  // Scripts are used in order; once they run out, the default script is used.
  void push(FakeChildScript script) {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
  }
  void set_default(FakeChildScript script) {
    std::lock_guard lock(mutex_);
    default_ = std::move(script);
  }

  Result<ChildProcess> spawn(const SpawnOptions& options) override {
    FakeChildScript script;
    std::shared_ptr<FakeChild> child;
    {
      std::lock_guard lock(mutex_);
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
      } else {
        script = default_;
      }
      spawned_.push_back(options);
      if (script.spawn_error) return fail(*script.spawn_error);
      child = std::make_shared<FakeChild>(options, script);
      children_.push_back(child);
    }
    PipeWriter in;
    PipeReader out, err;
    if (options.stdin_mode == StdioMode::Pipe) in = PipeWriter(std::make_unique<Writer>(child));
    if (options.stdout_mode == StdioMode::Pipe) out = PipeReader(std::make_unique<Reader>(script.stdout_text));
    if (options.stderr_mode == StdioMode::Pipe) err = PipeReader(std::make_unique<Reader>(script.stderr_text));
    return ChildProcess(std::make_unique<Backend>(child), std::move(in), std::move(out), std::move(err));
  }

  // Every spawn call, failed ones included.
  std::vector<SpawnOptions> spawned() const {
    std::lock_guard lock(mutex_);
    return spawned_;
  }
  // The children that were started, in order.
  std::vector<std::shared_ptr<FakeChild>> children() const {
    std::lock_guard lock(mutex_);
    return children_;
  }

 private:
  class Backend final : public ChildProcess::Backend {
   public:
    explicit Backend(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    std::uint32_t pid() const override { return child_->script().pid; }
    Result<std::optional<ExitStatus>> try_wait() override { return child_->wait(false); }
    Result<std::optional<ExitStatus>> wait_for(std::optional<std::chrono::milliseconds> timeout) override {
      return child_->wait(!timeout.has_value());
    }
    Status kill() override {
      child_->kill();
      return {};
    }

   private:
    std::shared_ptr<FakeChild> child_;
  };

  class Reader final : public ReadStream {
   public:
    explicit Reader(std::string text) : text_(std::move(text)) {}
    Result<std::size_t> read(std::span<char> buffer) override {
      if (cancelled_) return fail("Reading from the child process was cancelled.");
      std::size_t n = std::min(buffer.size(), text_.size() - offset_);
      std::copy_n(text_.data() + offset_, n, buffer.data());
      offset_ += n;
      return n;
    }
    void cancel() override { cancelled_ = true; }

   private:
    std::string text_;
    std::size_t offset_ = 0;
    std::atomic<bool> cancelled_{false};
  };

  class Writer final : public WriteStream {
   public:
    explicit Writer(std::shared_ptr<FakeChild> child) : child_(std::move(child)) {}
    ~Writer() override { close(); }
    Status write(std::string_view bytes) override { return child_->record_stdin(bytes); }
    void close() override { child_->close_stdin(); }

   private:
    std::shared_ptr<FakeChild> child_;
  };

  mutable std::mutex mutex_;
  std::deque<FakeChildScript> scripts_;
  FakeChildScript default_;
  std::vector<SpawnOptions> spawned_;
  std::vector<std::shared_ptr<FakeChild>> children_;
};

}  // namespace tessaryn::platform
