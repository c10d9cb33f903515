#include "app/program.hpp"

#include "guard/activity_queue.hpp"

#include "app/background_tasks.hpp"
#include "app/enrollment_operations.hpp"
#include "app/device_trust_operations.hpp"
#include "base/logging.hpp"
#include "trust/control_plane.hpp"
#include "trust/credential_vault.hpp"
#include "mcp/mcp_config_rewrite.hpp"
#include "mcp/mcp_reporter.hpp"
#include "mcp/mcp_scanner.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/accessibility_guard.hpp"
#include "guard/file_dialog_watch.hpp"
#include "guard/file_observer_client.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "guard/dlp.hpp"
#include "guard/clipboard_watch.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/status_events.hpp"

namespace tessaryn {

namespace {

// The guard's parts as this build has them: each part's owner sets its thread body here; a part
// left empty runs a stand-in that never reports, so its component shows STALLED.
const GuardParts& agent_guard_parts() {
  static const GuardParts parts = [] {
    GuardParts built;
    built.file_observer_client = file_observer_client_thread_main;
    built.file_dialog_watch = file_dialog_watch_thread_main;
    built.paste_guard = [](GuardThreadContext& ctx) { return run_paste_guard(ctx); };
    return built;
  }();
  return parts;
}

void start_agent_accessibility_guard(PasteGuardState& guard, AppHandle app, std::shared_ptr<DesktopSupervisor> supervisor) {
  start_accessibility_guard(guard, std::move(app), std::move(supervisor), agent_guard_parts());
}

Task<Result<nlohmann::ordered_json>> run_test_dlp_scan(std::string text) {
  auto result = test_dlp_scan(text);
  if (!result) co_return fail(std::move(result.error()));
  co_return dlp_scan_result_json(*result);
}

bool revocation_pending_missing_in_vault() {
  auto entry = read_vault_entry(VaultEntry::device_revocation_pending);
  return !entry && entry.error().kind == CredentialStoreError::Kind::missing;
}

}  // namespace

nlohmann::ordered_json mcp_management_result_json(const McpManagementResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["filesUpdated"] = result.files_updated;
  json["serversManaged"] = result.servers_managed;
  json["serversSkipped"] = result.servers_skipped;
  return json;
}

AgentOperationsPtr make_agent_operations(const AgentOutbound& outbound) {
  auto ops = std::make_shared<AgentOperations>();
  // The commands the table alone gives.
  ops->test_dlp_scan = run_test_dlp_scan;
  ops->enable_mcp_protection = [](AppState state) { return enable_mcp_protection(std::move(state)); };
  ops->disable_mcp_protection = [] { return disable_mcp_protection(); };
  ops->configured_application_url = [] { return configured_application_url(); };
  // What setup reads and starts.
  ops->start_accessibility_guard = start_agent_accessibility_guard;
  ops->load_packaged_desktop_agent = [](const std::filesystem::path& executable_dir,
                                        const std::filesystem::path& resource_dir) {
    return load_packaged_desktop_agent(executable_dir, resource_dir);
  };
  ops->read_managed_enrollment = [] { return read_managed_enrollment(); };
  ops->load_desktop_agent_credentials = [] { return desktop_agent_credentials_or_none(load_desktop_agent_credentials()); };
  ops->run_mcp_inventory_scanner = [](AppHandle app) { return run_mcp_inventory_scanner(std::move(app)); };
  ops->run_mcp_inventory_reporter = [](AppHandle app) {
    return run_mcp_inventory_reporter(std::move(app), device_data_plane_signing());
  };
  // The status command and its publisher.
  bind_status_events(*ops, start_agent_accessibility_guard);

  // What the background tasks call, filled below with the enrolment's and device trust's own.
  BackgroundTaskServices tasks;
  tasks.start_desktop_agent = start_desktop_agent;
  tasks.revocation_pending_missing = revocation_pending_missing_in_vault;
  PolicyDownloadTarget policy;
  policy.make_transport = outbound.make_transport;
  policy.trust_anchors_json = outbound.policy_trust_anchors_json;
  // Browser and token enrolment, authorization callbacks and the resumption of provisioning.
  EnrollmentServices enrollment = agent_enrollment_services(start_desktop_agent);
  enrollment.control_plane.make_transport = outbound.make_transport;
  enrollment.verify_policy = verify_policy_by_download(policy);
  bind_enrollment_operations(*ops, tasks, std::make_shared<const EnrollmentServices>(std::move(enrollment)));
  // Removing the configuration, signing out, the self-revoke and the posture heartbeat; both
  // removals take MCP protection off the clients' configurations.
  DeviceTrustContext trust;
  trust.control_plane.make_transport = outbound.make_transport;
  trust.policy = std::move(policy);
  bind_device_trust_operations(*ops, tasks, std::move(trust), remove_mcp_client_protection);
  // The shell's own tasks and the tray.
  bind_background_tasks(*ops, std::make_shared<const BackgroundTaskServices>(std::move(tasks)));
  return ops;
}

AppState create_app_state(std::filesystem::path event_queue_path, AsyncClock& clock) {
  return create_app_state(std::make_shared<EventQueue>(std::move(event_queue_path)), clock);
}

AppState create_app_state(std::shared_ptr<EventQueue> event_queue, AsyncClock& clock) {
  return AppState{
      .mcp_inventory = std::make_shared<Locked<std::optional<McpInventoryCache>>>(),
      .mcp_report_state = std::make_shared<Locked<std::optional<SteadyTime>>>(),
      .posture_state = std::make_shared<Locked<PostureReportState>>(),
      .event_queue = std::move(event_queue),
      .paste_guard = std::make_shared<PasteGuardState>(clock),
      .desktop_supervisor = std::make_shared<SharedLocked<std::shared_ptr<DesktopSupervisor>>>(),
      .state_dir = std::make_shared<SharedLocked<std::optional<std::filesystem::path>>>(),
      .activation_lock = std::make_shared<AsyncMutex>(),
      .active_authorization = std::make_shared<SharedLocked<std::optional<std::string>>>(),
  };
}

AgentOperationsPtr default_agent_operations() {
  static const AgentOperationsPtr operations = make_agent_operations({});
  return operations;
}

}  // namespace tessaryn
