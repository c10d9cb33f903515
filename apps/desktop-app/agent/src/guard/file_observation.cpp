/*
 * Decides how far each file observation goes, keeps the time-windowed dedupe caches, and carries
 * one observed file open from the readiness check to the user's notice. observe_file_open waits
 * for the native inspection service, builds the policy context key, asks admit_file_observation
 * whether the open is new, runs the inspector and hands the outcome to present_file_observation.
 * Both steps share the guard's caches through with_dedupe: recent opens and recent decisions
 * suppress repeat inspections, and recent file and application notices limit how often a
 * sensitive-file notice is shown.
 */
#include "guard/file_observation.hpp"

#include <algorithm>
#include <mutex>

#include "base/text.hpp"
#include "core/status_signal.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/detector_labels.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

// Off gives nothing for every source; a file-dialog pick under any other scope is only counted. An
// AI-application source gets every flag outside Off, and any other source gets every flag only
// under Inspect, otherwise only the count.
FileObservationDecision decide_file_observation(FileObservationScope scope, ObservationSource source) {
  constexpr FileObservationDecision none{};
  constexpr FileObservationDecision count{true, false, false};
  constexpr FileObservationDecision all{true, true, true};
  if (scope == FileObservationScope::Off || source == ObservationSource::FileDialog) {
    return scope == FileObservationScope::Off ? none : count;
  }
  if (source == ObservationSource::AiApplication) return all;
  return scope == FileObservationScope::Inspect ? all : count;
}

FileObservationScope file_observation_scope(PasteGuardState& guard) {
  return guard.scope();
}

FileObservationDecision file_observation_decision(PasteGuardState& guard, ObservationSource source) {
  return decide_file_observation(file_observation_scope(guard), source);
}

// ---- caches ----

namespace {

// With a 10 s window, an entry stamped at 5 s expires at now = 15 s; an entry stamped after now
// never expires until now catches up.
bool expired(const DedupeCache& cache, SteadyTime entry, SteadyTime now) {
  // An entry stamped ahead of now has age 0.
  return entry <= now && now - entry >= cache.window;
}

// Removes the oldest stamps until the size is below capacity, so the insertion that follows leaves
// at most capacity entries; with capacity 0 it empties the cache and the insertion still adds one.
void evict_to_below_capacity(DedupeCache& cache) {
  while (!cache.entries.empty() && cache.entries.size() >= cache.capacity) {
    auto oldest = std::min_element(cache.entries.begin(), cache.entries.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    cache.entries.erase(oldest);
  }
}

}  // namespace

void prune_expired(DedupeCache& cache, SteadyTime now) {
  std::erase_if(cache.entries, [&](const auto& entry) { return expired(cache, entry.second, now); });
}

// True only for a key unseen within the window; a repeat returns false without refreshing its
// stamp, so the window runs from the first sight.
bool check_and_record(DedupeCache& cache, const std::string& key, SteadyTime now) {
  prune_expired(cache, now);
  if (cache.entries.contains(key)) return false;
  evict_to_below_capacity(cache);
  cache.entries.emplace(key, now);
  return true;
}

bool contains_key(const DedupeCache& cache, const std::string& key) { return cache.entries.contains(key); }

// An existing key only gets a fresh stamp and evicts nothing.
void insert_with_eviction(DedupeCache& cache, const std::string& key, SteadyTime now) {
  if (auto found = cache.entries.find(key); found != cache.entries.end()) {
    found->second = now;
    return;
  }
  evict_to_below_capacity(cache);
  cache.entries.emplace(key, now);
}

// Each part is length-prefixed, so {"a:b", "c"} gives "3:a:b1:c" and {"a", "b:c"} gives
// "1:a3:b:c", never the same key.
std::string observation_cache_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (auto part : parts) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
  }
  return key;
}

std::string policy_context_key(const std::optional<std::string>& instance_id,
                               const std::optional<std::string>& policy_bundle_version, bool prompt_evidence_enabled) {
  // "-" stands for an absent text, "+" starts a present one, so no present text reads as absent.
  auto part = [](const std::optional<std::string>& text) { return text ? "+" + *text : std::string("-"); };
  return observation_cache_key({part(instance_id), part(policy_bundle_version)}) + ":" +
         (prompt_evidence_enabled ? "true" : "false");
}

Task<std::string> native_policy_context_key(DesktopSupervisor& supervisor) {
  auto& cell = *supervisor.status;
  // The read lock is held until the coroutine returns, so the three fields come from one
  // consistent status.
  auto guard = co_await cell.lock.read();
  co_return policy_context_key(cell.status.instance_id, cell.status.policy_bundle_version,
                               cell.status.prompt_evidence_enabled);
}

namespace {

std::string decision_key(const FileIdentity& file, std::string_view context_key) {
  // Size and modification time are part of the key, so a changed file, or a changed policy
  // context, is inspected again.
  return observation_cache_key(
      {file.path, std::to_string(file.size_bytes), std::to_string(file.modified_millis), context_key});
}

void count(std::atomic<std::uint64_t>& counter) {
  counter.fetch_add(1, std::memory_order_relaxed);
  notify_status_changed();
}

void show(Shell* app, std::string_view title, std::string_view body) {
  if (app != nullptr) (void)app->notify(title, body);
}

}  // namespace

// Returns true when the open should be inspected. The open of this path by this process is
// recorded first, so it is recorded even when the decision cache then suppresses it; a suppressed
// open only increments the deduplicated counter.
bool admit_file_observation(PasteGuardState& guard, std::string_view process_name, const FileIdentity& file,
                            std::string_view context_key, SteadyTime now) {
  const bool suppressed = guard.with_dedupe([&](ObservationDedupe& dedupe) {
    auto& caches = dedupe.caches;
    if (!check_and_record(caches[recent_opens], observation_cache_key({process_name, file.path}), now)) return true;
    prune_expired(caches[recent_decisions], now);
    return contains_key(caches[recent_decisions], decision_key(file, context_key));
  });
  if (suppressed) count(guard.deduplicated);
  return !suppressed;
}

FileInspector system_file_inspector() {
  return [](DesktopSupervisor& supervisor, std::string path, std::string display_name, std::uint64_t size,
            std::string target, NativeInspectionMode mode) -> Task<Result<NativeInspectionDecision>> {
    // The path text becomes a filesystem path and the target is always passed as present.
    return inspect_native_file(supervisor, std::filesystem::path(path), std::move(display_name), size,
                               std::optional<std::string>(std::move(target)), mode);
  };
}

Task<void> observe_file_open(ObservedFileUse use, FileInspector inspect) {
  // The permit and the shared references go with `use` on every way out.
  PasteGuardState& guard = *use.guard;
  if (!guard.enabled.load()) co_return;
  // Before the service is ready the open is dropped, not queued: it is counted and reported as an
  // IPC problem.
  if (!co_await native_inspection_ready(use.supervisor)) {
    count(guard.dropped_before_ready);
    drop_health_notice(report_component_problem(guard, ProtectionComponent::FileObserver,
                                                ComponentProblemCode::IpcUnavailable,
                                                policy_service_not_ready, guard_elapsed_millis(guard)));
    co_return;
  }
  const std::string key = co_await native_policy_context_key(*use.supervisor);
  const SteadyTime now = guard.clock->steady_now();
  const FileIdentity file{use.path, use.size_bytes, use.modified_millis};
  if (!admit_file_observation(guard, use.process_name, file, key, now)) co_return;
  // Counted as inspected before the inspection runs, so a failed inspection is still counted here.
  count(guard.inspected);
  const auto mode = use.ai_application ? NativeInspectionMode::ai_application_observation
                                       : NativeInspectionMode::other_observation;
  auto result = co_await inspect(*use.supervisor, use.path, use.display_name, use.size_bytes, use.process_name, mode);
  present_file_observation(guard, use.app.get(), ProtectionComponent::FileObserver, result, use.decision,
                           use.display_name, use.process_name, file, key, now);
}

// Lists at most four detector labels; for six detector types only the first four appear, with no
// mention of the rest. A policy name is added only when present and non-empty.
std::string file_observation_notice_body(std::string_view target, std::string_view display_name,
                                         const NativeInspectionDecision& decision) {
  std::string body;
  if (target == unknown_desktop_application) {
    body = std::string(display_name) + " was selected in a file dialog. The application could not be identified.";
  } else {
    body = std::string(target) + " opened " + std::string(display_name) + ".";
  }
  if (!decision.detector_types.empty()) {
    body += " Detected: ";
    const std::size_t shown = std::min<std::size_t>(decision.detector_types.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i > 0) body += ", ";
      body += detector_type_label(decision.detector_types[i]);
    }
    body += ".";
  }
  if (decision.policy_name && !decision.policy_name->empty()) {
    body += " Matched policy \"" + *decision.policy_name + "\".";
  }
  body += " File-access discovery: Tessaryn saw this file opened. It did not hold or prevent any upload.";
  return body;
}

void present_file_observation(PasteGuardState& guard, Shell* app, ProtectionComponent component,
                              const Result<NativeInspectionDecision>& result, const FileObservationDecision& decision,
                              std::string_view display_name, std::string_view target, const FileIdentity& file,
                              std::string_view context_key, SteadyTime now) {
  if (!guard.enabled.load()) return;
  const std::uint64_t elapsed = guard_elapsed_millis(guard, now);
  // A failed inspection shows only the problem notice, if one is returned, and records no
  // decision.
  if (!result) {
    auto notice = report_component_problem(guard, component, classify_inspection_error(result.error()),
                                           result.error(), elapsed);
    if (notice) show(app, notice->title, notice->body);
    return;
  }
  auto restored = report_component_restored(guard, component, elapsed);
  guard.with_dedupe([&](ObservationDedupe& dedupe) {
    auto& decisions = dedupe.caches[recent_decisions];
    prune_expired(decisions, now);
    const auto key = decision_key(file, context_key);
    // An unexpired decision keeps its original stamp, because insert_with_eviction would otherwise
    // refresh it.
    if (!contains_key(decisions, key)) insert_with_eviction(decisions, key, now);
  });
  // A restored notice takes the place of the sensitive-file notice for this open.
  if (restored) {
    show(app, restored->title, restored->body);
    return;
  }
  const auto action = result->action_kind();
  if (!decision.should_notify || action == InspectionAction::allow || action == InspectionAction::monitor) return;
  // Whether this file and this application were both outside their notice windows.
  const bool notice_due = guard.with_dedupe([&](ObservationDedupe& dedupe) {
    auto& caches = dedupe.caches;
    // The file notice is recorded even when the application check below then withholds the notice.
    if (!check_and_record(caches[recent_file_notices], observation_cache_key({target, file.path}), now)) return false;
    // Lower-cased, so application names differing only in ASCII case share one notice window.
    const std::string application = ascii_lower(target);
    prune_expired(caches[recent_app_notices], now);
    if (contains_key(caches[recent_app_notices], application)) return false;
    insert_with_eviction(caches[recent_app_notices], application, now);
    return true;
  });
  if (!notice_due) return;
  show(app, sensitive_file_title, file_observation_notice_body(target, display_name, *result));
}

// "C:\docs\a.txt" gives "a.txt"; "C:\" (empty last segment) and a bare "C:" both give "file".
std::string observation_display_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  // A drive root such as "C:" has no file name either.
  if (last.empty() || (cut == std::string_view::npos && last.size() == 2 && last[1] == ':')) return "file";
  return std::string(last);
}

std::uint64_t unix_millis_or_zero(FileTime time) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  // Times before the epoch clamp to 0 instead of wrapping to a huge unsigned value.
  return millis < 0 ? 0 : static_cast<std::uint64_t>(millis);
}

}  // namespace tessaryn
