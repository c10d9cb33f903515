/*
 * Implements the file-dialog watcher that run_file_dialog_watch drives on its own thread. start
 * opens the platform history watch, arms it and keeps a baseline snapshot in seen_; each step then
 * waits, re-arms and passes the new snapshot to compare. compare records every changed group's
 * path in seen_ and counts it only when the guard is enabled, a permit is free, the path names a
 * non-empty regular file and the file-observation decision says to count. The stop callback ends
 * the loop through interrupt; any other ending is reported as the component's problem.
 */
#include "guard/file_dialog_watch.hpp"

#include "core/status_signal.hpp"
#include "guard/file_observation.hpp"
#include "platform/path_utf8.hpp"

namespace tessaryn {

FileDialogWatcher::FileDialogWatcher(PasteGuardState& guard, platform::FileInfo& files) : guard_(guard), files_(files) {}

Status FileDialogWatcher::start(const platform::DialogHistoryOptions& options) {
  auto opened = platform::open_dialog_history_watch(options);
  if (!opened) {
    // Only DialogHistoryError::unavailable maps to the missing-key message; every other open error
    // is reported as a missing wait handle.
    return fail(std::string(opened.error() == platform::DialogHistoryError::unavailable ? dialog_history_unavailable
                                                                                        : dialog_watch_no_wait_handle));
  }
  watch_ = std::move(*opened);
  // The component is reported restored as soon as the history opens; if arming then fails, start
  // returns dialog_watch_stopped and run_file_dialog_watch reports that as the problem.
  drop_health_notice(
      report_component_restored(guard_, ProtectionComponent::FileDialogWatch, guard_elapsed_millis(guard_)));
  if (!watch_->arm()) return fail(std::string(dialog_watch_stopped));
  seen_ = watch_->snapshot();
  return {};
}

Result<bool> FileDialogWatcher::step() {
  if (!watch_) return fail(std::string(dialog_watch_stopped));
  const auto waited = watch_->wait();
  // An interrupted wait ends the loop without an error, so the caller treats it as a requested
  // stop.
  if (waited == platform::DialogHistoryWatch::Wait::interrupted) return false;
  // Armed again before the snapshot, so a change made while comparing is not missed.
  if (waited != platform::DialogHistoryWatch::Wait::changed || !watch_->arm()) {
    return fail(std::string(dialog_watch_stopped));
  }
  compare(watch_->snapshot());
  return true;
}

void FileDialogWatcher::interrupt() {
  if (watch_) watch_->interrupt();
}

void FileDialogWatcher::compare(const platform::FileDialogHistory& current) {
  PasteGuardState& guard = guard_;
  for (const auto& [group, path] : current) {
    auto found = seen_.find(group);
    if (found != seen_.end() && found->second == path) continue;
    // The path is recorded before any check below, so a pick skipped while the guard is disabled
    // or no permit is free is not counted again on a later snapshot.
    seen_[group] = path;
    if (!guard.enabled.load()) continue;
    auto permit = try_take_observation_permit(guard);
    if (!permit) continue;
    auto metadata = files_.read_followed_metadata(platform::path_from_utf8(path));
    // Unreadable paths, directories, symbolic links and empty files are skipped; they stay
    // recorded in seen_.
    if (!metadata || is_directory(*metadata) || is_symbolic_link(*metadata) || metadata->size == 0) continue;
    if (file_observation_decision(guard, ObservationSource::FileDialog).should_count) {
      guard.observed.fetch_add(1, std::memory_order_relaxed);
      notify_status_changed();
    }
  }
}

void run_file_dialog_watch(PasteGuardState& guard, std::stop_token stop, const platform::DialogHistoryOptions& options) {
  FileDialogWatcher watcher(guard);
  const Status started = watcher.start(options);
  // A failed start becomes a failed outcome, so it takes the same reporting path as a failed step.
  Result<bool> outcome = started ? Result<bool>(true) : fail(started.error());
  if (outcome) {
    // Registered only after start succeeded, because interrupt needs the watch; if stop was
    // already requested, the callback runs at once and the next wait returns interrupted.
    std::stop_callback on_stop(stop, [&watcher] { watcher.interrupt(); });
    while (outcome && *outcome) outcome = watcher.step();
  }
  // A value of false here means step saw an interrupt; only an error reaches the report below.
  if (outcome) return;  // stopped on request
  drop_health_notice(report_component_problem(guard, ProtectionComponent::FileDialogWatch,
                                              ComponentProblemCode::Internal, outcome.error(),
                                              guard_elapsed_millis(guard)));
}

void file_dialog_watch_thread_main(GuardThreadContext& ctx) { run_file_dialog_watch(ctx.guard, ctx.stop); }

}  // namespace tessaryn
