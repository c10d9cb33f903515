#pragma once
// The paste guard's watch over the clipboard and the user's focus: the thread body that runs the
// platform's clipboard monitor, and its two handlers. `handle_clipboard_update` runs on every
// clipboard change; `handle_focus_recheck` on every foreground or focus change and once a
// second, and looks at the clipboard again for the application now in front. Both hand what
// they find to the clipboard inspection workers (clipboard_inspection.hpp) and never block on
// the policy service.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/clipboard.hpp"
#include "guard/accessibility_guard.hpp"
#include "guard/clipboard_inspection.hpp"
#include "sidecar/desktop_service_status.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

// What both handlers capture. `guard` does not own the guard (the guard owns the thread); the
// inspection workers take an owning handle for as long as a job runs.
struct PasteGuardContext {
  std::shared_ptr<Shell> app;
  // The agent's own process: its windows are never inspected (a program that only shares its
  // executable name is).
  std::uint32_t own_process_id = 0;
  std::shared_ptr<PasteGuardState> guard;
  std::shared_ptr<ClipboardWork> work;
  std::shared_ptr<DesktopSupervisor> supervisor;
  // Where jobs go; empty: spawn_clipboard_inspection (tests watch the hand-over here).
  std::function<void(ClipboardJob)> hand_job{};
};

inline constexpr std::string_view unreadable_text_error =
    "This text copy could not be inspected or exceeds the inspection limit.";
// Equal states give equal keys; the key changes with the sidecar instance, the policy bundle
// version, prompt evidence and the guard's generation (absent values stay distinct).
std::string protection_state_key(const DesktopServiceStatus& status, std::uint64_t generation);

void handle_clipboard_update(PasteGuardContext& context);
void handle_focus_recheck(PasteGuardContext& context);

// The paste-guard thread's body (GuardParts::paste_guard): the monitor with both handlers until
// `ctx.stop` is requested (or, on Windows, the listener's message loop ends). At the end of its
// set-up it calls `ctx.listening()` and looks at the clipboard once. The result is the set-up
// failure sentence, if any.
Status run_paste_guard(GuardThreadContext& ctx,
                       std::shared_ptr<platform::ClipboardPort> clipboard = platform::system_clipboard());

}  // namespace tessaryn
