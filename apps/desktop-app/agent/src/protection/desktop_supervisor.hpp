#pragma once
// The desktop-agent supervisor's shared record: what it was built from, its published status
// and the slots of its current run. Starting and watching the sidecar builds on this record;
// until then no run ever starts, so a supervisor stays STOPPED and stopping it does nothing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.hpp"
#include "base/clock.hpp"
#include "base/notifier.hpp"
#include "base/runtime.hpp"
#include "protection/app_blocker.hpp"

namespace tessaryn {

struct PackagedDesktopAgent;

enum class DesktopServiceState : std::uint8_t { Starting = 0, Running = 1, Degraded = 2, Stopped = 3, CrashLoop = 4 };

// "STARTING", "RUNNING", "DEGRADED", "STOPPED", "CRASH_LOOP".
std::string_view desktop_service_state_name(DesktopServiceState state);

struct DesktopActivityItem {
  std::string occurred_at;
  std::string decision;
  std::string app_domain;
  std::vector<std::string> detector_types;

  bool operator==(const DesktopActivityItem&) const = default;
};

struct DesktopActivityStatus {
  std::uint64_t blocked = 0;
  std::uint64_t redacted = 0;
  std::uint64_t coached = 0;
  std::uint64_t approval_requested = 0;
  std::vector<DesktopActivityItem> recent;  // at most 8

  bool operator==(const DesktopActivityStatus&) const = default;
};

struct DesktopServiceStatus {
  DesktopServiceState state = DesktopServiceState::Stopped;
  std::optional<std::string> instance_id;
  std::optional<std::string> version;
  std::optional<std::string> lifecycle;
  std::optional<std::string> protection;
  std::optional<std::string> policy_bundle_version;
  bool prompt_evidence_enabled = false;
  std::optional<std::string> policy_source;
  std::uint64_t queued_events = 0;
  std::optional<std::string> last_error;
  std::uint32_t restart_count = 0;
  DesktopActivityStatus activity;
  std::vector<BlockedApplication> blocked_applications;

  bool operator==(const DesktopServiceStatus&) const = default;
};

// The record of a supervisor with no run: STOPPED, nothing reported, every counter 0.
DesktopServiceStatus reset_desktop_agent_state();

// True when `text` contains the sidecar's "no longer enrolled" sentence.
bool is_device_unenrolled_message(std::string_view text);
inline constexpr std::string_view device_unenrolled_sentence =
    "This device is no longer enrolled with Tessaryn. Sign in again to re-enroll.";

// The supervisor's published status behind its asynchronous reader-writer lock.
struct DesktopStatusCell {
  AsyncRwLock lock;
  DesktopServiceStatus status = reset_desktop_agent_state();
};

// The stop request of one run: set once; the run watches it.
class SupervisorStopSignal {
 public:
  void request_stop();
  bool stop_requested() const;
  // Completes once a stop was requested (at once when it already was).
  Task<void> wait();

 private:
  std::atomic<bool> requested_{false};
  Notifier notifier_;
};

// The handle of a running supervisor task: it can be waited for and aborted.
class SupervisorTaskHandle {
 public:
  // Starts `task` on `executor`; the handle learns when it has ended.
  static std::shared_ptr<SupervisorTaskHandle> spawn(const Executor& executor, Task<void> task);

  bool finished() const;
  // Completes when the task has ended.
  Task<void> join();
  // Asks the task to end at its next suspension point (it is cancelled there).
  void abort();

  struct State;
  explicit SupervisorTaskHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

struct DesktopSupervisor {
  DesktopSupervisor(const PackagedDesktopAgent& packaged, Clock& clock = real_clock());

  std::filesystem::path runtime_path;
  std::filesystem::path script_path;
  std::string agent_version;
  bool use_system_ca = false;
  std::shared_ptr<DesktopStatusCell> status = std::make_shared<DesktopStatusCell>();
  // The run's slots, each behind its own asynchronous mutex; a stop takes the stop signal
  // before the task, a start fills them in the same order.
  AsyncMutex task_lock;
  std::shared_ptr<SupervisorTaskHandle> task;
  AsyncMutex stop_sender_lock;
  std::shared_ptr<SupervisorStopSignal> stop_sender;
  // Where the supervisor waits (the 10 s stop bound among others).
  Clock* clock;
};

inline constexpr std::chrono::seconds supervisor_stop_limit{10};
// How long an aborted task is waited for before the stop gives up on it.
inline constexpr std::chrono::seconds supervisor_abort_limit{2};

// A complete copy of the current status, taken under the read side of the status lock.
Task<DesktopServiceStatus> snapshot_desktop_agent_state(std::shared_ptr<DesktopSupervisor> supervisor);

// Signals the current run to stop, waits at most 10 s for its task and then aborts it (waiting
// at most 2 s more for it to end), resets the status to the STOPPED record and raises the
// status-change signal. Does nothing when no run was ever started. Never fails.
Task<void> stop_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor);

}  // namespace tessaryn
