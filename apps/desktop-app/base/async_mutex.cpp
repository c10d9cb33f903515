/*
 * Implements the FIFO mutex and reader-writer lock over a shared State holding a std::mutex, the
 * held flags, an id counter and a queue of parked waiters. A lock call takes a fast path when the
 * lock is free and nobody queues; otherwise park() queues the coroutine's wake handler under a
 * fresh id, routes its cancellation to State::cancel and runs admit() once more. Guards release
 * through State::release, which hands the lock to the queue head via admit(). Admitted handlers
 * are completed only after the std::mutex is dropped.
 */
#include "base/async_mutex.hpp"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tessaryn {

using async_detail::WakeHandler;
using async_detail::Waiter;

namespace {

// Parks the calling coroutine in `state`'s queue; `state->admit()` (called under the lock)
// returns the waiters that may now run, which are then resumed outside the lock.
template <class State, class Enqueue>
Task<void> park(std::shared_ptr<State> state, Enqueue enqueue) {
  // Named, not a temporary inside co_await: g++ 12 may destroy such temporaries twice.
  auto initiation = [state, enqueue](auto handler) {
        // Wrapping the handler records its associated executor, so the later resume is posted
        // there.
        WakeHandler wake(std::move(handler));
        std::vector<WakeHandler> admitted;
        {
          std::lock_guard lock(state->mutex);
          // Pre-increment from zero, so the first waiter gets id 1.
          const std::uint64_t id = ++state->next_id;
          // A cancellation arriving from another thread blocks on this mutex until the waiter is
          // queued, so take_waiter then finds it.
          async_detail::route_cancellation(wake, state, id);
          enqueue(*state, id, std::move(wake));
          // The lock may have been released between lock_state's fast-path check and this point;
          // without this call the waiter could sit in the queue of a free lock with nobody left to
          // wake it.
          admitted = state->admit();
        }
        // complete() posts to each waiter's executor, so even the coroutine parked just now is
        // resumed later, not inline.
        for (auto& h : admitted) async_detail::complete(std::move(h));
      };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

}  // namespace

// ---- AsyncMutex ----

struct AsyncMutex::State {
  mutable std::mutex mutex;
  // Set by the fast path, try_lock or admit(); cleared only in release().
  bool locked = false;
  std::uint64_t next_id = 0;
  // Ordered by arrival; ids let cancel() find one entry.
  std::deque<Waiter> waiters;

  // Under `mutex`: ownership passes directly to the head of the queue.
  std::vector<WakeHandler> admit() {
    std::vector<WakeHandler> out;
    if (!locked && !waiters.empty()) {
      // The lock is marked held before the waiter runs, so it resumes owning it without checking
      // again. Example: held with A queued, release() clears the flag and admit() sets it again
      // within one lock scope, so no other caller ever sees it free.
      locked = true;
      out.push_back(std::move(waiters.front().handler));
      waiters.pop_front();
    }
    return out;
  }

  void release() {
    std::vector<WakeHandler> admitted;
    {
      std::lock_guard lock(mutex);
      locked = false;
      admitted = admit();
    }
    for (auto& h : admitted) async_detail::complete(std::move(h));
  }

  void cancel(std::uint64_t id) {
    WakeHandler handler;
    {
      std::lock_guard lock(mutex);
      // An id no longer queued (already admitted) gives an empty handler; that waiter then resumes
      // normally, holding the lock.
      handler = async_detail::take_waiter(waiters, id);
    }
    // operation_aborted makes the awaited lock throw, so lock_state never builds a Guard for a
    // cancelled waiter.
    if (handler) async_detail::complete(std::move(handler), asio::error::operation_aborted);
  }
};

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}
// Parked waiters hold the state through their frames; dropping their handlers here (which
// hands each frame back to its executor for destruction) breaks that cycle.
AsyncMutex::~AsyncMutex() {
  std::deque<Waiter> parked;
  {
    std::lock_guard lock(state_->mutex);
    // Swapped out under the lock; the handlers are destroyed when the local goes out of scope,
    // after the lock is dropped.
    parked.swap(state_->waiters);
  }
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    // Releasing what this guard held first (possibly waking a waiter) before taking over the
    // other's lock; the moved-from guard is left empty.
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  // Moving state_ out makes unlock idempotent and keeps State alive during release even if this
  // was its last owner.
  if (auto state = std::move(state_)) state->release();
}

// The public calls take the state when they are called, not when the returned task first
// runs, so a task started just before its lock object goes away still has what it needs.
Task<AsyncMutex::Guard> AsyncMutex::lock() { return lock_state(state_); }

Task<AsyncMutex::Guard> AsyncMutex::lock_state(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    // An empty queue is required too, so a newcomer never overtakes queued waiters.
    if (!state->locked && state->waiters.empty()) {
      state->locked = true;
      co_return Guard(state);
    }
  }
  co_await park(state, [](State& s, std::uint64_t id, WakeHandler wake) {
    s.waiters.push_back(Waiter{id, std::move(wake)});
  });
  // Ownership was already set by admit() before this coroutine was woken.
  co_return Guard(state);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->mutex);
  if (state_->locked || !state_->waiters.empty()) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

bool AsyncMutex::is_locked() const {
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

// ---- AsyncRwLock ----

struct AsyncRwLock::State {
  struct Entry {
    std::uint64_t id = 0;
    bool exclusive = false;
    WakeHandler handler;
  };

  mutable std::mutex mutex;
  std::size_t readers = 0;
  bool writer = false;
  std::uint64_t next_id = 0;
  std::deque<Entry> waiters;

  // Under `mutex`: admits from the head of the queue, a writer alone or a run of readers.
  std::vector<WakeHandler> admit() {
    std::vector<WakeHandler> out;
    // Stops at a writer while readers hold, and after admitting a writer. Example: free lock,
    // queue [R1, R2, W, R3]: R1 and R2 enter (readers 2), W waits, R3 stays behind W.
    while (!waiters.empty() && !writer) {
      Entry& head = waiters.front();
      if (head.exclusive) {
        if (readers != 0) break;
        writer = true;
      } else {
        ++readers;
      }
      out.push_back(std::move(head.handler));
      waiters.pop_front();
    }
    return out;
  }

  void release(bool exclusive) {
    std::vector<WakeHandler> admitted;
    {
      std::lock_guard lock(mutex);
      if (exclusive) {
        writer = false;
      } else {
        // When the last reader leaves, readers reaches 0 and admit() can let a queued writer in.
        --readers;
      }
      admitted = admit();
    }
    for (auto& h : admitted) async_detail::complete(std::move(h));
  }

  void cancel(std::uint64_t id) {
    WakeHandler handler;
    std::vector<WakeHandler> admitted;
    {
      std::lock_guard lock(mutex);
      handler = async_detail::take_waiter(waiters, id);
      // A writer that gave up at the head may have been holding back readers.
      admitted = admit();
    }
    // The cancelled waiter is completed first, then whoever the freed head position let in.
    if (handler) async_detail::complete(std::move(handler), asio::error::operation_aborted);
    for (auto& h : admitted) async_detail::complete(std::move(h));
  }
};

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<State>()) {}
AsyncRwLock::~AsyncRwLock() {
  std::deque<State::Entry> parked;
  {
    std::lock_guard lock(state_->mutex);
    parked.swap(state_->waiters);
  }
}

AsyncRwLock::ReadGuard& AsyncRwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::ReadGuard::~ReadGuard() { unlock(); }
void AsyncRwLock::ReadGuard::unlock() {
  if (auto state = std::move(state_)) state->release(false);
}

AsyncRwLock::WriteGuard& AsyncRwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}
AsyncRwLock::WriteGuard::~WriteGuard() { unlock(); }
void AsyncRwLock::WriteGuard::unlock() {
  if (auto state = std::move(state_)) state->release(true);
}

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read() { return read_state(state_); }

Task<AsyncRwLock::ReadGuard> AsyncRwLock::read_state(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    // A reader does not join current readers while anyone queues, so a waiting writer is not
    // starved.
    if (!state->writer && state->waiters.empty()) {
      ++state->readers;
      co_return ReadGuard(state);
    }
  }
  co_await park(state, [](State& s, std::uint64_t id, WakeHandler wake) {
    s.waiters.push_back(State::Entry{id, false, std::move(wake)});
  });
  co_return ReadGuard(state);
}

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write() { return write_state(state_); }

Task<AsyncRwLock::WriteGuard> AsyncRwLock::write_state(std::shared_ptr<State> state) {
  {
    std::lock_guard lock(state->mutex);
    // A writer needs no writer, no readers and an empty queue.
    if (!state->writer && state->readers == 0 && state->waiters.empty()) {
      state->writer = true;
      co_return WriteGuard(state);
    }
  }
  co_await park(state, [](State& s, std::uint64_t id, WakeHandler wake) {
    s.waiters.push_back(State::Entry{id, true, std::move(wake)});
  });
  co_return WriteGuard(state);
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  std::lock_guard lock(state_->mutex);
  // Same rule as read(): any queued waiter makes this fail.
  if (state_->writer || !state_->waiters.empty()) return std::nullopt;
  ++state_->readers;
  return ReadGuard(state_);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  std::lock_guard lock(state_->mutex);
  if (state_->writer || state_->readers != 0 || !state_->waiters.empty()) return std::nullopt;
  state_->writer = true;
  return WriteGuard(state_);
}

// A snapshot; it may change as soon as the mutex is dropped.
std::size_t AsyncRwLock::readers() const {
  std::lock_guard lock(state_->mutex);
  return state_->readers;
}

bool AsyncRwLock::has_writer() const {
  std::lock_guard lock(state_->mutex);
  return state_->writer;
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiters.size();
}

}  // namespace tessaryn
