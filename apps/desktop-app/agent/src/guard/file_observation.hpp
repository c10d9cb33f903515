#pragma once
// What the agent does with a file another program was seen using: a file opened by a process
// (the file observer's pipe) or a new pick in the Open/Save dialog history. The scope and who
// used the file decide whether the use is counted, inspected in observation mode by the local
// policy service, and shown as "Sensitive file opened". Repeats are suppressed by the guard's
// four time-window caches; at most two observations run at once, each holding one of the
// guard's observation permits from its producer to its end.
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/file_metadata.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/policy_service_client.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

enum class ObservationSource : std::uint8_t { Other = 0, AiApplication = 1, FileDialog = 2 };

struct FileObservationDecision {
  bool should_count = false;
  bool should_inspect = false;
  bool should_notify = false;
  bool operator==(const FileObservationDecision&) const = default;
};

// The table of scope and source.
FileObservationDecision decide_file_observation(FileObservationScope scope, ObservationSource source);
FileObservationScope file_observation_scope(PasteGuardState& guard);
FileObservationDecision file_observation_decision(PasteGuardState& guard, ObservationSource source);

// ---- the caches (the guard's `dedupe`; times on the guard's steady clock) ----
enum ObservationCache : std::size_t { recent_opens = 0, recent_decisions = 1, recent_file_notices = 2, recent_app_notices = 3 };

void prune_expired(DedupeCache& cache, SteadyTime now);
// False when the key is present (its time is not refreshed); else evicts the oldest entries down
// to below the capacity, records the key and answers true.
bool check_and_record(DedupeCache& cache, const std::string& key, SteadyTime now);
bool contains_key(const DedupeCache& cache, const std::string& key);
void insert_with_eviction(DedupeCache& cache, const std::string& key, SteadyTime now);

// A key of several texts that no two different lists share.
std::string observation_cache_key(std::initializer_list<std::string_view> parts);

// The file a use is about: its path as received, size and last write in ms since 1970.
struct FileIdentity {
  std::string path;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_millis = 0;
};

// The policy context a decision was made under, from the sidecar's current status.
std::string policy_context_key(const std::optional<std::string>& instance_id,
                               const std::optional<std::string>& policy_bundle_version, bool prompt_evidence_enabled);

Task<std::string> native_policy_context_key(DesktopSupervisor& supervisor);

// True when the use may be inspected; a repeat adds 1 to `deduplicated`.
bool admit_file_observation(PasteGuardState& guard, std::string_view process_name, const FileIdentity& file,
                            std::string_view context_key, SteadyTime now);

// Everything the observation task of one file open needs. The task keeps the guard alive.
struct ObservedFileUse {
  std::shared_ptr<PasteGuardState> guard;
  std::shared_ptr<Shell> app;
  std::shared_ptr<DesktopSupervisor> supervisor;
  std::string path;
  std::string process_name;  // as received; the inspection's target application
  std::string display_name;
  std::uint64_t size_bytes = 0;
  std::uint64_t modified_millis = 0;
  bool ai_application = false;
  FileObservationDecision decision;
  std::optional<ObservationPermit> permit;  // given back when the task ends
};

// The inspection of one use; the seam lets tests answer without a sidecar.
using FileInspector = std::function<Task<Result<NativeInspectionDecision>>(
    DesktopSupervisor&, std::string path, std::string display_name, std::uint64_t size, std::string target,
    NativeInspectionMode mode)>;
FileInspector system_file_inspector();

Task<void> observe_file_open(ObservedFileUse use, FileInspector inspect = system_file_inspector());

inline constexpr std::string_view sensitive_file_title = "Sensitive file opened";

// The notification body for a flagged file.
std::string file_observation_notice_body(std::string_view target, std::string_view display_name,
                                         const NativeInspectionDecision& decision);

void present_file_observation(PasteGuardState& guard, Shell* app, ProtectionComponent component,
                              const Result<NativeInspectionDecision>& result, const FileObservationDecision& decision,
                              std::string_view display_name, std::string_view target, const FileIdentity& file,
                              std::string_view context_key, SteadyTime now);

// The last component of a path ("/" or "\" separated), or "file" when it has none.
std::string observation_display_name(std::string_view path);

// Milliseconds since 1970 of a last-write time; 0 for an earlier one.
std::uint64_t unix_millis_or_zero(FileTime time);

}  // namespace tessaryn
