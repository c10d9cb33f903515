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
  // Only a value outside the enumerators reaches here; it is named like Inspect.
  return "inspect";
}

// Exact, case-sensitive match against the names file_observation_scope_name gives, so a name
// round-trips; "Off" or any other text gives nullopt.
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

// These labels start the notice titles: ClipboardGuard gives "Clipboard protection unavailable"
// and "Clipboard protection restored".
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

// These names are the report states; report_component_restored finds failing components by
// comparing against the DEGRADED and STALLED names produced here.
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

// The sentence becomes both a notice body and the guard's last error; Starting has none, and
// IpcUnavailable and Internal share one.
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

// Lower-cases ASCII letters only, then tests substrings in this order and returns the first hit,
// so a text holding both "rejected" and "policy unavailable" is IpcRejected. Text matching
// nothing, such as "The paste protection worker stopped unexpectedly.", is Internal.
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
  // Both words must appear, anywhere in the text: "policy service unavailable" matches, while
  // "policy missing" falls through to the later tests.
  if (has("policy") && has("unavailable")) return ComponentProblemCode::PolicyUnavailable;
  if (has("unsupported")) return ComponentProblemCode::UnsupportedFormat;
  if (has("permission") || has("access is denied")) return ComponentProblemCode::AccessDenied;
  return ComponentProblemCode::Internal;
}

namespace {

// These codes concern one file, not the component: report_component_problem leaves health and the
// last error alone for them.
bool is_file_level(ComponentProblemCode code) {
  return code == ComponentProblemCode::UnsupportedFormat || code == ComponentProblemCode::FileChanged ||
         code == ComponentProblemCode::AccessDenied;
}

}  // namespace

// Reaps entries whose finished flag is set before appending, so ended threads stay listed only
// until the next add; an entry with a null flag is never reaped here.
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

// The list is swapped out under the lock, so a thread added after the swap is neither stopped nor
// joined by this call. Stop is requested of all threads before any join, so they wind down
// together rather than one after another.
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

// Each field has its own mutex, so a reader of one field never waits on a writer of another.
std::optional<std::string> PasteGuardState::last_error() const {
  std::lock_guard lock(last_error_mutex_);
  return last_error_;
}

// Returns false when the value is unchanged, which lets set_guard_last_error skip the status
// wake-up.
bool PasteGuardState::replace_last_error(std::optional<std::string> error) {
  std::lock_guard lock(last_error_mutex_);
  if (last_error_ == error) return false;
  last_error_ = std::move(error);
  return true;
}

// Oldest first; build_paste_protection_status reverses the list for display.
std::vector<DesktopInterceptionEvent> PasteGuardState::recent_interceptions() const {
  std::lock_guard lock(recent_events_mutex_);
  return {recent_events_.begin(), recent_events_.end()};
}

// Keeps at most recent_interception_limit events and drops the oldest: with a limit of 3 and a, b,
// c held, adding d leaves b, c, d.
void PasteGuardState::add_interception(DesktopInterceptionEvent event) {
  std::lock_guard lock(recent_events_mutex_);
  recent_events_.push_back(std::move(event));
  while (recent_events_.size() > recent_interception_limit) recent_events_.pop_front();
}

std::optional<SteadyTime> PasteGuardState::started_at() const {
  std::lock_guard lock(started_at_mutex_);
  return started_at_;
}

// Only the first call records the time and returns true; start_accessibility_guard seeds health
// and schedules the grace signal on that true alone.
bool PasteGuardState::mark_started(SteadyTime now) {
  std::lock_guard lock(started_at_mutex_);
  if (started_at_) return false;
  started_at_ = now;
  return true;
}

// A component never reported gives a default ComponentHealth.
ComponentHealth PasteGuardState::component_health(ProtectionComponent component) {
  std::lock_guard lock(components_mutex_);
  const auto found = components_.find(component);
  return found == components_.end() ? ComponentHealth{} : found->second;
}

FileObservationScope PasteGuardState::scope() const {
  std::lock_guard lock(scope_mutex_);
  return scope_;
}

void PasteGuardState::store_scope(FileObservationScope scope) {
  std::lock_guard lock(scope_mutex_);
  scope_ = scope;
}

// Gives back this permit before taking the other's; a self-move changes nothing, and the
// moved-from permit holds nothing afterwards.
ObservationPermit& ObservationPermit::operator=(ObservationPermit&& other) noexcept {
  if (this != &other) {
    release();
    guard_ = std::exchange(other.guard_, nullptr);
  }
  return *this;
}

// guard_ is cleared in the same step, so a second release gives nothing back twice; the release
// order pairs with the acquire in try_take_observation_permit.
void ObservationPermit::release() {
  if (guard_ != nullptr) std::exchange(guard_, nullptr)->observation_permits.fetch_add(1, std::memory_order_release);
}

// The compare-exchange takes a permit only while the count is still the one read. On any failure,
// spurious ones included, free is reloaded and the zero test runs again. With one free permit and
// two callers, one moves the count from 1 to 0, and the other reloads 0 and gets nullopt.
std::optional<ObservationPermit> try_take_observation_permit(PasteGuardState& guard) {
  auto free = guard.observation_permits.load(std::memory_order_relaxed);
  do {
    if (free == 0) return std::nullopt;
  } while (!guard.observation_permits.compare_exchange_weak(free, free - 1, std::memory_order_acquire,
                                                            std::memory_order_relaxed));
  return ObservationPermit(guard);
}

// generation moves only on a real change, so setting the same value twice leaves it alone. Turning
// protection off clears running at once. Turning it on sets running only if the thread still
// listens; otherwise running is set when a thread calls listening.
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

// Wakes the status consumer only when the value actually changes.
void set_guard_running(PasteGuardState& guard, bool running) {
  if (guard.running.exchange(running) != running) notify_status_changed();
}

void set_guard_last_error(PasteGuardState& guard, std::optional<std::string> error) {
  if (guard.replace_last_error(std::move(error))) notify_status_changed();
}

// Before guard_startup_grace_ms, a non-file problem only keeps the component Starting, with no
// detail and no notice. After the grace, the component turns Degraded with the code and detail. A
// notice is returned only while notified is unset, so one failure spell yields one notice until
// report_component_restored clears the flag. File-level codes touch no health and only cause the
// wake-up.
std::optional<HealthNotice> report_component_problem(PasteGuardState& guard, ProtectionComponent component,
                                                     ComponentProblemCode code, std::string_view detail,
                                                     std::uint64_t elapsed_ms) {
  std::optional<HealthNotice> notice;
  const bool after_grace = elapsed_ms >= guard_startup_grace_ms;
  if (!is_file_level(code)) {
    guard.with_components([&](std::map<ProtectionComponent, ComponentHealth>& components) {
      if (!after_grace) {
        auto [entry, inserted] = components.try_emplace(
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
        // A new entry starts as Healthy, so the test below treats it as a change and stamps since.
        auto [entry, inserted] = components.try_emplace(
            component, ComponentHealth{std::nullopt, elapsed_ms, false, ComponentHealthState::Healthy, std::nullopt});
        ComponentHealth& health = entry->second;
        // since survives only a repeat of the same degraded code. Degraded IpcUnavailable since
        // 40000 that fails again at 45000 keeps 40000, while IpcRejected at 45000 restarts it at
        // 45000.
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
    });
  }
  // Only problems after the grace reach the last error; during the grace, the component's STARTING
  // state is all that shows.
  if (!is_file_level(code) && after_grace) set_guard_last_error(guard, std::string(component_problem_detail(code)));
  notify_status_changed();
  return notice;
}

// Any state becomes Healthy, with notified cleared and since kept only if the component was
// already Healthy. A restored notice needs a Degraded state that had produced an unavailable
// notice; a component restoring from Starting gives none.
std::optional<HealthNotice> report_component_restored(PasteGuardState& guard, ProtectionComponent component,
                                                      std::uint64_t elapsed_ms) {
  std::optional<HealthNotice> notice;
  bool still_failing = false;
  guard.with_components([&](std::map<ProtectionComponent, ComponentHealth>& components) {
    auto [entry, inserted] = components.try_emplace(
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
    // The last error is cleared only when no component, this one included, reports DEGRADED or
    // STALLED; a component still Starting past the grace counts as STALLED here and keeps the
    // error.
    for (const ComponentReport& report : build_component_reports(components, elapsed_ms)) {
      if (report.state == component_health_state_name(ComponentHealthState::Degraded) ||
          report.state == component_health_state_name(ComponentHealthState::Stalled)) {
        still_failing = true;
      }
    }
  });
  if (!still_failing) set_guard_last_error(guard, std::nullopt);
  notify_status_changed();
  return notice;
}

// Raises no status wake-up; the event appears the next time the status is assembled for another
// reason.
void record_interception_event(PasteGuardState& guard, DesktopInterceptionEvent event) {
  guard.add_interception(std::move(event));
}

void set_file_observation_scope(PasteGuardState& guard, FileObservationScope scope) {
  guard.store_scope(scope);
  notify_status_changed();
}

std::uint64_t guard_elapsed_millis(PasteGuardState& guard) {
  return guard_elapsed_millis(guard, guard.clock->steady_now());
}

// Zero before mark_started and when now is not after the start; otherwise truncated to whole
// milliseconds, so 1.9 ms gives 1.
std::uint64_t guard_elapsed_millis(PasteGuardState& guard, SteadyTime now) {
  const std::optional<SteadyTime> started = guard.started_at();
  if (!started) return 0;
  const auto elapsed = now - *started;
  if (elapsed.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Reports follow the map's key order. A Starting entry is shown as STALLED once elapsed_ms reaches
// guard_startup_grace_ms, but the stored state stays Starting, so a later report can still turn it
// Healthy or Degraded.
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

// The fields are read one lock at a time, so together they are not one snapshot; only the
// components are read together, under a single lock.
PasteProtectionStatus build_paste_protection_status(PasteGuardState& guard) {
  PasteProtectionStatus status;
  status.enabled = guard.enabled.load();
  status.active = guard.running.load();
  status.last_error = guard.last_error();
  const std::uint64_t elapsed = guard_elapsed_millis(guard);
  guard.with_components([&](const std::map<ProtectionComponent, ComponentHealth>& components) {
    bool any_starting = false;
    for (const auto& [component, health] : components) {
      if (health.state == ComponentHealthState::Starting) any_starting = true;
    }
    // starting is true only inside the grace and while some component is still Starting; past the
    // grace, those same components show STALLED.
    status.starting = elapsed < guard_startup_grace_ms && any_starting;
    status.components = build_component_reports(components, elapsed);
  });
  status.file_observation.scope = guard.scope();
  status.file_observation.observed = guard.observed.load();
  status.file_observation.inspected = guard.inspected.load();
  status.file_observation.dropped_before_ready = guard.dropped_before_ready.load();
  status.file_observation.deduplicated = guard.deduplicated.load();
  status.recent = guard.recent_interceptions();
  // Newest interception first.
  std::reverse(status.recent.begin(), status.recent.end());
  return status;
}

namespace {

// Builds an ordered JSON value through the record writers' calls.
class OrderedJsonWriter {
 public:
  // open_ holds pointers into root_ for the containers still being filled, innermost last; begin_*
  // appends the new container to the current one and pushes its address, and end_* pops it.
  void begin_object() { open(nlohmann::ordered_json::object()); }
  void end_object() { open_.pop_back(); }
  void begin_array() { open(nlohmann::ordered_json::array()); }
  void end_array() { open_.pop_back(); }
  // The key waits for the next put and is used only if that put lands in an object; a repeated key
  // overwrites the earlier member.
  void key(std::string_view name) { key_ = name; }
  void string(std::string_view value) { put(std::string(value)); }
  void optional_string(const std::optional<std::string>& value) {
    put(value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json());
  }
  void boolean(bool value) { put(value); }
  void number(std::uint64_t value) { put(value); }
  void strings(const std::vector<std::string>& values) { put(values); }

  // Rvalue-qualified, so the writer is visibly spent once its root has been moved out.
  nlohmann::ordered_json take() && { return std::move(root_); }

 private:
  // Only the innermost open container grows, so the places held for the outer ones stay valid.
  nlohmann::ordered_json& put(nlohmann::ordered_json value) {
    // With nothing open, the value replaces the root, so a second top-level value discards the
    // first.
    if (open_.empty()) return root_ = std::move(value);
    nlohmann::ordered_json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return parent.back();
    }
    return parent[key_] = std::move(value);
  }
  void open(nlohmann::ordered_json container) { open_.push_back(&put(std::move(container))); }

  nlohmann::ordered_json root_;
  std::vector<nlohmann::ordered_json*> open_;
  std::string key_;
};

}  // namespace

nlohmann::ordered_json desktop_interception_event_json(const DesktopInterceptionEvent& event) {
  OrderedJsonWriter out;
  write_desktop_interception_event(out, event);
  return std::move(out).take();
}

nlohmann::ordered_json paste_protection_status_json(const PasteProtectionStatus& status) {
  OrderedJsonWriter out;
  write_paste_protection_status(out, status);
  return std::move(out).take();
}

// Makes at most guard_restart_rounds attempts, one second apart, and stops early once protection
// is off or running; with an empty start, the rounds only wait. restart_watch_active is cleared on
// every exit, including destruction of the suspended coroutine.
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
  // The aliasing constructor with an empty owner yields a pointer that owns nothing, so tasks
  // given it depend on the guard outliving them.
  if (auto owned = guard.weak_from_this().lock()) return owned;
  return std::shared_ptr<PasteGuardState>(std::shared_ptr<void>(), &guard);
}

// Parks until stop is requested: a part whose own body is not in this build never reports, so
// its component shows STALLED once the grace is over.
void wait_for_stop(const std::stop_token& stop) {
  // The predicate is never true, so only a stop request ends the wait; the wait returns at once if
  // stop was already requested.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait(lock, stop, [] { return false; });
}

// Returns success, so the paste-thread wrapper reports no problem; but it never calls listening,
// so running stays false.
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
  // finished is shared with the GuardThreads entry and set only after the body returns, which lets
  // a later add reap and join the thread.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto wrapped = [body = std::move(body), finished](std::stop_token stop) {
    body(stop);
    finished->store(true);
  };
  // parts.launch_thread, when set, replaces launch_guard_thread; on failure nothing is kept and
  // the error text is returned.
  Result<std::jthread> launched =
      parts.launch_thread ? parts.launch_thread(name, wrapped) : launch_guard_thread(name, wrapped);
  if (!launched) return fail(launched.error());
  guard.threads.add(std::move(*launched), std::move(finished));
  return {};
}

// The paste-guard thread: the injected body with the guard's bookkeeping around it.
void run_paste_guard_thread(PasteGuardState& guard, std::shared_ptr<Shell> app,
                            std::shared_ptr<DesktopSupervisor> supervisor, PasteGuardBody body, std::stop_token stop) {
  // The body calls listening once it listens. That marks the thread listening before running, then
  // restores ClipboardGuard health and passes the notice to drop_health_notice.
  GuardThreadContext ctx{std::move(app), guard, std::move(supervisor), std::move(stop)};
  ctx.listening = [&guard] {
    guard.paste_thread_listening.store(true);
    set_guard_running(guard, true);
    drop_health_notice(
        report_component_restored(guard, ProtectionComponent::ClipboardGuard, guard_elapsed_millis(guard)));
  };
  Status ended;
  // Any exception becomes the one fixed sentence, which classify_inspection_error maps to
  // Internal.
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
  // Cleared so that a later start_accessibility_guard can launch the thread again.
  guard.paste_thread_started.store(false);
  // A clean return reports nothing. A failure is classified from its own text, so an error
  // mentioning "rejected" shows as IpcRejected.
  if (!ended) {
    drop_health_notice(report_component_problem(guard, ProtectionComponent::ClipboardGuard,
                                                classify_inspection_error(ended.error()), ended.error(),
                                                guard_elapsed_millis(guard)));
  }
}

}  // namespace

// The name is copied because the view need not outlive the call, and the thread names itself
// before the body runs. A std::system_error from thread creation becomes a failure instead of
// escaping.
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

// A null supervisor counts as not ready; the read lock is held while the client's presence is
// checked.
Task<bool> native_inspection_ready(std::shared_ptr<DesktopSupervisor> supervisor) {
  if (!supervisor) co_return false;
  std::shared_ptr<NativeInspectionClientCell> cell = supervisor->inspection_client;
  auto read = co_await cell->lock.read();
  co_return cell->client.has_value();
}

// Each part starts at most once while its exchange flag stays set, so repeated calls start only
// what is missing. Only the first call stamps the start, schedules the grace signal and seeds the
// four components as Starting with since 0; try_emplace keeps any entry reported earlier.
void start_accessibility_guard(PasteGuardState& guard, std::shared_ptr<Shell> app,
                               std::shared_ptr<DesktopSupervisor> supervisor, const GuardParts& parts) {
  std::shared_ptr<PasteGuardState> handle = guard_handle(guard);

  if (guard.mark_started(guard.clock->steady_now())) {
    notify_status_changed();
    if (app) spawn_detached(app->executor(), signal_startup_grace_elapsed(handle), accessibility_guard_log_target);
    guard.with_components([](std::map<ProtectionComponent, ComponentHealth>& components) {
      for (ProtectionComponent component : {ProtectionComponent::PolicyService, ProtectionComponent::ClipboardGuard,
                                            ProtectionComponent::FileObserver, ProtectionComponent::FileDialogWatch}) {
        components.try_emplace(component, ComponentHealth{std::nullopt, 0, false, ComponentHealthState::Starting,
                                                          ComponentProblemCode::Starting});
      }
    });
  }

  // Without a shell, no monitor runs and the flag stays clear, so a later call that has a shell
  // can start it.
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

  // The file observer starts whether or not protection is enabled, and its failure is only logged.
  if (!guard.observer_client_started.exchange(true)) {
    const Status started = start_part(file_observer_client_thread_name, parts.file_observer_client);
    if (!started) {
      log_warn(accessibility_guard_log_target, "The file observer client could not start.",
               {{"error", started.error()}});
    }
  }

  // The dialog watch and the paste thread start only while protection is enabled. A dialog-watch
  // launch failure is reported as Internal, which inside the grace only keeps the component
  // Starting.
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
    // The flag is cleared so that a later call tries again, and the failure goes straight to the
    // last error rather than through component health.
    if (!started) {
      guard.paste_thread_started.store(false);
      set_guard_running(guard, false);
      set_guard_last_error(guard, "The paste protection worker could not start: " + started.error());
    }
  }
}

// Never returns. While protection is disabled, the probe is skipped and health stays as it was.
// The shell is held weakly, so the loop does not keep it alive; once the shell is gone, notices
// are no longer shown but probing goes on.
Task<void> monitor_policy_service_health(std::weak_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                         std::shared_ptr<DesktopSupervisor> supervisor, PolicyServiceProbe ready) {
  for (;;) {
    co_await guard->clock->sleep_for(policy_service_health_interval);
    if (!guard->enabled.load()) continue;
    // elapsed is taken before the probe, so a slow probe is stamped with its start time.
    const std::uint64_t elapsed = guard_elapsed_millis(*guard);
    // An injected probe, when set, replaces native_inspection_ready.
    Task<bool> probe = ready ? ready(supervisor) : native_inspection_ready(supervisor);
    const bool is_ready = co_await std::move(probe);
    std::optional<HealthNotice> notice =
        is_ready ? report_component_restored(*guard, ProtectionComponent::PolicyService, elapsed)
                 : report_component_problem(*guard, ProtectionComponent::PolicyService,
                                            ComponentProblemCode::IpcUnavailable, policy_service_not_ready, elapsed);
    // Notices come only with the first Degraded report of a spell and with its restoration, so a
    // steady failure notifies once.
    if (!notice) continue;
    if (std::shared_ptr<Shell> shell = app.lock()) (void)shell->notify(notice->title, notice->body);
  }
}

// One wake-up after startup_grace_signal_delay makes the status be assembled again without any
// other change, so components still Starting can appear as STALLED once the grace is over.
Task<void> signal_startup_grace_elapsed(std::shared_ptr<PasteGuardState> guard) {
  co_await guard->clock->sleep_for(startup_grace_signal_delay);
  notify_status_changed();
}

}  // namespace tessaryn
