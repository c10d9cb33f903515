#pragma once
// The one place the program is assembled: the application state's cells with their values at
// start, and the operations table with every feature wired in.
#include <filesystem>
#include <memory>
#include <string>

#include "base/async_clock.hpp"
#include "core/agent_operations.hpp"
#include "core/app_state.hpp"
#include "trust/control_plane.hpp"

namespace tessaryn {

// Where the agent's requests to the control plane and the ingest service go: the built-in
// origins over the platform's transport when the factory is empty; the policy is checked against
// the built-in anchors when `policy_trust_anchors_json` is empty.
struct AgentOutbound {
  HttpTransportFactory make_transport;
  std::string policy_trust_anchors_json;
};

// The operations table with every slot filled by the real operation, its requests sent as
// `outbound` says.
// default_agent_operations() is this with the built-in origins.
AgentOperationsPtr make_agent_operations(const AgentOutbound& outbound);
AgentOperationsPtr default_agent_operations();

// The cells with their values at start: nothing cached, no supervisor or state directory yet,
// a guard that is off with the scope `inspect`, the activity queue given (or an empty one at
// `event_queue_path`). The guard measures its start-up grace on `clock`.
AppState create_app_state(std::shared_ptr<EventQueue> event_queue, AsyncClock& clock = real_async_clock());
AppState create_app_state(std::filesystem::path event_queue_path, AsyncClock& clock = real_async_clock());

}  // namespace tessaryn
