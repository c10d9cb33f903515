#pragma once
// The device-trust operations of the table (removing the configuration, signing out, the
// self-revoke and the posture report), bound to the application state: what they need of
// desktop and MCP protection is taken from the state's cells here, so that trust/ knows
// neither.
#include "core/agent_operations.hpp"
#include "trust/posture_heartbeat.hpp"
#include "trust/self_revoke.hpp"

namespace tessaryn {

// The disconnection's services over the state: the supervisor cell, the MCP removal installed in
// core/, the paste guard and the activity-queue file.
DisconnectionServices disconnection_services(const AppState& state);

// The supervisor's status (the STOPPED record without a supervisor) and the guard's status.
PostureSources posture_sources(const AppState& state);

// Points remove_configuration, sign_out_on_this_device, self_revoke_endpoint and
// report_endpoint_posture at the real operations with `context` (the product's peers by default).
void bind_device_trust_operations(AgentOperations& operations, DeviceTrustContext context = {});

}  // namespace tessaryn
