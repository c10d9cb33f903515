#pragma once
// Fair asynchronous locks that may be held across co_await. Waiters are served strictly in
// arrival order: a release hands the lock straight to the first waiter, so nobody barges in.
// A waiting coroutine that is cancelled (for example by a time-out) leaves the queue and its
// lock() throws boost::system::system_error (operation_aborted).
#include <cstddef>
#include <memory>
#include <optional>

#include "base/async_waiter.hpp"

namespace tessaryn {

class AsyncMutex {
 public:
  struct State;

  // Owns the lock until destroyed or unlock() is called. Keeps the lock's state alive, so a
  // guard may outlive the AsyncMutex object itself.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;
  ~AsyncMutex();

  Task<Guard> lock();
  // Succeeds only when the lock is free and nobody is queued for it.
  std::optional<Guard> try_lock();

  bool is_locked() const;
  std::size_t waiting() const;

 private:
  static Task<Guard> lock_state(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Reader-writer variant with the same FIFO fairness: a reader that arrives while a writer
// waits queues behind that writer; consecutive readers at the head of the queue enter together.
class AsyncRwLock {
 public:
  struct State;

  class ReadGuard {
   public:
    ReadGuard() = default;
    ReadGuard(ReadGuard&&) noexcept = default;
    ReadGuard& operator=(ReadGuard&& other) noexcept;
    ReadGuard(const ReadGuard&) = delete;
    ReadGuard& operator=(const ReadGuard&) = delete;
    ~ReadGuard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit ReadGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  class WriteGuard {
   public:
    WriteGuard() = default;
    WriteGuard(WriteGuard&&) noexcept = default;
    WriteGuard& operator=(WriteGuard&& other) noexcept;
    WriteGuard(const WriteGuard&) = delete;
    WriteGuard& operator=(const WriteGuard&) = delete;
    ~WriteGuard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

   private:
    friend class AsyncRwLock;
    explicit WriteGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;
  ~AsyncRwLock();

  Task<ReadGuard> read();
  Task<WriteGuard> write();
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  std::size_t readers() const;
  bool has_writer() const;
  std::size_t waiting() const;

 private:
  static Task<ReadGuard> read_state(std::shared_ptr<State> state);
  static Task<WriteGuard> write_state(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tessaryn
