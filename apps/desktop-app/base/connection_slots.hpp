#pragma once
// Places for the connections a small loopback server serves at the same time. A connection
// holds its place until it ends; while it still waits for its request it may be told to give way
// to a newcomer, so that clients that connect and then stay silent never keep a well-behaved one
// waiting, and the number of open connections stays bounded.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/async_clock.hpp"
#include "base/notifier.hpp"
#include "base/runtime.hpp"

namespace tessaryn {

class ConnectionSlots;

// One connection's place; dropping the last reference frees it.
class ConnectionSlot {
 public:
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  ~ConnectionSlot();

  // The request has arrived: the connection no longer gives way to newcomers.
  void request_received();
  // Completes once the connection is to give up waiting for its request.
  Task<void> given_way();

 private:
  friend class ConnectionSlots;
  explicit ConnectionSlot(std::shared_ptr<ConnectionSlots> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<ConnectionSlots> owner_;
  Notifier give_way_;
  bool waiting_ = true;    // under the owner's mutex
  bool told_ = false;      // under the owner's mutex
};

class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
 public:
  static std::shared_ptr<ConnectionSlots> create(std::size_t capacity);
  ConnectionSlots(const ConnectionSlots&) = delete;
  ConnectionSlots& operator=(const ConnectionSlots&) = delete;

  // A place for a connection just accepted. When every place is taken, the connection that has
  // waited longest for its request is told to give way, and this waits until a place is free
  // (with none waiting for a request, until a connection in service ends).
  Task<std::shared_ptr<ConnectionSlot>> acquire();
  // Tells every connection still waiting for its request to give way.
  void release_waiting();
  // Completes once no place is taken.
  Task<void> all_free();

 private:
  friend class ConnectionSlot;
  explicit ConnectionSlots(std::size_t capacity) : capacity_(capacity) {}
  void release(ConnectionSlot* slot);

  const std::size_t capacity_;
  std::mutex mutex_;
  std::list<ConnectionSlot*> taken_;  // in arrival order
  Notifier freed_;
};

// Runs `task` until it ends, or until the connection is told to give way (the task is then
// cancelled and the result is empty).
template <class T>
Task<std::optional<T>> unless_given_way(const std::shared_ptr<ConnectionSlot>& slot, Task<T> task) {
  return run_until(std::move(task), slot->given_way());
}

}  // namespace tessaryn
