/*
 * Builds the endpoint's posture report from supervisor and guard snapshots and sends it to the
 * control plane as a signed heartbeat when due. report_endpoint_posture reads the device id,
 * fingerprints the report text with it and checks the shared PostureReportState. When a report is
 * due, it loads the endpoint identity and advances the stored counter. It then signs a message
 * over the id, counter, timestamp, nonce and the digest of the report text, and posts the body.
 * The reply updates the shared state: success records the fingerprint, and failure sets an
 * exponential back-off.
 */
#include "trust/posture_heartbeat.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/crypto.hpp"
#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "trust/credential_vault.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view counter_corrupt = "The endpoint heartbeat counter is corrupt.";
constexpr std::string_view counter_exhausted = "The endpoint heartbeat counter is exhausted.";

// A missing or unparseable bundle version reports as 0, which also sets offlineEnforcement to
// false in the report.
std::uint64_t policy_version_of(const SupervisorPosture& supervisor) {
  if (!supervisor.policy_bundle_version) return 0;
  return parse_counter_text(*supervisor.policy_bundle_version).value_or(0);
}

// The checks run in order of precedence: an active guard is ACTIVE even when permission is
// required, and an enabled, inactive guard with no REQUIRED permission is DEGRADED.
std::string_view protected_paste_state(const GuardPosture& guard) {
  if (!guard.supported) return "UNSUPPORTED";
  if (guard.active) return "ACTIVE";
  if (guard.permission == "REQUIRED") return "PERMISSION_REQUIRED";
  if (guard.enabled) return "DEGRADED";
  return "DISABLED";
}

// Reads and rewrites the counter in one vault update: an absent counter starts at 1, and a stored
// "41" becomes "42"; unparseable text or the largest uint64 fails.
Result<std::string> next_heartbeat_counter(CredentialVault& vault) {
  auto stored = vault.update(
      VaultEntry::device_heartbeat_counter,
      [](std::optional<std::string_view> current) -> Result<std::optional<SecretString>> {
        std::uint64_t next = 1;
        if (current) {
          auto value = parse_counter_text(*current);
          if (!value) return fail(std::string(counter_corrupt));
          if (*value == std::numeric_limits<std::uint64_t>::max()) return fail(std::string(counter_exhausted));
          next = *value + 1;
        }
        return SecretString(std::to_string(next));
      });
  if (!stored) return fail(std::move(stored.error()));
  // An update that leaves no stored value is reported as a corrupt counter.
  if (!*stored) return fail(std::string(counter_corrupt));
  return std::string((*stored)->expose());
}

// What the control plane answered, as the heartbeat reads it.
Status heartbeat_outcome(const ControlPlaneResult<ControlPlaneReply>& reply) {
  // Transport failures keep their own sentence, and non-2xx statuses get the status error built
  // from the body; a 2xx reply must still parse as strict JSON to count, though its content is not
  // used.
  if (!reply) return fail(reply.error().sentence);
  if (reply->status < 200 || reply->status > 299) {
    return fail(control_plane_status_error(reply->status, reply->body.expose()).sentence);
  }
  if (!parse_json_strict(reply->body.expose())) return fail(invalid_control_plane_reply(reply->status).sentence);
  return {};
}

}  // namespace

// Falls back to the process-wide vault when the context carries none.
CredentialVault& DeviceTrustContext::vault_or_process() const {
  return vault != nullptr ? *vault : process_credential_vault();
}


PostureReport build_posture_report(const SupervisorPosture& supervisor, const GuardPosture& guard) {
  const std::uint64_t policy_version = policy_version_of(supervisor);
  // A report counts as healthy only when the supervisor is running and reports "protected";
  // protectionHealthy below also needs the guard to be active whenever it is enabled.
  const bool healthy = supervisor.running && supervisor.protection == "protected";

  PostureReport report;
  report.agent_version = supervisor.version.value_or(std::string(agent_version));
  report.coverage_mode = healthy ? "INSPECTED" : "NOT_REPORTING";

  // ordered_json keeps insertion order for these objects, which are also sent as they are in the
  // heartbeat body.
  nlohmann::ordered_json capabilities = nlohmann::ordered_json::object();
  capabilities["networkSteering"] = "EXPLICIT_PROXY";
  capabilities["requestInspection"] = supervisor.running;
  capabilities["responseInspection"] = true;
  capabilities["domainDiscovery"] = true;
  capabilities["offlineEnforcement"] = policy_version != 0;
  capabilities["protectedPaste"] = guard.supported;
  capabilities["supportedClients"] = {"OpenAI-compatible clients", "Anthropic-compatible clients",
                                      "Managed MCP stdio clients"};

  nlohmann::ordered_json posture = nlohmann::ordered_json::object();
  posture["protectionHealthy"] = healthy && (!guard.enabled || guard.active);
  posture["policyVersion"] = policy_version;
  posture["policySyncedAt"] = nullptr;
  posture["bypassDetected"] = false;
  posture["nativeAdapterStatus"] = supervisor.running ? "ACTIVE" : "DEGRADED";
  posture["queuedEvents"] = supervisor.queued_events;
  posture["protectedPaste"] = std::string(protected_paste_state(guard));

  // The fingerprint and signed digest come from the canonical text of this document, which
  // includes osVersion as null; the body sent carries its parts but not this text.
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["agentVersion"] = report.agent_version;
  document["capabilities"] = capabilities;
  document["coverageMode"] = report.coverage_mode;
  document["osVersion"] = nullptr;
  document["posture"] = posture;
  report.text = encode_canonical_json(document);
  report.capabilities = std::move(capabilities);
  report.posture = std::move(posture);
  return report;
}

// Never due during back-off; otherwise due when the fingerprint is new or differs, or when there
// is no last success or it is at least posture_refresh_age old.
bool posture_report_due(const PostureReportState& state, std::string_view fingerprint, SteadyTime now) {
  if (state.retry_after && now < *state.retry_after) return false;
  if (!state.last_fingerprint || *state.last_fingerprint != fingerprint) return true;
  return !state.last_success || now - *state.last_success >= posture_refresh_age;
}

// The wait doubles with each failure, counting no further than the cap: failures 1, 2 and 3 give
// the base, twice the base and four times the base, each limited by the ceiling.
std::chrono::seconds posture_retry_wait(std::uint32_t failures) {
  if (failures == 0) return std::chrono::seconds(0);
  const std::uint32_t doublings = std::min(failures, posture_failure_cap) - 1;
  return std::min<std::chrono::seconds>(posture_retry_base * (std::int64_t{1} << doublings), posture_retry_ceiling);
}

// Success clears the back-off, so the next report is due only on a new fingerprint or after the
// refresh age.
void record_posture_success(PostureReportState& state, std::string fingerprint, SteadyTime now) {
  state.last_fingerprint = std::move(fingerprint);
  state.last_success = now;
  state.consecutive_failures = 0;
  state.retry_after.reset();
}

void record_posture_failure(PostureReportState& state, SteadyTime now) {
  // The count is clamped at the cap, which keeps the shift in posture_retry_wait bounded.
  state.consecutive_failures = std::min(state.consecutive_failures + 1, posture_failure_cap);
  state.retry_after = now + posture_retry_wait(state.consecutive_failures);
}

std::string heartbeat_message(std::string_view device_id, std::string_view counter, std::string_view timestamp,
                              std::string_view nonce, std::string_view posture_digest) {
  return signed_message_text({heartbeat_context, device_id, counter, timestamp, nonce, posture_digest});
}

Task<Status> report_endpoint_posture(std::shared_ptr<Locked<PostureReportState>> state, PostureSources sources,
                                     DeviceTrustContext context) {
  // A missing device id means there is nothing to report for, so the call ends without error;
  // other vault errors fail.
  CredentialVault& vault = context.vault_or_process();
  Clock& clock = *context.clock;
  auto device_id = vault.read(VaultEntry::device_id);
  if (!device_id) {
    if (device_id.error().is_missing()) co_return Status{};
    co_return fail(fmt_credential_store_error(device_id.error()));
  }

  Task<Result<SupervisorPosture>> snapshot = sources.supervisor();
  const Result<SupervisorPosture> supervisor = co_await std::move(snapshot);
  if (!supervisor) co_return fail(supervisor.error());
  const GuardPosture guard = sources.guard();
  const PostureReport report = build_posture_report(*supervisor, guard);
  // The device id leads the fingerprint, so the same report from a different device id never
  // counts as already sent.
  std::string fingerprint(device_id->expose());
  fingerprint += ':';
  fingerprint += report.text;

  // Due-ness is decided before the identity, counter or nonce are touched, so a report that is not
  // due spends no counter value.
  const bool due = state->with([&](PostureReportState& s) { return posture_report_due(s, fingerprint, clock.steady_now()); });
  if (!due) co_return Status{};

  auto identity = load_or_create_endpoint_identity(vault, context.identity);
  if (!identity) co_return fail(std::move(identity.error()));
  // The counter advances before the send, so a failed send still uses up its value, and each
  // heartbeat carries a larger counter.
  auto counter = next_heartbeat_counter(vault);
  if (!counter) co_return fail(std::move(counter.error()));
  const std::string timestamp = signed_message_timestamp(clock.now());
  auto nonce = generate_enrollment_material(24, context.identity);
  if (!nonce) co_return fail(std::move(nonce.error()));
  // The signature covers the SHA-256 of the canonical report text rather than the body as sent.
  const std::string digest = sha256_hex(report.text);
  auto signature = sign_with_endpoint_key(identity->private_key.expose(),
                                          heartbeat_message(device_id->expose(), *counter, timestamp, *nonce, digest));
  if (!signature) co_return fail(std::move(signature.error()));
  // The id is validated before it goes into both the body and the request path.
  auto checked_id = validate_endpoint_identifier(device_id->expose());
  if (!checked_id) co_return fail(std::move(checked_id.error()));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["deviceId"] = *checked_id;
  body["counter"] = *counter;
  body["timestamp"] = timestamp;
  body["nonce"] = *nonce;
  body["signature"] = *signature;
  body["coverageMode"] = report.coverage_mode;
  body["capabilities"] = report.capabilities;
  body["posture"] = report.posture;
  body["agentVersion"] = report.agent_version;
  Task<ControlPlaneResult<ControlPlaneReply>> sending = send_control_plane_request(
      context.control_plane, "/api/endpoint-devices/" + *checked_id + "/heartbeat", std::move(body));
  const ControlPlaneResult<ControlPlaneReply> reply = co_await std::move(sending);
  const Status outcome = heartbeat_outcome(reply);

  // Both outcomes take a fresh steady time after the reply, so back-off is counted from when the
  // answer came.
  state->with([&](PostureReportState& s) {
    if (outcome) {
      record_posture_success(s, std::move(fingerprint), clock.steady_now());
    } else {
      record_posture_failure(s, clock.steady_now());
    }
  });
  co_return outcome;
}

}  // namespace tessaryn
