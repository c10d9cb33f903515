#pragma once
// The protection guard: the shared state of the four protection components, their health with
// the start-up grace, the notices health changes produce, the status the dashboard shows, and
// the guard's start-up (its named threads and its background tasks).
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
#include <semaphore>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/async_clock.hpp"
#include "base/result.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;
class PasteGuardState;

inline constexpr std::string_view accessibility_guard_log_target = "tessaryn_desktop_lib::services::accessibility_guard";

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
// The fixed detail sentence of codes 1 to 8 (code STARTING is never reported as a problem and
// has none: empty).
std::string_view component_problem_detail(ComponentProblemCode code);
// Maps a failure sentence (of the policy-service client, a file read or a thread set-up) to its
// problem code by the words it contains; never FILE_CHANGED, anything unknown is INTERNAL.
ComponentProblemCode classify_inspection_error(std::string_view text);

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

// The guard's named threads, each with the stop source its body watches. Threads are only added
// (a finished one is joined when the next is added); destroying the set stops and joins them.
class GuardThreads {
 public:
  GuardThreads() = default;
  GuardThreads(const GuardThreads&) = delete;
  GuardThreads& operator=(const GuardThreads&) = delete;
  ~GuardThreads() { stop_and_join(); }

  // `finished` is set by the thread as the last thing it does.
  void add(std::jthread thread, std::shared_ptr<std::atomic<bool>> finished);
  // Requests stop on every thread and waits for each to end. Never call it from a guard thread.
  void stop_and_join();
  std::size_t size() const;

 private:
  struct Entry {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> threads_;
};

// Created by make_shared with the application state; the guard's tasks keep it alive through
// shared_from_this (a guard made otherwise, in tests, must outlive its tasks). The flags and
// counters are atomics anyone may use; the data behind a lock is reached only through the
// methods, each of which takes that one lock and never another.
class PasteGuardState : public std::enable_shared_from_this<PasteGuardState> {
 public:
  // The clock the guard measures its start-up grace on.
  explicit PasteGuardState(AsyncClock& clock = real_async_clock()) : clock(&clock) {}
  PasteGuardState(const PasteGuardState&) = delete;
  PasteGuardState& operator=(const PasteGuardState&) = delete;

  std::optional<std::string> last_error() const;
  // Whether it changed. Raises no signal (set_guard_last_error does).
  bool replace_last_error(std::optional<std::string> error);

  // The interceptions kept, oldest first.
  std::vector<DesktopInterceptionEvent> recent_interceptions() const;
  // Appends one and drops the oldest beyond the last 12.
  void add_interception(DesktopInterceptionEvent event);

  // When the guard first started; none before.
  std::optional<SteadyTime> started_at() const;
  // Records the first start at `now`; false, changing nothing, once started.
  bool mark_started(SteadyTime now);

  FileObservationScope scope() const;
  // Raises no signal (set_file_observation_scope does).
  void store_scope(FileObservationScope scope);

  // One component's health; a default (STARTING, never reported) one when it has none.
  ComponentHealth component_health(ProtectionComponent component);
  // Runs `use` on the components' health under its lock and returns what `use` returns. `use`
  // must not call back into the guard's other locked data.
  template <class Use>
  decltype(auto) with_components(Use&& use) {
    std::lock_guard lock(components_mutex_);
    return std::forward<Use>(use)(components_);
  }
  // The same for the observation dedupe caches.
  template <class Use>
  decltype(auto) with_dedupe(Use&& use) {
    std::lock_guard lock(dedupe_mutex_);
    return std::forward<Use>(use)(dedupe_);
  }

  AsyncClock* clock;
  // The free observation permits, taken without waiting (try_take_observation_permit). A plain
  // counter: the library semaphore's try_acquire spins and yields before it fails, which a burst
  // of file opens pays for every line it drops.
  std::atomic<std::uint32_t> observation_permits{2};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> observed{0};
  std::atomic<std::uint64_t> inspected{0};
  std::atomic<std::uint64_t> dropped_before_ready{0};
  std::atomic<std::uint64_t> deduplicated{0};
  std::atomic<bool> enabled{false};
  std::atomic<bool> paste_thread_started{false};
  std::atomic<bool> running{false};
  std::atomic<bool> restart_watch_active{false};
  std::atomic<bool> health_monitor_started{false};
  std::atomic<bool> dialog_watch_started{false};
  std::atomic<bool> observer_client_started{false};
  // The paste-guard thread finished its set-up and still listens. Unlike `running`, switching
  // protection off leaves it set, so switching it on again can show the guard active at once.
  std::atomic<bool> paste_thread_listening{false};

 private:
  mutable std::mutex last_error_mutex_;
  std::optional<std::string> last_error_;
  mutable std::mutex recent_events_mutex_;
  std::deque<DesktopInterceptionEvent> recent_events_;  // oldest at the front
  mutable std::mutex started_at_mutex_;
  std::optional<SteadyTime> started_at_;
  std::mutex components_mutex_;
  std::map<ProtectionComponent, ComponentHealth> components_;
  std::mutex dedupe_mutex_;
  ObservationDedupe dedupe_;
  mutable std::mutex scope_mutex_;
  FileObservationScope scope_ = FileObservationScope::Inspect;

 public:
  // Last: destroyed first, so the threads end while the fields they use still exist.
  GuardThreads threads;
};

// A taken observation permit; released when destroyed (or by release()). Movable.
class ObservationPermit {
 public:
  explicit ObservationPermit(PasteGuardState& guard) : guard_(&guard) {}
  ObservationPermit(ObservationPermit&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
  ObservationPermit& operator=(ObservationPermit&& other) noexcept;
  ObservationPermit(const ObservationPermit&) = delete;
  ObservationPermit& operator=(const ObservationPermit&) = delete;
  ~ObservationPermit() { release(); }
  void release();

 private:
  PasteGuardState* guard_;
};

// One of the two permits, or none when both are taken; never waits.
std::optional<ObservationPermit> try_take_observation_permit(PasteGuardState& guard);

enum class HealthNoticeKind : std::uint8_t { Unavailable = 0, Restored = 1 };

// What a health change tells the user. Only the policy-service health monitor and file
// observation show notices; every other caller drops them (drop_health_notice).
struct HealthNotice {
  std::string title;
  std::string body;
  HealthNoticeKind kind = HealthNoticeKind::Unavailable;
  ProtectionComponent component = ProtectionComponent::PolicyService;

  bool operator==(const HealthNotice&) const = default;
};

inline void drop_health_notice(std::optional<HealthNotice>) {}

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
  std::vector<DesktopInterceptionEvent> recent;  // newest first

  bool operator==(const PasteProtectionStatus&) const = default;
};

// Sets the enabled flag; a change advances the generation; false also clears the running flag,
// true sets it again while the paste-guard thread still listens. Raises the status-change
// signal in every case.
void set_paste_protection_enabled(PasteGuardState& guard, bool enabled);

// Sets the running flag; raises the status-change signal only when it changed.
void set_guard_running(PasteGuardState& guard, bool running);

// Replaces the last error; raises the status-change signal only when it changed.
void set_guard_last_error(PasteGuardState& guard, std::optional<std::string> error);

// A problem of `component` at `elapsed_ms` after the guard start. Within the start-up grace the
// component stays STARTING; after it the component is DEGRADED, the last error becomes the
// code's detail sentence, and the first report of an outage returns an unavailable notice.
// File-level codes (UNSUPPORTED_FORMAT, FILE_CHANGED, ACCESS_DENIED) change nothing. Always
// raises the status-change signal.
std::optional<HealthNotice> report_component_problem(PasteGuardState& guard, ProtectionComponent component,
                                                     ComponentProblemCode code, std::string_view detail,
                                                     std::uint64_t elapsed_ms);

// `component` works: HEALTHY; a restored notice when it was DEGRADED and its outage notified.
// Clears the last error when no component is left DEGRADED or STALLED. Always raises the
// status-change signal.
std::optional<HealthNotice> report_component_restored(PasteGuardState& guard, ProtectionComponent component,
                                                      std::uint64_t elapsed_ms);

// Appends an interception and drops the oldest beyond the last 12. Raises no signal: the caller
// does, once its whole change is in.
void record_interception_event(PasteGuardState& guard, DesktopInterceptionEvent event);

// Stores the scope and raises the status-change signal.
void set_file_observation_scope(PasteGuardState& guard, FileObservationScope scope);

// Whole milliseconds since the guard's first start; 0 before it.
std::uint64_t guard_elapsed_millis(PasteGuardState& guard);
// The same at the instant `now` (a task that took its time once uses it throughout).
std::uint64_t guard_elapsed_millis(PasteGuardState& guard, SteadyTime now);

std::vector<ComponentReport> build_component_reports(const std::map<ProtectionComponent, ComponentHealth>& components,
                                                     std::uint64_t elapsed_ms);

// A fresh status of the guard; takes each lock once and never fails.
PasteProtectionStatus build_paste_protection_status(PasteGuardState& guard);

// The one JSON form of each record the front end reads (fixed member order, optional members as
// null), written through any writer with these calls: begin_object, end_object, begin_array,
// end_array, key(name), string(text), optional_string(text or none), boolean, number(uint64),
// strings(list). The command replies build it as ordered JSON (the functions below); the pushed
// application status writes it straight into its text.
template <class Writer>
void write_desktop_interception_event(Writer& out, const DesktopInterceptionEvent& event) {
  out.begin_object();
  out.key("occurred_at");
  out.string(event.occurred_at);
  out.key("action");
  out.string(event.action);
  out.key("target_app");
  out.string(event.target_app);
  out.key("detector_types");
  out.strings(event.detector_types);
  out.key("reason_code");
  out.string(event.reason_code);
  out.key("policy_version");
  out.number(event.policy_version);
  out.key("policy_name");
  out.optional_string(event.policy_name);
  out.end_object();
}

template <class Writer>
void write_paste_protection_status(Writer& out, const PasteProtectionStatus& status) {
  out.begin_object();
  out.key("supported");
  out.boolean(status.supported);
  out.key("enabled");
  out.boolean(status.enabled);
  out.key("active");
  out.boolean(status.active);
  out.key("permission");
  out.string(status.permission);
  out.key("last_error");
  out.optional_string(status.last_error);
  out.key("starting");
  out.boolean(status.starting);

  out.key("components");
  out.begin_array();
  for (const ComponentReport& report : status.components) {
    out.begin_object();
    out.key("id");
    out.string(report.id);
    out.key("label");
    out.string(report.label);
    out.key("state");
    out.string(report.state);
    out.key("code");
    out.optional_string(report.code);
    out.key("sinceMilliseconds");
    out.number(report.since_milliseconds);
    out.key("detail");
    out.optional_string(report.detail);
    out.end_object();
  }
  out.end_array();

  const FileObservationCoverage& coverage = status.file_observation;
  out.key("file_observation");
  out.begin_object();
  out.key("scope");
  out.string(file_observation_scope_name(coverage.scope));
  out.key("observed");
  out.number(coverage.observed);
  out.key("inspected");
  out.number(coverage.inspected);
  out.key("droppedBeforeReady");
  out.number(coverage.dropped_before_ready);
  out.key("deduplicated");
  out.number(coverage.deduplicated);
  out.key("supported");
  out.boolean(coverage.supported);
  out.end_object();

  out.key("recent");
  out.begin_array();
  for (const DesktopInterceptionEvent& event : status.recent) write_desktop_interception_event(out, event);
  out.end_array();
  out.end_object();
}

nlohmann::ordered_json desktop_interception_event_json(const DesktopInterceptionEvent& event);
nlohmann::ordered_json paste_protection_status_json(const PasteProtectionStatus& status);

// ---- start-up ----

// What a guard thread's body is handed. The guard outlives its threads (destroying it stops and
// joins them), so a body uses `guard` by reference and must keep no owning handle to it.
struct GuardThreadContext {
  std::shared_ptr<Shell> app;
  PasteGuardState& guard;
  std::shared_ptr<DesktopSupervisor> supervisor;
  // Requested when the guard's threads are stopped (process end, tests): the body must then
  // leave its loop soon, for example by posting itself a quit message from a std::stop_callback.
  std::stop_token stop;
  // The paste-guard thread only: call once the set-up is complete, before the first look at the
  // clipboard. It marks the guard running and the clipboard guard healthy.
  std::function<void()> listening = [] {};
};

// The body of thread `tessaryn-paste-guard`, injected by the clipboard guard. It sets up its
// clipboard listener, focus events and timer; calls `ctx.listening()`; looks at the clipboard
// once; runs its loop until it ends or `ctx.stop` is requested; tears down everything it set up;
// and returns success, or its set-up failure sentence (which is reported as a problem of the
// clipboard guard). Whatever way it ends, the guard clears `running` and `paste_thread_started`
// afterwards, so a later start creates a new thread. An exception counts as a failure.
using PasteGuardBody = std::function<Status(GuardThreadContext& ctx)>;

// The body of thread `tessaryn-file-observer-client` or `tessaryn-file-dialog-watch`, injected by
// file observation; started at most once per process, it runs until `ctx.stop` is requested
// (or gives up for good) and reports its own health.
using GuardThreadBody = std::function<void(GuardThreadContext& ctx)>;

// Creates a named thread that runs `body` with the thread's stop token; the error is the
// system's reason (it becomes the "{e}" of the start-up sentences).
using GuardThreadLauncher =
    std::function<Result<std::jthread>(std::string_view name, std::function<void(std::stop_token)> body)>;
Result<std::jthread> launch_guard_thread(std::string_view name, std::function<void(std::stop_token)> body);

// Whether the supervisor's local policy service client is installed.
using PolicyServiceProbe = std::function<Task<bool>(std::shared_ptr<DesktopSupervisor>)>;
// Under the read lock of the supervisor's inspection-client cell: whether a client is installed
// (false without a supervisor).
Task<bool> native_inspection_ready(std::shared_ptr<DesktopSupervisor> supervisor);

// The guard's parts: each thread's body and the facilities the start-up uses. An empty member
// takes the default (a stand-in body that waits for its stop request and never reports, so its
// component shows STALLED after the grace; launch_guard_thread; native_inspection_ready). The
// program's parts are filled in once, in the operations' wiring (agent_guard_parts in app/).
struct GuardParts {
  PasteGuardBody paste_guard;
  GuardThreadBody file_observer_client;
  GuardThreadBody file_dialog_watch;
  GuardThreadLauncher launch_thread;
  PolicyServiceProbe policy_service_ready;
};

inline constexpr std::string_view paste_guard_thread_name = "tessaryn-paste-guard";
inline constexpr std::string_view file_observer_client_thread_name = "tessaryn-file-observer-client";
inline constexpr std::string_view file_dialog_watch_thread_name = "tessaryn-file-dialog-watch";

inline constexpr std::chrono::seconds policy_service_health_interval{2};
inline constexpr std::chrono::milliseconds startup_grace_signal_delay{30'250};
inline constexpr std::string_view policy_service_not_ready = "The local policy service is not ready.";

// Starts what is not yet started, in order: the start time, the components as STARTING and the
// grace task (first start only); the policy-service health monitor; the file-observer client
// thread; and, while paste protection is on, the file-dialog watch and the paste-guard thread
// (the latter again after it ended). Concurrent calls start each part once. Threads are kept in
// `guard.threads`; tasks run on the application's runtime.
void start_accessibility_guard(PasteGuardState& guard, std::shared_ptr<Shell> app,
                               std::shared_ptr<DesktopSupervisor> supervisor, const GuardParts& parts);

// Every 2 s while paste protection is on: the policy service is healthy when its client is
// installed, else IPC_UNAVAILABLE; a notice becomes a desktop notification. Never ends; it holds
// the application weakly, so that it never keeps the shell (which runs it) alive.
Task<void> monitor_policy_service_health(std::weak_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                         std::shared_ptr<DesktopSupervisor> supervisor, PolicyServiceProbe ready);

// 30.25 s after the first start: one status-change signal, so that components still starting are
// pushed as STALLED.
Task<void> signal_startup_grace_elapsed(std::shared_ptr<PasteGuardState> guard);

// Starts the guard parts not yet started (the operations table's start).
using GuardStarter =
    std::function<void(PasteGuardState&, std::shared_ptr<Shell>, std::shared_ptr<DesktopSupervisor>)>;

inline constexpr int guard_restart_rounds = 60;

// The restart watch: up to 60 rounds of one second each; it ends early once the guard is
// switched off or running, and otherwise tries `start` again. Whatever ends it clears the
// guard's restart-watch flag, so a later call may start a new watch.
Task<void> retry_accessibility_guard_start(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                           std::shared_ptr<DesktopSupervisor> supervisor, GuardStarter start);

}  // namespace tessaryn
