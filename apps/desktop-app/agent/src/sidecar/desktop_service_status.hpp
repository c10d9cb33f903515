#pragma once
// The agent's published record of the desktop-agent sidecar, its default value and the cell it
// lives in. The supervisor writes it; the status, the tray, the posture report, the paste guard
// and the clipboard decisions read it through snapshots.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async_mutex.hpp"
#include "sidecar/sidecar_status.hpp"

namespace tessaryn {

enum class DesktopServiceState : std::uint8_t { Starting = 0, Running = 1, Degraded = 2, Stopped = 3, CrashLoop = 4 };

// "STARTING", "RUNNING", "DEGRADED", "STOPPED", "CRASH_LOOP".
std::string_view desktop_service_state_name(DesktopServiceState state);

struct DesktopActivityItem {
  std::string occurred_at;
  std::string decision;
  std::string app_domain;
  std::vector<std::string> detector_types;

  bool operator==(const DesktopActivityItem&) const = default;
};

struct DesktopActivityStatus {
  std::uint64_t blocked = 0;
  std::uint64_t redacted = 0;
  std::uint64_t coached = 0;
  std::uint64_t approval_requested = 0;
  std::vector<DesktopActivityItem> recent;  // at most 8

  bool operator==(const DesktopActivityStatus&) const = default;
};

struct DesktopServiceStatus {
  DesktopServiceState state = DesktopServiceState::Stopped;
  std::optional<std::string> instance_id;
  std::optional<std::string> version;
  std::optional<std::string> lifecycle;
  std::optional<std::string> protection;
  std::optional<std::string> policy_bundle_version;
  bool prompt_evidence_enabled = false;
  std::optional<std::string> policy_source;
  std::uint64_t queued_events = 0;
  std::optional<std::string> last_error;
  std::uint32_t restart_count = 0;
  DesktopActivityStatus activity;
  std::vector<BlockedApplication> blocked_applications;

  bool operator==(const DesktopServiceStatus&) const = default;
};

// The record of a supervisor with no run: STOPPED, nothing reported, every counter 0.
DesktopServiceStatus reset_desktop_agent_state();

// True when `text` contains the sidecar's "no longer enrolled" sentence.
bool is_device_unenrolled_message(std::string_view text);
inline constexpr std::string_view device_unenrolled_sentence =
    "This device is no longer enrolled with Tessaryn. Sign in again to re-enroll.";

// The supervisor's published status behind its asynchronous reader-writer lock.
struct DesktopStatusCell {
  AsyncRwLock lock;
  DesktopServiceStatus status = reset_desktop_agent_state();
};

}  // namespace tessaryn
