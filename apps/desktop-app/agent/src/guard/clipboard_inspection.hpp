#pragma once
// Clipboard inspection and decisions: a copy seen by the paste guard becomes a ClipboardJob,
// which one worker per kind (text, file list) sends to the local policy service, checks
// against what the clipboard holds now, applies (redact rewrites the text, block and
// requireApproval empty the clipboard), reports back and presents to the user.
//
// Copies fail closed: a copy that cannot be inspected is removed from the clipboard as long as
// nothing newer replaced it. Each slot keeps only the newest pending job, so however fast the
// user copies, at most one text and one file inspection are in flight. Copied text lives in
// the wiping type from the clipboard read until the exchange is done, and is never logged.
//
// Every clipboard change the agent itself makes is remembered in `own_write_sequence`, so
// that the paste guard does not inspect its own writes.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/clipboard.hpp"
#include "platform/file_info.hpp"
#include "guard/detector_labels.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/policy_service_client.hpp"

namespace tessaryn {

class Shell;
struct DesktopSupervisor;

inline constexpr std::string_view clipboard_notification_title = "Tessaryn clipboard policy";
inline constexpr std::string_view desktop_interception_event_name = "desktop-interception";

using ClipboardFileList = platform::ClipboardFileList;

struct ClipboardLook {
  std::string foreground_app;  // lower-cased executable file name
  std::string state_key;       // the protection-state key
  std::uint32_t sequence = 0;
};

struct ClipboardTextJob {
  std::uint32_t sequence = 0;
  SecretString text;  // UTF-8
  std::string target;
};

struct ClipboardFilesJob {
  ClipboardFileList files;
  std::string target;
};

using ClipboardJob = std::variant<ClipboardTextJob, ClipboardFilesJob>;

struct InspectionSlot {
  std::optional<ClipboardJob> pending;  // a new job replaces a pending one
  bool worker_running = false;
};

enum class InspectionSlotKind : std::uint8_t { text, files };

// Shared by the paste guard's two handlers and the two inspection workers.
struct ClipboardWork {
  explicit ClipboardWork(std::shared_ptr<platform::ClipboardPort> clipboard = platform::system_clipboard())
      : clipboard(std::move(clipboard)) {}
  ClipboardWork(const ClipboardWork&) = delete;
  ClipboardWork& operator=(const ClipboardWork&) = delete;

  std::mutex last_look_mutex;
  std::optional<ClipboardLook> last_look;
  std::mutex text_slot_mutex;
  InspectionSlot text_slot;
  std::mutex file_slot_mutex;
  InspectionSlot file_slot;
  // The sequence number right after the agent's own last clearing or rewriting.
  std::atomic<std::uint32_t> own_write_sequence{0};
  // Every clipboard access of the guard goes through it.
  std::shared_ptr<platform::ClipboardPort> clipboard;
  // The metadata of copied files, read on the blocking pool (a copied network path can take the
  // network's time-out to answer).
  platform::FileInfo* files = &platform::system_file_info();

  void forget_last_look();
};

// Hands a job to its worker: the newest job waits in the slot, and a worker is started only
// when the slot has none running.
void spawn_clipboard_inspection(std::shared_ptr<PasteGuardState> guard, std::shared_ptr<Shell> app,
                                std::shared_ptr<DesktopSupervisor> supervisor, std::shared_ptr<ClipboardWork> work,
                                ClipboardJob job);

// The worker: takes jobs from its slot until it finds it empty. Never fails.
Task<void> run_clipboard_inspection(std::shared_ptr<Shell> app, std::shared_ptr<PasteGuardState> guard,
                                    std::shared_ptr<DesktopSupervisor> supervisor, std::shared_ptr<ClipboardWork> work,
                                    InspectionSlotKind kind);

// True for the unknown target, or when the application in front is the target exactly.
bool is_valid_target_bundle_id(std::string_view target, const std::optional<std::string>& foreground);

// True only when the bundle version is an unsigned 64-bit decimal ("+" allowed in front)
// greater than the decision's policy version.
bool is_stale_policy_version(const std::optional<std::string>& bundle_version, std::uint64_t policy_version);

DesktopInterceptionEvent build_interception_event(const NativeInspectionDecision& decision, std::string_view target,
                                                  SystemTime now);


// The notification body of a presented decision.
std::string clipboard_notification_body(const DesktopInterceptionEvent& event);

// Records the event among the recent interceptions (at most 12), raises the status-change
// signal, emits "desktop-interception" and, unless the action is allow or monitor, brings up
// the dashboard and shows a notification.
void present_clipboard_decision(PasteGuardState& guard, Shell* app, const DesktopInterceptionEvent& event);

}  // namespace tessaryn
