/*
 * Translates the protection guard's enums to their wire names and labels, and changes or reads the
 * shared PasteGuardState through its atomics and per-field mutexes. build_paste_protection_status
 * takes a snapshot one field at a time, each under its own lock, so the parts are not one atomic
 * view. paste_protection_status_json turns that snapshot into ordered JSON. Setters raise the
 * status-change signal after updating state. The retry coroutine tries to restart the guard for a
 * fixed number of one-second rounds.
 */
#include "protection/accessibility_guard.hpp"

#include "core/status_signal.hpp"

namespace tessaryn {

// The return after the switch covers a value outside the enumerators and gives "inspect".
std::string_view file_observation_scope_name(FileObservationScope scope) {
  switch (scope) {
    case FileObservationScope::Off:
      return "off";
    case FileObservationScope::Metadata:
      return "metadata";
    case FileObservationScope::Inspect:
      return "inspect";
  }
  return "inspect";
}

// Exact, case-sensitive inverse of file_observation_scope_name; any other text, including
// "Inspect", gives none.
std::optional<FileObservationScope> parse_file_observation_scope(std::string_view text) {
  if (text == "off") return FileObservationScope::Off;
  if (text == "metadata") return FileObservationScope::Metadata;
  if (text == "inspect") return FileObservationScope::Inspect;
  return std::nullopt;
}

// Ids come from the switch; a value outside the enumerators falls back to "policy-service".
std::string_view protection_component_id(ProtectionComponent component) {
  switch (component) {
    case ProtectionComponent::PolicyService:
      return "policy-service";
    case ProtectionComponent::FileObserver:
      return "file-observer";
    case ProtectionComponent::FileDialogWatch:
      return "file-dialog-watch";
    case ProtectionComponent::ClipboardGuard:
      return "clipboard-guard";
  }
  return "policy-service";
}

std::string_view protection_component_label(ProtectionComponent component) {
  switch (component) {
    case ProtectionComponent::PolicyService:
      return "Local policy service";
    case ProtectionComponent::FileObserver:
      return "File-access discovery";
    case ProtectionComponent::FileDialogWatch:
      return "File dialog history";
    case ProtectionComponent::ClipboardGuard:
      return "Clipboard protection";
  }
  return "Local policy service";
}

// An out-of-range state is shown as "STARTING".
std::string_view component_health_state_name(ComponentHealthState state) {
  switch (state) {
    case ComponentHealthState::Starting:
      return "STARTING";
    case ComponentHealthState::Healthy:
      return "HEALTHY";
    case ComponentHealthState::Degraded:
      return "DEGRADED";
    case ComponentHealthState::Stalled:
      return "STALLED";
  }
  return "STARTING";
}

// Any problem code not listed maps to "INTERNAL".
std::string_view component_problem_code_name(ComponentProblemCode code) {
  switch (code) {
    case ComponentProblemCode::Starting:
      return "STARTING";
    case ComponentProblemCode::PolicyUnavailable:
      return "POLICY_UNAVAILABLE";
    case ComponentProblemCode::IpcUnavailable:
      return "IPC_UNAVAILABLE";
    case ComponentProblemCode::IpcRejected:
      return "IPC_REJECTED";
    case ComponentProblemCode::InvalidResponse:
      return "INVALID_RESPONSE";
    case ComponentProblemCode::UnsupportedFormat:
      return "UNSUPPORTED_FORMAT";
    case ComponentProblemCode::FileChanged:
      return "FILE_CHANGED";
    case ComponentProblemCode::AccessDenied:
      return "ACCESS_DENIED";
    case ComponentProblemCode::Internal:
      return "INTERNAL";
  }
  return "INTERNAL";
}

// exchange makes the generation advance only on a real on/off transition. Disabling also clears
// `running`, and the signal is raised even when nothing changed.
void set_paste_protection_enabled(PasteGuardState& guard, bool enabled) {
  const bool previous = guard.enabled.exchange(enabled);
  if (previous != enabled) guard.generation.fetch_add(1);
  if (!enabled) guard.running.store(false);
  notify_status_changed();
}

// The scope lock is released before the signal is raised; the signal is raised even when the scope
// was already set.
void set_file_observation_scope(PasteGuardState& guard, FileObservationScope scope) {
  {
    std::lock_guard lock(guard.scope_mutex);
    guard.scope = scope;
  }
  notify_status_changed();
}

// Reads the start time under its lock and computes outside it. With no start yet, or a clock
// reading at or before the start, the result is 0; otherwise the milliseconds are truncated.
std::uint64_t guard_elapsed_millis(PasteGuardState& guard) {
  std::optional<SteadyTime> started;
  {
    std::lock_guard lock(guard.started_at_mutex);
    started = guard.started_at;
  }
  if (!started) return 0;
  const auto elapsed = guard.clock->steady_now() - *started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Reports follow the map's key order. A component still Starting once the elapsed time reaches the
// grace period is shown as Stalled; the stored state is not changed.
std::vector<ComponentReport> build_component_reports(const std::map<ProtectionComponent, ComponentHealth>& components,
                                                     std::uint64_t elapsed_ms) {
  std::vector<ComponentReport> reports;
  reports.reserve(components.size());
  for (const auto& [component, health] : components) {
    ComponentHealthState shown = health.state;
    if (shown == ComponentHealthState::Starting && elapsed_ms >= guard_startup_grace_ms) {
      shown = ComponentHealthState::Stalled;
    }
    reports.push_back(ComponentReport{
        .id = std::string(protection_component_id(component)),
        .label = std::string(protection_component_label(component)),
        .state = std::string(component_health_state_name(shown)),
        .code = health.code ? std::optional<std::string>(component_problem_code_name(*health.code)) : std::nullopt,
        .since_milliseconds = health.since,
        .detail = health.detail,
    });
  }
  return reports;
}

// Locks are taken one after another, never nested. Elapsed time is measured before the components
// lock, so `starting` and the Stalled mapping use the same value.
PasteProtectionStatus build_paste_protection_status(PasteGuardState& guard) {
  PasteProtectionStatus status;
  status.enabled = guard.enabled.load();
  status.active = guard.running.load();
  {
    std::lock_guard lock(guard.last_error_mutex);
    status.last_error = guard.last_error;
  }
  const std::uint64_t elapsed = guard_elapsed_millis(guard);
  {
    std::lock_guard lock(guard.components_mutex);
    bool any_starting = false;
    for (const auto& [component, health] : guard.components) {
      if (health.state == ComponentHealthState::Starting) any_starting = true;
    }
    // True only while inside the grace period and at least one component still reports Starting.
    status.starting = elapsed < guard_startup_grace_ms && any_starting;
    status.components = build_component_reports(guard.components, elapsed);
  }
  {
    std::lock_guard lock(guard.scope_mutex);
    status.file_observation.scope = guard.scope;
  }
  status.file_observation.observed = guard.observed.load();
  status.file_observation.inspected = guard.inspected.load();
  status.file_observation.dropped_before_ready = guard.dropped_before_ready.load();
  status.file_observation.deduplicated = guard.deduplicated.load();
  {
    std::lock_guard lock(guard.recent_events_mutex);
    status.recent.assign(guard.recent_events.begin(), guard.recent_events.end());
  }
  return status;
}

// An absent policy name becomes JSON null; the other fields are copied as they are.
nlohmann::ordered_json desktop_interception_event_json(const DesktopInterceptionEvent& event) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["occurred_at"] = event.occurred_at;
  json["action"] = event.action;
  json["target_app"] = event.target_app;
  json["detector_types"] = event.detector_types;
  json["reason_code"] = event.reason_code;
  json["policy_version"] = event.policy_version;
  json["policy_name"] = event.policy_name ? nlohmann::ordered_json(*event.policy_name) : nlohmann::ordered_json();
  return json;
}

namespace {

nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json();
}

}  // namespace

// Top-level keys are snake_case, while component and coverage keys are camelCase. ordered_json
// keeps the order written here.
nlohmann::ordered_json paste_protection_status_json(const PasteProtectionStatus& status) {
  nlohmann::ordered_json components = nlohmann::ordered_json::array();
  for (const auto& report : status.components) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["id"] = report.id;
    item["label"] = report.label;
    item["state"] = report.state;
    item["code"] = optional_text(report.code);
    item["sinceMilliseconds"] = report.since_milliseconds;
    item["detail"] = optional_text(report.detail);
    components.push_back(std::move(item));
  }
  nlohmann::ordered_json coverage = nlohmann::ordered_json::object();
  coverage["scope"] = file_observation_scope_name(status.file_observation.scope);
  coverage["observed"] = status.file_observation.observed;
  coverage["inspected"] = status.file_observation.inspected;
  coverage["droppedBeforeReady"] = status.file_observation.dropped_before_ready;
  coverage["deduplicated"] = status.file_observation.deduplicated;
  coverage["supported"] = status.file_observation.supported;
  nlohmann::ordered_json recent = nlohmann::ordered_json::array();
  for (const auto& event : status.recent) recent.push_back(desktop_interception_event_json(event));

  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["supported"] = status.supported;
  json["enabled"] = status.enabled;
  json["active"] = status.active;
  json["permission"] = status.permission;
  json["last_error"] = optional_text(status.last_error);
  json["starting"] = status.starting;
  json["components"] = std::move(components);
  json["file_observation"] = std::move(coverage);
  json["recent"] = std::move(recent);
  return json;
}

// Retries the guard's start for up to guard_restart_rounds rounds, each after a one-second wait.
Task<void> retry_accessibility_guard_start(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                           std::shared_ptr<DesktopSupervisor> supervisor, GuardStarter start) {
  // Clears restart_watch_active whenever the coroutine ends, by finishing, by break, or by its
  // frame being destroyed while suspended.
  struct ClearWatchFlag {
    PasteGuardState& guard;
    ~ClearWatchFlag() { guard.restart_watch_active.store(false); }
  } clear_on_exit{*guard};

  for (int round = 0; round < guard_restart_rounds; ++round) {
    co_await guard->clock->sleep_for(std::chrono::seconds(1));
    // Stops once the guard is disabled or already running. An empty `start` only waits out the
    // rounds.
    if (!guard->enabled.load() || guard->running.load()) break;
    if (start) start(*guard, app, supervisor);
  }
}

}  // namespace tessaryn
