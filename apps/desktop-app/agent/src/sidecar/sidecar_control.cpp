/*
 * Talks to a sidecar agent over loopback HTTP and turns its replies into the published desktop
 * service record. Every request comes from control_request, which uses the client's port and
 * control token. fetch_agent_control_status parses a status reply and checks it against the
 * client's instance id and version; lifecycle_request posts and checks the accepted reply's
 * lifecycle. stop_agent_gracefully sends drain then shutdown, then polls the child until it exits
 * or the deadline forces a kill. apply_agent_control_status builds a record with
 * desktop_status_from_agent and swaps it into the shared DesktopStatusCell under its write lock,
 * which snapshot_desktop_agent_state reads under the read lock.
 */
#include "sidecar/sidecar_control.hpp"

#include <algorithm>
#include <thread>

#include "core/status_signal.hpp"
#include "sidecar/loopback_http.hpp"

namespace tessaryn {

namespace {

// One sentence shared by the status fetch and the lifecycle requests for the case where no reply
// arrives at all.
constexpr std::string_view no_response = "The desktop-agent control endpoint did not respond.";
// Caps how many recent activity items reach the published record, separately from the larger cap
// that validation allows in a status.
constexpr std::size_t published_recent_items = 8;
// Interval between exit checks; with the 8 s agent_exit_wait that is roughly 8000 / 25 = 320
// checks before a kill.
constexpr std::chrono::milliseconds exit_poll{25};

// Every control request carries the token header, and the secret is exposed only into that header
// value.
LoopbackRequest control_request(const AgentControlClient& client, std::string_view method, std::string_view path) {
  LoopbackRequest request;
  request.method = method;
  request.url = LoopbackUrl{client.port, std::string(path)};
  request.headers.emplace_back(control_token_header, client.control_token.expose());
  return request;
}

// Requires a 202 whose body is accepted and names `expected`, e.g. a drain request answered with
// accepted true and lifecycle "stopping" fails as forged. Each earlier stage (no reply, other
// status, unread body, unparsable body) has its own sentence.
Task<Status> lifecycle_request(const AgentControlClient& client, std::string_view path, std::string_view expected) {
  const LoopbackRequest request = control_request(client, "POST", path);
  // The expected status and the body cap go to the exchange; an empty reply is reported as no
  // response.
  auto reply = co_await loopback_http_exchange(request, 202, client.timeout, agent_control_max_body);
  if (!reply) co_return fail(std::string(no_response));
  if (reply->status != 202) co_return fail("The desktop-agent rejected a lifecycle request.");
  // A reply whose body was not read is treated as malformed even when its status is 202.
  if (!reply->body_read) co_return fail("The desktop-agent returned a malformed lifecycle response.");
  auto accepted = parse_accepted_control_response(reply->body);
  if (!accepted) co_return fail("The desktop-agent returned a malformed lifecycle response.");
  if (!accepted->accepted || accepted->lifecycle != expected)
    co_return fail("The desktop-agent returned a forged lifecycle response.");
  co_return Status{};
}

}  // namespace

// Each listed state maps to its upper-case name; a value outside the listed cases falls through to
// "STOPPED".
std::string_view desktop_service_state_name(DesktopServiceState state) {
  switch (state) {
    case DesktopServiceState::Starting:
      return "STARTING";
    case DesktopServiceState::Running:
      return "RUNNING";
    case DesktopServiceState::Degraded:
      return "DEGRADED";
    case DesktopServiceState::Stopped:
      return "STOPPED";
    case DesktopServiceState::CrashLoop:
      return "CRASH_LOOP";
  }
  return "STOPPED";
}

DesktopServiceStatus reset_desktop_agent_state() { return DesktopServiceStatus{}; }

// Substring match, so the sentence counts anywhere inside a longer message.
bool is_device_unenrolled_message(std::string_view text) {
  return text.find(device_unenrolled_sentence) != std::string_view::npos;
}

// Always succeeds. base_url is derived from the port, but the requests themselves are addressed
// through `port` in LoopbackUrl.
Result<AgentControlClient> build_agent_control_client(std::uint16_t port, SecretString control_token,
                                                      std::string instance_id, std::string agent_version) {
  AgentControlClient client;
  client.base_url = loopback_base_url(port);
  client.control_token = std::move(control_token);
  client.instance_id = std::move(instance_id);
  client.agent_version = std::move(agent_version);
  client.port = port;
  return client;
}

// Only a status that parses and passes validate_agent_control_status for this client's instance id
// and version is returned; every other outcome becomes one of four fixed sentences.
Task<Result<AgentControlStatus>> fetch_agent_control_status(const AgentControlClient& client) {
  const LoopbackRequest request = control_request(client, "GET", "/v1/control/status");
  auto reply = co_await loopback_http_exchange(request, 200, client.timeout, agent_control_max_body);
  if (!reply) co_return fail(std::string(no_response));
  if (reply->status != 200) co_return fail("The desktop-agent control endpoint rejected the controller.");
  if (!reply->body_read) co_return fail("The desktop-agent returned a malformed status response.");
  auto status = parse_agent_control_status(reply->body);
  if (!status) co_return fail("The desktop-agent returned a malformed status response.");
  if (!validate_agent_control_status(*status, client.instance_id, client.agent_version))
    co_return fail("The desktop-agent control identity could not be verified.");
  co_return std::move(*status);
}

// Drain must be accepted before shutdown is sent; a drain failure returns at once and shutdown is
// never requested.
Task<Status> send_agent_lifecycle_requests(const AgentControlClient& client) {
  auto drained = co_await lifecycle_request(client, "/v1/control/drain", "draining");
  if (!drained) co_return drained;
  co_return co_await lifecycle_request(client, "/v1/control/shutdown", "stopping");
}

Task<void> stop_agent_gracefully(platform::ChildProcess& child, const AgentControlClient& client, AsyncClock& clock) {
  // A failed request only shortens the way to the exit wait.
  (void)co_await send_agent_lifecycle_requests(client);
  // The deadline counts from after the lifecycle requests, so their own time is not part of
  // agent_exit_wait.
  const SteadyTime deadline = clock.steady_now() + agent_exit_wait;
  for (;;) {
    auto exited = child.try_wait();
    // Polling stops when try_wait yields no value or reports that the child exited; only a
    // definite "still running" keeps the loop going.
    if (!exited || *exited) break;
    // Past the deadline the child is killed and then waited on so that it is reaped; failures of
    // both calls are ignored.
    if (clock.steady_now() >= deadline) {
      (void)child.kill();
      (void)child.wait();
      break;
    }
    co_await clock.sleep_for(exit_poll);
  }
}

// The state is Running only when lifecycle is exactly "ready" and protection is exactly
// "protected". For example, "ready" with "degraded" gives Degraded.
DesktopServiceStatus desktop_status_from_agent(const AgentControlStatus& status, std::uint32_t restart_count) {
  DesktopServiceStatus record;
  record.state = status.lifecycle == "ready" && status.protection == "protected" ? DesktopServiceState::Running
                                                                                 : DesktopServiceState::Degraded;
  record.instance_id = status.instance_id;
  record.version = status.version;
  record.lifecycle = status.lifecycle;
  record.protection = status.protection;
  record.policy_bundle_version = status.policy.bundle_version;
  record.prompt_evidence_enabled = status.policy.prompt_evidence_enabled;
  record.policy_source = status.policy.source;
  record.queued_events = status.telemetry.queued;
  // A policy error takes precedence; the telemetry delivery error shows only when the policy
  // reports none.
  record.last_error = status.policy.last_error ? status.policy.last_error : status.telemetry.last_delivery_error;
  const auto& activity = status.telemetry.activity;
  record.activity.blocked = activity.blocked;
  record.activity.redacted = activity.redacted;
  record.activity.coached = activity.coached;
  record.activity.approval_requested = activity.approval_requested;
  // For example, 12 recent items publish the first 8, and 3 items publish all 3.
  const std::size_t kept = std::min(activity.recent.size(), published_recent_items);
  for (std::size_t i = 0; i < kept; ++i) {
    const auto& item = activity.recent[i];
    record.activity.recent.push_back({item.occurred_at, item.decision, item.app_domain, item.detector_types});
  }
  record.blocked_applications = status.policy.blocked_applications;
  record.restart_count = restart_count;
  return record;
}

Task<void> apply_agent_control_status(DesktopStatusCell& cell, const AgentControlStatus& status,
                                      std::uint32_t restart_count,
                                      const BlockedApplicationsSink& publish_blocked_applications) {
  // The blocker first, so that its pass may already run when the record is visible.
  if (publish_blocked_applications) publish_blocked_applications(status.policy.blocked_applications);
  // The record is built before the lock is taken, so the write lock is held only for the move.
  DesktopServiceStatus record = desktop_status_from_agent(status, restart_count);
  {
    auto guard = co_await cell.lock.write();
    cell.status = std::move(record);
  }
  // The signal is raised after the guard's scope ends, so a listener that takes a snapshot sees
  // the new record.
  notify_status_changed();
}

// Takes a shared read lock and returns the record copied while it is held.
Task<DesktopServiceStatus> snapshot_desktop_agent_state(DesktopStatusCell& cell) {
  auto guard = co_await cell.lock.read();
  co_return cell.status;
}

}  // namespace tessaryn
