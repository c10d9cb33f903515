#include "testing/support/virtual_clock.hpp"

#include <chrono>
#include <atomic>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "runtime_harness.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::Harness;

Task<void> sleep_and_record(AsyncClock& clock, Clock::Duration d, std::vector<std::string>& log, std::string name) {
  co_await clock.sleep_for(d);
  log.push_back(name + "@" + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                clock.steady_now().time_since_epoch() - 1h)
                                                .count()));
}

TEST(VirtualClock, StartsAtAFixedInstantAndMovesOnlyWhenAdvanced) {
  VirtualClock clock;
  EXPECT_EQ(format_rfc3339(clock.now(), 0), "2026-01-31T09:05:01Z");
  const SteadyTime steady = clock.steady_now();
  clock.advance(1500ms);
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
  EXPECT_EQ(format_rfc3339(clock.now(), 1), "2026-01-31T09:05:02.5Z");

  // A wall-clock change leaves monotonic time alone.
  clock.set_system_time(VirtualClock::default_start - 24h);
  EXPECT_EQ(format_rfc3339(clock.now(), 0), "2026-01-30T09:05:01Z");
  EXPECT_EQ(clock.steady_now() - steady, 1500ms);
}

TEST(VirtualClock, WakesSleepersInDeadlineOrderAtTheirOwnTimes) {
  Harness h;
  std::vector<std::string> log;
  spawn_detached(*h.rt, sleep_and_record(h.clock, 30s, log, "c"));
  spawn_detached(*h.rt, sleep_and_record(h.clock, 10s, log, "a"));
  spawn_detached(*h.rt, sleep_and_record(h.clock, 20s, log, "b1"));
  spawn_detached(*h.rt, sleep_and_record(h.clock, 20s, log, "b2"));
  h.rt->run_until_idle();
  EXPECT_EQ(h.clock.sleepers(), 4u);
  EXPECT_EQ(h.clock.next_deadline(), h.clock.steady_now() + 10s);

  h.clock.advance(20s);
  // Equal deadlines wake in the order the sleeps began.
  EXPECT_EQ(log, (std::vector<std::string>{"a@10", "b1@20", "b2@20"}));
  h.clock.advance(9s);
  EXPECT_EQ(log.size(), 3u);
  h.clock.advance(1s);
  EXPECT_EQ(log.back(), "c@30");
  EXPECT_EQ(h.clock.sleepers(), 0u);
}

TEST(VirtualClock, AWokenTaskThatSleepsAgainIsWokenWithinTheSameAdvance) {
  Harness h;
  std::vector<std::string> log;
  spawn_detached(*h.rt, [](AsyncClock& clock, std::vector<std::string>& out) -> Task<void> {
    for (int i = 0; i < 3; ++i) co_await sleep_and_record(clock, 7s, out, "t");
  }(h.clock, log));
  h.clock.advance(20s);
  EXPECT_EQ(log, (std::vector<std::string>{"t@7", "t@14"}));
  h.clock.advance(1s);
  EXPECT_EQ(log.back(), "t@21");
}

TEST(VirtualClock, PastDeadlineCompletesAtOnce) {
  Harness h;
  bool done = false;
  spawn_detached(*h.rt, [](AsyncClock& clock, bool& out) -> Task<void> {
    co_await clock.sleep_until(clock.steady_now() - 1s);
    co_await clock.sleep_for(0s);
    out = true;
  }(h.clock, done));
  h.rt->run_until_idle();
  EXPECT_TRUE(done);
}

TEST(WithTimeout, ReturnsTheResultCancelsOnTheLimitAndPassesExceptionsOn) {
  Harness h;
  std::optional<std::optional<int>> quick, slow;
  bool slow_was_cancelled = false;
  std::string failure;

  spawn_detached(*h.rt, [](AsyncClock& clock, std::optional<std::optional<int>>& out) -> Task<void> {
    out = co_await with_timeout(clock, 10s, [](AsyncClock& c) -> Task<int> {
      co_await c.sleep_for(3s);
      co_return 42;
    }(clock));
  }(h.clock, quick));

  spawn_detached(*h.rt, [](AsyncClock& clock, std::optional<std::optional<int>>& out, bool& cancelled) -> Task<void> {
    out = co_await with_timeout(clock, 10s, [](AsyncClock& c, bool& flag) -> Task<int> {
      try {
        co_await c.sleep_for(1h);
      } catch (const boost::system::system_error& e) {
        flag = e.code() == asio::error::operation_aborted;
        throw;
      }
      co_return 1;
    }(clock, cancelled));
  }(h.clock, slow, slow_was_cancelled));

  spawn_detached(*h.rt, [](AsyncClock& clock, std::string& out) -> Task<void> {
    try {
      co_await with_timeout(clock, 10s, [](AsyncClock& c) -> Task<void> {
        co_await c.sleep_for(1s);
        throw std::runtime_error("broken");
      }(clock));
    } catch (const std::runtime_error& e) {
      out = e.what();
    }
  }(h.clock, failure));

  h.clock.advance(3s);
  ASSERT_TRUE(quick.has_value());
  EXPECT_EQ(*quick, 42);
  EXPECT_EQ(failure, "broken");  // at once, not after the limit
  EXPECT_FALSE(slow.has_value());

  h.clock.advance(7s);
  ASSERT_TRUE(slow.has_value());
  EXPECT_FALSE(slow->has_value());
  EXPECT_TRUE(slow_was_cancelled);
  EXPECT_EQ(h.clock.sleepers(), 0u);
}

// On a multi-threaded runtime the task and the limit can end at the same moment on two threads;
// the side that wins cancels the other, which must never run beside it (the sanitizer build
// saw the loser's cancellation handler freed while it was being called).
TEST(WithTimeout, ATaskAndItsLimitEndingTogetherOnManyThreads) {
  auto rt = Runtime::multi_thread(4, 1).value();
  VirtualClock clock;
  constexpr int races = 64;
  for (int round = 0; round < 30; ++round) {
    std::atomic<int> ended{0};
    for (int i = 0; i < races; ++i) {
      spawn_detached(rt->executor(), [](AsyncClock& clock, std::atomic<int>& ended) -> Task<void> {
        (void)co_await with_timeout(clock, 1s, clock.sleep_for(1s));
        ended.fetch_add(1);
      }(clock, ended));
    }
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (clock.sleepers() < 2 * races && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    clock.advance(1s);
    while (ended.load() < races && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    ASSERT_EQ(ended.load(), races);
  }
  rt->shutdown();
}

TEST(RealClock, SleepsUntilTheDeadline) {
  auto rt = Runtime::current_thread(1).value();
  AsyncClock& clock = real_async_clock();
  const SteadyTime deadline = clock.steady_now() + 2ms;
  rt->block_on([](AsyncClock& c, SteadyTime until) -> Task<void> { co_await c.sleep_until(until); }(clock, deadline));
  EXPECT_GE(clock.steady_now(), deadline);
  const auto wall = std::chrono::system_clock::now();
  EXPECT_LE(std::chrono::abs(clock.now() - wall), 1h);
}

}  // namespace
}  // namespace tessaryn
