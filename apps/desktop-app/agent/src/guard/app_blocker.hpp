#pragma once
// The application blocker: the organisation's blocked applications as the sidecar last reported
// them, the one application handle it shows its notice window through, and the closing of
// blocked applications: a pass over the running processes when the list changes, and single
// closes asked for by the file-observer client. Every close re-checks the image of the very
// process object it terminates, and shows a notice at most once per application and reason
// within 30 seconds.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "sidecar/sidecar_status.hpp"

namespace tessaryn {

class Shell;

namespace platform {
class ProcessControl;
}

inline constexpr std::string_view app_blocker_log_target = "tessaryn_desktop_lib::services::app_blocker";

// Why an application is closed.
enum class BlockAction : std::uint8_t {
  Launch = 0,      // the pass over running processes, process starts, file opens under PROMPT_INPUT
  FileUpload = 1,  // file opens by an application barred from FILE_UPLOAD only
};

// "Launch" or "FileUpload": the form in logs and in the notice throttle's key.
std::string_view block_action_log_name(BlockAction action);
// "launch" or "upload": the reason the notice page shows.
std::string_view block_action_reason(BlockAction action);

// Process names that never match a blocked application: system and shell processes and the
// agent's own programs, compared after normalisation.
inline constexpr std::array<std::string_view, 32> never_closed_processes = {
    "system",        "registry",        "smss.exe",          "csrss.exe",
    "wininit.exe",   "winlogon.exe",    "services.exe",      "lsass.exe",
    "svchost.exe",   "dwm.exe",         "explorer.exe",      "sihost.exe",
    "ctfmon.exe",    "conhost.exe",     "fontdrvhost.exe",   "runtimebroker.exe",
    "searchhost.exe", "startmenuexperiencehost.exe", "shellexperiencehost.exe", "taskmgr.exe",
    "logonui.exe",   "finder",          "dock",              "loginwindow",
    "windowserver",  "systemuiserver",  "tessaryn-desktop.exe", "tessaryn-desktop",
    "tessaryn-desktop-runtime.exe", "tessaryn-desktop-runtime", "tessaryn-file-observer.exe",
    "tessaryn ai security",
};

inline constexpr std::chrono::seconds blocked_app_notice_interval{30};
inline constexpr std::string_view blocked_app_notice_title = "Blocked by your organization";
inline constexpr double blocked_app_notice_width = 420;
inline constexpr double blocked_app_notice_height = 300;

inline constexpr std::string_view blocked_app_mismatch_error =
    "The process identifier no longer names the blocked application.";

// True when some entry, trimmed of white space, is "PROMPT_INPUT" in any ASCII letter case.
bool restricts_prompt_input(std::span<const std::string> restricted_actions);
bool restricts_prompt_input(const BlockedApplication& application);

namespace app_blocker {
// The part after the last backslash or slash, trimmed of white space, ASCII letters lower-cased.
// (Apart from the file observer's own name rule, which keeps the path.)
std::string normalize_process_name(std::string_view name);
}  // namespace app_blocker

// The first application (in list order, then executable order) one of whose executable names
// names the process, with or without ".exe"; none for a process that is never closed.
const BlockedApplication* match_blocked_application(std::span<const BlockedApplication> applications,
                                                    std::string_view process_name);

// "index.html?view=blocked&app=...&reason=..." with "message" and "alternative" only when set,
// in form encoding.
std::string blocked_app_notice_url(const BlockedApplication& application, BlockAction action);

// Shows the notice window with this page, replacing the content of one already there (shown
// again when it was hidden). A window that cannot be built is logged.
void show_blocked_app_notice(Shell& app, std::string_view url);

// What the blocker uses of the system; tests put fakes and a virtual clock here.
struct BlockerServices {
  platform::ProcessControl* processes = nullptr;  // none: the system's
  Clock* clock = &real_clock();
};

class BlockedAppRegistry {
 public:
  // A registry of its own (tests); the process-wide one is init_blocked_app_registry().
  static BlockedAppRegistry create(BlockerServices services = {});

  // A copy of the list.
  std::vector<BlockedApplication> applications() const;
  // Replaces the list when it differs; true when it was replaced.
  bool replace_applications(std::vector<BlockedApplication> applications);

  // The first handle stored stays; later ones are dropped. False when one was already set.
  bool set_app_handle(std::shared_ptr<Shell> handle);
  std::shared_ptr<Shell> app_handle() const;

  // Opens the process, checks that its image still names `process_name`, terminates it with
  // exit code 1 and logs; then, unless the same application and reason was shown within 30 s or
  // no handle is set yet, shows the notice. True when the process was closed.
  bool close_application(std::uint32_t process_id, std::string_view process_name,
                         const BlockedApplication& application, BlockAction action);

  // One pass: every running process that matches an application barred from prompt input is
  // closed (Launch).
  void scan();

  struct State;
  explicit BlockedAppRegistry(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  // True when the notice of this key is due (and records it).
  bool notice_due(const std::string& key);

  std::shared_ptr<State> state_;
};

// Creates the process-wide registry (empty) on the first call; later calls return the same one.
BlockedAppRegistry& init_blocked_app_registry();

// A copy of the process-wide list (empty before the registry exists).
std::vector<BlockedApplication> snapshot_blocked_applications();

// The process-wide registry's close and pass.
bool close_blocked_application(std::uint32_t process_id, std::string_view process_name,
                               const BlockedApplication& application, BlockAction action);
void scan_for_blocked_applications();
// The body of a pass's own thread.
void blocked_app_scan_thread_main();

// Takes the sidecar's list into the process-wide registry; when it changed and some entry bars
// prompt input, runs `start_pass` on a thread of its own.
void update_blocked_applications(const std::vector<BlockedApplication>& applications,
                                 const std::function<void()>& start_pass);

}  // namespace tessaryn
