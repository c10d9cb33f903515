#include "guard/accessibility_guard.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <exception>
#include <system_error>

#include "base/logging.hpp"
#include "core/status_signal.hpp"
#include "platform/thread_name.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/policy_service_client.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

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

std::optional<FileObservationScope> parse_file_observation_scope(std::string_view text) {
  if (text == "off") return FileObservationScope::Off;
  if (text == "metadata") return FileObservationScope::Metadata;
  if (text == "inspect") return FileObservationScope::Inspect;
  return std::nullopt;
}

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

std::string_view component_problem_detail(ComponentProblemCode code) {
  switch (code) {
    case ComponentProblemCode::Starting:
      return {};
    case ComponentProblemCode::PolicyUnavailable:
      return "Tessaryn has no usable policy yet. Open Tessaryn to check your enrollment.";
    case ComponentProblemCode::IpcUnavailable:
    case ComponentProblemCode::Internal:
      return "Tessaryn's local inspection service is not responding. Open Tessaryn for details.";
    case ComponentProblemCode::IpcRejected:
      return "Tessaryn's local inspection service refused a request. Open Tessaryn for details.";
    case ComponentProblemCode::InvalidResponse:
      return "Tessaryn received an unusable response from its local inspection service. Open Tessaryn for details.";
    case ComponentProblemCode::UnsupportedFormat:
      return "This file type is outside what Tessaryn can inspect on this route.";
    case ComponentProblemCode::FileChanged:
      return "This file changed while Tessaryn was reading it.";
    case ComponentProblemCode::AccessDenied:
      return "Tessaryn could not read this file.";
  }
  return {};
}

ComponentProblemCode classify_inspection_error(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("is not ready") || has("did not respond")) return ComponentProblemCode::IpcUnavailable;
  if (has("rejected")) return ComponentProblemCode::IpcRejected;
  if (has("malformed") || has("not valid base64") || has("could not be encoded") || has("signature")) {
    return ComponentProblemCode::InvalidResponse;
  }
  if (has("policy") && has("unavailable")) return ComponentProblemCode::PolicyUnavailable;
  if (has("unsupported")) return ComponentProblemCode::UnsupportedFormat;
  if (has("permission") || has("access is denied")) return ComponentProblemCode::AccessDenied;
  return ComponentProblemCode::Internal;
}

namespace {

bool is_file_level(ComponentProblemCode code) {
  return code == ComponentProblemCode::UnsupportedFormat || code == ComponentProblemCode::FileChanged ||
         code == ComponentProblemCode::AccessDenied;
}

}  // namespace

void GuardThreads::add(std::jthread thread, std::shared_ptr<std::atomic<bool>> finished) {
  std::vector<Entry> ended;
  {
    std::lock_guard lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->finished && it->finished->load()) {
        ended.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    threads_.push_back(Entry{std::move(thread), std::move(finished)});
  }
  // Joined outside the lock; each has already left its body.
  for (Entry& entry : ended) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

void GuardThreads::stop_and_join() {
  std::vector<Entry> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(threads_);
  }
  for (Entry& entry : all) entry.thread.request_stop();
  for (Entry& entry : all) {
    if (entry.thread.joinable()) entry.thread.join();
  }
}

std::size_t GuardThreads::size() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

ObservationPermit& ObservationPermit::operator=(ObservationPermit&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::exchange(other.guard_, nullptr);
  }
  return *this;
}

void ObservationPermit::release() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->observation_permits.fetch_add(1, std::memory_order_release);
}

std::optional<ObservationPermit> try_take_observation_permit(PasteGuardState& guard) {
  auto free = guard.observation_permits.load(std::memory_order_relaxed);
  do {
    if (free == 0) return std::nullopt;
  } while (!guard.observation_permits.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                                            std::memory_order_relaxed));
  return ObservationPermit(guard);
}

void set_paste_protection_enabled(PasteGuardState& guard, bool enabled) {
  const bool previous = guard.enabled.exchange(enabled);
  if (previous != enabled) guard.generation.fetch_add(1);
  if (!enabled) {
    guard.running.store(false);
  } else if (guard.paste_thread_listening.load()) {
    // The thread kept listening while protection was off. It clears `listening` before
    // `running` when it ends, so a second look undoes a set that raced with its end.
    guard.running.store(true);
    if (!guard.paste_thread_listening.load()) guard.running.store(false);
  }
  notify_status_changed();
}

void set_guard_running(PasteGuardState& guard, bool running) {
  if (guard.running.exchange(running) != running) notify_status_changed();
}

void set_guard_last_error(PasteGuardState& guard, std::optional<std::string> error) {
  bool changed = false;
  {
    std::lock_guard lock(guard.last_error_mutex);
    if (guard.last_error != error) {
      guard.last_error = std::move(error);
      changed = true;
    }
  }
  if (changed) notify_status_changed();
}

std::optional<HealthNotice> report_component_problem(PasteGuardState& guard, ProtectionComponent component,
                                                     ComponentProblemCode code, std::string_view detail,
                                                     std::uint64_t elapsed_ms) {
  std::optional<HealthNotice> notice;
  const bool after_grace = elapsed_ms >= guard_startup_grace_ms;
  if (!is_file_level(code)) {
    std::lock_guard lock(guard.components_mutex);
    if (!after_grace) {
      auto [entry, inserted] = guard.components.try_emplace(
          component, ComponentHealth{std::nullopt, elapsed_ms, false, ComponentHealthState::Starting,
                                     ComponentProblemCode::Starting});
      ComponentHealth& health = entry->second;
      if (health.state != ComponentHealthState::Starting) {
        health.state = ComponentHealthState::Starting;
        health.since = elapsed_ms;
      }
      health.code = ComponentProblemCode::Starting;
      health.detail.reset();
    } else {
      auto [entry, inserted] = guard.components.try_emplace(
          component, ComponentHealth{std::nullopt, elapsed_ms, false, ComponentHealthState::Healthy, std::nullopt});
      ComponentHealth& health = entry->second;
      if (!(health.state == ComponentHealthState::Degraded && health.code == code)) health.since = elapsed_ms;
      health.state = ComponentHealthState::Degraded;
      health.code = code;
      health.detail = std::string(detail);
      if (!health.notified) {
        health.notified = true;
        notice = HealthNotice{
            .title = std::string(protection_component_label(component)) + " unavailable",
            .body = std::string(component_problem_detail(code)),
            .kind = HealthNoticeKind::Unavailable,
            .component = component,
        };
      }
    }
  }
  if (!is_file_level(code) && after_grace) set_guard_last_error(guard, std::string(component_problem_detail(code)));
  notify_status_changed();
  return notice;
}

std::optional<HealthNotice> report_component_restored(PasteGuardState& guard, ProtectionComponent component,
                                                      std::uint64_t elapsed_ms) {
  std::optional<HealthNotice> notice;
  bool still_failing = false;
  {
    std::lock_guard lock(guard.components_mutex);
    auto [entry, inserted] = guard.components.try_emplace(
        component, ComponentHealth{std::nullopt, elapsed_ms, false, ComponentHealthState::Healthy, std::nullopt});
    ComponentHealth& health = entry->second;
    const ComponentHealthState old_state = health.state;
    const bool was_notified = health.notified;
    if (old_state != ComponentHealthState::Healthy) health.since = elapsed_ms;
    health = ComponentHealth{std::nullopt, health.since, false, ComponentHealthState::Healthy, std::nullopt};
    if (old_state == ComponentHealthState::Degraded && was_notified) {
      const std::string label(protection_component_label(component));
      notice = HealthNotice{
          .title = label + " restored",
          .body = label + " is working again.",
          .kind = HealthNoticeKind::Restored,
          .component = component,
      };
    }
    for (const ComponentReport& report : build_component_reports(guard.components, elapsed_ms)) {
      if (report.state == component_health_state_name(ComponentHealthState::Degraded) ||
          report.state == component_health_state_name(ComponentHealthState::Stalled)) {
        still_failing = true;
      }
    }
  }
  if (!still_failing) set_guard_last_error(guard, std::nullopt);
  notify_status_changed();
  return notice;
}

void record_interception_event(PasteGuardState& guard, DesktopInterceptionEvent event) {
  std::lock_guard lock(guard.recent_events_mutex);
  guard.recent_events.push_back(std::move(event));
  while (guard.recent_events.size() > recent_interception_limit) guard.recent_events.pop_front();
}

std::vector<DesktopInterceptionEvent> clone_interception_events(const std::deque<DesktopInterceptionEvent>& events) {
  return {events.begin(), events.end()};
}

void set_file_observation_scope(PasteGuardState& guard, FileObservationScope scope) {
  {
    std::lock_guard lock(guard.scope_mutex);
    guard.scope = scope;
  }
  notify_status_changed();
}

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
    status.recent = clone_interception_events(guard.recent_events);
  }
  std::reverse(status.recent.begin(), status.recent.end());
  return status;
}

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

Task<void> retry_accessibility_guard_start(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                           std::shared_ptr<DesktopSupervisor> supervisor, GuardStarter start) {
  struct ClearWatchFlag {
    PasteGuardState& guard;
    ~ClearWatchFlag() { guard.restart_watch_active.store(false); }
  } clear_on_exit{*guard};

  for (int round = 0; round < guard_restart_rounds; ++round) {
    co_await guard->clock->sleep_for(std::chrono::seconds(1));
    if (!guard->enabled.load() || guard->running.load()) break;
    if (start) start(*guard, app, supervisor);
  }
}

namespace {

// An owning handle for the guard's tasks; a guard not made by make_shared (tests) is borrowed.
std::shared_ptr<PasteGuardState> guard_handle(PasteGuardState& guard) {
  if (auto owned = guard.weak_from_this().lock()) return owned;
  return std::shared_ptr<PasteGuardState>(std::shared_ptr<void>(), &guard);
}

// Parks until stop is requested: a part whose own body is not in this build never reports, so
// its component shows STALLED once the grace is over.
void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

Status stand_in_paste_guard(GuardThreadContext& ctx) {
  wait_for_stop(ctx.stop);
  return {};
}

void stand_in_guard_thread(GuardThreadContext& ctx) { wait_for_stop(ctx.stop); }

constexpr std::string_view paste_worker_stopped = "The paste protection worker stopped unexpectedly.";

// Launches `name` through the parts' launcher; the thread marks itself finished at its very end
// and is then kept by the guard.
Status launch_into_guard(PasteGuardState& guard, const GuardParts& parts, std::string_view name,
                         std::function<void(std::stop_token)> body) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto wrapped = [body = std::move(body), finished](std::stop_token stop) {
    body(stop);
    finished->store(true);
  };
  Result<std::jthread> launched =
      parts.launch_thread ? parts.launch_thread(name, wrapped) : launch_guard_thread(name, wrapped);
  if (!launched) return fail(launched.error());
  guard.threads.add(std::move(*launched), std::move(finished));
  return {};
}

// The paste-guard thread: the injected body with the guard's bookkeeping around it.
void run_paste_guard_thread(PasteGuardState& guard, std::shared_ptr<Shell> app,
                            std::shared_ptr<DesktopSupervisor> supervisor, PasteGuardBody body, std::stop_token stop) {
  GuardThreadContext ctx{std::move(app), guard, std::move(supervisor), std::move(stop)};
  ctx.listening = [&guard] {
    guard.paste_thread_listening.store(true);
    set_guard_running(guard, true);
    drop_health_notice(
        report_component_restored(guard, ProtectionComponent::ClipboardGuard, guard_elapsed_millis(guard)));
  };
  Status ended;
  try {
    ended = body(ctx);
  } catch (const std::exception&) {
    ended = fail(std::string(paste_worker_stopped));
  } catch (...) {
    ended = fail(std::string(paste_worker_stopped));
  }
  // Before `running`: set_paste_protection_enabled reads them in the other order.
  guard.paste_thread_listening.store(false);
  set_guard_running(guard, false);
  guard.paste_thread_started.store(false);
  if (!ended) {
    drop_health_notice(report_component_problem(guard, ProtectionComponent::ClipboardGuard,
                                                classify_inspection_error(ended.error()), ended.error(),
                                                guard_elapsed_millis(guard)));
  }
}

}  // namespace

Result<std::jthread> launch_guard_thread(std::string_view name, std::function<void(std::stop_token)> body) {
  try {
    return std::jthread([name = std::string(name), body = std::move(body)](std::stop_token stop) {
      platform::set_current_thread_name(name);
      body(std::move(stop));
    });
  } catch (const std::system_error& error) {
    return fail(error.what());
  }
}

Task<bool> native_inspection_ready(std::shared_ptr<DesktopSupervisor> supervisor) {
  if (!supervisor) co_return false;
  std::shared_ptr<NativeInspectionClientCell> cell = supervisor->inspection_client;
  auto read = co_await cell->lock.read();
  co_return cell->client.has_value();
}

void start_accessibility_guard(PasteGuardState& guard, std::shared_ptr<Shell> app,
                               std::shared_ptr<DesktopSupervisor> supervisor, const GuardParts& parts) {
  std::shared_ptr<PasteGuardState> handle = guard_handle(guard);

  bool first_start = false;
  {
    std::lock_guard lock(guard.started_at_mutex);
    if (!guard.started_at) {
      guard.started_at = guard.clock->steady_now();
      first_start = true;
    }
  }
  if (first_start) {
    notify_status_changed();
    if (app) spawn_detached(app->executor(), signal_startup_grace_elapsed(handle), accessibility_guard_log_target);
    std::lock_guard lock(guard.components_mutex);
    for (ProtectionComponent component : {ProtectionComponent::PolicyService, ProtectionComponent::ClipboardGuard,
                                          ProtectionComponent::FileObserver, ProtectionComponent::FileDialogWatch}) {
      guard.components.try_emplace(component, ComponentHealth{std::nullopt, 0, false, ComponentHealthState::Starting,
                                                              ComponentProblemCode::Starting});
    }
  }

  if (app && !guard.health_monitor_started.exchange(true)) {
    spawn_detached(app->executor(),
                   monitor_policy_service_health(app, handle, supervisor, parts.policy_service_ready),
                   accessibility_guard_log_target);
  }

  const auto start_part = [&](std::string_view name, const GuardThreadBody& body) {
    GuardThreadBody run = body ? body : GuardThreadBody(stand_in_guard_thread);
    return launch_into_guard(guard, parts, name, [&guard, app, supervisor, run](std::stop_token stop) {
      GuardThreadContext ctx{app, guard, supervisor, std::move(stop)};
      run(ctx);
    });
  };

  if (!guard.observer_client_started.exchange(true)) {
    const Status started = start_part(file_observer_client_thread_name, parts.file_observer_client);
    if (!started) {
      log_warn(accessibility_guard_log_target, "The file observer client could not start.",
               {{"error", started.error()}});
    }
  }

  if (guard.enabled.load() && !guard.dialog_watch_started.exchange(true)) {
    const Status started = start_part(file_dialog_watch_thread_name, parts.file_dialog_watch);
    if (!started) {
      drop_health_notice(report_component_problem(guard, ProtectionComponent::FileDialogWatch,
                                                  ComponentProblemCode::Internal,
                                                  "The file activity observer could not start: " + started.error(),
                                                  guard_elapsed_millis(guard)));
    }
  }

  if (guard.enabled.load() && !guard.paste_thread_started.exchange(true)) {
    PasteGuardBody body = parts.paste_guard ? parts.paste_guard : PasteGuardBody(stand_in_paste_guard);
    const Status started = launch_into_guard(
        guard, parts, paste_guard_thread_name, [&guard, app, supervisor, body](std::stop_token stop) {
          run_paste_guard_thread(guard, app, supervisor, body, std::move(stop));
        });
    if (!started) {
      guard.paste_thread_started.store(false);
      set_guard_running(guard, false);
      set_guard_last_error(guard, "The paste protection worker could not start: " + started.error());
    }
  }
}

Task<void> monitor_policy_service_health(std::weak_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                         std::shared_ptr<DesktopSupervisor> supervisor, PolicyServiceProbe ready) {
  for (;;) {
    co_await guard->clock->sleep_for(policy_service_health_interval);
    if (!guard->enabled.load()) continue;
    const std::uint64_t elapsed = guard_elapsed_millis(*guard);
    Task<bool> probe = ready ? ready(supervisor) : native_inspection_ready(supervisor);
    const bool is_ready = co_await std::move(probe);
    std::optional<HealthNotice> notice =
        is_ready ? report_component_restored(*guard, ProtectionComponent::PolicyService, elapsed)
                 : report_component_problem(*guard, ProtectionComponent::PolicyService,
                                            ComponentProblemCode::IpcUnavailable, policy_service_not_ready, elapsed);
    if (!notice) continue;
    if (std::shared_ptr<Shell> shell = app.lock()) (void)shell->notify(notice->title, notice->body);
  }
}

Task<void> signal_startup_grace_elapsed(std::shared_ptr<PasteGuardState> guard) {
  co_await guard->clock->sleep_for(startup_grace_signal_delay);
  notify_status_changed();
}

}  // namespace tessaryn
