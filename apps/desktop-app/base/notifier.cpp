#include "base/notifier.hpp"

#include <deque>
#include <mutex>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaryn {

using async_detail::WakeHandler;
using async_detail::Waiter;

struct Notifier::State {
  mutable std::mutex mutex;
  bool pending = false;
  std::uint64_t next_id = 0;
  std::deque<Waiter> waiters;

  void cancel(std::uint64_t id) {
    WakeHandler handler;
    {
      std::lock_guard lock(mutex);
      handler = async_detail::take_waiter(waiters, id);
    }
    if (handler) async_detail::complete(std::move(handler), asio::error::operation_aborted);
  }
};

Notifier::Notifier() : state_(std::make_shared<State>()) {}
// Parked waiters hold the state through their frames; dropping their handlers here (which
// hands each frame back to its executor for destruction) breaks that cycle.
Notifier::~Notifier() {
  std::deque<Waiter> parked;
  {
    std::lock_guard lock(state_->mutex);
    parked.swap(state_->waiters);
  }
}

void Notifier::notify_one() {
  WakeHandler handler;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->waiters.empty()) {
      state_->pending = true;
      return;
    }
    handler = std::move(state_->waiters.front().handler);
    state_->waiters.pop_front();
  }
  async_detail::complete(std::move(handler));
}

// Takes the state when called, not when the returned task first runs.
Task<void> Notifier::wait() { return wait_on(state_); }

Task<void> Notifier::wait_on(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    if (state->pending) {
      state->pending = false;
      co_return;
    }
  }
  // Named, not a temporary inside co_await: g++ 12 may destroy such temporaries twice.
  auto initiation = [state](auto handler) {
        WakeHandler wake(std::move(handler));
        std::unique_lock lock(state->mutex);
        // A wake-up may have been stored between the check above and this point.
        if (state->pending) {
          state->pending = false;
          lock.unlock();
          async_detail::complete(std::move(wake));
          return;
        }
        const std::uint64_t id = ++state->next_id;
        async_detail::route_cancellation(wake, state, id);
        state->waiters.push_back(Waiter{id, std::move(wake)});
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

bool Notifier::has_pending_wakeup() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending;
}

std::size_t Notifier::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace tessaryn
