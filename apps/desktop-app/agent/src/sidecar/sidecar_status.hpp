#pragma once
// The records the desktop-agent sidecar sends on its control API, as the agent reads them: the
// status reply and the reply to a drain or shutdown request. Reading is strict (duplicate
// members, depth 128, integer widths, the array form; a status refuses repeats of the keys its
// records list and skips the others); a status that reads is believed only after
// validate_agent_control_status.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_record.hpp"
#include "base/result.hpp"

namespace tessaryn {

// An application the organisation blocks, as the sidecar lists it.
struct BlockedApplication {
  std::string app_name;
  std::vector<std::string> executable_names;
  std::vector<std::string> bundle_ids{};
  std::vector<std::string> restricted_actions{};
  std::optional<std::string> block_message{};
  std::optional<std::string> sanctioned_alt{};

  bool operator==(const BlockedApplication&) const = default;
};

// Where the blocked applications of each accepted status go.
using BlockedApplicationsSink = std::function<void(const std::vector<BlockedApplication>&)>;

struct AgentActivityItem {
  std::string occurred_at;
  std::string decision;
  std::string app_domain;
  std::vector<std::string> detector_types;

  bool operator==(const AgentActivityItem&) const = default;
};

struct AgentActivityStatus {
  std::uint64_t blocked = 0;
  std::uint64_t redacted = 0;
  std::uint64_t coached = 0;
  std::uint64_t approval_requested = 0;
  std::vector<AgentActivityItem> recent;

  bool operator==(const AgentActivityStatus&) const = default;
};

struct AgentTelemetryStatus {
  std::uint64_t queued = 0;
  std::uint64_t dead_letters = 0;
  std::optional<std::string> last_delivery_error;
  std::optional<std::string> last_delivery_at;
  AgentActivityStatus activity;

  bool operator==(const AgentTelemetryStatus&) const = default;
};

struct AgentPolicyStatus {
  std::optional<std::string> bundle_version;
  bool prompt_evidence_enabled = false;
  std::string source;
  std::optional<std::string> last_successful_sync_at;
  std::optional<std::string> last_error;
  std::vector<BlockedApplication> blocked_applications;

  bool operator==(const AgentPolicyStatus&) const = default;
};

struct AgentControlStatus {
  std::uint8_t schema_version = 0;
  std::string service;
  std::string instance_id;
  std::string runtime_mode;
  std::string lifecycle;
  std::string version;
  std::string protection;
  AgentPolicyStatus policy;
  AgentTelemetryStatus telemetry;

  bool operator==(const AgentControlStatus&) const = default;
};

struct AcceptedControlResponse {
  bool accepted = false;
  std::string lifecycle;

  bool operator==(const AcceptedControlResponse&) const = default;
};

const JsonRecord<BlockedApplication>& json_record(std::type_identity<BlockedApplication>);
const JsonRecord<AgentActivityItem>& json_record(std::type_identity<AgentActivityItem>);
const JsonRecord<AgentActivityStatus>& json_record(std::type_identity<AgentActivityStatus>);
const JsonRecord<AgentTelemetryStatus>& json_record(std::type_identity<AgentTelemetryStatus>);
const JsonRecord<AgentPolicyStatus>& json_record(std::type_identity<AgentPolicyStatus>);
const JsonRecord<AgentControlStatus>& json_record(std::type_identity<AgentControlStatus>);
const JsonRecord<AcceptedControlResponse>& json_record(std::type_identity<AcceptedControlResponse>);

// Reads a status reply body; the error says where it broke (for logs and tests only: callers
// show their own fixed sentence).
Result<AgentControlStatus> parse_agent_control_status(std::string_view body);
// Reads a drain or shutdown reply body; any member besides the two is an error.
Result<AcceptedControlResponse> parse_accepted_control_response(std::string_view body);

// Limits of the validity rules.
inline constexpr std::size_t agent_status_max_recent = 24;
inline constexpr std::size_t agent_item_max_occurred_at = 64;
inline constexpr std::size_t agent_item_max_decision = 32;
inline constexpr std::size_t agent_item_max_app_domain = 253;
inline constexpr std::size_t agent_item_max_detector_types = 16;
inline constexpr std::size_t agent_item_max_detector_type = 64;

// Every validity rule, all evaluated: identity (schema 1, service, runtime mode, the expected
// instance and version, exact), the value sets of lifecycle, protection and the policy source,
// and the limits of the recent activity items. True when all hold.
bool validate_agent_control_status(const AgentControlStatus& status, std::string_view expected_instance_id,
                                   std::string_view expected_agent_version);

}  // namespace tessaryn
