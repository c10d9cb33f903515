/*
 * Binds the device-trust operations to the shared application state. disconnection_services and
 * posture_sources wrap the state's cells in lambdas that capture either the state or the cell's
 * shared pointer. The cells are therefore read when a service runs, not when it is built: a
 * supervisor written into its cell later is still stopped or queried. bind_device_trust_operations
 * copies the context and the MCP removal into each slot's lambda. Each call then builds fresh
 * disconnection services from the state that slot receives.
 */
#include "app/device_trust_operations.hpp"

#include <utility>

#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace {

// An empty supervisor cell counts as already stopped, so the result is success without any work.
Task<Status> stop_supervisor(AppState state) {
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (supervisor) {
    // stop_desktop_agent yields no result, so this status is success whenever the stop finishes.
    Task<void> stopping = stop_desktop_agent(std::move(supervisor));
    co_await std::move(stopping);
  }
  co_return Status{};
}

Task<Result<SupervisorPosture>> supervisor_posture(AppState state) {
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  // Starting from the reset record means that, without a supervisor, the posture reports that
  // record's fields and running is false.
  DesktopServiceStatus status = reset_desktop_agent_state();
  if (supervisor) {
    Task<DesktopServiceStatus> snapshot = snapshot_desktop_agent_state(std::move(supervisor));
    status = co_await std::move(snapshot);
  }
  SupervisorPosture posture;
  // Only DesktopServiceState::Running counts as running; every other state reports false.
  posture.running = status.state == DesktopServiceState::Running;
  posture.version = std::move(status.version);
  posture.protection = std::move(status.protection);
  posture.policy_bundle_version = std::move(status.policy_bundle_version);
  posture.queued_events = status.queued_events;
  co_return posture;
}

// The boolean is dropped: true and false both become success, and only an error passes its message
// on.
Status as_status(const Result<bool>& outcome) {
  if (!outcome) return fail(outcome.error());
  return {};
}

// The commands' replies are fixed by the table (true and null); only a failure carries news.
Task<Status> remove_configuration_command(DisconnectionServices services, DeviceTrustContext context) {
  Task<Result<bool>> removing = remove_configuration(std::move(services), std::move(context));
  co_return as_status(co_await std::move(removing));
}

Task<Status> self_revoke_command(DisconnectionServices services, DeviceTrustContext context) {
  Task<Result<bool>> revoking = self_revoke_endpoint(std::move(services), std::move(context));
  co_return as_status(co_await std::move(revoking));
}

}  // namespace

DisconnectionServices disconnection_services(const AppState& state, McpProtectionRemoval remove_mcp_protection) {
  DisconnectionServices services;
  // The state is captured by value so that the supervisor cell is read when the stop runs.
  services.stop_desktop_agent = [state] { return stop_supervisor(state); };
  services.remove_mcp_client_protection = std::move(remove_mcp_protection);
  // The guard's shared pointer is captured, which keeps the guard alive as long as these services
  // are held.
  services.switch_paste_guard_off = [guard = state.paste_guard] { set_paste_protection_enabled(*guard, false); };
  services.clear_event_queue = [queue = state.event_queue] { clear_event_queue(*queue); };
  services.read_managed_enrollment = [] { return read_managed_enrollment(); };
  services.activation_lock = state.activation_lock;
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

void bind_device_trust_operations(AgentOperations& operations, BackgroundTaskServices& tasks, DeviceTrustContext context,
                                  McpProtectionRemoval remove_mcp_protection) {
  // The removal is moved in once and copied into every set of disconnection services built from
  // it.
  auto disconnection = [remove = std::move(remove_mcp_protection)](const AppState& state) {
    return disconnection_services(state, remove);
  };
  operations.remove_configuration = [context, disconnection](AppState state) {
    return remove_configuration_command(disconnection(state), context);
  };
  operations.sign_out_on_this_device = [context, disconnection](AppState state) {
    return sign_out_on_this_device(disconnection(state), context);
  };
  tasks.self_revoke_endpoint = [context, disconnection](AppState state) {
    return self_revoke_command(disconnection(state), context);
  };
  // The report keeps its bookkeeping in the state's posture cell and reads posture through sources
  // built over the same state.
  tasks.report_endpoint_posture = [context](AppState state) {
    return report_endpoint_posture(state.posture_state, posture_sources(state), context);
  };
}

}  // namespace tessaryn
