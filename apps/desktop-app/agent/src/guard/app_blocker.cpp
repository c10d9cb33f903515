/*
 * Implements the application blocker: process names are normalised and matched against the
 * never-closed list and the blocked list, and a notice page URL is built for each close.
 * BlockedAppRegistry keeps everything in one shared State: the list behind a reader-writer lock,
 * the single Shell handle, and the notice throttle map. Each close goes through close_application,
 * which opens the process, re-checks its image, terminates it and logs, and then asks notice_due
 * before showing the notice through the stored handle. The process-wide registry is created lazily
 * and published through an atomic pointer, so snapshots can read it without creating it.
 * update_blocked_applications replaces the list and starts a detached pass only when the list
 * changed and some entry restricts PROMPT_INPUT.
 */
#include "guard/app_blocker.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "base/clock.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/process_control.hpp"
#include "shell/shell.hpp"
#include "shell/shell_config.hpp"

namespace tessaryn {

namespace {

constexpr std::uint32_t blocked_app_exit_code = 1;

// The comparison is case-sensitive, so callers pass names already lower-cased by
// normalize_process_name.
bool ends_with_exe(std::string_view name) { return name.size() >= 4 && name.substr(name.size() - 4) == ".exe"; }

// For example, "chrome.exe" gives "chrome", while "chrome" is returned unchanged.
std::string_view without_exe(std::string_view name) {
  return ends_with_exe(name) ? name.substr(0, name.size() - 4) : name;
}

}  // namespace

std::string_view block_action_log_name(BlockAction action) {
  return action == BlockAction::FileUpload ? "FileUpload" : "Launch";
}

std::string_view block_action_reason(BlockAction action) {
  return action == BlockAction::FileUpload ? "upload" : "launch";
}

bool restricts_prompt_input(std::span<const std::string> restricted_actions) {
  return std::any_of(restricted_actions.begin(), restricted_actions.end(), [](const std::string& action) {
    return ascii_iequals(trim(action), "PROMPT_INPUT");
  });
}

bool restricts_prompt_input(const BlockedApplication& application) {
  return restricts_prompt_input(std::span<const std::string>(application.restricted_actions));
}

namespace app_blocker {

// The separator is looked up before trimming; for example "C:\\Apps\\Chrome.EXE " keeps
// "Chrome.EXE ", which trims and lower-cases to "chrome.exe".
std::string normalize_process_name(std::string_view name) {
  const auto separator = name.find_last_of("\\/");
  if (separator != std::string_view::npos) name = name.substr(separator + 1);
  return ascii_lower(trim(name));
}

}  // namespace app_blocker

const BlockedApplication* match_blocked_application(std::span<const BlockedApplication> applications,
                                                    std::string_view process_name) {
  const std::string name = app_blocker::normalize_process_name(process_name);
  // A name without ".exe" (a Linux process) is the process its Windows name is.
  const auto never_closed = [](std::string_view candidate) {
    return std::find(never_closed_processes.begin(), never_closed_processes.end(), candidate) !=
           never_closed_processes.end();
  };
  // A bare name is also checked with ".exe" added, so "explorer" is protected through
  // "explorer.exe".
  if (never_closed(name) || (!ends_with_exe(name) && never_closed(name + ".exe"))) return nullptr;
  // Names are compared both whole and by stem, so a listed "chrome.exe" matches a process "chrome"
  // and a listed "chrome" matches "chrome.exe"; the first hit in list order wins.
  const std::string_view stem = without_exe(name);
  for (const BlockedApplication& application : applications) {
    for (const std::string& executable : application.executable_names) {
      const std::string listed = app_blocker::normalize_process_name(executable);
      if (listed == name || without_exe(listed) == stem) return &application;
    }
  }
  return nullptr;
}

std::string blocked_app_notice_url(const BlockedApplication& application, BlockAction action) {
  std::vector<FormField> fields{
      {"view", "blocked"},
      {"app", application.app_name},
      {"reason", std::string(block_action_reason(action))},
  };
  if (application.block_message) fields.push_back({"message", *application.block_message});
  if (application.sanctioned_alt) fields.push_back({"alternative", *application.sanctioned_alt});
  // Fields are encoded in the order pushed: view, app, reason, then message and alternative when
  // present.
  return "index.html?" + serialize_form_urlencoded(fields);
}

void show_blocked_app_notice(Shell& app, std::string_view url) {
  // Two closing threads may show notices at once: one of them builds the window, the other
  // replaces its content.
  static std::mutex notice_mutex;
  std::lock_guard lock(notice_mutex);
  Status shown;
  // For a window that already exists, the page is navigated, then the window is shown, then
  // focused, each step only when the previous one succeeded; a focus failure is neither returned
  // nor logged.
  if (app.has_window(blocked_app_window_label)) {
    shown = app.navigate_window(blocked_app_window_label, url);
    if (shown) shown = app.show_window(blocked_app_window_label);
    if (shown) (void)app.focus_window(blocked_app_window_label);
  } else {
    shown = app.create_window(WindowSpec{
        .label = std::string(blocked_app_window_label),
        .url = std::string(url),
        .title = std::string(blocked_app_notice_title),
        .width = blocked_app_notice_width,
        .height = blocked_app_notice_height,
    });
  }
  if (!shown) {
    log_warn(app_blocker_log_target, "The blocked-application notice could not be shown.", {{"error", shown.error()}});
  }
}

// Copies of a registry share this State through the shared_ptr, so a copy closes, throttles and
// stores handles exactly as the original does.
struct BlockedAppRegistry::State {
  explicit State(BlockerServices services)
      : processes(services.processes != nullptr ? services.processes : &platform::system_process_control()),
        clock(services.clock) {}

  platform::ProcessControl* processes;
  Clock* clock;
  // Shared locking lets scans and snapshots read the list at the same time, while a replacement
  // waits for exclusive access.
  mutable std::shared_mutex applications_mutex;
  std::vector<BlockedApplication> applications;
  mutable std::mutex handle_mutex;
  std::shared_ptr<Shell> app_handle;
  std::mutex throttle_mutex;
  // Maps a key such as "app:Launch" to the steady time its notice was last allowed.
  std::map<std::string, SteadyTime> notice_throttle;
};

BlockedAppRegistry BlockedAppRegistry::create(BlockerServices services) {
  return BlockedAppRegistry(std::make_shared<State>(services));
}

std::vector<BlockedApplication> BlockedAppRegistry::applications() const {
  std::shared_lock lock(state_->applications_mutex);
  return state_->applications;
}

bool BlockedAppRegistry::replace_applications(std::vector<BlockedApplication> applications) {
  std::unique_lock lock(state_->applications_mutex);
  // An equal list reports false, so update_blocked_applications starts no pass for it.
  if (state_->applications == applications) return false;
  state_->applications = std::move(applications);
  return true;
}

bool BlockedAppRegistry::set_app_handle(std::shared_ptr<Shell> handle) {
  std::lock_guard lock(state_->handle_mutex);
  // The first handle wins; later ones are dropped without replacing it.
  if (state_->app_handle) return false;
  state_->app_handle = std::move(handle);
  return true;
}

std::shared_ptr<Shell> BlockedAppRegistry::app_handle() const {
  std::lock_guard lock(state_->handle_mutex);
  return state_->app_handle;
}

// The clock is read before the lock is taken. Entries at least 30 s old are purged, so emplace
// fails only for a key still inside its window. For example, a key recorded at t=0 gives false at
// t=10 and true again at t=30.
bool BlockedAppRegistry::notice_due(const std::string& key) {
  const SteadyTime now = state_->clock->steady_now();
  std::lock_guard lock(state_->throttle_mutex);
  std::erase_if(state_->notice_throttle,
                [now](const auto& entry) { return now - entry.second >= blocked_app_notice_interval; });
  return state_->notice_throttle.emplace(key, now).second;
}

bool BlockedAppRegistry::close_application(std::uint32_t process_id, std::string_view process_name,
                                           const BlockedApplication& application, BlockAction action) {
  // The lambda gathers every failure into one Status, so open, image and terminate errors all
  // reach the single log below.
  Status closed = [&]() -> Status {
    auto process = state_->processes->open(process_id);
    if (!process) return fail(std::move(process.error()));
    // The image of the process object just opened, never a second look-up by identifier: the
    // identifier may name another program by now.
    auto image = (*process)->image_path();
    // Both sides are normalised, so a full image path compares by its last component in lower
    // case.
    if (!image || app_blocker::normalize_process_name(*image) != app_blocker::normalize_process_name(process_name)) {
      return fail(std::string(blocked_app_mismatch_error));
    }
    return (*process)->terminate(blocked_app_exit_code);
  }();
  if (!closed) {
    log_warn(app_blocker_log_target, "A blocked application could not be closed.",
             {{"application", application.app_name}, {"error", closed.error()}});
    return false;
  }
  log_info(app_blocker_log_target, "Closed an application blocked by organization policy.",
           {{"application", application.app_name}, {"reason", block_action_log_name(action)}});

  // The key is recorded before the handle is checked, so a close made while no handle is set still
  // starts the 30 s window.
  if (!notice_due(application.app_name + ":" + std::string(block_action_log_name(action)))) return true;
  const std::shared_ptr<Shell> app = app_handle();
  if (!app) return true;
  show_blocked_app_notice(*app, blocked_app_notice_url(application, action));
  return true;
}

void BlockedAppRegistry::scan() {
  // Working on a copy means the list lock is not held while processes are terminated.
  const std::vector<BlockedApplication> applications = this->applications();
  auto processes = state_->processes->snapshot();
  // A failed process snapshot ends the pass silently.
  if (!processes) return;
  for (const platform::RunningProcess& process : *processes) {
    const BlockedApplication* application = match_blocked_application(applications, process.executable_name);
    // Matches whose entries do not restrict PROMPT_INPUT are left running by the pass.
    if (application != nullptr && restricts_prompt_input(*application)) {
      (void)close_application(process.process_id, process.executable_name, *application, BlockAction::Launch);
    }
  }
}

namespace {
// Lets snapshot_blocked_applications read the registry without creating it.
std::atomic<BlockedAppRegistry*> created_registry{nullptr};
}

BlockedAppRegistry& init_blocked_app_registry() {
  // Never destroyed: the blocker's threads may use it until the process ends.
  static BlockedAppRegistry* registry = [] {
    auto* made = new BlockedAppRegistry(BlockedAppRegistry::create());
    created_registry.store(made);
    return made;
  }();
  return *registry;
}

std::vector<BlockedApplication> snapshot_blocked_applications() {
  BlockedAppRegistry* registry = created_registry.load();
  // Before the first init call, this returns an empty list instead of creating the registry.
  if (registry == nullptr) return {};
  return registry->applications();
}

bool close_blocked_application(std::uint32_t process_id, std::string_view process_name,
                               const BlockedApplication& application, BlockAction action) {
  return init_blocked_app_registry().close_application(process_id, process_name, application, action);
}

void scan_for_blocked_applications() { init_blocked_app_registry().scan(); }

void blocked_app_scan_thread_main() { scan_for_blocked_applications(); }

void update_blocked_applications(const std::vector<BlockedApplication>& applications,
                                 const std::function<void()>& start_pass) {
  if (!init_blocked_app_registry().replace_applications(applications)) return;
  // The list is read back from the registry rather than from the argument before deciding whether
  // a pass is needed.
  const auto current = snapshot_blocked_applications();
  if (!start_pass || std::none_of(current.begin(), current.end(),
                                  [](const BlockedApplication& app) { return restricts_prompt_input(app); })) {
    return;
  }
  try {
    // std::thread takes its own copy of start_pass, and detaching it means the caller does not
    // wait for the pass to finish.
    std::thread(start_pass).detach();
  } catch (const std::system_error&) {
    // No thread, no pass: the next change of the list starts one.
  }
}

}  // namespace tessaryn
