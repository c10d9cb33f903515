#pragma once
// The protection guard's shared state and the status built from it. The guard's components,
// threads and tasks build on this state.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

enum class FileObservationScope : std::uint8_t { Off = 0, Metadata = 1, Inspect = 2 };

// "off", "metadata", "inspect".
std::string_view file_observation_scope_name(FileObservationScope scope);
// The exact, case-sensitive text; anything else is none.
std::optional<FileObservationScope> parse_file_observation_scope(std::string_view text);

enum class ProtectionComponent : std::uint8_t { PolicyService = 0, FileObserver = 1, FileDialogWatch = 2, ClipboardGuard = 3 };
std::string_view protection_component_id(ProtectionComponent component);
std::string_view protection_component_label(ProtectionComponent component);

enum class ComponentHealthState : std::uint8_t { Starting = 0, Healthy = 1, Degraded = 2, Stalled = 3 };
std::string_view component_health_state_name(ComponentHealthState state);

enum class ComponentProblemCode : std::uint8_t {
  Starting = 0,
  PolicyUnavailable = 1,
  IpcUnavailable = 2,
  IpcRejected = 3,
  InvalidResponse = 4,
  UnsupportedFormat = 5,
  FileChanged = 6,
  AccessDenied = 7,
  Internal = 8,
};
std::string_view component_problem_code_name(ComponentProblemCode code);

struct ComponentHealth {
  std::optional<std::string> detail;
  std::uint64_t since = 0;  // ms after the guard start
  bool notified = false;
  ComponentHealthState state = ComponentHealthState::Starting;
  std::optional<ComponentProblemCode> code;
};

struct DesktopInterceptionEvent {
  std::string occurred_at;
  std::string action;
  std::string target_app;
  std::vector<std::string> detector_types;
  std::string reason_code;
  std::uint64_t policy_version = 0;
  std::optional<std::string> policy_name;

  bool operator==(const DesktopInterceptionEvent&) const = default;
};

// A keyed time-window cache: the time each key was last admitted.
struct DedupeCache {
  DedupeCache(std::chrono::milliseconds window, std::size_t capacity) : window(window), capacity(capacity) {}
  std::chrono::milliseconds window;
  std::size_t capacity;
  std::unordered_map<std::string, SteadyTime> entries;
};

struct ObservationDedupe {
  // Observed file opens and file-dialog choices first.
  DedupeCache caches[4] = {
      {std::chrono::milliseconds(5'000), 2048},
      {std::chrono::milliseconds(300'000), 2048},
      {std::chrono::milliseconds(900'000), 256},
      {std::chrono::milliseconds(300'000), 64},
  };
};

inline constexpr std::size_t recent_interception_limit = 12;
inline constexpr std::uint64_t guard_startup_grace_ms = 30'000;

struct PasteGuardState {
  // The clock the guard measures its start-up grace on.
  explicit PasteGuardState(Clock& clock = real_clock()) : clock(&clock) {}
  PasteGuardState(const PasteGuardState&) = delete;
  PasteGuardState& operator=(const PasteGuardState&) = delete;

  Clock* clock;
  std::atomic<std::uint32_t> observation_permits{2};
  std::atomic<std::uint64_t> generation{0};
  std::mutex last_error_mutex;
  std::optional<std::string> last_error;
  std::mutex recent_events_mutex;
  std::deque<DesktopInterceptionEvent> recent_events;  // oldest at the front
  std::mutex started_at_mutex;
  std::optional<SteadyTime> started_at;
  std::mutex components_mutex;
  std::map<ProtectionComponent, ComponentHealth> components;
  std::mutex dedupe_mutex;
  ObservationDedupe dedupe;
  std::atomic<std::uint64_t> observed{0};
  std::atomic<std::uint64_t> inspected{0};
  std::atomic<std::uint64_t> dropped_before_ready{0};
  std::atomic<std::uint64_t> deduplicated{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> paste_thread_started{false};
  std::atomic<bool> running{false};
  std::atomic<bool> restart_watch_active{false};
  std::atomic<bool> health_monitor_started{false};
  std::mutex scope_mutex;
  FileObservationScope scope = FileObservationScope::Inspect;
  std::atomic<bool> dialog_watch_started{false};
  std::atomic<bool> observer_client_started{false};
};

struct ComponentReport {
  std::string id;
  std::string label;
  std::string state;
  std::optional<std::string> code;
  std::uint64_t since_milliseconds = 0;
  std::optional<std::string> detail;

  bool operator==(const ComponentReport&) const = default;
};

struct FileObservationCoverage {
  FileObservationScope scope = FileObservationScope::Inspect;
  std::uint64_t observed = 0;
  std::uint64_t inspected = 0;
  std::uint64_t dropped_before_ready = 0;
  std::uint64_t deduplicated = 0;
  bool supported = true;

  bool operator==(const FileObservationCoverage&) const = default;
};

struct PasteProtectionStatus {
  bool supported = true;
  bool enabled = false;
  bool active = false;
  std::string permission = "GRANTED";
  std::optional<std::string> last_error;
  bool starting = false;
  std::vector<ComponentReport> components;
  FileObservationCoverage file_observation;
  std::vector<DesktopInterceptionEvent> recent;  // oldest first

  bool operator==(const PasteProtectionStatus&) const = default;
};

// Sets the enabled flag; a change advances the generation; false also clears the running flag.
// Raises the status-change signal in every case.
void set_paste_protection_enabled(PasteGuardState& guard, bool enabled);

// Stores the scope and raises the status-change signal.
void set_file_observation_scope(PasteGuardState& guard, FileObservationScope scope);

// Whole milliseconds since the guard's first start; 0 before it.
std::uint64_t guard_elapsed_millis(PasteGuardState& guard);

std::vector<ComponentReport> build_component_reports(const std::map<ProtectionComponent, ComponentHealth>& components,
                                                     std::uint64_t elapsed_ms);

// A fresh status of the guard; takes each lock once and never fails.
PasteProtectionStatus build_paste_protection_status(PasteGuardState& guard);

// The JSON forms the front end reads (fixed member order, optional members as null).
nlohmann::ordered_json desktop_interception_event_json(const DesktopInterceptionEvent& event);
nlohmann::ordered_json paste_protection_status_json(const PasteProtectionStatus& status);

// Starts the guard parts not yet started (the guard's start-up).
using GuardStarter =
    std::function<void(PasteGuardState&, std::shared_ptr<Shell>, std::shared_ptr<DesktopSupervisor>)>;

inline constexpr int guard_restart_rounds = 60;

// The restart watch: up to 60 rounds of one second each; it ends early once the guard is
// switched off or running, and otherwise tries `start` again. Whatever ends it clears the
// guard's restart-watch flag, so a later call may start a new watch.
Task<void> retry_accessibility_guard_start(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                           std::shared_ptr<DesktopSupervisor> supervisor, GuardStarter start);

}  // namespace tessaryn
