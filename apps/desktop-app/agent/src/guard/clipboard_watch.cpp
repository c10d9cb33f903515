/*
 * Runs the platform's clipboard monitor on the paste-guard thread and turns what it sees into
 * inspection jobs. A clipboard change builds a job with the unknown target. A focus re-check
 * builds one for the foreground application, but skips it when the sequence, application and
 * protection-state key match the last look. Changes the agent made itself and copies from its own
 * process are ignored, and jobs go to hand_job when it is set, otherwise to
 * spawn_clipboard_inspection.
 */
#include "guard/clipboard_watch.hpp"

#include <stop_token>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/path_utf8.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "shell/shell.hpp"

namespace tessaryn {
namespace {

// A present value is JSON-quoted and an absent one is the bare word null, so a missing value and
// the string "null" give different keys.
std::string key_part(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value).dump() : std::string("null");
}

void hand_over(PasteGuardContext& context, ClipboardJob job) {
  if (context.hand_job) {
    context.hand_job(std::move(job));
  } else {
    // The workers may outlive this thread's look at the guard: they hold it while a job runs.
    std::shared_ptr<PasteGuardState> owned = context.guard->weak_from_this().lock();
    spawn_clipboard_inspection(owned ? std::move(owned) : context.guard, context.app, context.supervisor, context.work,
                               std::move(job));
  }
}

void hand_text(PasteGuardContext& context, platform::ClipboardText text, std::string target) {
  hand_over(context, ClipboardTextJob{text.sequence, std::move(text.text), std::move(target)});
}

void hand_files(PasteGuardContext& context, platform::ClipboardFileList files, std::string target) {
  hand_over(context, ClipboardFilesJob{std::move(files), std::move(target)});
}

}  // namespace

std::string protection_state_key(const DesktopServiceStatus& status, std::uint64_t generation) {
  return key_part(status.instance_id) + ":" + key_part(status.policy_bundle_version) + ":" +
         (status.prompt_evidence_enabled ? "true" : "false") + ":" + std::to_string(generation);
}

void handle_clipboard_update(PasteGuardContext& context) {
  auto& guard = *context.guard;
  auto& work = *context.work;
  auto& clipboard = *work.clipboard;
  if (!guard.enabled.load()) return;
  const std::uint32_t sequence = clipboard.sequence_number();
  // The agent's own clear or rewrite left exactly this sequence, so the change it caused is not
  // inspected again.
  if (sequence == work.own_write_sequence.load()) return;
  const auto process = clipboard.foreground_process();
  if (process && process->process_id == context.own_process_id) return;
  // A file list takes precedence over any text on the clipboard.
  if (auto files = clipboard.read_file_list()) {
    hand_files(context, std::move(*files), std::string(unknown_desktop_application));
    return;
  }
  if (auto text = clipboard.read_unicode_text()) {
    const std::size_t size = text->text.size();
    // Empty text and text above native_text_max_bytes are not inspected. The last look is
    // forgotten so that the next focus re-check looks at this copy again for the application in
    // front.
    if (size >= 1 && size <= native_text_max_bytes) {
      work.forget_last_look();
      hand_text(context, std::move(*text), std::string(unknown_desktop_application));
    }
    return;
  }
  // Text is present but could not be read, so the copy is cleared, failing closed, if that
  // sequence is still current.
  if (clipboard.has_unicode_text()) {
    set_guard_last_error(guard, std::string(unreadable_text_error));
    auto cleared = clipboard.clear(sequence);
    if (cleared && *cleared) work.own_write_sequence.store(**cleared);
  }
}

void handle_focus_recheck(PasteGuardContext& context) {
  auto& guard = *context.guard;
  auto& work = *context.work;
  auto& clipboard = *work.clipboard;
  if (!guard.enabled.load()) return;
  const auto process = clipboard.foreground_process();
  if (!process || process->process_id == context.own_process_id || !process->image_name) return;
  const auto& foreground = process->image_name;
  // The status snapshot is awaited synchronously on the runtime, so this handler waits for it
  // before building the key.
  const auto status = context.app->runtime().block_on(snapshot_desktop_agent_state(context.supervisor));
  const std::string key = protection_state_key(status, guard.generation.load());
  const std::uint32_t sequence = clipboard.sequence_number();
  {
    std::lock_guard lock(work.last_look_mutex);
    // Same copy, same application and same protection state: the copy was already handed over, so
    // nothing is repeated each second.
    if (work.last_look && work.last_look->sequence == sequence && work.last_look->foreground_app == *foreground &&
        work.last_look->state_key == key)
      return;
  }
  auto store_look = [&](std::uint32_t seen) {
    std::lock_guard lock(work.last_look_mutex);
    work.last_look = ClipboardLook{*foreground, key, seen};
  };
  if (auto files = clipboard.read_file_list()) {
    // The look is stored before the hand-over, so the next re-check does not queue the same copy
    // again.
    store_look(files->sequence);
    hand_files(context, std::move(*files), *foreground);
    return;
  }
  if (!clipboard.has_unicode_text()) return;
  // Only a focused element that positively takes no text is skipped, and looked at again next time.
  if (!clipboard.focused_element_takes_text()) return;
  auto text = clipboard.read_unicode_text();
  if (!text) return;
  store_look(text->sequence);
  hand_text(context, std::move(*text), *foreground);
}

Status run_paste_guard(GuardThreadContext& ctx, std::shared_ptr<platform::ClipboardPort> clipboard) {
  // Borrowed: the guard owns this thread and outlives it.
  std::shared_ptr<PasteGuardState> guard(std::shared_ptr<void>(), &ctx.guard);
  PasteGuardContext context{ctx.app, platform::current_process_id(), std::move(guard),
                            std::make_shared<ClipboardWork>(std::move(clipboard)), ctx.supervisor};
  platform::ClipboardMonitorStop stop;
  // Forwards a stop request on ctx.stop to the monitor's own stop object.
  std::stop_callback stop_on_request(ctx.stop, [&stop] { stop.request(); });
  platform::ClipboardMonitorHandlers handlers;
  // The handlers capture context by reference. It stays valid because run_clipboard_monitor
  // returns only when the monitor ends.
  handlers.clipboard_changed = [&context] { handle_clipboard_update(context); };
  handlers.focus_recheck = [&context] { handle_focus_recheck(context); };
  handlers.ready = [&context, &ctx] {
    ctx.listening();
    // A copy made before the listener existed is looked at now.
    handle_clipboard_update(context);
  };
  return platform::run_clipboard_monitor(handlers, stop);
}

}  // namespace tessaryn
