/*
 * Watches the platform's file-dialog history and counts newly chosen files as observations on the
 * shared paste-guard state. start opens and arms the watch, reports the component healthy and
 * takes a first snapshot as the baseline. Each step then waits for a change, re-arms and compares
 * a new snapshot against that baseline. A group whose path changed updates the baseline, and it is
 * counted only when the guard is enabled, a permit is granted, the file is non-empty and neither a
 * directory nor a link, and the observation decision says to count. Any failure ends the loop and
 * records the component as degraded with the failure text.
 */
#include "protection/file_dialog_watch.hpp"

#include "core/status_signal.hpp"
#include "protection/file_observation.hpp"
#include "protection/guard_reports_interim.hpp"

namespace tessaryn {

FileDialogWatcher::FileDialogWatcher(std::shared_ptr<PasteGuardState> guard, platform::FileInfo& files)
    : guard_(std::move(guard)), files_(files) {}

Status FileDialogWatcher::start(const platform::DialogHistoryOptions& options) {
  auto opened = platform::open_dialog_history_watch(options);
  if (!opened) {
    // The unavailable error gets its own sentence; every other open error maps to the
    // missing-wait-handle sentence.
    return fail(std::string(opened.error() == platform::DialogHistoryError::unavailable ? dialog_history_unavailable
                                                                                        : dialog_watch_no_wait_handle));
  }
  watch_ = std::move(*opened);
  // The component is reported restored before arming, so an arm failure right after still ends as
  // a recorded problem in the caller.
  drop_health_notice(
      report_component_restored(*guard_, ProtectionComponent::FileDialogWatch, guard_elapsed_millis(*guard_)));
  if (!watch_->arm()) return fail(std::string(dialog_watch_stopped));
  // The first snapshot is the baseline: entries already present at start are never counted.
  seen_ = watch_->snapshot();
  return {};
}

Status FileDialogWatcher::step() {
  // A step needs a live watch, a completed wait and a successful re-arm; any one failing stops the
  // watcher.
  if (!watch_ || !watch_->wait() || !watch_->arm()) return fail(std::string(dialog_watch_stopped));
  compare(watch_->snapshot());
  return {};
}

void FileDialogWatcher::compare(const platform::FileDialogHistory& current) {
  PasteGuardState& guard = *guard_;
  for (const auto& [group, path] : current) {
    auto found = seen_.find(group);
    // An unchanged path is skipped. A new or changed one updates the baseline before any gate, so
    // a file seen while the guard is disabled or without a permit is never counted later.
    if (found != seen_.end() && found->second == path) continue;
    seen_[group] = path;
    if (!guard.enabled.load()) continue;
    auto permit = try_take_observation_permit(guard_);
    // Without a permit this change is dropped, not retried.
    if (!permit) continue;
    auto metadata = files_.read_followed_metadata(std::filesystem::u8path(path));
    if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata) || metadata->size == 0) continue;
    if (file_observation_decision(guard, ObservationSource::FileDialog).should_count) {
      guard.observed.fetch_add(1, std::memory_order_relaxed);
      notify_status_changed();
    }
  }
}

void run_file_dialog_watch(std::shared_ptr<Shell>, std::shared_ptr<PasteGuardState> guard,
                           std::shared_ptr<DesktopSupervisor>, const platform::DialogHistoryOptions& options) {
  FileDialogWatcher watcher(guard);
  // The loop runs until start or a step fails; that failure's text becomes the component's problem
  // detail.
  Status outcome = watcher.start(options);
  while (outcome) outcome = watcher.step();
  drop_health_notice(report_component_problem(*guard, ProtectionComponent::FileDialogWatch,
                                              ComponentProblemCode::Internal, outcome.error(),
                                              guard_elapsed_millis(*guard)));
}

void file_dialog_watch_thread_main(std::shared_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                   std::shared_ptr<DesktopSupervisor> supervisor) {
  run_file_dialog_watch(std::move(app), std::move(guard), std::move(supervisor));
}

}  // namespace tessaryn
