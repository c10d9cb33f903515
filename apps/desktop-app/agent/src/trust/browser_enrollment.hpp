#pragma once
// Browser enrolment: the device registers a PKCE-protected authorization with the control
// plane, keeps it in the vault, listens on loopback for the browser's return and opens the
// system browser; the callback (loopback or a link of the agent's scheme) is then checked, its
// code exchanged for the device's enrolment, the enrolment stored and provisioned. Also the
// pieces token enrolment shares: the store probe, the status reply and its JSON.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "base/time.hpp"
#include "base/url.hpp"
#include "core/agent_operations.hpp"
#include "core/app_state.hpp"
#include "shell/shell.hpp"
#include "trust/credential_vault.hpp"
#include "trust/enrollment_services.hpp"

namespace tessaryn {

inline constexpr std::string_view enrollment_status_event = "endpoint-enrollment-status";
inline constexpr std::string_view device_authorization_host = "device-authorization";
inline constexpr std::string_view custom_scheme_redirect_uri = "tessaryn://device-authorization";


// The control plane's enrolment of this device, as the exchange and token enrolment return it.
struct EnrollmentReply {
  std::string device_id;
  SecretString organization_id;
  std::vector<std::string> approved_services;
  std::string public_key_thumbprint;
  std::string public_key_algorithm;
  std::string service_grant_signature_version;
};
const JsonRecord<EnrollmentReply>& json_record(std::type_identity<EnrollmentReply>);

// A JSON object as compact text with its members in byte order of their names, held as a
// secret; the value's strings are wiped.
Result<SecretString> sorted_json_body(nlohmann::json value);

// The browser authorization in progress, kept as JSON in "enrollment.browser-pending".
struct PendingAuthorization {
  std::string request_id;
  SecretString state;
  SecretString code_verifier;
  std::string browser_url;
  std::string expires_at;
  std::string redirect_uri = std::string(custom_scheme_redirect_uri);
  std::string locale = "en";
  std::string created_at;
};
Result<PendingAuthorization> deserialize_pending_authorization(std::string_view json);
Result<std::string> serialize_pending_authorization(const PendingAuthorization& record);
Result<PendingAuthorization> load_pending_authorization(CredentialVault& vault);

// True when the text is no RFC 3339 date-time or lies more than 30 s before `now`.
bool authorization_expired(std::string_view expires_at, SystemTime now);
// "en", "es", "de", "fr", "it" or "pl"; anything else is "en".
std::string pick_callback_locale(std::optional<std::string_view> locale);

// Proves the vault can be written and read back before anything is enrolled.
VaultResult<void> probe_credential_store(CredentialVault& vault);

void set_active_authorization(const AppState& state, std::optional<std::string> request_id);

// Scheme "tessaryn", host exactly "device-authorization", path empty or "/", and no port,
// user name, password or fragment (an empty fragment counts). The query is not looked at.
bool is_device_authorization_callback(const Url& url);

// A callback's outcome: the code, or the control plane's refusal with its sentence.
struct AuthorizationCode {
  SecretString code;
  SecretString state;
};
struct AuthorizationRefusal {
  std::string error;
  std::string message;
  SecretString state;
};
using AuthorizationCallback = std::variant<AuthorizationCode, AuthorizationRefusal>;
Result<AuthorizationCallback> parse_authorization_callback(std::string_view callback_url,
                                                           const PendingAuthorization& record, SystemTime now);

// The IPC command: a new authorization (browser opened), the same one again within 90 s, or
// provisioning of an enrolled device.
Task<Result<BrowserEnrollmentStatus>> begin_browser_enrollment(EnrollmentServicesPtr services, AppHandle app, AppState state,
                                                        std::optional<std::string> locale);

// Checks the callback, exchanges its code, stores and provisions the enrolment, then tells the
// page through "endpoint-enrollment-status" and brings the main window forward.
Task<Status> complete_browser_enrollment(EnrollmentServicesPtr services, AppHandle app, std::string callback_url);
// The same, its result dropped (the page learns it through the event).
Task<void> run_browser_enrollment_completion(EnrollmentServicesPtr services, AppHandle app, std::string callback_url);

}  // namespace tessaryn
