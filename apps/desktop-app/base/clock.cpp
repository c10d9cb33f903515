/*
 * Implements the real clock over std::chrono's system and steady clocks and an Asio steady_timer
 * bound to the awaiting coroutine's executor, with one shared instance behind both accessors.
 */
#include "base/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async_clock.hpp"

namespace tessaryn {

SystemTime RealClock::now() const { return std::chrono::system_clock::now(); }

SteadyTime RealClock::steady_now() const { return std::chrono::steady_clock::now(); }

Task<void> RealClock::sleep_until(SteadyTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

AsyncClock& real_async_clock() {
  // Function-local static: built on first use, with thread-safe initialisation.
  static RealClock clock;
  return clock;
}

Clock& real_clock() { return real_async_clock(); }

}  // namespace tessaryn
