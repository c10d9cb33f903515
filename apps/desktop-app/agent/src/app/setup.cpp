/*
 * Runs the agent's start-up once the shell exists. It restores launch at login and wires deep
 * links. It then resolves the executable, resource and data directories and loads the packaged
 * desktop agent into a supervisor. The supervisor and data directory are stored in the app state,
 * and the endpoint configuration is read. Finally the start-up tasks are spawned detached on the
 * app's executor. Only a missing path or directory ends setup with an error. A failed autostart,
 * deep-link registration or agent load is logged, and setup goes on without it.
 */
#include "app/setup.hpp"

#include <filesystem>
#include <memory>
#include <optional>

#include "core/app_state.hpp"
#include "base/logging.hpp"
#include "app/deep_links.hpp"
#include "guard/app_blocker.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "sidecar/sidecar_proof_signer.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view setup_target = "tessaryn_desktop_lib";

void restore_launch_at_login(Shell& app) {
  // A read failure is treated as off: enabling is attempted and its outcome ignored.
  auto enabled = app.autostart_is_enabled();
  if (!enabled) {
    log_warn(setup_target, "Launch at login state could not be read: " + enabled.error());
    (void)app.autostart_enable();
    return;
  }
  if (*enabled) return;
  if (auto outcome = app.autostart_enable(); outcome) {
    log_info(setup_target, "Launch at login was re-enabled.");
  } else {
    log_warn(setup_target, "Launch at login could not be restored: " + outcome.error());
  }
}

void wire_deep_links(const AppHandle& app, const AgentOperationsPtr& operations) {
  if (auto outcome = app->deep_link_register_all(); !outcome) {
    log_warn(setup_target, "The tessaryn:// handler could not be registered: " + outcome.error());
  }

  // The listener lives as long as the shell; a weak handle keeps it from keeping the shell.
  std::weak_ptr<Shell> weak_app = app;
  // The table pointer is captured, which keeps the operations alive for as long as the listener
  // exists.
  app->listen(deep_link_event, [weak_app, operations](const std::string& payload) {
    if (AppHandle listener_app = weak_app.lock()) {
      handle_deep_link_urls(listener_app, payload, operations->authorization_completion);
    }
  });

  // Start links are handed on only after the listener is in place.
  auto links = app->deep_link_current();
  if (!links) {
    log_warn(setup_target, "Deep-link state could not be read: " + links.error());
  } else if (*links) {
    // The result holds an optional list; an empty optional means there were no start links.
    handle_start_links(app, **links, operations->authorization_completion);
  }
}

// The endpoint configuration and the paste guard's flag that goes with it.
struct EndpointConfiguration {
  std::shared_ptr<DesktopAgentCredentials> credentials;  // none: not configured
  bool paste_guard_enabled = false;
};

EndpointConfiguration read_endpoint_configuration(const AgentOperations& operations) {
  auto managed = operations.read_managed_enrollment();
  if (!managed) {
    // A rejected device-management file leaves the device unconfigured; the vault is not read.
    log_error(setup_target, managed.error());
    return {};
  }
  // Managed enrolment takes precedence over the vault. Its sensor key, organization and ingest URL
  // become the credentials, and its own paste-guard flag applies.
  if (*managed) {
    const ManagedEnrollment& enrollment = **managed;
    auto credentials = std::make_shared<DesktopAgentCredentials>(DesktopAgentCredentials{
        .service_credential = enrollment.sensor_key.clone(),
        .organization_id = enrollment.organization_id.clone(),
        .ingest_origin = enrollment.ingest_url,
    });
    return {std::move(credentials), enrollment.enable_paste_guard};
  }
  auto stored = operations.load_desktop_agent_credentials();
  // No stored credentials means the device is unconfigured and the paste guard is off.
  if (!stored) return {};
  // Credentials from the vault always switch the paste guard on.
  return {std::make_shared<DesktopAgentCredentials>(std::move(*stored)), true};
}

}  // namespace

Status setup_app(const AppHandle& app, const AgentOperationsPtr& operations) {
  const AgentOperations& ops = *operations;

  restore_launch_at_login(*app);
  wire_deep_links(app, operations);

  auto executable_path = app->executable_path();
  if (!executable_path) return fail(std::string(executable_path_unavailable));
  const std::filesystem::path executable_dir = executable_path->parent_path();
  // A path with no parent, such as a bare file name, gives an empty directory and fails setup.
  if (executable_dir.empty()) return fail(std::string(executable_dir_unavailable));
  auto resource_dir = app->resource_dir();
  if (!resource_dir) return fail(std::string(resource_dir_unavailable));
  auto state_dir = app->app_data_dir();
  if (!state_dir) return fail(std::string(state_dir_unavailable));

  std::shared_ptr<DesktopSupervisor> supervisor;
  if (auto packaged = ops.load_packaged_desktop_agent(executable_dir, *resource_dir); packaged) {
    SupervisorServices services;
    services.clock = &app->clock();
    ProofSignerOptions signer;
    // The signer and the supervisor both use the app's clock.
    signer.sources.clock = &app->clock();
    services.start_proof_signer = desktop_agent_proof_signer(std::move(signer));
    // A changed list that bars prompt input closes what already runs.
    services.publish_blocked_applications = [](const std::vector<BlockedApplication>& applications) {
      update_blocked_applications(applications, blocked_app_scan_thread_main);
    };
    supervisor = std::make_shared<DesktopSupervisor>(*packaged, std::move(services));
  } else {
    log_error(setup_target, "The packaged desktop-agent could not be loaded: " + packaged.error());
  }

  AppState& state = get_app_state(app);
  // An empty pointer is written when loading failed. Stop and posture then treat the agent as
  // absent.
  state.desktop_supervisor->write(supervisor);
  state.state_dir->write(*state_dir);

  EndpointConfiguration configuration = read_endpoint_configuration(ops);
  // The flag is set before any task starts, so every task sees the configured guard state.
  set_paste_protection_enabled(*state.paste_guard, configuration.paste_guard_enabled);

  const Executor executor = app->executor();
  // Only with both credentials and a supervisor does the guard start and the agent launch.
  // Credentials alone activate services without the agent, and no credentials take the
  // unconfigured path.
  if (configuration.credentials && supervisor) {
    ops.start_accessibility_guard(*state.paste_guard, app, supervisor);
    spawn_detached(executor, ops.start_agent_and_activate_services(supervisor, configuration.credentials, *state_dir,
                                                                   clone_app_state(state)));
  } else if (configuration.credentials) {
    log_warn(setup_target, "Endpoint credentials are present, but the packaged desktop-agent is unavailable.");
    spawn_detached(executor, ops.activate_services_without_agent(clone_app_state(state)));
  } else {
    spawn_detached(executor, ops.activate_services_unconfigured(clone_app_state(state)));
  }

  // The revocation retry is spawned in every case, configured or not.
  spawn_detached(executor, ops.retry_revocation_confirmation(clone_app_state(state)));

  init_blocked_app_registry().set_app_handle(app);

  spawn_detached(executor, ops.run_mcp_inventory_reporter(app));
  spawn_detached(executor, ops.run_mcp_inventory_scanner(app));
  spawn_detached(executor, ops.publish_app_status(app));
  spawn_detached(executor, ops.report_posture_periodically(app));

  // The tray is set up last, synchronously, after every task has been spawned.
  ops.setup_tray(app);
  return {};
}

}  // namespace tessaryn
