#pragma once
// The desktop agent's shared application state: nine cells created once by `run` and shared by
// every command, task and shell handler until the process ends. Copying an AppState copies the
// handles, never the cells.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"

namespace tessaryn {

class Shell;
// The cells' values belong to the subsystems; the state only holds them.
struct DesktopSupervisor;
struct EventQueue;
struct McpInventoryCache;
class PasteGuardState;

// A value behind a mutex, reached only through `with`.
template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(value_);
  }
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// A value behind a reader-writer lock; readers copy it, writers replace it.
template <class T>
class SharedLocked {
 public:
  SharedLocked() = default;
  explicit SharedLocked(T value) : value_(std::move(value)) {}

  T read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }
  void write(T value) {
    std::unique_lock lock(mutex_);
    value_ = std::move(value);
  }
  template <class F>
  decltype(auto) update(F&& fn) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(fn)(value_);
  }

 private:
  mutable std::shared_mutex mutex_;
  T value_{};
};

struct PostureReportState {
  std::optional<std::string> last_fingerprint;
  std::optional<SteadyTime> last_success;
  std::optional<SteadyTime> retry_after;
  std::uint32_t consecutive_failures = 0;
};

struct AppState {
  std::shared_ptr<Locked<std::optional<McpInventoryCache>>> mcp_inventory;
  std::shared_ptr<Locked<std::optional<SteadyTime>>> mcp_report_state;
  std::shared_ptr<Locked<PostureReportState>> posture_state;
  std::shared_ptr<EventQueue> event_queue;
  std::shared_ptr<PasteGuardState> paste_guard;
  std::shared_ptr<SharedLocked<std::shared_ptr<DesktopSupervisor>>> desktop_supervisor;
  std::shared_ptr<SharedLocked<std::optional<std::filesystem::path>>> state_dir;
  std::shared_ptr<AsyncMutex> activation_lock;
  std::shared_ptr<SharedLocked<std::optional<std::string>>> active_authorization;
};

// Another holder of the same nine cells.
AppState clone_app_state(const AppState& state);

// Hands the shell a holder of the same cells to keep for the application.
void manage_app_state(Shell& app, const AppState& state);

// The state the shell manages; the process stops when none is managed (a programming error).
AppState& get_app_state(Shell& app);
AppState& get_app_state(const std::shared_ptr<Shell>& app);

// The cells' sentences for a state that cannot be read.
inline constexpr std::string_view supervisor_state_unavailable = "The desktop-agent supervisor state is unavailable.";
inline constexpr std::string_view state_path_unavailable = "The desktop-agent state path is unavailable.";
inline constexpr std::string_view posture_state_unavailable = "The posture reporting state is unavailable.";

}  // namespace tessaryn
