#pragma once
// A clock that can also be slept on: what timers, retries and time limits take, so that tests
// run their delays on a virtual clock instead of waiting. One object serves both readers of the
// time (as a Clock) and code that waits (as an AsyncClock).
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async_waiter.hpp"
#include "base/clock.hpp"

namespace tessaryn {

class AsyncClock : public Clock {
 public:
  // Completes once steady_now() has reached `deadline` (at once when it already has). The
  // coroutine resumes on its own executor. Cancellation throws boost::system::system_error
  // with operation_aborted.
  virtual Task<void> sleep_until(SteadyTime deadline) = 0;

  Task<void> sleep_for(Duration duration) { return sleep_until(steady_now() + duration); }
};

// The operating system's clocks and Asio timers.
class RealClock final : public AsyncClock {
 public:
  SystemTime now() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;
};

// The process-wide real clock (the object real_clock() returns).
AsyncClock& real_async_clock();

// The executor the branches of one race run on. The branch that finishes first cancels the other
// from its own completion; on a multi-threaded runtime that must not run beside the other
// branch, whose completion clears the very handler being called. (On a strand already, the
// branches stay on it.)
inline asio::any_io_executor race_executor(const asio::any_io_executor& executor) { return asio::make_strand(executor); }

// Runs `task` for at most `limit` on `clock`. The result is empty when the limit came first;
// the task is then cancelled, and this returns once it has finished (an operation that
// ignores cancellation is waited for). An exception of the task is rethrown.
template <class T>
Task<std::optional<T>> with_timeout(AsyncClock& clock, Clock::Duration limit, Task<T> task) {
  auto ex = race_executor(co_await asio::this_coro::executor);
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
inline Task<bool> with_timeout(AsyncClock& clock, Clock::Duration limit, Task<void> task) {
  auto ex = race_executor(co_await asio::this_coro::executor);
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
