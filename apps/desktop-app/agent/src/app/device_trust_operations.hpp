#pragma once
// The device-trust operations (removing the configuration and signing out for the table, the
// self-revoke and the posture report for the background tasks), bound to the application state:
// what they need of desktop protection is taken from the state's cells here and MCP protection's
// removal is handed in, so that trust/ knows neither.
#include "app/background_tasks.hpp"
#include "core/agent_operations.hpp"
#include "trust/posture_heartbeat.hpp"
#include "trust/self_revoke.hpp"

namespace tessaryn {

// The disconnection's services over the state: the supervisor cell, `remove_mcp_protection`, the
// paste guard, the activity-queue file and the activation lock.
DisconnectionServices disconnection_services(const AppState& state, McpProtectionRemoval remove_mcp_protection);

// The supervisor's status (the STOPPED record without a supervisor) and the guard's status.
PostureSources posture_sources(const AppState& state);

// Points remove_configuration and sign_out_on_this_device of `operations`, and the self-revoke
// and posture report of `tasks`, at the real operations with `context` (the product's peers when
// left empty) and `remove_mcp_protection`.
void bind_device_trust_operations(AgentOperations& operations, BackgroundTaskServices& tasks, DeviceTrustContext context,
                                  McpProtectionRemoval remove_mcp_protection);

}  // namespace tessaryn
