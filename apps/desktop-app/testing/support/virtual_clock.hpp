#pragma once
// The tests' clock: time moves only when the test says so, and sleepers wake in order.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "base/async_clock.hpp"

namespace tessaryn {

// A clock that moves only when told. advance() wakes due sleepers one at a time in deadline
// order (ties in the order they began to sleep), moving the time to each one's deadline, and
// after each wake-up calls the settle hook: with a single-threaded runtime the hook runs it
// until idle, so a woken task may sleep again and be woken within the same advance().
class VirtualClock final : public AsyncClock {
 public:
  // 2026-01-31T09:05:01Z: a fixed, recognisable start for golden texts.
  static constexpr std::chrono::sys_seconds default_start{std::chrono::seconds{1769850301}};

  explicit VirtualClock(SystemTime start = default_start);
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;
  ~VirtualClock() override;

  SystemTime now() const override;
  SteadyTime steady_now() const override;
  Task<void> sleep_until(SteadyTime deadline) override;

  void set_settle(std::function<void()> settle);
  void advance(Duration duration);
  // Moves the wall clock only (a user or time-sync change); monotonic time stays.
  void set_system_time(SystemTime time);

  std::size_t sleepers() const;
  std::optional<SteadyTime> next_deadline() const;

  struct State;

 private:
  static Task<void> sleep_on(std::shared_ptr<State> state, SteadyTime deadline);
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn
