/*
 * Gives each invocation a one-shot answer slot and holds the application's untyped state for the
 * shell. Every copy of an InvokeResponder shares one State, so whichever copy answers first wins;
 * the managed state sits behind its own mutex.
 */
#include "shell/shell.hpp"


namespace tessaryn {

struct InvokeResponder::State {
  std::mutex mutex;
  Deliver deliver;
  bool answered = false;
  std::size_t extra = 0;
};

InvokeResponder::InvokeResponder(Deliver deliver) : state_(std::make_shared<State>()) {
  state_->deliver = std::move(deliver);
}

// A default-constructed responder has no State and reports false. The deliver function is moved
// out under the lock and called after release, so a deliver that answers again or queries this
// responder does not wait on that lock.
bool InvokeResponder::respond(InvokeReply reply) {
  if (!state_) return false;
  Deliver deliver;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) {
      ++state_->extra;
      return false;
    }
    state_->answered = true;
    deliver = std::move(state_->deliver);
  }
  if (deliver) deliver(std::move(reply));
  return true;
}

bool InvokeResponder::answered() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

std::size_t InvokeResponder::extra_answers() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->extra;
}

std::string command_not_found_sentence(std::string_view command) {
  return "The command " + std::string(command) + " was not found.";
}

Shell::Shell() = default;
Shell::~Shell() = default;

void Shell::manage(std::shared_ptr<void> state) {
  std::lock_guard lock(managed_mutex_);
  managed_ = std::move(state);
}

void Shell::release_managed_state() {
  std::shared_ptr<void> state;
  {
    std::lock_guard lock(managed_mutex_);
    state = std::move(managed_);
  }
  // Destroyed outside the lock: its destructors may ask for it.
  state.reset();
}

void* Shell::managed_state() {
  std::lock_guard lock(managed_mutex_);
  return managed_.get();
}

}  // namespace tessaryn
