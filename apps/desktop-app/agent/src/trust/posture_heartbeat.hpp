#pragma once
// The posture heartbeat: an enrolled device tells the control plane how well it is protected,
// in a message signed with the device key, when its posture changed or the last report is 900 s
// old, and never while a back-off after failures is pending (the report schedule).
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/app_state.hpp"
#include "trust/device_trust.hpp"

namespace tessaryn {

inline constexpr std::string_view agent_version = "0.4.1";
inline constexpr std::chrono::seconds posture_refresh_age{900};
inline constexpr std::chrono::seconds posture_retry_base{30};
inline constexpr std::chrono::seconds posture_retry_ceiling{900};
inline constexpr std::uint32_t posture_failure_cap = 6;

// What the heartbeat reads of the sidecar supervisor's status (the default record when there is
// no supervisor).
struct SupervisorPosture {
  bool running = false;  // state RUNNING
  std::optional<std::string> version;
  std::optional<std::string> protection;
  std::optional<std::string> policy_bundle_version;
  std::uint64_t queued_events = 0;
};

// What it reads of the protection guard's status.
struct GuardPosture {
  bool supported = true;
  bool enabled = false;
  bool active = false;
  std::string permission = "GRANTED";
};

// The desktop-protection facts, as the agent shell provides them.
struct PostureSources {
  std::function<Task<Result<SupervisorPosture>>()> supervisor;
  std::function<GuardPosture()> guard;
};

// The posture as compared, hashed and sent.
struct PostureReport {
  std::string agent_version;
  std::string coverage_mode;  // "INSPECTED" or "NOT_REPORTING"
  nlohmann::ordered_json capabilities;
  nlohmann::ordered_json posture;
  std::string text;  // the canonical text of the posture document
};
PostureReport build_posture_report(const SupervisorPosture& supervisor, const GuardPosture& guard);

// ---- the report schedule ----

// Whether a report of this fingerprint is to be sent now.
bool posture_report_due(const PostureReportState& state, std::string_view fingerprint, SteadyTime now);
// The wait after `failures` failures in a row: 30 s doubling, at most 900 s.
std::chrono::seconds posture_retry_wait(std::uint32_t failures);
void record_posture_success(PostureReportState& state, std::string fingerprint, SteadyTime now);
void record_posture_failure(PostureReportState& state, SteadyTime now);

// Sends a heartbeat when the schedule says so; success also when nothing was sent (or the
// device is not enrolled).
Task<Status> report_endpoint_posture(std::shared_ptr<Locked<PostureReportState>> state, PostureSources sources,
                                     DeviceTrustContext context = {});

// The six lines a heartbeat signs.
std::string heartbeat_message(std::string_view device_id, std::string_view counter, std::string_view timestamp,
                              std::string_view nonce, std::string_view posture_digest);

}  // namespace tessaryn
