#pragma once
// Service grants: every service the control plane approved for the device gets its own
// credential in two signed steps, PREPARE (the credential comes back once and is kept as
// pending) and ACTIVATE (the credential moves to the service's entry); CANCEL withdraws a
// prepared grant whose credential could not be kept. Also the all-or-nothing write of the
// enrolment results, the provisioning run both enrolment ways end with, and its resumption at
// start-up.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "core/app_state.hpp"
#include "trust/credential_vault.hpp"
#include "trust/enrollment_services.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {

enum class EndpointService : std::uint8_t { desktop_agent, mcp_agent, ai_gateway };

// "DESKTOP_AGENT", "MCP_AGENT", "AI_GATEWAY".
std::string_view endpoint_service_text(EndpointService service);
VaultEntry service_credential_entry(EndpointService service);
VaultEntry service_grant_id_entry(EndpointService service);
// Exact, byte for byte.
Result<EndpointService> parse_endpoint_service(std::string_view text);

// Lengths first, then bytes.
bool string_equals(std::string_view a, std::string_view b);
// Letters and digits of any script, "-", "/", ":" and "_" (the empty name passes).
Result<std::string> new_event_name(std::string_view name);
// A compact JSON array of the texts, in order.
Result<std::string> encode_json_string_list(std::span<const std::string> texts);

// The one grant that is prepared and not yet activated.
struct PendingServiceGrant {
  std::string grant_id;
  std::string service;
};
Result<PendingServiceGrant> parse_pending_service_grant(std::string_view json);

enum class GrantOperation : std::uint8_t { prepare, activate, cancel };
std::string_view grant_operation_text(GrantOperation operation);

// The body of every grant request; members without a value are left out.
struct GrantProof {
  std::string device_id;
  std::string counter;
  std::string timestamp;
  std::string nonce;
  std::string signature;
  std::string service;
  std::optional<std::string> prepare_request_id;
  std::optional<std::string> grant_id;
  std::optional<std::uint32_t> expires_in_days;
};
nlohmann::ordered_json grant_proof_json(const GrantProof& proof);

// {"expiresInDays":..,"grantId":..,"prepareRequestId":..,"service":..} with null for what the
// operation has none of, and its SHA-256 in lower-case hex.
std::string grant_binding_text(const std::optional<std::uint32_t>& expires_in_days,
                               const std::optional<std::string>& grant_id,
                               const std::optional<std::string>& prepare_request_id, std::string_view service);
std::string grant_binding_digest(std::string_view binding);

// Takes the next counter (spent even when the request fails), the time and a nonce, and signs
// the seven lines with the device key.
Result<GrantProof> sign_grant_proof(const EnrollmentServices& services, std::span<const std::uint8_t> private_key,
                                    GrantOperation operation, std::string_view device_id, std::string_view service,
                                    std::optional<std::string> prepare_request_id, std::optional<std::string> grant_id,
                                    std::optional<std::uint32_t> expires_in_days);

// The approved services as stored; ["DESKTOP_AGENT"] when none are stored.
Result<std::vector<std::string>> read_approved_services(CredentialVault& vault);
Result<bool> all_approved_services_granted(CredentialVault& vault);

// Reads the earlier values of approved services, organisation id, thumbprint and device id
// (one that cannot be read, other than missing, ends the commit with nothing written), writes
// them in this order and then deletes the pending browser authorization; when a step fails, the
// four entries get their earlier values back (or are deleted when they had none) and the failed
// step's error is returned.
Result<void> commit_enrollment_credentials(CredentialVault& vault, std::string_view device_id,
                                           std::string_view organization_id, std::string_view approved_services_json,
                                           std::string_view public_key_thumbprint);

// Activates a stored pending grant (or prepares and activates one per approved service still
// without its credential), checks the policy once and gives the desktop agent's credentials.
Task<Result<DesktopAgentCredentials>> provision_service_grant(EnrollmentServicesPtr services);
// The stored pending grant, activated: gives its credential.
Task<Result<SecretString>> activate_pending_service_grant(EnrollmentServicesPtr services,
                                                          std::shared_ptr<const EndpointIdentity> identity,
                                                          std::string device_id);

// Provisioning, then the desktop agent's start with what it gave.
Task<Status> provision_and_start_desktop_agent(EnrollmentServicesPtr services, AppState state);

// Start-up: finishes provisioning of an enrolled device that still lacks credentials. False
// when there was nothing to do (managed device, not enrolled, everything granted).
Task<Result<bool>> resume_pending_service_activation(EnrollmentServicesPtr services, AppState state);

// Shared with the enrolment ways: whether an entry holds a value (missing is false).
Result<bool> vault_entry_present(CredentialVault& vault, VaultEntry entry);
// Both device id and organisation id stored: true; neither: false; one: its sentence.
Result<bool> check_stored_identity_complete(CredentialVault& vault);

}  // namespace tessaryn
