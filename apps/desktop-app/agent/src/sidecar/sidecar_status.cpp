/*
 * Maps the sidecar's status and lifecycle replies from JSON to structs, and checks a parsed
 * status. Each json_record overload returns a static table, built on first use, that pairs JSON
 * keys with members; nested records such as policy and telemetry use their own tables.
 * parse_agent_control_status and parse_accepted_control_response turn bodies into structs through
 * parse_json_as. validate_agent_control_status then checks identity, the allowed words for
 * lifecycle, protection and source, and the sizes of recent activity items.
 */
#include "sidecar/sidecar_status.hpp"

#include <algorithm>
#include <array>

namespace tessaryn {

// Only appName is unmarked; the other five keys are marked defaulted().
const JsonRecord<BlockedApplication>& json_record(std::type_identity<BlockedApplication>) {
  static const JsonRecord<BlockedApplication> record{{
      field("appName", &BlockedApplication::app_name),
      field("executableNames", &BlockedApplication::executable_names, defaulted()),
      field("bundleIds", &BlockedApplication::bundle_ids, defaulted()),
      field("restrictedActions", &BlockedApplication::restricted_actions, defaulted()),
      field("blockMessage", &BlockedApplication::block_message, defaulted()),
      field("sanctionedAlt", &BlockedApplication::sanctioned_alt, defaulted()),
  }};
  return record;
}

// All four activity item keys are unmarked, unlike the blocked application record.
const JsonRecord<AgentActivityItem>& json_record(std::type_identity<AgentActivityItem>) {
  static const JsonRecord<AgentActivityItem> record{{
      field("occurredAt", &AgentActivityItem::occurred_at),
      field("decision", &AgentActivityItem::decision),
      field("appDomain", &AgentActivityItem::app_domain),
      field("detectorTypes", &AgentActivityItem::detector_types),
  }};
  return record;
}

const JsonRecord<AgentActivityStatus>& json_record(std::type_identity<AgentActivityStatus>) {
  static const JsonRecord<AgentActivityStatus> record{{
      field("blocked", &AgentActivityStatus::blocked),
      field("redacted", &AgentActivityStatus::redacted),
      field("coached", &AgentActivityStatus::coached),
      field("approvalRequested", &AgentActivityStatus::approval_requested),
      field("recent", &AgentActivityStatus::recent),
  }};
  return record;
}

// Only the two delivery fields are marked nullable(); the counts and the nested activity record
// are unmarked.
const JsonRecord<AgentTelemetryStatus>& json_record(std::type_identity<AgentTelemetryStatus>) {
  static const JsonRecord<AgentTelemetryStatus> record{{
      field("queued", &AgentTelemetryStatus::queued),
      field("deadLetters", &AgentTelemetryStatus::dead_letters),
      field("lastDeliveryError", &AgentTelemetryStatus::last_delivery_error, nullable()),
      field("lastDeliveryAt", &AgentTelemetryStatus::last_delivery_at, nullable()),
      field("activity", &AgentTelemetryStatus::activity),
  }};
  return record;
}

// promptEvidenceEnabled is the only field in these tables given an explicit default value, false.
const JsonRecord<AgentPolicyStatus>& json_record(std::type_identity<AgentPolicyStatus>) {
  static const JsonRecord<AgentPolicyStatus> record{{
      field("bundleVersion", &AgentPolicyStatus::bundle_version, nullable()),
      field("promptEvidenceEnabled", &AgentPolicyStatus::prompt_evidence_enabled, defaulted(false)),
      field("source", &AgentPolicyStatus::source),
      field("lastSuccessfulSyncAt", &AgentPolicyStatus::last_successful_sync_at, nullable()),
      field("lastError", &AgentPolicyStatus::last_error, nullable()),
      field("blockedApplications", &AgentPolicyStatus::blocked_applications, defaulted()),
  }};
  return record;
}

// The nested policy and telemetry members are read through the AgentPolicyStatus and
// AgentTelemetryStatus tables above.
const JsonRecord<AgentControlStatus>& json_record(std::type_identity<AgentControlStatus>) {
  static const JsonRecord<AgentControlStatus> record{{
      field("schemaVersion", &AgentControlStatus::schema_version),
      field("service", &AgentControlStatus::service),
      field("instanceId", &AgentControlStatus::instance_id),
      field("runtimeMode", &AgentControlStatus::runtime_mode),
      field("lifecycle", &AgentControlStatus::lifecycle),
      field("version", &AgentControlStatus::version),
      field("protection", &AgentControlStatus::protection),
      field("policy", &AgentControlStatus::policy),
      field("telemetry", &AgentControlStatus::telemetry),
  }};
  return record;
}

// The only table in this file built with explicit options: UnknownMembers::refuse and
// ArrayForm::allowed.
const JsonRecord<AcceptedControlResponse>& json_record(std::type_identity<AcceptedControlResponse>) {
  static const JsonRecord<AcceptedControlResponse> record{{
                                                               field("accepted", &AcceptedControlResponse::accepted),
                                                               field("lifecycle", &AcceptedControlResponse::lifecycle),
                                                           },
                                                           {UnknownMembers::refuse, ArrayForm::allowed}};
  return record;
}

Result<AgentControlStatus> parse_agent_control_status(std::string_view body) {
  // Only a listed key given twice spoils a status; other keys are skipped however often they come.
  return parse_json_as<AgentControlStatus>(body, {.duplicates = DuplicateMembers::mark});
}

// Uses the default parse options, unlike the status parse, which marks duplicates.
Result<AcceptedControlResponse> parse_accepted_control_response(std::string_view body) {
  return parse_json_as<AcceptedControlResponse>(body);
}

namespace {

// A linear, exact and case-sensitive match, so "Ready" is not an allowed lifecycle.
template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& allowed) {
  return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

constexpr std::array<std::string_view, 5> lifecycles{"starting", "ready", "draining", "stopping", "stopped"};
constexpr std::array<std::string_view, 4> protections{"protected", "degraded", "unprotected", "draining"};
constexpr std::array<std::string_view, 3> sources{"network", "cache", "none"};

// Each string is compared with its own length cap, and the detector list is bounded both in count
// and in the length of each entry.
bool item_within_limits(const AgentActivityItem& item) {
  if (item.occurred_at.size() > agent_item_max_occurred_at) return false;
  if (item.decision.size() > agent_item_max_decision) return false;
  if (item.app_domain.size() > agent_item_max_app_domain) return false;
  if (item.detector_types.size() > agent_item_max_detector_types) return false;
  return std::all_of(item.detector_types.begin(), item.detector_types.end(),
                     [](const std::string& type) { return type.size() <= agent_item_max_detector_type; });
}

}  // namespace

// Every check is folded in with &= rather than returned early, so one false makes the whole result
// false. For example, schemaVersion 2 with everything else correct is still invalid.
bool validate_agent_control_status(const AgentControlStatus& status, std::string_view expected_instance_id,
                                   std::string_view expected_agent_version) {
  bool valid = true;
  valid &= status.schema_version == 1;
  valid &= status.service == "tessaryn-desktop-agent";
  valid &= status.runtime_mode == "sidecar";
  valid &= status.instance_id == expected_instance_id;
  valid &= status.version == expected_agent_version;
  valid &= one_of(status.lifecycle, lifecycles);
  valid &= one_of(status.protection, protections);
  valid &= one_of(status.policy.source, sources);
  const auto& recent = status.telemetry.activity.recent;
  // This bound on recent items is separate from the smaller number that desktop_status_from_agent
  // publishes.
  valid &= recent.size() <= agent_status_max_recent;
  valid &= std::all_of(recent.begin(), recent.end(), item_within_limits);
  return valid;
}

}  // namespace tessaryn
