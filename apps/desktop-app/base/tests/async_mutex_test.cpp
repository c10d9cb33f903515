#include "base/async_mutex.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "runtime_harness.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::Harness;

// Waits (with a generous bound against a hang) until `done` holds; the condition is set by
// runtime threads, so this polls rather than sleeping for a product delay.
template <class Pred>
bool eventually(Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

Task<void> hold_for(AsyncMutex& mutex, AsyncClock& clock, Clock::Duration d, std::vector<std::string>& log,
                    std::string name) {
  auto guard = co_await mutex.lock();
  log.push_back(name + " in");
  co_await clock.sleep_for(d);  // the lock stays held across the suspension
  log.push_back(name + " out");
}

TEST(AsyncMutex, IsHeldAcrossSuspensionAndServesWaitersInArrivalOrder) {
  Harness h;
  AsyncMutex mutex;
  std::vector<std::string> log;
  for (const char* name : {"a", "b", "c"}) spawn_detached(*h.rt, hold_for(mutex, h.clock, 10s, log, name));
  h.rt->run_until_idle();
  EXPECT_TRUE(mutex.is_locked());
  EXPECT_EQ(mutex.waiting(), 2u);
  // No barging: a free-looking try_lock still fails while others are queued.
  EXPECT_FALSE(mutex.try_lock().has_value());

  h.clock.advance(30s);
  EXPECT_EQ(log, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_FALSE(mutex.is_locked());
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_TRUE(mutex.is_locked());
}

TEST(AsyncMutex, GuardReleasesOnDestructionMoveAndUnlock) {
  Harness h;
  AsyncMutex mutex;
  {
    auto first = mutex.try_lock();
    ASSERT_TRUE(first);
    AsyncMutex::Guard moved = std::move(*first);
    EXPECT_FALSE(first->owns_lock());
    EXPECT_TRUE(moved.owns_lock());
    EXPECT_TRUE(mutex.is_locked());
    moved.unlock();
    EXPECT_FALSE(mutex.is_locked());
    moved.unlock();  // a second unlock does nothing
  }
  // Move-assigning over a held guard releases the old lock first.
  AsyncMutex other;
  auto a = mutex.try_lock();
  auto b = other.try_lock();
  ASSERT_TRUE(a && b);
  *a = std::move(*b);
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(other.is_locked());
}

TEST(AsyncMutex, CancelledWaiterLeavesTheQueueWithoutDisturbingTheOrder) {
  Harness h;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  std::vector<std::string> log;
  std::optional<bool> impatient;
  spawn_detached(*h.rt, [](AsyncMutex& m, AsyncClock& clock, std::optional<bool>& out) -> Task<void> {
    out = co_await with_timeout(clock, 1s, [](AsyncMutex& inner) -> Task<void> {
      auto guard = co_await inner.lock();
    }(m));
  }(mutex, h.clock, impatient));
  spawn_detached(*h.rt, hold_for(mutex, h.clock, 1s, log, "patient"));
  h.rt->run_until_idle();
  EXPECT_EQ(mutex.waiting(), 2u);

  h.clock.advance(1s);
  ASSERT_TRUE(impatient.has_value());
  EXPECT_FALSE(*impatient);
  EXPECT_EQ(mutex.waiting(), 1u);

  held->unlock();
  h.clock.advance(1s);
  EXPECT_EQ(log, (std::vector<std::string>{"patient in", "patient out"}));
  EXPECT_FALSE(mutex.is_locked());
}

// Real threads: tasks queue one at a time from the test thread, then the holder releases and
// every task hops through the blocking pool while it holds the lock.
TEST(AsyncMutex, FifoOrderAndExclusionUnderContentionAcrossThreads) {
  auto rt = Runtime::multi_thread(4, 4).value();
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);

  constexpr int tasks = 32;
  std::mutex order_mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> finished{0};

  for (int i = 0; i < tasks; ++i) {
    spawn_detached(*rt, [](AsyncMutex& m, int index, std::mutex& om, std::vector<int>& out, std::atomic<int>& in,
                           std::atomic<bool>& bad, std::atomic<int>& done) -> Task<void> {
      auto guard = co_await m.lock();
      if (in.fetch_add(1) != 0) bad = true;
      {
        std::lock_guard lock(om);
        out.push_back(index);
      }
      auto hop = [] { std::this_thread::yield(); };
      co_await run_blocking(hop);
      in.fetch_sub(1);
      guard.unlock();
      done.fetch_add(1);
    }(mutex, i, order_mutex, order, inside, overlap, finished));
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); }));
  }

  held->unlock();
  ASSERT_TRUE(eventually([&] { return finished.load() == tasks; }));
  EXPECT_FALSE(overlap.load());
  std::vector<int> expected;
  for (int i = 0; i < tasks; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  rt->shutdown();
}

TEST(AsyncMutex, ManyThreadsNeverOverlap) {
  auto rt = Runtime::multi_thread(4, 2).value();
  AsyncMutex mutex;
  constexpr int tasks = 200;
  long counter = 0;  // deliberately not atomic: the lock is what protects it
  std::atomic<int> finished{0};
  for (int i = 0; i < tasks; ++i) {
    spawn_detached(*rt, [](AsyncMutex& m, long& c, std::atomic<int>& done) -> Task<void> {
      for (int k = 0; k < 20; ++k) {
        auto guard = co_await m.lock();
        const long seen = c;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        c = seen + 1;
      }
      done.fetch_add(1);
    }(mutex, counter, finished));
  }
  ASSERT_TRUE(eventually([&] { return finished.load() == tasks; }));
  rt->shutdown();
  EXPECT_EQ(counter, tasks * 20);
}

Task<void> read_for(AsyncRwLock& lock, AsyncClock& clock, Clock::Duration d, std::vector<std::string>& log,
                    std::string name) {
  auto guard = co_await lock.read();
  log.push_back(name + " in");
  co_await clock.sleep_for(d);
  log.push_back(name + " out");
}

Task<void> write_for(AsyncRwLock& lock, AsyncClock& clock, Clock::Duration d, std::vector<std::string>& log,
                     std::string name) {
  auto guard = co_await lock.write();
  log.push_back(name + " in");
  co_await clock.sleep_for(d);
  log.push_back(name + " out");
}

TEST(AsyncRwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  Harness h;
  AsyncRwLock lock;
  std::vector<std::string> log;
  spawn_detached(*h.rt, read_for(lock, h.clock, 10s, log, "r1"));
  spawn_detached(*h.rt, read_for(lock, h.clock, 20s, log, "r2"));
  spawn_detached(*h.rt, write_for(lock, h.clock, 5s, log, "w"));
  spawn_detached(*h.rt, read_for(lock, h.clock, 1s, log, "r3"));
  spawn_detached(*h.rt, read_for(lock, h.clock, 1s, log, "r4"));
  h.rt->run_until_idle();
  EXPECT_EQ(lock.readers(), 2u);
  EXPECT_EQ(lock.waiting(), 3u);
  EXPECT_FALSE(lock.try_read().has_value());

  h.clock.advance(60s);
  // The writer waits for both readers; r3 and r4 arrived after it and enter together after it.
  EXPECT_EQ(log, (std::vector<std::string>{"r1 in", "r2 in", "r1 out", "r2 out", "w in", "w out", "r3 in", "r4 in",
                                           "r3 out", "r4 out"}));
  EXPECT_EQ(lock.readers(), 0u);
  EXPECT_FALSE(lock.has_writer());
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read().has_value());
}

TEST(AsyncRwLock, CancelledWriterAtTheHeadLetsTheReadersBehindItIn) {
  Harness h;
  AsyncRwLock lock;
  auto reading = lock.try_read();
  ASSERT_TRUE(reading);
  std::optional<bool> writer_in_time;
  std::vector<std::string> log;
  spawn_detached(*h.rt, [](AsyncRwLock& l, AsyncClock& clock, std::optional<bool>& out) -> Task<void> {
    out = co_await with_timeout(clock, 1s, [](AsyncRwLock& inner) -> Task<void> {
      auto guard = co_await inner.write();
    }(l));
  }(lock, h.clock, writer_in_time));
  spawn_detached(*h.rt, read_for(lock, h.clock, 5s, log, "r"));
  h.rt->run_until_idle();
  EXPECT_EQ(lock.waiting(), 2u);

  h.clock.advance(1s);
  ASSERT_TRUE(writer_in_time.has_value());
  EXPECT_FALSE(*writer_in_time);
  EXPECT_EQ(log, (std::vector<std::string>{"r in"}));
  EXPECT_EQ(lock.readers(), 2u);
}

}  // namespace
}  // namespace tessaryn
