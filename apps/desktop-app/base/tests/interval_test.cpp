#include "base/interval.hpp"

#include <chrono>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "runtime_harness.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::Harness;

struct Tick {
  Clock::Duration due;    // when the tick was due, from the start
  Clock::Duration fired;  // when the loop saw it
  bool operator==(const Tick&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Tick& t) {
  return out << "{due " << std::chrono::duration_cast<std::chrono::seconds>(t.due).count() << "s, fired "
             << std::chrono::duration_cast<std::chrono::seconds>(t.fired).count() << "s}";
}

// A periodic task as the background tasks write it: tick, then work for work[i] (the last
// entry repeats).
Task<void> periodic(AsyncClock& clock, Clock::Duration period, MissedTickBehavior behavior,
                    std::vector<Clock::Duration> work, std::vector<Tick>& ticks) {
  const SteadyTime start = clock.steady_now();
  Interval interval(clock, period, behavior);
  for (std::size_t i = 0;; ++i) {
    const SteadyTime due = co_await interval.tick();
    ticks.push_back(Tick{due - start, clock.steady_now() - start});
    co_await clock.sleep_for(work[std::min(i, work.size() - 1)]);
  }
}

struct IntervalCase {
  const char* name;
  MissedTickBehavior behavior;
  std::vector<Clock::Duration> work;
  Clock::Duration run_for;
  std::vector<Tick> expected;
};

TEST(Interval, TicksAtOnceThenPerPeriodAndHandlesMissedTicksByBehavior) {
  const std::vector<IntervalCase> cases = {
      {"on time, burst", MissedTickBehavior::Burst, {1s}, 180s, {{0s, 0s}, {60s, 60s}, {120s, 120s}, {180s, 180s}}},
      {"on time, delay", MissedTickBehavior::Delay, {1s}, 180s, {{0s, 0s}, {60s, 60s}, {120s, 120s}, {180s, 180s}}},
      // A 130 s pass: the two ticks that fell due fire back to back, then the 60 s grid holds.
      {"overrun, burst",
       MissedTickBehavior::Burst,
       {130s, 0s},
       240s,
       {{0s, 0s}, {60s, 130s}, {120s, 130s}, {180s, 180s}, {240s, 240s}}},
      // A 90 s pass: the late tick fires as soon as it ends, the next one 60 s after that.
      {"overrun, delay",
       MissedTickBehavior::Delay,
       {90s, 0s},
       270s,
       {{0s, 0s}, {60s, 90s}, {150s, 150s}, {210s, 210s}, {270s, 270s}}},
      // Every pass overruns: Burst never catches up and fires at once, Delay keeps one period of rest.
      {"always late, burst", MissedTickBehavior::Burst, {90s}, 270s, {{0s, 0s}, {60s, 90s}, {120s, 180s}, {180s, 270s}}},
      {"always late, delay", MissedTickBehavior::Delay, {90s}, 300s, {{0s, 0s}, {60s, 90s}, {150s, 180s}, {240s, 270s}}},
  };
  for (const IntervalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::vector<Tick> ticks;
    spawn_detached(*h.rt, periodic(h.clock, 60s, c.behavior, c.work, ticks));
    h.rt->run_until_idle();
    h.clock.advance(c.run_for);
    EXPECT_EQ(ticks, c.expected);
  }
}

TEST(Interval, FirstTickIsDueWhenTheIntervalIsCreated) {
  Harness h;
  h.clock.advance(5s);
  Interval interval(h.clock, 2s, MissedTickBehavior::Burst);
  EXPECT_EQ(interval.next_due(), h.clock.steady_now());
  EXPECT_EQ(interval.period(), 2s);
  EXPECT_THROW(Interval(h.clock, 0s, MissedTickBehavior::Delay), std::invalid_argument);
  EXPECT_THROW(Interval(h.clock, -1s, MissedTickBehavior::Delay), std::invalid_argument);
}

}  // namespace
}  // namespace tessaryn
