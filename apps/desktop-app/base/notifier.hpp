#pragma once
// A wake-up signal with notify-one semantics that keeps at most one pending wake-up.
#include <cstddef>
#include <memory>

#include "base/async_waiter.hpp"

namespace tessaryn {

class Notifier {
 public:
  Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;
  ~Notifier();

  // Callable from any thread; never blocks on a waiter. Wakes the longest-waiting coroutine,
  // or, when nobody waits, stores one wake-up (further ones add nothing).
  void notify_one();

  // Completes at once when a wake-up is stored (consuming it), else at the next notify_one().
  // A cancelled wait throws boost::system::system_error (operation_aborted) and consumes nothing.
  Task<void> wait();

  bool has_pending_wakeup() const;
  std::size_t waiting() const;

  struct State;

 private:
  static Task<void> wait_on(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn
