/*
 * Turns each queued clipboard job into an inspection by the local policy service and applies the
 * answer to the clipboard. spawn_clipboard_inspection parks the newest job in the per-kind slot of
 * the shared ClipboardWork and starts run_clipboard_inspection only when no worker is running.
 * That worker drains the slot through handle_text_job or handle_files_job. Each handler checks,
 * before and after the service call, that the guard is enabled and that the clipboard sequence,
 * foreground application and policy version still match, and it clears or rewrites only while the
 * sequence is current. Every write of its own stores the new sequence in own_write_sequence, and
 * each decision is reported back and presented to the user.
 */
#include "guard/clipboard_inspection.hpp"

#include <array>
#include <charconv>
#include <filesystem>
#include <utility>

#include "base/file_metadata.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "core/status_signal.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "shell/shell.hpp"

namespace tessaryn {
namespace {

using SequenceResult = Result<std::optional<std::uint32_t>>;

// Set as the guard's last error when the platform marked the copied file list incomplete; the copy
// is then cleared.
constexpr std::string_view file_limit_error =
    "This file copy exceeds the inspection limit or contains unreadable paths. Use a supported protected upload path.";
// Set when a copied path has no inspectable size or its file inspection fails; the whole copy is
// then cleared.
constexpr std::string_view unreadable_file_error =
    "A copied file could not be inspected. Folders and unreadable files require a supported protected upload path.";


// Both helpers map a slot kind to its own mutex and slot, so the text and file workers never
// contend. A slot may only be read or changed while the mutex returned by slot_mutex is held.
std::mutex& slot_mutex(ClipboardWork& work, InspectionSlotKind kind) {
  return kind == InspectionSlotKind::text ? work.text_slot_mutex : work.file_slot_mutex;
}
InspectionSlot& slot_of(ClipboardWork& work, InspectionSlotKind kind) {
  return kind == InspectionSlotKind::text ? work.text_slot : work.file_slot;
}

// Clipboard calls may wait up to 550 ms for another program to let go of the clipboard: they
// run on the blocking pool, never on the runtime's threads.
Task<std::uint32_t> current_sequence(ClipboardWork& work) {
  // The port's shared_ptr is copied into the lambda, so the port stays alive for as long as the
  // blocking call runs.
  auto clipboard = work.clipboard;
  auto read = [clipboard] { return clipboard->sequence_number(); };
  co_return co_await run_blocking(read);
}

Task<std::optional<std::string>> foreground_name(ClipboardWork& work) {
  auto clipboard = work.clipboard;
  auto read = [clipboard] { return clipboard->foreground_process_image_name(); };
  co_return co_await run_blocking(read);
}

// The port receives the sequence the job saw, so it acts only on that copy. As the handlers below
// treat the result, an error is a failed clipboard call, an empty value means a newer copy is
// there, and a value is the sequence after the write.
Task<SequenceResult> clear_if_current(ClipboardWork& work, std::uint32_t sequence) {
  auto clipboard = work.clipboard;
  auto clear = [clipboard, sequence] { return clipboard->clear(sequence); };
  co_return co_await run_blocking(clear);
}

Task<SequenceResult> replace_if_current(ClipboardWork& work, std::uint32_t sequence, const std::string& text) {
  auto clipboard = work.clipboard;
  // Only a pointer to the text is captured, so the content is not duplicated into the lambda. The
  // pointer stays valid because the caller awaits this coroutine while it still holds the text.
  const std::string* content = &text;
  auto replace = [clipboard, sequence, content] { return clipboard->replace_text(sequence, *content); };
  co_return co_await run_blocking(replace);
}

// Clears a copy that cannot be inspected, unless something newer replaced it.
Task<void> clear_uninspectable(ClipboardWork& work, std::uint32_t sequence) {
  auto cleared = co_await clear_if_current(work, sequence);
  // Recording the sequence after the clear makes handle_clipboard_update ignore the change event
  // that the clear itself causes. A failed or superseded clear is dropped without a report.
  if (cleared && *cleared) work.own_write_sequence.store(**cleared);
}

Task<void> report_ignored(DesktopSupervisor& supervisor, const std::string& request_id, InspectionOutcome outcome) {
  // The request id is copied because report_native_outcome takes it by value and it is moved in.
  // The report's own result is discarded.
  std::string id = request_id;
  auto ignored = co_await report_native_outcome(supervisor, std::move(id), outcome);
  (void)ignored;
}

// The three checks that a decision still fits the clipboard; the first failure ends the job
// as stale. A changed application or policy also forgets the last look, so that the focus
// re-check inspects the clipboard again.
Task<bool> decision_still_fits(PasteGuardState& guard, std::shared_ptr<DesktopSupervisor> supervisor_ref, ClipboardWork& work,
                               std::uint32_t sequence, const std::string& target,
                               const NativeInspectionDecision& decision) {
  // The checks run in this order: the enabled flag and sequence, then the foreground process, then
  // a status snapshot from the supervisor. Example: a decision made under policy version 7 while
  // the bundle now reports "8" makes is_stale_policy_version true, and the job ends as stale.
  if (!guard.enabled.load() || co_await current_sequence(work) != sequence) co_return false;
  if (!is_valid_target_bundle_id(target, co_await foreground_name(work))) {
    work.forget_last_look();
    co_return false;
  }
  auto status = co_await snapshot_desktop_agent_state(std::move(supervisor_ref));
  if (is_stale_policy_version(status.policy_bundle_version, decision.policy_version)) {
    work.forget_last_look();
    co_return false;
  }
  co_return true;
}

Task<void> handle_text_job(Shell* app, std::shared_ptr<PasteGuardState> guard_ref,
                           std::shared_ptr<DesktopSupervisor> supervisor_ref, ClipboardWork& work, ClipboardTextJob& job) {
  PasteGuardState& guard = *guard_ref;
  DesktopSupervisor& supervisor = *supervisor_ref;
  // A job may have waited in its slot. If the guard was turned off or the clipboard changed
  // meanwhile, the job is dropped without reaching the service.
  if (!guard.enabled.load() || co_await current_sequence(work) != job.sequence) co_return;
  auto decision = co_await inspect_native_text(supervisor, job.text, job.target);
  // The copy is not needed beyond the exchange.
  job.text.clear();
  if (!decision) {
    set_guard_last_error(guard, decision.error());
    // This fails closed: the uninspected copy is removed, but only while the guard is still on and
    // only if the clipboard still holds that sequence.
    if (guard.enabled.load()) co_await clear_uninspectable(work, job.sequence);
    co_return;
  }
  // A redacted text is copied content as well: wiped on every way out.
  std::string no_text;
  // no_text gives the wiping guard something to bind to when the decision carries no redacted
  // text. It is declared first so that it outlives the guard.
  WipeStringOnExit wipe_redacted{decision->redacted_content ? *decision->redacted_content : no_text};
  if (!co_await decision_still_fits(guard, supervisor_ref, work, job.sequence, job.target, *decision)) {
    co_await report_ignored(supervisor, decision->request_id, InspectionOutcome::stale);
    co_return;
  }
  // Starts as an empty success. It is read only when changes stays true, that is, when one of the
  // rewriting cases assigned it.
  SequenceResult applied = std::optional<std::uint32_t>{};
  bool changes = true;
  // block and require_approval empty the clipboard and redact swaps in the redacted text. Every
  // other action (allow, monitor, coach or any unlisted one) leaves the clipboard alone but is
  // still reported as applied.
  switch (decision->action_kind()) {
    case InspectionAction::block:
    case InspectionAction::require_approval:
      applied = co_await clear_if_current(work, job.sequence);
      break;
    case InspectionAction::redact:
      // Validation made sure a redacting decision carries its text; it is used where it lies.
      applied = co_await replace_if_current(work, job.sequence, decision->redacted_content.value());
      break;
    default:
      changes = false;
      break;
  }
  if (changes) {
    // A failing clipboard call also forgets the last look, so the next focus re-check inspects
    // this copy again.
    if (!applied) {
      set_guard_last_error(guard, applied.error());
      work.forget_last_look();
      co_await report_ignored(supervisor, decision->request_id, InspectionOutcome::failed);
      co_return;
    }
    // An empty value means the sequence was no longer current when the write was tried, so the
    // decision no longer fits the clipboard.
    if (!*applied) {
      co_await report_ignored(supervisor, decision->request_id, InspectionOutcome::stale);
      co_return;
    }
    // The write's own sequence is remembered so that the change event it causes is not inspected
    // again.
    work.own_write_sequence.store(**applied);
  }
  // Taken before the report and passed to whichever health notice the report's result selects.
  const std::uint64_t elapsed = guard_elapsed_millis(guard);
  std::string id = decision->request_id;
  auto reported = co_await report_native_outcome(supervisor, std::move(id), InspectionOutcome::applied);
  // A successful report marks the clipboard component restored; a failed one is classified and
  // recorded as a component problem. The notice result is dropped in both cases.
  if (reported) {
    drop_health_notice(report_component_restored(guard, ProtectionComponent::ClipboardGuard, elapsed));
  } else {
    drop_health_notice(report_component_problem(guard, ProtectionComponent::ClipboardGuard,
                                                classify_inspection_error(reported.error()), reported.error(), elapsed));
  }
  // Presentation happens whatever the report's result, once the clipboard action has gone through.
  present_clipboard_decision(guard, app, build_interception_event(*decision, job.target, guard.clock->now()));
}

// Why a copied path cannot be inspected: a folder, a link or junction, an empty or unreadable
// file. Links are judged on the entry itself: with links followed they would never show. Both
// looks run on the blocking pool.
Task<std::optional<std::uint64_t>> inspectable_file_size(ClipboardWork& work, const std::filesystem::path& path) {
  // The file service pointer and a copy of the path go into the lambda, so the blocking look does
  // not depend on references into this coroutine frame.
  platform::FileInfo* files = work.files;
  auto look = [files, path]() -> std::optional<std::uint64_t> {
    auto own = files->read_symlink_metadata(path);
    // The unfollowed look rejects the link itself. The followed look then rejects missing
    // metadata, folders, a target still reported as a link and empty files. Example: a 0-byte file
    // yields nullopt, and the caller clears the whole copy.
    if (!own || is_symbolic_link(*own)) return std::nullopt;
    auto followed = files->read_followed_metadata(path);
    if (!followed || is_directory(*followed) || is_symbolic_link(*followed) || followed->size == 0) return std::nullopt;
    return followed->size;
  };
  co_return co_await run_blocking(look);
}

Task<void> report_applied_file(PasteGuardState& guard, DesktopSupervisor& supervisor, const std::string& request_id) {
  std::string id = request_id;
  auto reported = co_await report_native_outcome(supervisor, std::move(id), InspectionOutcome::applied);
  if (!reported) set_guard_last_error(guard, reported.error());
}

// Inspects copied files one by one in list order. Any file that cannot be sized or inspected
// clears the whole copy. Allow, monitor and coach decisions are reported as applied and the loop
// moves on; the first other decision stops the loop and becomes final, and a final decision only
// ever empties the clipboard.
Task<void> handle_files_job(Shell* app, std::shared_ptr<PasteGuardState> guard_ref,
                            std::shared_ptr<DesktopSupervisor> supervisor_ref, ClipboardWork& work,
                            ClipboardFilesJob& job) {
  PasteGuardState& guard = *guard_ref;
  DesktopSupervisor& supervisor = *supervisor_ref;
  const std::uint32_t sequence = job.files.sequence;
  if (!guard.enabled.load() || co_await current_sequence(work) != sequence) co_return;
  // An incomplete list cannot be inspected in full, so the copy is cleared before any file is
  // sent.
  if (job.files.incomplete) {
    set_guard_last_error(guard, std::string(file_limit_error));
    co_await clear_uninspectable(work, sequence);
    co_return;
  }
  std::optional<NativeInspectionDecision> coached;
  std::optional<NativeInspectionDecision> final_decision;
  for (const auto& path_text : job.files.paths) {
    // Re-checked before each file, because the user may copy something else while earlier files
    // are being inspected.
    if (!guard.enabled.load() || co_await current_sequence(work) != sequence) co_return;
    const auto path = platform::path_from_utf8(path_text);
    auto size = co_await inspectable_file_size(work, path);
    if (!size) {
      set_guard_last_error(guard, std::string(unreadable_file_error));
      co_await clear_uninspectable(work, sequence);
      co_return;
    }
    std::string display_name = platform::path_to_utf8_lossy(path.filename());
    // path.filename() is empty for a path ending in a separator, so a fixed name is sent instead.
    if (display_name.empty()) display_name = "file";
    auto decision = co_await inspect_native_file(supervisor, path, std::move(display_name), *size, job.target,
                                                 NativeInspectionMode::clipboard_copy);
    if (!decision) {
      set_guard_last_error(guard, decision.error());
      co_await clear_uninspectable(work, sequence);
      co_return;
    }
    if (!co_await decision_still_fits(guard, supervisor_ref, work, sequence, job.target, *decision)) {
      // A file decision that no longer fits is looked at again whichever check failed.
      work.forget_last_look();
      co_await report_ignored(supervisor, decision->request_id, InspectionOutcome::stale);
      co_return;
    }
    const auto action = decision->action_kind();
    if (action == InspectionAction::allow || action == InspectionAction::monitor || action == InspectionAction::coach) {
      co_await report_applied_file(guard, supervisor, decision->request_id);
      // Only the first coaching decision is kept for presentation; later ones are reported but not
      // shown.
      if (action == InspectionAction::coach && !coached) coached = std::move(*decision);
      continue;
    }
    final_decision = std::move(*decision);
    break;
  }
  // Every file passed: the last error is cleared, and if any file drew a coach decision, that one
  // is shown to the user.
  if (!final_decision) {
    set_guard_last_error(guard, std::nullopt);
    if (coached) present_clipboard_decision(guard, app, build_interception_event(*coached, job.target, guard.clock->now()));
    co_return;
  }
  // A file copy is never rewritten: every final decision empties the clipboard.
  if (!guard.enabled.load() || !is_valid_target_bundle_id(job.target, co_await foreground_name(work))) {
    co_await report_ignored(supervisor, final_decision->request_id, InspectionOutcome::stale);
    co_return;
  }
  auto cleared = co_await clear_if_current(work, sequence);
  // The same three outcomes as in the text path: a failed call, a superseded copy, or a clear
  // whose new sequence is stored before reporting and presenting.
  if (!cleared) {
    set_guard_last_error(guard, cleared.error());
    co_await report_ignored(supervisor, final_decision->request_id, InspectionOutcome::failed);
  } else if (!*cleared) {
    co_await report_ignored(supervisor, final_decision->request_id, InspectionOutcome::stale);
  } else {
    work.own_write_sequence.store(**cleared);
    co_await report_applied_file(guard, supervisor, final_decision->request_id);
    present_clipboard_decision(guard, app, build_interception_event(*final_decision, job.target, guard.clock->now()));
  }
}

}  // namespace

void ClipboardWork::forget_last_look() {
  // Taken under last_look_mutex because handle_focus_recheck reads and writes last_look on the
  // guard thread while workers call this.
  std::lock_guard lock(last_look_mutex);
  last_look.reset();
}

void spawn_clipboard_inspection(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                std::shared_ptr<DesktopSupervisor> supervisor, std::shared_ptr<ClipboardWork> work,
                                ClipboardJob job) {
  // A ClipboardFilesJob is the only other alternative, so any job that is not text goes to the
  // file slot.
  const auto kind = std::holds_alternative<ClipboardTextJob>(job) ? InspectionSlotKind::text : InspectionSlotKind::files;
  bool was_running = false;
  {
    std::lock_guard lock(slot_mutex(*work, kind));
    auto& slot = slot_of(*work, kind);
    // A job already pending in the slot is overwritten, so only the newest copy of each kind is
    // inspected.
    slot.pending = std::move(job);
    // std::exchange both marks the slot busy and tells whether a worker was already there. That
    // worker will find this job in pending.
    was_running = std::exchange(slot.worker_running, true);
  }
  if (was_running) return;
  auto& runtime = app->runtime();
  // The worker gets its own owning handles, so the guard, shell, supervisor and work stay alive
  // until it ends.
  spawn_detached(runtime,
                 run_clipboard_inspection(std::move(app), std::move(guard), std::move(supervisor), std::move(work), kind),
                 "tessaryn_desktop_lib::services::accessibility_guard");
}

Task<void> run_clipboard_inspection(std::shared_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                    std::shared_ptr<DesktopSupervisor> supervisor, std::shared_ptr<ClipboardWork> work,
                                    InspectionSlotKind kind) {
  for (;;) {
    std::optional<ClipboardJob> job;
    {
      std::lock_guard lock(slot_mutex(*work, kind));
      auto& slot = slot_of(*work, kind);
      // worker_running is cleared under the same mutex that spawn_clipboard_inspection sets it
      // under. A job added later is therefore either seen by this loop or starts a fresh worker,
      // and is never left without one.
      if (!slot.pending) {
        slot.worker_running = false;
        co_return;
      }
      // The job is taken out so the lock is released before the long inspection, and a new job can
      // be parked meanwhile.
      job = std::exchange(slot.pending, std::nullopt);
    }
    try {
      // The handlers take the job by reference and may clear its text in place.
      if (auto* text = std::get_if<ClipboardTextJob>(&*job)) {
        co_await handle_text_job(app.get(), guard, supervisor, *work, *text);
      } else {
        co_await handle_files_job(app.get(), guard, supervisor, *work, std::get<ClipboardFilesJob>(*job));
      }
    } catch (const std::exception&) {
      // A job that broke (out of memory, a runtime shutting down) ends alone; the loop goes on.
    }
  }
}

bool is_valid_target_bundle_id(std::string_view target, const std::optional<std::string>& foreground) {
  // Example: a target of "editor.exe" matches only a foreground name equal to it byte for byte,
  // and an absent foreground never matches a named target.
  return target == unknown_desktop_application || (foreground && *foreground == target);
}

bool is_stale_policy_version(const std::optional<std::string>& bundle_version, std::uint64_t policy_version) {
  if (!bundle_version) return false;
  std::string_view text = *bundle_version;
  // One leading '+' is skipped because std::from_chars does not accept it. Any other sign, a space
  // or trailing text fails the parse and counts as not stale.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t current = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), current);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  // Example: a bundle version of "+12" against policy version 11 is stale, while "11", "12a" or an
  // absent version are not.
  return current > policy_version;
}

DesktopInterceptionEvent build_interception_event(const NativeInspectionDecision& decision, std::string_view target,
                                                  SystemTime now) {
  DesktopInterceptionEvent event;
  // The event copies the decision's action, detector types, reason and policy fields as they are;
  // only the time and the target come from the caller.
  event.occurred_at = format_rfc3339_exact(now, UtcSuffix::PlusZero);
  event.action = decision.action;
  event.target_app = std::string(target);
  event.detector_types = decision.detector_types;
  event.reason_code = decision.reason_code;
  event.policy_version = decision.policy_version;
  event.policy_name = decision.policy_name;
  return event;
}

std::string clipboard_notification_body(const DesktopInterceptionEvent& event) {
  std::string body;
  // The opening sentence follows the action. block and any unknown action share the last, generic
  // wording.
  if (event.action == "redact") {
    body = "Tessaryn replaced sensitive clipboard text with redacted text.";
  } else if (event.action == "coach") {
    body = "Your organization flagged this clipboard content. You can continue.";
  } else if (event.action == "requireApproval") {
    body = "Tessaryn cleared this clipboard copy because it requires approval.";
  } else {
    body = "Tessaryn cleared this clipboard copy under your organization's policy.";
  }
  if (!event.detector_types.empty()) {
    body += " Detected: ";
    // At most the first four detector types are named. Example: {"EMAIL", "PHONE"} adds "
    // Detected: email address, phone number."
    for (std::size_t i = 0; i < event.detector_types.size() && i < 4; ++i) {
      if (i > 0) body += ", ";
      body += detector_type_label(event.detector_types[i]);
    }
    body += ".";
  }
  if (event.policy_name && !event.policy_name->empty()) body += " Matched policy \"" + *event.policy_name + "\".";
  // These two reason codes add a pointer to the protected upload path, for file decisions that
  // cannot be redacted or approved here.
  if (event.reason_code == "file_cannot_be_safely_rewritten") {
    body += " This file cannot be redacted safely here. Use a supported protected upload path.";
  } else if (event.reason_code == "native_file_approval_requires_host_ui") {
    body += " This file needs approval. Use a supported protected upload path to request it.";
  }
  return body;
}

void present_clipboard_decision(PasteGuardState& guard, Shell* app, const DesktopInterceptionEvent& event) {
  // Recording and the status signal happen even without a shell, so the guard's state stays
  // current when no app is attached.
  record_interception_event(guard, event);
  notify_status_changed();
  if (!app) return;
  (void)app->emit(desktop_interception_event_name, desktop_interception_event_json(event));
  // Allow and monitor events are still emitted to the app, but they raise no window and no
  // notification. The shell calls' results are ignored.
  if (event.action == "allow" || event.action == "monitor") return;
  if (app->has_window("main")) {
    (void)app->show_window("main");
    (void)app->focus_window("main");
  }
  (void)app->notify(clipboard_notification_title, clipboard_notification_body(event));
}

}  // namespace tessaryn
