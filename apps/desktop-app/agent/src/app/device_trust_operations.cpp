#include "app/device_trust_operations.hpp"

#include <utility>

#include "core/mcp_removal.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace {

Task<Status> stop_supervisor(AppState state) {
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (supervisor) {
    Task<void> stopping = stop_desktop_agent(std::move(supervisor));
    co_await std::move(stopping);
  }
  co_return Status{};
}

Task<Result<SupervisorPosture>> supervisor_posture(AppState state) {
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  DesktopServiceStatus status = reset_desktop_agent_state();
  if (supervisor) {
    Task<DesktopServiceStatus> snapshot = snapshot_desktop_agent_state(std::move(supervisor));
    status = co_await std::move(snapshot);
  }
  SupervisorPosture posture;
  posture.running = status.state == DesktopServiceState::Running;
  posture.version = std::move(status.version);
  posture.protection = std::move(status.protection);
  posture.policy_bundle_version = std::move(status.policy_bundle_version);
  posture.queued_events = status.queued_events;
  co_return posture;
}

Status as_status(const Result<bool>& outcome) {
  if (!outcome) return fail(outcome.error());
  return {};
}

// The commands' replies are fixed by the table (true and null); only a failure carries news.
Task<Status> remove_configuration_command(AppState state, DeviceTrustContext context) {
  Task<Result<bool>> removing = remove_configuration(disconnection_services(state), std::move(context));
  co_return as_status(co_await std::move(removing));
}

Task<Status> self_revoke_command(AppState state, DeviceTrustContext context) {
  Task<Result<bool>> revoking = self_revoke_endpoint(disconnection_services(state), std::move(context));
  co_return as_status(co_await std::move(revoking));
}

}  // namespace

DisconnectionServices disconnection_services(const AppState& state) {
  DisconnectionServices services;
  services.stop_desktop_agent = [state] { return stop_supervisor(state); };
  services.remove_mcp_client_protection = [] { return remove_mcp_client_protection(); };
  services.switch_paste_guard_off = [guard = state.paste_guard] { set_paste_protection_enabled(*guard, false); };
  services.clear_event_queue = [queue = state.event_queue] { clear_event_queue(*queue); };
  services.read_managed_enrollment = [] { return read_managed_enrollment(); };
  return services;
}

PostureSources posture_sources(const AppState& state) {
  PostureSources sources;
  sources.supervisor = [state] { return supervisor_posture(state); };
  sources.guard = [guard = state.paste_guard] {
    const PasteProtectionStatus status = build_paste_protection_status(*guard);
    return GuardPosture{status.supported, status.enabled, status.active, status.permission};
  };
  return sources;
}

void bind_device_trust_operations(AgentOperations& operations, DeviceTrustContext context) {
  operations.remove_configuration = [context](AppState state) { return remove_configuration_command(state, context); };
  operations.sign_out_on_this_device = [context](AppState state) {
    return sign_out_on_this_device(disconnection_services(state), context);
  };
  operations.self_revoke_endpoint = [context](AppState state) { return self_revoke_command(state, context); };
  operations.report_endpoint_posture = [context](AppState state) {
    return report_endpoint_posture(state.posture_state, posture_sources(state), context);
  };
}

}  // namespace tessaryn
