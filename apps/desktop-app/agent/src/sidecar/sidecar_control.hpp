#pragma once
// The agent's side of the sidecar's control API (status, drain, shutdown, each carrying the
// control token), the checks a status reply must pass, the graceful stop of a sidecar, and the
// rule that turns an accepted status into the published DesktopServiceStatus.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/async_clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/process.hpp"
#include "sidecar/desktop_service_status.hpp"
#include "sidecar/sidecar_status.hpp"

namespace tessaryn {

inline constexpr std::string_view control_token_header = "x-tessaryn-control-token";
inline constexpr std::chrono::milliseconds agent_control_timeout{3000};
// How long a sidecar is given to exit after the drain and shutdown requests.
inline constexpr std::chrono::seconds agent_exit_wait{8};
// The agent reads status replies whole; this bounds what a broken peer can make it hold.
inline constexpr std::size_t agent_control_max_body = 4 * 1024 * 1024;

struct AgentControlClient {
  std::string base_url;  // "http://127.0.0.1:{port}"
  SecretString control_token;
  std::string instance_id;
  std::string agent_version;
  std::uint16_t port = 0;
  std::chrono::milliseconds timeout = agent_control_timeout;
};

// Never fails here (plain loopback sockets need nothing built up front); the supervisor keeps
// its sentence for the case.
Result<AgentControlClient> build_agent_control_client(std::uint16_t port, SecretString control_token,
                                                      std::string instance_id, std::string agent_version);

// GET /v1/control/status: 200, a body that reads as AgentControlStatus and passes every
// validity rule for this client's instance and version; else one of four sentences.
Task<Result<AgentControlStatus>> fetch_agent_control_status(const AgentControlClient& client);

// Drain, then shutdown (the first failure ends the requests silently), then up to 8 s for the
// process to exit, polled on `clock`; a process still running then is killed and reaped.
Task<void> stop_agent_gracefully(platform::ChildProcess& child, const AgentControlClient& client, AsyncClock& clock);

// The requests of the graceful stop, exposed for tests: the sentence of the first failure.
Task<Status> send_agent_lifecycle_requests(const AgentControlClient& client);

// Publishes an accepted status: RUNNING when ready and protected, else DEGRADED; the blocked
// applications go to `publish_blocked_applications` first; the record is rebuilt from the
// status alone with the run's restart count; then the status-change signal is raised.
Task<void> apply_agent_control_status(DesktopStatusCell& cell, const AgentControlStatus& status,
                                      std::uint32_t restart_count,
                                      const BlockedApplicationsSink& publish_blocked_applications = {});

// The record apply_agent_control_status publishes (step 3 of it), without side effects.
DesktopServiceStatus desktop_status_from_agent(const AgentControlStatus& status, std::uint32_t restart_count);

// A complete, independent copy of the current record.
Task<DesktopServiceStatus> snapshot_desktop_agent_state(DesktopStatusCell& cell);

}  // namespace tessaryn
