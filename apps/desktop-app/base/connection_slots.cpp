/*
 * Caps concurrent connections at a fixed number of slots. Each ConnectionSlot is listed in taken_
 * and removes itself on destruction, signalling freed_. When all are taken, acquire() asks the
 * oldest slot still waiting for a request to give way, never while another asked slot is still
 * ending, then waits for a release and retries; release_waiting() asks every waiting slot at once.
 */
#include "base/connection_slots.hpp"

#include <algorithm>

namespace tessaryn {

ConnectionSlot::~ConnectionSlot() { owner_->release(this); }

void ConnectionSlot::request_received() {
  std::lock_guard lock(owner_->mutex_);
  waiting_ = false;
}

Task<void> ConnectionSlot::given_way() { return give_way_.wait(); }

std::shared_ptr<ConnectionSlots> ConnectionSlots::create(std::size_t capacity) {
  // A capacity of 0 becomes 1, so some slot can always be handed out.
  return std::shared_ptr<ConnectionSlots>(new ConnectionSlots(std::max<std::size_t>(capacity, 1)));
}

Task<std::shared_ptr<ConnectionSlot>> ConnectionSlots::acquire() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (taken_.size() < capacity_) {
        // The slot holds its owner through shared_from_this, so release() in its destructor has a
        // live owner.
        std::shared_ptr<ConnectionSlot> slot(new ConnectionSlot(shared_from_this()));
        taken_.push_back(slot.get());
        co_return slot;
      }
      // The oldest still waiting gives way, unless one was already told and is ending.
      const bool ending = std::ranges::any_of(taken_, [](const ConnectionSlot* s) { return s->told_; });
      if (!ending) {
        auto oldest = std::ranges::find_if(taken_, [](const ConnectionSlot* s) { return s->waiting_; });
        if (oldest != taken_.end()) {
          (*oldest)->told_ = true;
          (*oldest)->give_way_.notify_one();
        }
      }
    }
    Task<void> waiting = freed_.wait();
    co_await std::move(waiting);
  }
}

void ConnectionSlots::release_waiting() {
  std::lock_guard lock(mutex_);
  for (ConnectionSlot* slot : taken_) {
    if (slot->waiting_ && !slot->told_) {
      slot->told_ = true;
      slot->give_way_.notify_one();
    }
  }
}

Task<void> ConnectionSlots::all_free() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (taken_.empty()) co_return;
    }
    Task<void> waiting = freed_.wait();
    co_await std::move(waiting);
  }
}

void ConnectionSlots::release(ConnectionSlot* slot) {
  {
    std::lock_guard lock(mutex_);
    taken_.remove(slot);
  }
  // Signalled after the mutex is dropped.
  freed_.notify_one();
}

}  // namespace tessaryn
