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
#include <boost/asio/use_awaitable.hpp>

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

// Runs `race` on a strand of the caller's executor, and returns its result on the caller's.
// The branch of a race that finishes first cancels the others from its own completion; on a
// multi-threaded runtime that must not run beside another branch, whose completion frees the
// very handler being called. Within the strand the branches start at once, as they do on the
// caller's own thread, so a branch that ends at once still meets the others started.
template <class R>
Task<R> on_one_strand(Task<R> race) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  co_return co_await asio::co_spawn(strand, std::move(race), asio::use_awaitable);
}

namespace async_detail {

template <class T>
Task<std::optional<T>> race_until(Task<T> task, Task<void> rival) {
  auto ex = co_await asio::this_coro::executor;
  auto wrapped = [](Task<T> inner) -> Task<std::optional<T>> { co_return co_await std::move(inner); };
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, wrapped(std::move(task)), asio::deferred),
                                                       asio::co_spawn(ex, std::move(rival), asio::deferred));
  auto [order, task_error, value, rival_error] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)rival_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return std::move(value);
  }
  co_return std::nullopt;
}

inline Task<bool> race_until(Task<void> task, Task<void> rival) {
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(asio::co_spawn(ex, std::move(task), asio::deferred),
                                                       asio::co_spawn(ex, std::move(rival), asio::deferred));
  auto [order, task_error, rival_error] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)rival_error;
  if (order[0] == 0) {
    if (task_error) std::rethrow_exception(task_error);
    co_return true;
  }
  co_return false;
}

}  // namespace async_detail

// Runs `task` until it ends or `rival` completes first. The result is empty in the second case;
// the task is then cancelled, and this returns once it has finished (an operation that ignores
// cancellation is waited for). An exception of the task is rethrown.
template <class T>
Task<std::optional<T>> run_until(Task<T> task, Task<void> rival) {
  return on_one_strand(async_detail::race_until(std::move(task), std::move(rival)));
}

// Runs `task` for at most `limit` on `clock`, as run_until() with a sleep for the limit.
template <class T>
Task<std::optional<T>> with_timeout(AsyncClock& clock, Clock::Duration limit, Task<T> task) {
  return run_until(std::move(task), clock.sleep_for(limit));
}

// The same for a task without a result: true when it finished within the limit.
inline Task<bool> with_timeout(AsyncClock& clock, Clock::Duration limit, Task<void> task) {
  return on_one_strand(async_detail::race_until(std::move(task), clock.sleep_for(limit)));
}

}  // namespace tessaryn
