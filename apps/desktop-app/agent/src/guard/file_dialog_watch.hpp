#pragma once
// The file-dialog watch (`tessaryn-file-dialog-watch`): counts the documents the user picks in
// the desktop's Open and Save dialogs. It waits for changes of the dialog history, compares the
// most recent pick of every group with what it has seen, and hands each new path to file
// observation as a dialog pick, which is only ever counted. It reports the health of the guard's
// file-dialog-watch component and ends for good when the history cannot be watched.
#include <memory>
#include <stop_token>
#include <string_view>

#include "base/result.hpp"
#include "platform/dialog_history.hpp"
#include "platform/file_info.hpp"
#include "guard/accessibility_guard.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

inline constexpr std::string_view dialog_history_unavailable =
    "The Windows file dialog history key could not be opened on this profile.";
inline constexpr std::string_view dialog_watch_no_wait_handle = "The file dialog watcher could not create its wait handle.";
inline constexpr std::string_view dialog_watch_stopped = "The file dialog watcher stopped receiving registry notifications.";

class FileDialogWatcher {
 public:
  explicit FileDialogWatcher(PasteGuardState& guard, platform::FileInfo& files = platform::system_file_info());

  // Opens the history, reports the component restored, arms the notification and then takes
  // the baseline (nothing in it is counted), so no change after the baseline is missed.
  Status start(const platform::DialogHistoryOptions& options = {});
  // Waits for one change, re-arms, and counts what is new: true. False once interrupted; an
  // error when the watch stopped.
  Result<bool> step();
  // Ends the current and every later wait (any thread, once start() succeeded).
  void interrupt();
  // Counts the groups whose most recent path differs from the one seen; each is recorded first.
  void compare(const platform::FileDialogHistory& current);

 private:
  PasteGuardState& guard_;
  platform::FileInfo& files_;
  std::unique_ptr<platform::DialogHistoryWatch> watch_;
  platform::FileDialogHistory seen_;
};

// Runs the watch until it fails (reported as the component's problem) or `stop` is requested.
void run_file_dialog_watch(PasteGuardState& guard, std::stop_token stop,
                           const platform::DialogHistoryOptions& options = {});

// The body of thread `tessaryn-file-dialog-watch`.
void file_dialog_watch_thread_main(GuardThreadContext& ctx);

}  // namespace tessaryn
