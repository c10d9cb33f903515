/*
 * Checks Notifier, a coroutine wake-up with a single stored permit. notify_one resumes the oldest
 * parked waiter, or, when nobody waits, leaves at most one pending wake-up that the next wait
 * takes without parking. The tests run detached coroutines on the harness runtime and drive them
 * with run_until_idle and the harness's virtual clock. Other cases show that a timed-out wait
 * leaves the queue and that notifications from several threads are never lost.
 */
#include "base/notifier.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "runtime_harness.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::Harness;

TEST(Notifier, KeepsExactlyOnePendingWakeUp) {
  Harness h;
  Notifier notifier;
  // Ten notifications with no waiter collapse into one pending wake-up.
  for (int i = 0; i < 10; ++i) notifier.notify_one();
  EXPECT_TRUE(notifier.has_pending_wakeup());

  int passes = 0;
  // The consumer's first wait takes the stored wake-up at once and its second wait parks, so
  // waiting() is 1.
  spawn_detached(*h.rt, [](Notifier& n, int& count) -> Task<void> {
    for (;;) {
      co_await n.wait();
      ++count;
    }
  }(notifier, passes));
  h.rt->run_until_idle();
  // Ten notifications before anybody waited yield one pass; the second wait stays parked.
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(notifier.has_pending_wakeup());
  EXPECT_EQ(notifier.waiting(), 1u);

  notifier.notify_one();
  h.rt->run_until_idle();
  EXPECT_EQ(passes, 2);
  EXPECT_FALSE(notifier.has_pending_wakeup());
}

// The three waiters park in spawn order. Each notify_one resumes exactly one of them, the oldest
// first, and two notifications for two waiters leave no spare wake-up behind.
TEST(Notifier, WakesOneWaiterAtATimeInArrivalOrder) {
  Harness h;
  Notifier notifier;
  std::vector<int> woken;
  for (int i = 0; i < 3; ++i) {
    spawn_detached(*h.rt, [](Notifier& n, std::vector<int>& out, int index) -> Task<void> {
      co_await n.wait();
      out.push_back(index);
    }(notifier, woken, i));
  }
  h.rt->run_until_idle();
  EXPECT_EQ(notifier.waiting(), 3u);

  notifier.notify_one();
  h.rt->run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{0}));
  notifier.notify_one();
  notifier.notify_one();
  h.rt->run_until_idle();
  EXPECT_EQ(woken, (std::vector<int>{0, 1, 2}));
  EXPECT_FALSE(notifier.has_pending_wakeup());
}

// The status publisher's loop: wait, pause 250 ms, one pass. Signals during a pass leave one
// wake-up, so ten of them cause exactly one further pass and none is lost.
TEST(Notifier, BurstDuringABusyPassCausesExactlyOneMorePass) {
  Harness h;
  Notifier notifier;
  std::vector<SteadyTime> passes;
  spawn_detached(*h.rt, [](Notifier& n, AsyncClock& clock, std::vector<SteadyTime>& out) -> Task<void> {
    for (;;) {
      co_await n.wait();
      co_await clock.sleep_for(250ms);
      out.push_back(clock.steady_now());
    }
  }(notifier, h.clock, passes));
  h.rt->run_until_idle();
  const SteadyTime start = h.clock.steady_now();

  notifier.notify_one();
  h.rt->run_until_idle();
  for (int i = 0; i < 10; ++i) {
    h.clock.advance(10ms);
    notifier.notify_one();
  }
  // Ten more seconds bring no third pass, so the burst produced only one extra wake-up.
  h.clock.advance(10s);
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0] - start, 250ms);
  EXPECT_EQ(passes[1] - start, 500ms);
  EXPECT_EQ(notifier.waiting(), 1u);

  // The next signal wakes the parked consumer.
  notifier.notify_one();
  h.clock.advance(250ms);
  EXPECT_EQ(passes.size(), 3u);
}

TEST(Notifier, CancelledWaitLeavesTheQueueAndConsumesNothing) {
  Harness h;
  Notifier notifier;
  std::optional<bool> in_time;
  spawn_detached(*h.rt, [](Notifier& n, AsyncClock& clock, std::optional<bool>& out) -> Task<void> {
    // with_timeout yields false when the wait does not finish within 1 s.
    out = co_await with_timeout(clock, 1s, n.wait());
  }(notifier, h.clock, in_time));
  h.rt->run_until_idle();
  EXPECT_EQ(notifier.waiting(), 1u);
  h.clock.advance(1s);
  ASSERT_TRUE(in_time.has_value());
  EXPECT_FALSE(*in_time);
  // The timed-out waiter is gone from the queue, so the next notification is stored as a pending
  // wake-up rather than handed to a coroutine that no longer waits.
  EXPECT_EQ(notifier.waiting(), 0u);

  notifier.notify_one();
  EXPECT_TRUE(notifier.has_pending_wakeup());
}

TEST(Notifier, NotificationsFromManyThreadsAreNeverLost) {
  auto rt = Runtime::multi_thread(4, 1).value();
  Notifier notifier;
  std::atomic<int> produced{0};
  constexpr int producers = 4;
  constexpr int per_producer = 2000;
  constexpr int total = producers * per_producer;
  std::promise<void> saw_all;
  std::atomic<int> passes{0};

  spawn_detached(*rt, [](Notifier& n, std::atomic<int>& made, std::atomic<int>& count,
                         std::promise<void>& done) -> Task<void> {
    for (;;) {
      co_await n.wait();
      // Each pass checks the counter. Because every increment comes before its notification, the
      // wake-up after the last one sees the full total.
      ++count;
      if (made.load() == total) {
        done.set_value();
        co_return;
      }
    }
  }(notifier, produced, passes, saw_all));

  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) {
        produced.fetch_add(1);
        notifier.notify_one();
      }
    });
  }
  for (auto& t : threads) t.join();

  // The last notification happened after the last increment, so a pass must see the total.
  ASSERT_EQ(saw_all.get_future().wait_for(60s), std::future_status::ready);
  // Notifications coalesce into pending wake-ups, so there can be fewer passes than notifications
  // but never more.
  EXPECT_LE(passes.load(), total);
  rt->shutdown();
}

}  // namespace
}  // namespace tessaryn
