#pragma once
// What tests of every subsystem need around the fake shell: the process log captured, the
// status-change wake-ups taken one by one, and the virtual clock moved from another thread.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "agent/tests/support/fake_shell.hpp"
#include "base/clock.hpp"
#include "base/logging.hpp"
#include "core/status_signal.hpp"

namespace tessaryn::testing {

// Captures the process log while alive.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<MemorySink>()) {
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), sink_));
  }
  ~CapturedLog() { install_logger(nullptr); }
  // Lines without their time stamp: " WARN tessaryn_desktop_lib: message".
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& line : sink_->lines()) {
      std::string text = line.substr(line.find(' ') + 1);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(text);
    }
    return out;
  }

 private:
  std::shared_ptr<MemorySink> sink_;
};

// Consumes a pending status-change wake-up; true when there was one.
inline bool take_status_wakeup(FakeShell& shell) {
  StatusChangeNotifier& signal = init_status_change_notifier();
  if (!signal.notifier.has_pending_wakeup()) return false;
  bool done = false;
  spawn_detached(shell.executor(), [](Notifier& notifier, bool& flag) -> Task<void> {
    co_await notifier.wait();
    flag = true;
  }(signal.notifier, done));
  shell.wait_until([&] { return done; });
  return true;
}

// Moves the virtual clock from another thread, from deadline to deadline, while the test
// thread, standing in for the main thread, is blocked in the exit handling. Deadlines past
// `cap` are never reached, so an exit that does not end within it hangs the test rather than
// passing.
class ClockDriver {
 public:
  ClockDriver(VirtualClock& clock, Clock::Duration cap) : clock_(clock), start_(clock.steady_now()) {
    const SteadyTime limit = start_ + cap;
    thread_ = std::thread([this, limit] {
      while (!stop_.load()) {
        auto next = clock_.next_deadline();
        const SteadyTime now = clock_.steady_now();
        if (next && *next <= limit && *next > now) {
          clock_.advance(*next - now);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  ~ClockDriver() { finish(); }
  Clock::Duration finish() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    return clock_.steady_now() - start_;
  }

 private:
  VirtualClock& clock_;
  SteadyTime start_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace tessaryn::testing
