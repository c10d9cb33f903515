/*
 * Assembles the agent's operations table and application state. interim_agent_operations fills the
 * table's slots with operations that either fail with a fixed sentence, succeed with nothing to
 * do, or end at once. make_agent_operations starts from that table and overwrites the slots whose
 * features are built in. It then binds the background tasks, status events, enrolment and
 * device-trust operations, passing the same shared table to those that reach other slots through
 * it. Later assignments replace earlier ones, so the order of steps decides which operation a slot
 * finally holds. create_app_state builds fresh shared cells for the state.
 */
#include "app/program.hpp"

#include "app/agent_shell.hpp"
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

// The sentences of features that are not in this build.
constexpr std::string_view status_unavailable = "The Tessaryn status is not available in this build.";
constexpr std::string_view enrollment_unavailable = "Enrollment is not available in this build.";
constexpr std::string_view removal_unavailable = "Removing the endpoint configuration is not available in this build.";
constexpr std::string_view sign_out_unavailable = "Signing out is not available in this build.";
constexpr std::string_view dlp_scan_unavailable = "The DLP test scan is not available in this build.";
constexpr std::string_view mcp_protection_unavailable = "MCP client protection is not available in this build.";
constexpr std::string_view desktop_protection_unavailable = "Desktop protection is not available in this build.";
constexpr std::string_view self_revoke_unavailable = "Endpoint self-revoke is not available in this build.";

// The parameters are unnamed because the reply never depends on them.
Task<Result<std::string>> interim_check_status(AppHandle, AppState) { co_return fail(std::string(status_unavailable)); }

Task<Status> interim_remove_configuration(AppState) { co_return fail(std::string(removal_unavailable)); }

Task<Result<nlohmann::ordered_json>> interim_test_dlp_scan(std::string) {
  co_return fail(std::string(dlp_scan_unavailable));
}

Task<Result<BrowserEnrollmentStatus>> interim_begin_browser_enrollment(AppHandle, AppState, std::optional<std::string>) {
  co_return fail(std::string(enrollment_unavailable));
}

Task<Result<BrowserEnrollmentStatus>> interim_enroll_with_token(AppState, std::shared_ptr<SecretString>) {
  co_return fail(std::string(enrollment_unavailable));
}

Task<Status> interim_sign_out(AppState) { co_return fail(std::string(sign_out_unavailable)); }

Task<Result<McpManagementResult>> interim_mcp_protection() { co_return fail(std::string(mcp_protection_unavailable)); }
// Adapts the state-taking slot to the shared failure; the state is ignored.
Task<Result<McpManagementResult>> interim_enable_mcp_protection(AppState) { return interim_mcp_protection(); }

// The guard's parts as this build has them: each part's owner sets its thread body here; a part
// left empty runs a stand-in that never reports, so its component shows STALLED.
const GuardParts& agent_guard_parts() {
  // The parts are built once on first use, so every guard start gets the same thread bodies.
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
  // The shared parts are passed so that the guard start in the table runs this build's thread
  // bodies.
  start_accessibility_guard(guard, std::move(app), std::move(supervisor), agent_guard_parts());
}

Task<Status> interim_start_desktop_agent(std::shared_ptr<DesktopSupervisor>, std::shared_ptr<DesktopAgentCredentials>,
                                         std::filesystem::path) {
  co_return fail(std::string(desktop_protection_unavailable));
}

// An endpoint that is not enrolled has nothing to resume.
Task<Result<bool>> interim_resume_pending_service_activation(AppState) { co_return false; }

Task<Status> interim_self_revoke_endpoint(AppState) { co_return fail(std::string(self_revoke_unavailable)); }

// An endpoint that is not enrolled has no posture to report.
Task<Status> interim_report_endpoint_posture(AppState) { co_return Status{}; }

// The completion is not in this build: the page learns so through the status event.
Task<void> interim_authorization_completion(AppHandle app, std::string) {
  // No page listening is no fault of this completion, as for every other event.
  (void)app->emit("endpoint-enrollment-status",
                  browser_enrollment_status_json({.phase = "ERROR", .message = std::string(enrollment_unavailable)}));
  (void)app->show_window(main_window_label);
  (void)app->focus_window(main_window_label);
  co_return;
}

// Tasks whose features are not in this build end at once.
Task<void> interim_app_task(AppHandle) { co_return; }
Task<void> interim_state_task(AppState) { co_return; }
Task<void> interim_start_agent_task(std::shared_ptr<DesktopSupervisor>, std::shared_ptr<DesktopAgentCredentials>,
                                    std::filesystem::path, AppState) {
  co_return;
}
void interim_setup_tray(const AppHandle&) {}

Task<Result<nlohmann::ordered_json>> run_test_dlp_scan(std::string text) {
  // A failed scan's error is moved into the reply; a result is turned into the scan's JSON form.
  auto result = test_dlp_scan(text);
  if (!result) co_return fail(std::move(result.error()));
  co_return dlp_scan_result_json(*result);
}

bool revocation_pending_missing_in_vault() {
  auto entry = read_vault_entry(VaultEntry::device_revocation_pending);
  // Returns true only when the read failed because the entry is absent. A present entry, or any
  // other read error, gives false, so a vault that cannot be read does not count as missing.
  return !entry && entry.error().kind == CredentialStoreError::Kind::missing;
}

}  // namespace

nlohmann::ordered_json browser_enrollment_status_json(const BrowserEnrollmentStatus& status) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // ordered_json keeps insertion order, so phase is always serialised before message.
  json["phase"] = status.phase;
  json["message"] = status.message;
  return json;
}

nlohmann::ordered_json mcp_management_result_json(const McpManagementResult& result) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  // The keys are camelCase, as the page reads them.
  json["filesUpdated"] = result.files_updated;
  json["serversManaged"] = result.servers_managed;
  json["serversSkipped"] = result.servers_skipped;
  return json;
}

AgentOperations interim_agent_operations() {
  AgentOperations ops;
  ops.check_status = interim_check_status;
  ops.remove_configuration = interim_remove_configuration;
  ops.test_dlp_scan = interim_test_dlp_scan;
  ops.begin_browser_enrollment = interim_begin_browser_enrollment;
  ops.enroll_with_token = interim_enroll_with_token;
  ops.sign_out_on_this_device = interim_sign_out;
  ops.enable_mcp_protection = interim_enable_mcp_protection;
  ops.disable_mcp_protection = interim_mcp_protection;
  // The slots below are filled with real operations even in this table, since they do not depend
  // on enrolment.
  ops.configured_application_url = [] { return configured_application_url(); };
  ops.start_accessibility_guard = start_agent_accessibility_guard;
  ops.start_desktop_agent = interim_start_desktop_agent;
  ops.load_packaged_desktop_agent = [](const std::filesystem::path& executable_dir,
                                       const std::filesystem::path& resource_dir) {
    return load_packaged_desktop_agent(executable_dir, resource_dir);
  };
  ops.read_managed_enrollment = [] { return read_managed_enrollment(); };
  // A load failure is turned by desktop_agent_credentials_or_none into the "none" the setup code
  // treats as unconfigured.
  ops.load_desktop_agent_credentials = [] { return desktop_agent_credentials_or_none(load_desktop_agent_credentials()); };
  ops.resume_pending_service_activation = interim_resume_pending_service_activation;
  ops.revocation_pending_missing = revocation_pending_missing_in_vault;
  ops.self_revoke_endpoint = interim_self_revoke_endpoint;
  ops.report_endpoint_posture = interim_report_endpoint_posture;
  ops.authorization_completion = interim_authorization_completion;
  ops.start_agent_and_activate_services = interim_start_agent_task;
  ops.activate_services_without_agent = interim_state_task;
  ops.activate_services_unconfigured = interim_state_task;
  ops.retry_revocation_confirmation = interim_state_task;
  ops.report_posture_periodically = interim_app_task;
  ops.report_protected_paste_posture = interim_state_task;
  ops.setup_tray = interim_setup_tray;
  ops.run_mcp_inventory_reporter = interim_app_task;
  ops.run_mcp_inventory_scanner = interim_app_task;
  ops.publish_app_status = interim_app_task;
  return ops;
}

AgentOperationsPtr make_agent_operations(const AgentOutbound& outbound) {
  // Starting from the fallback table means any slot not replaced below still answers.
  auto ops = std::make_shared<AgentOperations>(interim_agent_operations());
  ops->run_mcp_inventory_scanner = [](AppHandle app) { return run_mcp_inventory_scanner(std::move(app)); };
  ops->test_dlp_scan = run_test_dlp_scan;
  // MCP protection: the two commands, and the removal that sign-out calls through core/.
  ops->enable_mcp_protection = [](AppState state) { return enable_mcp_protection(std::move(state)); };
  ops->disable_mcp_protection = [] { return disable_mcp_protection(); };
  install_mcp_protection_removal();
  ops->run_mcp_inventory_reporter = [](AppHandle app) {
    // Inventory reports are signed with the device data-plane signing.
    return run_mcp_inventory_reporter(std::move(app), device_data_plane_signing());
  };
  ops->start_desktop_agent = [](std::shared_ptr<DesktopSupervisor> supervisor,
                                std::shared_ptr<DesktopAgentCredentials> credentials,
                                std::filesystem::path private_state_dir) {
    return start_desktop_agent(std::move(supervisor), std::move(credentials), std::move(private_state_dir));
  };
  // The shell's own tasks and the tray; they reach the table's other operations through it.
  bind_background_tasks(*ops, ops);
  // The status command and its publisher; the guard start they ask for goes through the table.
  bind_status_events(*ops, ops);
  // One policy target serves both enrolment's verifier and the trust context. It is used for the
  // verifier first and moved into the trust context afterwards, so those two steps must keep this
  // order.
  PolicyDownloadTarget policy;
  policy.make_transport = outbound.make_transport;
  policy.trust_anchors_json = outbound.policy_trust_anchors_json;
  // Browser and token enrolment, authorization callbacks and the resumption of provisioning.
  EnrollmentServices enrollment = *agent_enrollment_services(ops);
  enrollment.control_plane.make_transport = outbound.make_transport;
  enrollment.verify_policy = verify_policy_by_download(policy);
  bind_enrollment_operations(*ops, std::make_shared<const EnrollmentServices>(std::move(enrollment)));
  // Removing the configuration, signing out, the self-revoke and the posture heartbeat.
  DeviceTrustContext trust;
  trust.control_plane.make_transport = outbound.make_transport;
  trust.policy = std::move(policy);
  bind_device_trust_operations(*ops, std::move(trust));
  return ops;
}

AppState create_app_state(std::filesystem::path event_queue_path, Clock& clock) {
  return create_app_state(std::make_shared<EventQueue>(std::move(event_queue_path)), clock);
}

AppState create_app_state(std::shared_ptr<EventQueue> event_queue, Clock& clock) {
  // Each cell is its own shared allocation. Copies that carry these pointers share the cells
  // rather than duplicating them.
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
  // The table is built once, on first call, with a default AgentOutbound of empty factory and
  // anchors; every caller shares it.
  static const AgentOperationsPtr operations = make_agent_operations({});
  return operations;
}

}  // namespace tessaryn
