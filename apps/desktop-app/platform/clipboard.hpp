#pragma once
// The system clipboard, the application in front and the focused element, as the paste guard
// reaches them, and the loop that tells it when the clipboard or the focus changed.
//
// Windows: the clipboard through a message-only owner window (10 attempts at OpenClipboard,
// n x 10 ms apart), CF_UNICODETEXT and CF_HDROP; the foreground window's process image; UI
// Automation for the focused element; a message-only listener window, two WinEvent hooks and a
// one-second timer. Linux stand-in: the X11 CLIPBOARD selection (XFixes owner changes counted
// as the sequence number), _NET_ACTIVE_WINDOW/_NET_WM_PID, no UI Automation facts.
//
// Copied text is handed out in the wiping type and never logged here.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/secret.hpp"

namespace tessaryn::platform {

inline constexpr std::size_t clipboard_max_paths = 16;
inline constexpr std::size_t clipboard_max_path_units = 32767;
// A CF_UNICODETEXT block: an even size of 2 to 0x100002 bytes (0x80000 units and the NUL).
inline constexpr std::size_t clipboard_max_text_block = 0x100002;
inline constexpr int clipboard_open_attempts = 10;

struct ClipboardFileList {
  std::vector<std::string> paths;  // at most 16, UTF-8
  std::uint32_t sequence = 0;      // read while the clipboard was open
  bool incomplete = false;         // more than 16 files, or a path skipped
};

struct ClipboardText {
  SecretString text;  // UTF-8
  std::uint32_t sequence = 0;
};

// The text of a CF_UNICODETEXT block: it ends at the first NUL unit (none: nothing), decoded
// strictly (an unpaired surrogate: nothing). Sizes outside 2..0x100002 or odd: nothing.
std::optional<SecretString> parse_unicode_block(std::span<const std::uint8_t> block);

// One drop list as DragQueryFileW answers it.
class DropQuery {
 public:
  virtual ~DropQuery() = default;
  virtual std::uint32_t count() = 0;
  // The length in UTF-16 units of path `index` (0 when it has none).
  virtual std::uint32_t length(std::uint32_t index) = 0;
  // Reads path `index` into `buffer` (room for its length and the NUL); returns the length read.
  virtual std::uint32_t read(std::uint32_t index, std::span<char16_t> buffer) = 0;
};
// No list when the count is 0. At most 16 paths; a path of length 0 or over 32767 units, or
// whose second query answers another length, is skipped and marks the list incomplete.
std::optional<ClipboardFileList> collect_drop_list(DropQuery& query);

// A text/uri-list as X11 programs copy files: its file:// lines as paths (percent-decoded,
// ill-formed UTF-8 replaced); no list when it has no line. At most 16 paths; more lines, or a
// line that is no local file or decodes to more than 32767 UTF-16 units, mark it incomplete.
std::optional<ClipboardFileList> parse_uri_list(std::string_view text);

// What UI Automation showed of the focused element; each step may fail.
struct FocusFacts {
  bool automation = false;                 // the automation object was created
  bool element = false;                    // a focused element was returned
  std::optional<std::int32_t> control_type;  // none: the query failed
  bool text_pattern = false;
  bool value_pattern = false;
};
inline constexpr std::int32_t uia_combo_box = 50003;
inline constexpr std::int32_t uia_edit = 50004;
inline constexpr std::int32_t uia_document = 50030;
// False only when the facts positively show a focused element that takes no text.
bool focus_takes_text(const FocusFacts& facts);

// The process of the foreground window: its id, and its executable file name (ASCII
// lower-cased; none when it cannot be read).
struct ForegroundProcess {
  std::uint32_t process_id = 0;
  std::optional<std::string> image_name;
};

class ClipboardPort {
 public:
  virtual ~ClipboardPort() = default;
  virtual std::uint32_t sequence_number() = 0;
  virtual bool has_unicode_text() = 0;
  virtual std::optional<ClipboardText> read_unicode_text() = 0;
  virtual std::optional<ClipboardFileList> read_file_list() = 0;
  // Empties the clipboard when its sequence number still equals `sequence`: the new sequence
  // number, none when it had changed (nothing done), or "The clipboard could not be cleared.".
  virtual Result<std::optional<std::uint32_t>> clear(std::uint32_t sequence) = 0;
  // As clear(), leaving only `text` as Unicode text; "The clipboard could not be updated.".
  virtual Result<std::optional<std::uint32_t>> replace_text(std::uint32_t sequence, std::string_view text) = 0;
  // The foreground window's process; none when there is no such window or its process is unknown.
  virtual std::optional<ForegroundProcess> foreground_process() = 0;
  // The foreground application's executable file name, ASCII lower-cased; none when unknown.
  std::optional<std::string> foreground_process_image_name() {
    auto process = foreground_process();
    return process ? std::move(process->image_name) : std::nullopt;
  }
  // UI Automation's view of the focused element (Linux: nothing known, so it takes text).
  virtual bool focused_element_takes_text() = 0;
};

inline constexpr char clipboard_clear_failure[] = "The clipboard could not be cleared.";
inline constexpr char clipboard_update_failure[] = "The clipboard could not be updated.";

// The process's clipboard (created on first use, never destroyed).
std::shared_ptr<ClipboardPort> system_clipboard();
// How a test's clipboard connection of its own behaves (Linux; Windows has nothing to set).
struct ClipboardConnectionOptions {
  // Takes the selection at the server's current time, as a program does for a user's copy. The
  // agent's own takes carry the time of the copy they were decided for instead.
  bool takes_at_current_time = false;
  // Runs on the connection's thread after clear() or replace_text() found the sequence number
  // still current and before the take, so that a test can copy in between. (On Windows the
  // check runs with the clipboard open, so nobody can copy in between.)
  std::function<void()> between_check_and_take{};
};

// A clipboard client of its own (Linux: a second X connection), as another program would be;
// on Windows the system clipboard itself. For tests that copy as another program does.
std::shared_ptr<ClipboardPort> open_clipboard_connection(ClipboardConnectionOptions options = {});

// Ends a running monitor from any thread; a request made before the monitor runs ends it as
// soon as its set-up is done.
class ClipboardMonitorStop {
 public:
  void request();
  bool requested() const { return requested_.load(); }
  // For the monitor: how to wake its loop while it runs (empty when it does not).
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> requested_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

struct ClipboardMonitorHandlers {
  std::function<void()> clipboard_changed;  // every change of the clipboard's content
  std::function<void()> focus_recheck;      // every foreground or focus change, and once a second
  std::function<void()> ready;              // once, when the set-up is complete
};

// Runs the listener on the calling thread until a stop request (or, on Windows, a quit
// message). Set-up failures, each ending the monitor with nothing left behind:
//   "The module handle is unavailable."
//   "The paste protection listener window could not be created."
//   "Clipboard change notifications were refused."
//   "Windows focus notifications could not be started."
Status run_clipboard_monitor(const ClipboardMonitorHandlers& handlers, ClipboardMonitorStop& stop);

}  // namespace tessaryn::platform
