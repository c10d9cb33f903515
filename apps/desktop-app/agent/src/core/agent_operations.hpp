#pragma once
// The operations the shell's commands and setup call, behind one table so that tests can replace
// each one with a recorder. The program fills every slot with the real operation where it is
// assembled (app/program.cpp); nothing here has a behaviour of its own.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/app_state.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

// The subsystems' records the operations take or give; each operation's owner defines them.
struct DesktopAgentCredentials;
struct DesktopSupervisor;
struct ManagedEnrollment;
struct PackagedDesktopAgent;
class PasteGuardState;

// The task a callback URL is handed to: the enrolment completion, which reports its outcome to the
// page itself.
using AuthorizationCompletion = std::function<Task<void>(AppHandle app, std::string callback_url)>;

// The reply of the two enrolment commands (and the payload of "endpoint-enrollment-status").
struct BrowserEnrollmentStatus {
  std::string phase;  // "AWAITING_BROWSER", "ACTIVE" or "ERROR"
  std::string message;

  bool operator==(const BrowserEnrollmentStatus&) const = default;
};
nlohmann::ordered_json browser_enrollment_status_json(const BrowserEnrollmentStatus& status);

struct McpManagementResult {
  std::uint64_t files_updated = 0;
  std::uint64_t servers_managed = 0;
  std::uint64_t servers_skipped = 0;

  bool operator==(const McpManagementResult&) const = default;
};
nlohmann::ordered_json mcp_management_result_json(const McpManagementResult& result);

// Each member is one operation; tasks own copies of what they need, so an operation may be
// called long after the call that started its task returned.
struct AgentOperations {
  // ---- commands ----
  // The encoded AppStatusResponse.
  std::function<Task<Result<std::string>>(AppHandle, AppState)> check_status;
  std::function<Task<Status>(AppState)> remove_configuration;
  // The DlpScanResult as JSON.
  std::function<Task<Result<nlohmann::ordered_json>>(std::string text)> test_dlp_scan;
  std::function<Task<Result<BrowserEnrollmentStatus>>(AppHandle, AppState, std::optional<std::string> locale)>
      begin_browser_enrollment;
  std::function<Task<Result<BrowserEnrollmentStatus>>(AppState, std::shared_ptr<SecretString> token)>
      enroll_with_token;
  std::function<Task<Status>(AppState)> sign_out_on_this_device;
  // Needs the state's supervisor slot: a device without a verified packaged agent is refused.
  std::function<Task<Result<McpManagementResult>>(AppState)> enable_mcp_protection;
  std::function<Task<Result<McpManagementResult>>()> disable_mcp_protection;
  // The control plane's application origin.
  std::function<Result<std::string>()> configured_application_url;

  // ---- desktop protection ----
  // Starts the guard parts not yet started; reports nothing back.
  std::function<void(PasteGuardState&, AppHandle, std::shared_ptr<DesktopSupervisor>)> start_accessibility_guard;
  std::function<Result<PackagedDesktopAgent>(const std::filesystem::path& executable_dir,
                                             const std::filesystem::path& resource_dir)>
      load_packaged_desktop_agent;

  // ---- enrolment and trust ----
  std::function<Result<std::optional<ManagedEnrollment>>()> read_managed_enrollment;
  // Any failure counts as none.
  std::function<std::optional<DesktopAgentCredentials>()> load_desktop_agent_credentials;
  // Completes a browser authorization from its callback URL; the outcome reaches the user
  // through "endpoint-enrollment-status".
  AuthorizationCompletion authorization_completion;

  // ---- the shell's own background tasks and the tray ----
  std::function<Task<void>(std::shared_ptr<DesktopSupervisor>, std::shared_ptr<DesktopAgentCredentials>,
                           std::filesystem::path state_dir, AppState)>
      start_agent_and_activate_services;
  std::function<Task<void>(AppState)> activate_services_without_agent;
  std::function<Task<void>(AppState)> activate_services_unconfigured;
  std::function<Task<void>(AppState)> retry_revocation_confirmation;
  std::function<Task<void>(AppHandle)> report_posture_periodically;
  // One posture report after paste protection was switched on.
  std::function<Task<void>(AppState)> report_protected_paste_posture;
  // Builds the tray and starts its status task; never fails.
  std::function<void(const AppHandle&)> setup_tray;

  // ---- MCP protection and status, as background tasks (each never ends) ----
  std::function<Task<void>(AppHandle)> run_mcp_inventory_reporter;
  std::function<Task<void>(AppHandle)> run_mcp_inventory_scanner;
  std::function<Task<void>(AppHandle)> publish_app_status;
};

using AgentOperationsPtr = std::shared_ptr<const AgentOperations>;

}  // namespace tessaryn
