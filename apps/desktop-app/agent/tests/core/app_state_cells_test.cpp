/*
 * Checks that a FakeShell hands back the AppState given to manage_app_state, through both its
 * shared pointer and its reference, and that the activation lock admits coroutine holders one at a
 * time in arrival order, even while a holder suspends.
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/tests/support/core_app_state.hpp"
#include "agent/tests/support/fake_shell.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

TEST(AppState, TheShellHandsOutItsManagedState) {
  auto shell = FakeShell::create();
  AppState state = testing::core_app_state();
  manage_app_state(*shell, state);
  EXPECT_EQ(get_app_state(shell).activation_lock, state.activation_lock);
  EXPECT_EQ(get_app_state(*shell).desktop_supervisor, state.desktop_supervisor);
}

// Waiters on the activation lock are served in arrival order, and a holder may suspend.
TEST(AppState, ActivationLockServesWaitersInOrder) {
  auto shell = FakeShell::create();
  AppState state = testing::core_app_state();
  std::vector<std::string> order;
  // Each holder gets its own clone of the state and keeps the lock across a one-second sleep, so
  // any overlap would show up in order.
  auto holder = [](AppState state, std::string name, std::vector<std::string>& order, AsyncClock& clock) -> Task<void> {
    auto guard = co_await state.activation_lock->lock();
    order.push_back(name + " in");
    co_await clock.sleep_for(1s);
    order.push_back(name + " out");
  };
  for (const char* name : {"first", "second", "third"}) {
    spawn_detached(shell->executor(), holder(clone_app_state(state), name, order, shell->virtual_clock()));
  }
  // After settling, only the first holder is inside; the other two are queued on the lock.
  shell->settle();
  EXPECT_EQ(order, std::vector<std::string>{"first in"});
  // Three seconds covers three one-second holds in turn, which yields the full in/out sequence in
  // spawn order.
  shell->virtual_clock().advance(3s);
  EXPECT_EQ(order, (std::vector<std::string>{"first in", "first out", "second in", "second out", "third in",
                                             "third out"}));
}

}  // namespace
}  // namespace tessaryn
