#pragma once
// Time as the rest of the code reads it: wall-clock and monotonic time behind one small
// interface, so that tests set the time instead of waiting for it. Code that also waits takes
// an AsyncClock (base/async_clock.hpp), which is a Clock too; this header stays free of the
// task runtime so that readers of the time pull in nothing else.
#include <chrono>

#include "base/time.hpp"

namespace tessaryn {

using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;

  virtual SystemTime now() const = 0;
  virtual SteadyTime steady_now() const = 0;
};

// The operating system's clocks, process-wide. It is the same object as real_async_clock().
Clock& real_clock();

}  // namespace tessaryn
