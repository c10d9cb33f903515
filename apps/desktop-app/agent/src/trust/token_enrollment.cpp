/*
 * Enrols the device with a token an administrator issued, always under the activation lock. It
 * refuses a managed device, a credential store that fails its probe and a device already enrolled,
 * then checks and trims the token and sends it with the device's identity to the control plane's
 * enrol path. The reply is accepted only when it names this device's key and approves the desktop
 * agent; its identifiers are validated and committed all or nothing. Only after that are the
 * browser authorization listeners ended and provisioning started. The token secret is cleared once
 * it has been checked, and the checked copy once it is in the request body.
 */
#include "trust/token_enrollment.hpp"

#include <utility>

#include "base/constants.hpp"
#include "base/text.hpp"
#include "trust/authorization_callback.hpp"
#include "trust/control_plane.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/service_grants.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

namespace sentence {
constexpr std::string_view managed = "This device is managed. Update its enrollment through device management.";
// Ends with a space because the store's own error text is appended after it.
constexpr std::string_view cannot_store = "Tessaryn cannot store device credentials on this device. ";
constexpr std::string_view already_connected = "This device is already connected to an Tessaryn organization.";
constexpr std::string_view token_invalid = "The device enrollment token is invalid or expired.";
constexpr std::string_view incompatible = "Tessaryn returned an incompatible device enrollment.";
constexpr std::string_view approval_not_encoded = "The device service approval could not be encoded.";
constexpr std::string_view active = "Desktop protection is active on this device.";
}  // namespace sentence

constexpr std::string_view enroll_path = "/api/endpoint-devices/enroll";

// ASCII only, so each byte of a multi-byte UTF-8 character fails.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The checks of the reply that fit it to this device and this agent.
bool fits_device(const EnrollmentReply& reply, std::string_view own_thumbprint) {
  if (reply.public_key_algorithm != "ED25519") return false;
  if (reply.service_grant_signature_version != service_grant_context) return false;
  // Only a 64-character thumbprint is passed on to the comparison with this device's own.
  if (reply.public_key_thumbprint.size() != 64) return false;
  if (!constant_time_equals(reply.public_key_thumbprint, own_thumbprint)) return false;
  if (reply.approved_services.empty()) return false;
  bool desktop_agent = false;
  // Each listed service must parse exactly, so one unknown name rejects the whole reply, and the
  // desktop agent must be among them: ["MCP_AGENT"] fails, ["DESKTOP_AGENT","AI_GATEWAY"] passes.
  for (const std::string& text : reply.approved_services) {
    if (!parse_endpoint_service(text)) return false;
    if (text == "DESKTOP_AGENT") desktop_agent = true;
  }
  return desktop_agent;
}

// Runs only inside enroll_with_token, which holds the activation lock for the whole run.
Task<Result<BrowserEnrollmentStatus>> enroll_locked(EnrollmentServicesPtr services, AppState state,
                                             std::shared_ptr<SecretString> token) {
  CredentialVault& vault = services->the_vault();
  auto managed = services->read_managed_enrollment();
  if (!managed) co_return fail(std::move(managed.error()));
  if (*managed) co_return fail(std::string(sentence::managed));
  if (auto probed = probe_credential_store(vault); !probed) {
    co_return fail(std::string(sentence::cannot_store) + fmt_credential_store_error(probed.error()));
  }
  auto enrolled = check_stored_identity_complete(vault);
  if (!enrolled) co_return fail(std::move(enrolled.error()));
  // A half-stored identity (only one of device and organisation id) is already an error at the
  // line above; stored desktop agent credentials alone also count as connected.
  if (*enrolled || load_desktop_agent_credentials(vault)) co_return fail(std::string(sentence::already_connected));

  // A null token is checked as the empty text and fails the length check.
  auto checked = check_enrollment_token(token ? token->expose() : std::string_view());
  // Cleared whether or not the check passed; the checked copy is cleared once it is in the body.
  if (token) token->clear();
  if (!checked) co_return fail(std::move(checked.error()));
  // Loaded or created only after the token passes, so a bad token never creates a key.
  auto identity = load_or_create_endpoint_identity(vault, services->identity);
  if (!identity) co_return fail(std::move(identity.error()));

  nlohmann::json body = nlohmann::json::object();
  body["agentVersion"] = "0.4.1";
  body["displayName"] = "Tessaryn on this Windows device";
  body["immutableDeviceId"] = identity->immutable_device_id;
  body["os"] = "WINDOWS";
  body["publicKeyAlgorithm"] = "ED25519";
  body["publicKeyPem"] = identity->public_key_pem;
  body["token"] = std::string(checked->expose());
  checked->clear();
  auto body_text = sorted_json_body(std::move(body));
  // A body that cannot be serialized is reported with the invalid-token sentence.
  if (!body_text) co_return fail(std::string(sentence::token_invalid));
  Task<ControlPlaneResult<ControlPlaneReply>> send =
      send_control_plane_request(services->control_plane, std::string(enroll_path), std::move(*body_text));
  auto sent = co_await std::move(send);
  if (!sent) co_return fail(std::move(sent.error().sentence));
  auto reply = read_control_plane_reply<EnrollmentReply>(*sent);
  if (!reply) co_return fail(std::move(reply.error().sentence));

  if (!fits_device(*reply, identity->public_key_thumbprint)) co_return fail(std::string(sentence::incompatible));
  // Both identifiers are checked only after the reply fits this device, and before anything is
  // written.
  if (auto id = validate_endpoint_identifier(reply->device_id); !id) co_return fail(std::move(id.error()));
  if (auto id = validate_endpoint_identifier(reply->organization_id.expose()); !id) co_return fail(std::move(id.error()));
  // Stored as a compact JSON array in the reply's order.
  auto approved = encode_json_string_list(reply->approved_services);
  if (!approved) co_return fail(std::string(sentence::approval_not_encoded));
  if (auto committed = commit_enrollment_credentials(vault, reply->device_id, reply->organization_id.expose(), *approved,
                                                     reply->public_key_thumbprint);
      !committed) {
    co_return fail(std::move(committed.error()));
  }
  // Reached only after the commit, so any earlier failure leaves the listeners running.
  end_authorization_callback_servers(state);
  Task<Status> provision = provision_and_start_desktop_agent(services, state);
  auto provisioned = co_await std::move(provision);
  // The credentials stay committed when provisioning fails; resume_pending_service_activation
  // finishes the job at the next start-up.
  if (!provisioned) co_return fail(std::move(provisioned.error()));
  co_return BrowserEnrollmentStatus{"ACTIVE", std::string(sentence::active)};
}

}  // namespace

Result<SecretString> check_enrollment_token(std::string_view token) {
  const std::string_view trimmed = trim(token);
  // Example: a 63-character token fails however its characters look; once valid is false the loop
  // cannot set it back.
  bool valid = trimmed.size() >= 64 && trimmed.size() <= 256 && trimmed.starts_with(constants::enrolment_token_prefix);
  for (char c : trimmed) valid = valid && token_char(c);
  if (!valid) return fail(std::string(sentence::token_invalid));
  return SecretString(trimmed);
}

Task<Result<BrowserEnrollmentStatus>> enroll_with_token(EnrollmentServicesPtr services, AppState state,
                                                 std::shared_ptr<SecretString> token) {
  Task<AsyncMutex::Guard> take = state.activation_lock->lock();
  // The guard lives in this frame until the run below finishes, so enrolments and other
  // activations that take this lock run one at a time.
  AsyncMutex::Guard guard = co_await std::move(take);
  Task<Result<BrowserEnrollmentStatus>> run = enroll_locked(std::move(services), state, std::move(token));
  co_return co_await std::move(run);
}

}  // namespace tessaryn
