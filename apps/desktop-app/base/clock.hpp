#pragma once
// Time as the rest of the code sees it: wall-clock time, monotonic time and sleeping, behind
// one interface so that tests run delays on a virtual clock instead of waiting.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_waiter.hpp"
#include "base/time.hpp"

namespace tessaryn {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual SystemTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;

  // Completes once steady_now() has reached `deadline` (at once when it already has). The
  // coroutine resumes on its own executor. Cancellation throws boost::system::system_error
  // with operation_aborted.
  virtual Task<void> sleep_until(SteadyTime deadline) = 0;

  Task<void> sleep_for(Duration duration) { return sleep_until(steady_now() + duration); }
};

// The operating system's clocks and Asio timers.
class RealClock final : public Clock {
 public:
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;
};

// The process-wide real clock.
Clock& real_clock();

// A clock that moves only when told. advance() wakes due sleepers one at a time in deadline
// order (ties in the order they began to sleep), moving the time to each one's deadline, and
// after each wake-up calls the settle hook: with a single-threaded runtime the hook runs it
// until idle, so a woken task may sleep again and be woken within the same advance().
class VirtualClock final : public Clock {
 public:
  // 2026-01-31T09:05:01Z: a fixed, recognisable start for golden texts.
  static constexpr std::chrono::sys_seconds default_start{std::chrono::seconds{1769850301}};

  explicit VirtualClock(SystemTime start = default_start);
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  ~VirtualClock() override;

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;

  void set_settle(std::function<void()> settle);
  void advance(Duration duration);
  // Moves the wall clock only (a user or time-sync change); monotonic time stays.
  void set_system_time(SystemTime time);

  std::size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;

  struct State;

 private:
  static Task<void> sleep_on(std::shared_ptr<State> state, SteadyTime deadline);
  std::shared_ptr<State> state_;
};

// Runs `task` for at most `limit` on `clock`. The result is empty when the limit came first;
// the task is then cancelled, and this returns once it has finished (an operation that
// ignores cancellation is waited for). An exception of the task is rethrown.
template <class T>
Task<std::optional<T>> with_timeout(Clock& clock, Clock::Duration limit, Task<T> task) {
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, wrapped(std::move(task)), asio::deferred),
                                                       asio::co_spawn(ex, clock.sleep_for(limit), asio::deferred));
  auto [order, task_error, value, sleep_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)sleep_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
  }
  co_return std::nullopt;
}

// The same for a task without a result: true when it finished within the limit.
inline Task<bool> with_timeout(Clock& clock, Clock::Duration limit, Task<void> task) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       asio::co_spawn(ex, clock.sleep_for(limit), asio::deferred));
  auto [order, task_error, sleep_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)sleep_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
  }
  co_return false;
}

}  // namespace tessaryn
