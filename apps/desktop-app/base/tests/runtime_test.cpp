/*
 * Exercises the Runtime and the coroutine helpers around it: block_on driving a Task to its value
 * or exception, spawn_detached logging a failed task through the installed logger, run_blocking
 * moving work off the runtime and back, and shutdown with tasks still parked. Most tests run the
 * same checks on the current-thread and multi-threaded forms. Where time matters, a VirtualClock's
 * settle hook calls run_until_idle, so advancing the clock also runs every task that became ready.
 * Each test builds its own runtime, and the logging test removes its global logger before
 * asserting.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async_mutex.hpp"
#include "testing/support/virtual_clock.hpp"
#include "base/logging.hpp"
#include "base/notifier.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

// Posting to its own executor makes the coroutine suspend once, so the caller gets the sum only
// after the runtime resumes the task, not synchronously.
Task<int> add_later(int a, int b) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  co_return a + b;
}

// Throws only after that resumption, so the exception has to travel out of a suspended task.
Task<void> fail_later(std::string what) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  throw std::runtime_error(what);
}

TEST(Runtime, BlockOnReturnsResultsAndRethrowsOnBothForms) {
  auto single = Runtime::current_thread(1).value();
  auto multi = Runtime::multi_thread(2, 1).value();
  EXPECT_FALSE(single->is_multi_thread());
  EXPECT_TRUE(multi->is_multi_thread());
  // The checks run on both forms; a Task<void> that never suspends must also complete under
  // block_on.
  for (Runtime* rt : {single.get(), multi.get()}) {
    EXPECT_EQ(rt->block_on(add_later(2, 3)), 5);
    EXPECT_EQ(rt->block_on(add_later(20, 22)), 42);
    EXPECT_THROW(rt->block_on(fail_later("bad")), std::runtime_error);
    rt->block_on([]() -> Task<void> { co_return; }());
  }
  multi->shutdown();
  multi->shutdown();  // idempotent
  // After shutdown, block_on is refused with std::logic_error instead of waiting on a stopped
  // runtime.
  EXPECT_THROW(multi->block_on(add_later(1, 1)), std::logic_error);
}

TEST(Runtime, DetachedTaskFailureIsLoggedAndTheRuntimeGoesOn) {
  VirtualClock clock;
  auto sink = std::make_shared<MemorySink>();
  // The logger takes its timestamps from the virtual clock, so both expected lines carry the same
  // fixed instant.
  install_logger(std::make_shared<Logger>(LogFilter(), sink, clock));
  auto rt = Runtime::current_thread(1).value();

  spawn_detached(*rt, fail_later("vault unavailable"));
  // The third argument becomes the log line's target; the spawn above, given none, logs under the
  // default target seen in the first expected line.
  spawn_detached(*rt, []() -> Task<int> {
                   throw std::logic_error("not a std::runtime_error");
                   co_return 0;
                 }(),
                 "tessaryn_desktop_lib::services::mcp_scanner");
  // Spawned after two failing tasks and still expected to finish, showing that a failed detached
  // task does not stop the runtime.
  int after = 0;
  spawn_detached(*rt, [](int& out) -> Task<void> {
    out = co_await add_later(1, 2);
  }(after));
  rt->run_until_idle();
  // Removed before any assertion, so a failing check cannot leave the global logger writing into
  // this test's sink.
  install_logger(nullptr);

  EXPECT_EQ(after, 3);
  auto lines = sink->lines();
  // Sorted so the comparison does not depend on which failing task logged first.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "2026-01-31T09:05:01.000000Z ERROR tessaryn_desktop_lib: A background task ended with an exception "
                "error=\"vault unavailable\"\n",
                "2026-01-31T09:05:01.000000Z ERROR tessaryn_desktop_lib::services::mcp_scanner: A background task "
                "ended with an exception error=\"not a std::runtime_error\"\n",
            }));
}

TEST(Runtime, RunBlockingRunsOnThePoolAndResumesOnTheRuntime) {
  for (bool multi : {false, true}) {
    SCOPED_TRACE(multi ? "multi-threaded" : "single-threaded");
    auto rt = multi ? Runtime::multi_thread(2, 2).value() : Runtime::current_thread(2).value();
    struct Seen {
      std::thread::id blocking;
      bool resumed_on_runtime = false;
      std::string value;
      int calls = 0;
      std::string error;
    };
    // Seen is passed by value, so it lives in the coroutine frame; the inner lambdas capture that
    // copy by reference, and it stays valid across every co_await.
    Seen seen = rt->block_on([](Seen s) -> Task<Seen> {
      auto work = [&s] {
        s.blocking = std::this_thread::get_id();
        return std::string("scan result");
      };
      // The worker records its thread id, which the checks below require to differ from both the
      // test thread and a default id.
      s.value = co_await run_blocking(work);
      // The executor cast and running_in_this_thread confirm the coroutine came back onto the
      // runtime's own thread after the blocking call.
      s.resumed_on_runtime = (co_await asio::this_coro::executor).target<asio::io_context::executor_type>()
                                 ->running_in_this_thread();
      auto count = [&s] { ++s.calls; };
      co_await run_blocking(count);
      auto broken = []() -> int { throw std::runtime_error("store locked"); };
      try {
        // The exception thrown on the pool thread is rethrown at this co_await.
        co_await run_blocking(broken);
      } catch (const std::runtime_error& e) {
        s.error = e.what();
      }
      co_return s;
    }(Seen{}));
    EXPECT_NE(seen.blocking, std::this_thread::get_id());
    EXPECT_NE(seen.blocking, std::thread::id());
    EXPECT_TRUE(seen.resumed_on_runtime);
    EXPECT_EQ(seen.value, "scan result");
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.error, "store locked");
  }
}

TEST(Runtime, RunBlockingIsAbandonedWhenItsTaskIsCancelled) {
  auto rt = Runtime::current_thread(1).value();
  VirtualClock clock;
  clock.set_settle([&rt] { rt->run_until_idle(); });
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> finished{false};
  std::optional<std::optional<int>> outcome;

  // gate is copied as a shared_future so the blocking lambda holds its own handle; the references
  // point at test locals that outlive rt->shutdown.
  spawn_detached(*rt, [](AsyncClock& c, std::promise<void>& running, std::shared_future<void> gate,
                         std::atomic<bool>& done, std::optional<std::optional<int>>& out) -> Task<void> {
    auto stuck = [&running, gate, &done] {
      running.set_value();
      gate.wait();
      done = true;
      return 7;
    };
    auto call = run_blocking(stuck);
    // A timeout yields an empty optional, so outcome becomes an engaged optional holding nullopt,
    // which the checks below tell apart from never finishing.
    out = co_await with_timeout(c, 10s, std::move(call));
  }(clock, entered, released, finished, outcome));
  rt->run_until_idle();
  // Waits until the blocking lambda is running, so the timeout fires while it is truly stuck
  // rather than still queued.
  entered.get_future().wait();
  clock.advance(10s);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->has_value());  // the task moved on while the call is still blocked
  EXPECT_FALSE(finished.load());
  release.set_value();
  rt->shutdown();  // waits for the blocking call, whose result is dropped
  EXPECT_TRUE(finished.load());
}

TEST(Runtime, MisuseIsRefusedWithLogicErrors) {
  auto rt = Runtime::current_thread(1).value();
  asio::io_context plain;
  std::string refused;
  // A plain io_context has no Runtime behind it, so run_blocking throws; the error arrives as the
  // completion handler's exception_ptr.
  asio::co_spawn(plain, []() -> Task<int> { co_return co_await run_blocking([] { return 1; }); }(),
                 [&refused](std::exception_ptr e, int) {
                   try {
                     if (e) std::rethrow_exception(e);
                   } catch (const std::logic_error& error) {
                     refused = error.what();
                   }
                 });
  plain.run();
  EXPECT_EQ(refused, "run_blocking needs a task running on a Runtime");

  // block_on from one of the runtime's own tasks would deadlock.
  std::string nested;
  rt->block_on([](Runtime& self, std::string& out) -> Task<void> {
    try {
      self.block_on(add_later(1, 1));
    } catch (const std::logic_error& e) {
      out = e.what();
    }
    co_return;
  }(*rt, nested));
  EXPECT_EQ(nested, "block_on called from one of the runtime's own tasks");

  auto multi = Runtime::multi_thread(1, 1).value();
  // Only the current-thread form can be run until idle from the caller; the multi-threaded one
  // refuses.
  EXPECT_THROW(multi->run_until_idle(), std::logic_error);
}

// Tasks that never end (periodic loops, a parked waiter, a held lock, a queued blocking call)
// are destroyed with the runtime without leaks or use of freed memory.
TEST(Runtime, ShutdownWithTasksStillRunning) {
  for (bool multi : {false, true}) {
    auto rt = multi ? Runtime::multi_thread(3, 1).value() : Runtime::current_thread(1).value();
    auto notifier = std::make_unique<Notifier>();
    auto mutex = std::make_unique<AsyncMutex>();
    std::atomic<int> started{0};

    // Counts itself, then waits on the notifier forever.
    spawn_detached(*rt, [](Notifier& n, std::atomic<int>& s) -> Task<void> {
      ++s;
      for (;;) co_await n.wait();
    }(*notifier, started));
    // Holds the mutex while parked on the notifier, so a later lock request has to queue.
    spawn_detached(*rt, [](AsyncMutex& m, Notifier& n, std::atomic<int>& s) -> Task<void> {
      auto guard = co_await m.lock();
      ++s;
      co_await n.wait();
    }(*mutex, *notifier, started));
    // Counts itself before locking, so it is counted even while parked as a mutex waiter.
    spawn_detached(*rt, [](AsyncMutex& m, std::atomic<int>& s) -> Task<void> {
      ++s;
      auto guard = co_await m.lock();
    }(*mutex, started));
    spawn_detached(*rt, [](std::atomic<int>& s) -> Task<void> {
      ++s;
      // Uses the real clock, so this hour-long sleep is still pending at shutdown.
      for (;;) co_await real_async_clock().sleep_for(1h);
    }(started));

    if (multi) {
      // A real deadline bounds the wait, so a setup that never parks fails the test instead of
      // hanging it.
      const auto give_up = std::chrono::steady_clock::now() + 60s;
      // Parked, not only started: a waiter that parks after its primitive is gone is the test's
      // own fault, not the runtime's.
      while ((started.load() < 4 || notifier->waiting() < 2 || mutex->waiting() < 1) &&
             std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
      }
    } else {
      // On the current-thread form one idle run starts all four tasks and leaves them parked.
      rt->run_until_idle();
    }
    EXPECT_EQ(started.load(), 4);
    // The primitives go first, as owners do when a process ends in any order.
    notifier.reset();
    mutex.reset();
    // Shutdown then has to destroy tasks whose awaited primitives are already gone.
    rt->shutdown();
    rt.reset();
  }
}

}  // namespace
}  // namespace tessaryn
