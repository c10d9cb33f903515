#pragma once
// A periodic tick on a Clock. The first tick completes at once; later ticks are due one
// period apart. What happens after a tick was missed (the loop was busy past its due time):
//   Burst: every tick that fell due fires at once, back to back, and later ticks stay on the
//          grid set by the first tick;
//   Delay: the late tick fires at once and the next one is due one period after it.
#include "base/async_clock.hpp"

namespace tessaryn {

enum class MissedTickBehavior { Burst, Delay };

class Interval {
 public:
  // `period` must be positive.
  Interval(AsyncClock& clock, Clock::Duration period, MissedTickBehavior behavior);

  // Waits for the next tick; returns the time it was due.
  Task<SteadyTime> tick();

  SteadyTime next_due() const { return next_; }
  Clock::Duration period() const { return period_; }
  MissedTickBehavior behavior() const { return behavior_; }

 private:
  AsyncClock& clock_;
  Clock::Duration period_;
  MissedTickBehavior behavior_;
  SteadyTime next_;
};

}  // namespace tessaryn
