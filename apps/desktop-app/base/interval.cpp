#include "base/interval.hpp"

#include <stdexcept>

namespace tessaryn {

namespace {
// Real timers always fire a little after their deadline; only a tick later than this counts
// as missed, so Delay does not drift by a few microseconds on every tick.
constexpr Clock::Duration late_tolerance = std::chrono::milliseconds(5);
}  // namespace

Interval::Interval(AsyncClock& clock, Clock::Duration period, MissedTickBehavior behavior)
    : clock_(clock), period_(period), behavior_(behavior), next_(clock.steady_now()) {
  if (period <= Clock::Duration::zero()) throw std::invalid_argument("Interval period must be positive");
}

Task<SteadyTime> Interval::tick() {
  const SteadyTime due = next_;
  co_await clock_.sleep_until(due);
  const SteadyTime now = clock_.steady_now();
  if (behavior_ == MissedTickBehavior::Delay && now > due + late_tolerance) {
    next_ = now + period_;
  } else {
    next_ = due + period_;
  }
  co_return due;
}

}  // namespace tessaryn
