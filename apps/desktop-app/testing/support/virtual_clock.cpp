/*
 * Implements the test clock over one shared State guarded by its mutex: wall and monotonic time,
 * the sleepers keyed by deadline and id, and the settle hook. sleep_until returns a coroutine that
 * parks a completion handler in the map unless its deadline has already passed. advance()
 * repeatedly takes the earliest sleeper at or before its target, moves both clocks to that
 * deadline, completes it and runs the settle hook, then moves time to the target. Cancellation
 * removes a parked handler by id and completes it with operation_aborted. Every handler is
 * completed after the mutex is released, so a woken task may call back into the clock.
 */
#include "testing/support/virtual_clock.hpp"

#include <map>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaryn {

using async_detail::WakeHandler;

struct VirtualClock::State {
  using Key = std::pair<SteadyTime, std::uint64_t>;

  mutable std::mutex mutex;
  SystemTime wall;
  // Far enough from the epoch that tests may subtract durations freely.
  SteadyTime steady{std::chrono::hours(1)};
  // Increases once per parked sleeper, so the key's second half is unique for cancel() and orders
  // equal deadlines by the order they began to sleep.
  std::uint64_t next_id = 0;
  std::map<Key, WakeHandler> sleepers;
  // Copied out under the lock by advance() and called without it.
  std::function<void()> settle;

  void cancel(std::uint64_t id) {
    WakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // A linear search, since the map is ordered by deadline, not id; a sleeper already woken or
      // never parked is not found and nothing happens.
      for (auto it = sleepers.begin(); it != sleepers.end(); ++it) {
        if (it->first.second == id) {
          handler = std::move(it->second);
          sleepers.erase(it);
          break;
        }
      }
    }
    if (handler) async_detail::complete(std::move(handler), asio::error::operation_aborted);
  }
};

VirtualClock::VirtualClock(SystemTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
}

// Sleepers hold the state through their frames; dropping their handlers here (which hands
// each frame back to its executor for destruction) breaks that cycle.
VirtualClock::~VirtualClock() {
  // Swapped out under the lock and destroyed only when the function returns, after the lock is
  // released, so no handler is destroyed while the mutex is held.
  std::map<State::Key, WakeHandler> parked;
  {
    std::lock_guard lock(state_->mutex);
    parked.swap(state_->sleepers);
  }
}

SystemTime VirtualClock::now() const {
  std::lock_guard lock(state_->mutex);
  return state_->wall;
}

SteadyTime VirtualClock::steady_now() const {
  std::lock_guard lock(state_->mutex);
  return state_->steady;
}

// Takes the state when called, not when the returned task first runs.
Task<void> VirtualClock::sleep_until(SteadyTime deadline) { return sleep_on(state_, deadline); }

// Static and taking the state by value, so the coroutine frame holds its own reference to State.
Task<void> VirtualClock::sleep_on(std::shared_ptr<State> state, SteadyTime deadline) {
  {
    std::lock_guard lock(state->mutex);
    // A deadline at or before the current time finishes at once without suspending.
    if (deadline <= state->steady) co_return;
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such temporaries twice.
  auto initiation = [state, deadline](auto handler) {
        WakeHandler wake(std::move(handler));
        std::unique_lock lock(state->mutex);
        // Checked again under the lock, since the clock may move between the first check and the
        // initiation running.
        if (deadline <= state->steady) {
          lock.unlock();
          async_detail::complete(std::move(wake));
          return;
        }
        const std::uint64_t id = ++state->next_id;
        async_detail::route_cancellation(wake, state, id);
        // Equal deadlines sort by id, so ties wake in the order they began to sleep.
        state->sleepers.emplace(State::Key{deadline, id}, std::move(wake));
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

void VirtualClock::set_settle(std::function<void()> settle) {
  std::lock_guard lock(state_->mutex);
  state_->settle = std::move(settle);
}

// The target is fixed from the time at entry, so a woken task that sleeps again is woken in this
// call only if its new deadline falls within it. Example: at 1h, advance(10s) with sleepers due at
// +3s and +7s moves time to +3s and wakes the first, settles, then does the same at +7s, and
// finally moves time to +10s.
void VirtualClock::advance(Duration duration) {
  std::function<void()> settle;
  SteadyTime target;
  {
    std::lock_guard lock(state_->mutex);
    settle = state_->settle;
    target = state_->steady + duration;
  }
  // Work that is ready now runs at the current time, before anything falls due.
  if (settle) settle();
  for (;;) {
    WakeHandler due;
    {
      std::lock_guard lock(state_->mutex);
      auto first = state_->sleepers.begin();
      // Nothing more is due: time moves to the target unless it is already there; a negative
      // duration leaves a target behind the current time, and time does not move.
      if (first == state_->sleepers.end() || first->first.first > target) {
        if (target > state_->steady) {
          state_->wall += std::chrono::duration_cast<SystemTime::duration>(target - state_->steady);
          state_->steady = target;
        }
        break;
      }
      const SteadyTime deadline = first->first.first;
      // The wall clock moves by the same amount as the monotonic one, converted to its own
      // duration type.
      if (deadline > state_->steady) {
        state_->wall += std::chrono::duration_cast<SystemTime::duration>(deadline - state_->steady);
        state_->steady = deadline;
      }
      due = std::move(first->second);
      state_->sleepers.erase(first);
    }
    // Completed outside the lock so the woken task can read the clock or sleep again.
    async_detail::complete(std::move(due));
    if (settle) settle();
  }
  // A final settle lets work started by the last time move run, and runs the hook even when
  // nothing was due.
  if (settle) settle();
}

void VirtualClock::set_system_time(SystemTime time) {
  std::lock_guard lock(state_->mutex);
  // Monotonic time and the sleepers are untouched, so no sleeper wakes.
  state_->wall = time;
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

std::optional<SteadyTime> VirtualClock::next_deadline() const {
  std::lock_guard lock(state_->mutex);
  if (state_->sleepers.empty()) return std::nullopt;
  // The earliest deadline, since the map is ordered by deadline first.
  return state_->sleepers.begin()->first.first;
}

}  // namespace tessaryn
