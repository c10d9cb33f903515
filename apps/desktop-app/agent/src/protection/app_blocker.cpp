/*
 * Keeps the blocked-application list and the single shell handle in a shared state, each behind
 * its own lock, and creates one process-wide registry on first use. A global atomic pointer lets a
 * snapshot read the list without creating the registry.
 */
#include "protection/app_blocker.hpp"

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace tessaryn {

struct BlockedAppRegistry::State {
  mutable std::shared_mutex applications_mutex;
  std::vector<BlockedApplication> applications;
  mutable std::mutex handle_mutex;
  std::shared_ptr<Shell> app_handle;
};

std::vector<BlockedApplication> BlockedAppRegistry::applications() const {
  std::shared_lock lock(state_->applications_mutex);
  return state_->applications;
}

bool BlockedAppRegistry::replace_applications(std::vector<BlockedApplication> applications) {
  std::unique_lock lock(state_->applications_mutex);
  // An equal list is left in place and returns false, so only a real change reports true.
  if (state_->applications == applications) return false;
  state_->applications = std::move(applications);
  return true;
}

bool BlockedAppRegistry::set_app_handle(std::shared_ptr<Shell> handle) {
  std::lock_guard lock(state_->handle_mutex);
  // The first stored handle wins: nothing here replaces or clears it.
  if (state_->app_handle) return false;
  state_->app_handle = std::move(handle);
  return true;
}

std::shared_ptr<Shell> BlockedAppRegistry::app_handle() const {
  std::lock_guard lock(state_->handle_mutex);
  return state_->app_handle;
}

namespace {
std::atomic<BlockedAppRegistry*> created_registry{nullptr};
}

BlockedAppRegistry& init_blocked_app_registry() {
  // Never destroyed: the blocker's threads may use it until the process ends.
  static BlockedAppRegistry* registry = [] {
    auto* made = new BlockedAppRegistry(std::make_shared<BlockedAppRegistry::State>());
    // Stored before the first reference is returned, so a snapshot sees the registry only once it
    // is fully built.
    created_registry.store(made);
    return made;
  }();
  return *registry;
}

std::vector<BlockedApplication> snapshot_blocked_applications() {
  BlockedAppRegistry* registry = created_registry.load();
  // Before the first init call there is no list to copy, so the snapshot is empty instead of
  // creating a registry.
  if (registry == nullptr) return {};
  return registry->applications();
}

}  // namespace tessaryn
