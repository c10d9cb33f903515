#pragma once
// Shared plumbing of the asynchronous primitives (Notifier, AsyncMutex, AsyncRwLock,
// VirtualClock): a parked coroutine is a type-erased completion handler with an id;
// completions always go through the waiter's own executor, never inline on the thread that
// wakes it. A primitive hands its parked waiters back to their executors when destroyed, so
// destroy it before the Runtime whose tasks wait on it, never after.
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tessaryn {

namespace asio = boost::asio;

// The coroutine type of every background task.
template <class T = void>
using Task = asio::awaitable<T>;

namespace async_detail {

// A type-erased completion handler that is safe to move-assign. (Boost 1.81's
// any_completion_handler move assignment copies from an lvalue, which wraps the handler in
// itself without end; containers move-assign their elements, so this matters.) The handler is
// only ever move-constructed: its move constructor leaves the source empty.
template <class Signature>
class ErasedHandler {
 public:
  using Handler = asio::any_completion_handler<Signature>;

  ErasedHandler() = default;
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, ErasedHandler>)
  explicit ErasedHandler(H&& handler) : handler_(std::forward<H>(handler)) {}
  ErasedHandler(ErasedHandler&& other) noexcept : handler_(std::move(other.handler_)) {}
  ErasedHandler& operator=(ErasedHandler&& other) noexcept {
    if (this != &other) {
      std::destroy_at(&handler_);
      std::construct_at(&handler_, std::move(other.handler_));
    }
    return *this;
  }
  ErasedHandler(const ErasedHandler&) = delete;
  ErasedHandler& operator=(const ErasedHandler&) = delete;

  explicit operator bool() const { return static_cast<bool>(handler_); }
  asio::cancellation_slot cancellation_slot() const {
    return handler_ ? handler_.get_cancellation_slot() : asio::cancellation_slot();
  }

  template <class... Args>
  void operator()(Args&&... args) {
    Handler handler(std::move(handler_));
    std::move(handler)(std::forward<Args>(args)...);
  }

 private:
  Handler handler_;
};

// A parked coroutine's completion handler together with the executor it resumes on.
class WakeHandler {
 public:
  WakeHandler() = default;
  template <class H>
    requires(!std::is_same_v<std::decay_t<H>, WakeHandler>)
  explicit WakeHandler(H&& handler)
      : executor_(asio::get_associated_executor(handler)), handler_(std::forward<H>(handler)) {}

  explicit operator bool() const { return static_cast<bool>(handler_); }
  asio::cancellation_slot cancellation_slot() const { return handler_.cancellation_slot(); }

  // Resumes the waiter on its own executor, never inline on the calling thread.
  void complete(boost::system::error_code ec = {}) {
    if (!handler_) return;
    asio::post(executor_, [handler = std::move(handler_), ec]() mutable { handler(ec); });
  }

 private:
  asio::any_io_executor executor_;
  ErasedHandler<void(boost::system::error_code)> handler_;
};

struct Waiter {
  std::uint64_t id = 0;
  WakeHandler handler;
};

inline void complete(WakeHandler handler, boost::system::error_code ec = {}) { handler.complete(ec); }

// Takes the parked waiter `id` out of `waiters` (the caller holds their lock); an empty handler
// when it is no longer parked.
template <class Waiters>
WakeHandler take_waiter(Waiters& waiters, std::uint64_t id) {
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if (it->id == id) {
      WakeHandler handler = std::move(it->handler);
      waiters.erase(it);
      return handler;
    }
  }
  return {};
}

// Routes a cancellation request of the waiting coroutine (for example the losing side of a
// time-out) to `owner->cancel(id)`. The owner is held weakly: a stale slot must neither keep
// it alive nor touch it after it is gone, and an id that is no longer parked is ignored.
template <class Owner>
void route_cancellation(WakeHandler& handler, const std::shared_ptr<Owner>& owner, std::uint64_t id) {
  auto slot = handler.cancellation_slot();
  if (!slot.is_connected()) return;
  slot.assign([weak = std::weak_ptr<Owner>(owner), id](asio::cancellation_type type) {
    if (type == asio::cancellation_type::none) return;
    if (auto strong = weak.lock()) strong->cancel(id);
  });
}

}  // namespace async_detail
}  // namespace tessaryn
