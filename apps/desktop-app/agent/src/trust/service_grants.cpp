/*
 * Issues and activates the per-service credentials that an enrolled device holds, in two steps
 * with the control plane: PREPARE returns a raw key once, and the key is kept in the vault as the
 * single pending grant; ACTIVATE confirms it, and the key then moves to that service's credential
 * entry. Every grant request carries a proof signed with the device key over a counter, a
 * timestamp, a nonce and a digest of the fields the request binds. provision_service_grant
 * finishes any pending grant, then walks the approved services and returns the desktop-agent
 * credential for launch. resume_pending_service_activation reruns that walk under the activation
 * lock for an enrolled, unmanaged device that still lacks a grant. Vault helpers read the approved
 * services, check that the stored identity is complete, and commit the enrolment values with a
 * rollback.
 */
#include "trust/service_grants.hpp"

#include <array>
#include <utility>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "trust/control_plane.hpp"
#include "trust/endpoint_identity.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

namespace sentence {
constexpr std::string_view unsupported_service = "Tessaryn returned an unsupported endpoint service.";
constexpr std::string_view approval_corrupt = "The stored endpoint service approval is corrupt.";
constexpr std::string_view invalid_grant_reply = "Tessaryn returned an invalid service grant response.";
// Given when the PREPARE reply has no raw key, or does not mark it as issued once; the key cannot
// be fetched again.
constexpr std::string_view credential_not_returned =
    "The prepared service credential was not returned. Start enrollment again after the pending grant expires.";
constexpr std::string_view pending_not_encoded = "The prepared service grant could not be encoded.";
// The vault's error text is appended to this sentence once the control plane has confirmed the
// cancel.
constexpr std::string_view cancelled_prefix =
    "The service credential was not saved and the prepared grant was cancelled: ";
// Used when the cancel could not be signed or sent, or was refused, after a failed vault write;
// the prepared grant may then still be live.
constexpr std::string_view cancel_unconfirmed =
    "The service credential was not saved. Tessaryn could not confirm cancellation of the prepared grant; an "
    "administrator should revoke this endpoint before retrying.";
constexpr std::string_view pending_corrupt = "The pending service grant is corrupt.";
// Without a start there is no packaged desktop agent to run, as when it could not be loaded.
constexpr std::string_view no_desktop_agent_start = "The packaged desktop-agent supervisor is unavailable.";
constexpr std::string_view invalid_activation_reply = "Tessaryn returned an invalid service activation response.";
constexpr std::string_view identity_incomplete =
    "The stored endpoint identity is incomplete. Revoke this endpoint in Tessaryn before enrolling it again.";
}  // namespace sentence

// Sent as expiresInDays in PREPARE proofs only; ACTIVATE and CANCEL pass none, so their binding
// text carries null.
constexpr std::uint32_t grant_lifetime_days = 90;

// Links each service to its wire text, the vault entry of its credential and the vault entry of
// its grant id.
struct ServiceRow {
  EndpointService service;
  std::string_view text;
  VaultEntry credential;
  VaultEntry grant_id;
};
// row_of indexes this array by the enum's numeric value, so each row must sit at the index equal
// to its service's value, and every service value must be below 3.
constexpr std::array<ServiceRow, 3> service_rows{{
    {EndpointService::desktop_agent, "DESKTOP_AGENT", VaultEntry::grant_desktop_agent, VaultEntry::grant_desktop_agent_id},
    {EndpointService::mcp_agent, "MCP_AGENT", VaultEntry::grant_mcp_agent, VaultEntry::grant_mcp_agent_id},
    {EndpointService::ai_gateway, "AI_GATEWAY", VaultEntry::grant_ai_gateway, VaultEntry::grant_ai_gateway_id},
}};

const ServiceRow& row_of(EndpointService service) { return service_rows[static_cast<std::size_t>(service)]; }

// Turns a vault error into the sentence shown to the user.
std::string store_text(const CredentialStoreError& error) { return fmt_credential_store_error(error); }

// The replies of the three grant requests. Strings that may hold a credential are wiped by
// their holders.
struct PrepareGrantResponse {
  std::string grant_id;
  std::string service;
  std::string status;
  // Null in the reply leaves this empty, which prepare_service_grant reports as a credential not
  // returned.
  std::optional<std::string> raw_key;
  // Must be true before the raw key is accepted.
  bool issued_once = false;
};
struct ActivateGrantResponse {
  std::string grant_id;
  std::string service;
  std::string status;
};

// Unknown members are skipped, so replies with extra fields still parse; a member that fails to
// match its field fails the whole parse.
const JsonRecord<PrepareGrantResponse>& json_record(std::type_identity<PrepareGrantResponse>) {
  static const JsonRecord<PrepareGrantResponse> record{
      {field("grantId", &PrepareGrantResponse::grant_id), field("service", &PrepareGrantResponse::service),
       field("status", &PrepareGrantResponse::status), field("rawKey", &PrepareGrantResponse::raw_key, nullable()),
       field("issuedOnce", &PrepareGrantResponse::issued_once)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// Shared by the ACTIVATE and CANCEL replies; only grantId, service and status are read.
const JsonRecord<ActivateGrantResponse>& json_record(std::type_identity<ActivateGrantResponse>) {
  static const JsonRecord<ActivateGrantResponse> record{
      {field("grantId", &ActivateGrantResponse::grant_id), field("service", &ActivateGrantResponse::service),
       field("status", &ActivateGrantResponse::status)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

}  // namespace

// Refuses unknown members, so a stored pending entry with any extra member fails to parse and is
// reported as corrupt.
const JsonRecord<PendingServiceGrant>& json_record(std::type_identity<PendingServiceGrant>) {
  static const JsonRecord<PendingServiceGrant> record{
      {field("grantId", &PendingServiceGrant::grant_id), field("service", &PendingServiceGrant::service)},
      JsonRecordOptions{.unknown = UnknownMembers::refuse, .array_form = ArrayForm::none}};
  return record;
}

// All three lookups go through row_of and so share its range precondition.
std::string_view endpoint_service_text(EndpointService service) { return row_of(service).text; }
VaultEntry service_credential_entry(EndpointService service) { return row_of(service).credential; }
VaultEntry service_grant_id_entry(EndpointService service) { return row_of(service).grant_id; }

// Exact, case-sensitive match against the table: "MCP_AGENT" gives mcp_agent, while "mcp_agent" or
// " MCP_AGENT" fail with the unsupported-service sentence.
Result<EndpointService> parse_endpoint_service(std::string_view text) {
  for (const ServiceRow& row : service_rows) {
    if (string_equals(row.text, text)) return row.service;
  }
  return fail(std::string(sentence::unsupported_service));
}

// Compares lengths first and then the bytes; the result equals plain ==.
bool string_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a == b;
}

// Walks the name one UTF-8 code point at a time and returns it unchanged, or fails with the whole
// name in the sentence. An empty name passes and yields an empty string. Example: "build/step:1"
// passes; "café" passes because é is 0xE9, at or above 0xC0; "a.b" fails at '.', and "a b" fails
// at the space.
Result<std::string> new_event_name(std::string_view name) {
  for (std::size_t pos = 0; pos < name.size();) {
    const Utf8Step step = decode_utf8_at(name, pos);
    // A malformed UTF-8 sequence rejects the name before any character test.
    if (!step.valid) return fail("The event name is invalid: " + std::string(name));
    const char32_t c = step.code_point;
    const bool ascii_ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '/' || c == ':' || c == '_';
    // Beyond ASCII, letters and digits of other scripts pass; white space, controls and the
    // general punctuation block do not.
    const bool other_ok = c >= 0xC0 && !is_unicode_white_space(c) && !(c >= 0x2000 && c <= 0x206F) && c != 0xD7 &&
                          c != 0xF7;
    if (!ascii_ok && !other_ok) return fail("The event name is invalid: " + std::string(name));
    pos += step.length;
  }
  return std::string(name);
}

// Keeps the given order and any duplicates, for example {"DESKTOP_AGENT","AI_GATEWAY"} gives
// ["DESKTOP_AGENT","AI_GATEWAY"]; a failure to dump is passed on.
Result<std::string> encode_json_string_list(std::span<const std::string> texts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const std::string& text : texts) list.push_back(text);
  return dump_json_checked(list);
}

// Every parse failure, whether bad JSON, a missing member or an extra one, becomes the single
// pending-corrupt sentence.
Result<PendingServiceGrant> parse_pending_service_grant(std::string_view json) {
  auto parsed = parse_json_as<PendingServiceGrant>(json);
  if (!parsed) return fail(std::string(sentence::pending_corrupt));
  return std::move(*parsed);
}

// The operation word placed in the signed message, so a proof signed for one operation does not
// match the message of another.
std::string_view grant_operation_text(GrantOperation operation) {
  switch (operation) {
    case GrantOperation::prepare: return "PREPARE";
    case GrantOperation::activate: return "ACTIVATE";
    case GrantOperation::cancel: return "CANCEL";
  }
  return "";
}

// Body of every grant request. Optional members are left out when empty, whereas the binding text
// writes them as null.
nlohmann::ordered_json grant_proof_json(const GrantProof& proof) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["deviceId"] = proof.device_id;
  json["counter"] = proof.counter;
  json["timestamp"] = proof.timestamp;
  json["nonce"] = proof.nonce;
  json["signature"] = proof.signature;
  json["service"] = proof.service;
  if (proof.prepare_request_id) json["prepareRequestId"] = *proof.prepare_request_id;
  if (proof.grant_id) json["grantId"] = *proof.grant_id;
  if (proof.expires_in_days) json["expiresInDays"] = *proof.expires_in_days;
  return json;
}

// Builds the JSON by hand, with keys in alphabetical order and explicit nulls, so the same inputs
// always give the same bytes to hash. Example: 90, no grant id, request id "r1", service
// "MCP_AGENT" gives
// {"expiresInDays":90,"grantId":null,"prepareRequestId":"r1","service":"MCP_AGENT"}.
std::string grant_binding_text(const std::optional<std::uint32_t>& expires_in_days,
                               const std::optional<std::string>& grant_id,
                               const std::optional<std::string>& prepare_request_id, std::string_view service) {
  std::string out = "{\"expiresInDays\":";
  out += expires_in_days ? std::to_string(*expires_in_days) : std::string("null");
  out += ",\"grantId\":";
  if (grant_id) {
    append_json_string(out, *grant_id);
  } else {
    out += "null";
  }
  out += ",\"prepareRequestId\":";
  if (prepare_request_id) {
    append_json_string(out, *prepare_request_id);
  } else {
    out += "null";
  }
  out += ",\"service\":";
  append_json_string(out, service);
  out += '}';
  return out;
}

// The SHA-256 of the binding, as hex, is what enters the signed message in place of the bound
// fields.
std::string grant_binding_digest(std::string_view binding) { return sha256_hex(binding); }

// The signature covers the context, the operation, the device, the counter, the timestamp, the
// nonce and the binding digest. The proof then carries the same values, so a change to the
// service, grant id, request id or lifetime after signing no longer matches the signature. Any
// failed step returns its error, and no proof is built.
Result<GrantProof> sign_grant_proof(const EnrollmentServices& services, std::span<const std::uint8_t> private_key,
                                    GrantOperation operation, std::string_view device_id, std::string_view service,
                                    std::optional<std::string> prepare_request_id, std::optional<std::string> grant_id,
                                    std::optional<std::uint32_t> expires_in_days) {
  // Taken from the vault before anything else, so the counter is read even when a later step
  // fails.
  auto counter = next_service_grant_counter(services.the_vault());
  if (!counter) return fail(std::move(counter.error()));
  GrantProof proof;
  // Timestamp comes from the services' clock, which lets tests fix it.
  proof.timestamp = signed_message_timestamp(services.clock->now());
  auto nonce = signed_message_nonce(services.identity);
  if (!nonce) return fail(std::move(nonce.error()));
  const std::string digest =
      grant_binding_digest(grant_binding_text(expires_in_days, grant_id, prepare_request_id, service));
  const std::string message = signed_message_text(
      {service_grant_context, grant_operation_text(operation), device_id, *counter, proof.timestamp, *nonce, digest});
  auto signature = sign_with_endpoint_key(private_key, message);
  if (!signature) return fail(std::move(signature.error()));
  proof.device_id = std::string(device_id);
  proof.counter = std::move(*counter);
  proof.nonce = std::move(*nonce);
  proof.signature = std::move(*signature);
  proof.service = std::string(service);
  proof.prepare_request_id = std::move(prepare_request_id);
  proof.grant_id = std::move(grant_id);
  proof.expires_in_days = expires_in_days;
  return proof;
}

// A missing entry stands for the desktop agent alone. A stored value must be a non-empty JSON
// array of known service texts; anything else is corrupt. The texts are returned as stored, with
// duplicates kept, and other vault errors are passed on.
Result<std::vector<std::string>> read_approved_services(CredentialVault& vault) {
  auto stored = vault.read(VaultEntry::device_approved_services);
  if (!stored) {
    if (stored.error().is_missing()) return std::vector<std::string>{std::string(endpoint_service_text(EndpointService::desktop_agent))};
    return fail(store_text(stored.error()));
  }
  auto parsed = parse_json_strict(stored->expose(), JsonLimits{.max_depth = 128});
  if (!parsed || !parsed->is_array() || parsed->empty()) return fail(std::string(sentence::approval_corrupt));
  std::vector<std::string> services;
  for (const auto& element : *parsed) {
    if (!element.is_string()) return fail(std::string(sentence::approval_corrupt));
    const auto& text = element.get_ref<const std::string&>();
    if (!parse_endpoint_service(text)) return fail(std::string(sentence::approval_corrupt));
    services.push_back(text);
  }
  return services;
}

// Gives false at the first approved service whose credential entry is missing, and true only when
// every approved service has one; read errors other than a missing entry fail.
Result<bool> all_approved_services_granted(CredentialVault& vault) {
  auto approved = read_approved_services(vault);
  if (!approved) return fail(std::move(approved.error()));
  for (const std::string& text : *approved) {
    auto service = parse_endpoint_service(text);
    if (!service) return fail(std::move(service.error()));
    auto credential = vault.read(service_credential_entry(*service));
    if (credential) continue;
    if (credential.error().is_missing()) return false;
    return fail(store_text(credential.error()));
  }
  return true;
}

// Turns a vault read into present or absent; only a missing entry counts as absent.
Result<bool> vault_entry_present(CredentialVault& vault, VaultEntry entry) {
  auto value = vault.read(entry);
  if (value) return true;
  if (value.error().is_missing()) return false;
  return fail(store_text(value.error()));
}

// Both the device id and the organisation present means enrolled, and both absent means not
// enrolled; one without the other is an error, not false.
Result<bool> check_stored_identity_complete(CredentialVault& vault) {
  auto device = vault_entry_present(vault, VaultEntry::device_id);
  if (!device) return fail(std::move(device.error()));
  auto organization = vault_entry_present(vault, VaultEntry::tenant_organization_id);
  if (!organization) return fail(std::move(organization.error()));
  if (*device && *organization) return true;
  if (!*device && !*organization) return false;
  return fail(std::string(sentence::identity_incomplete));
}

// Writes the four enrolment values and ends any pending browser authorisation. On any failure it
// puts back the values that were there before and returns the first error.
Result<void> commit_enrollment_credentials(CredentialVault& vault, std::string_view device_id,
                                           std::string_view organization_id, std::string_view approved_services_json,
                                           std::string_view public_key_thumbprint) {
  const std::array<std::pair<VaultEntry, std::string_view>, 4> writes{{
      {VaultEntry::device_approved_services, approved_services_json},
      {VaultEntry::tenant_organization_id, organization_id},
      {VaultEntry::device_public_key_thumbprint, public_key_thumbprint},
      {VaultEntry::device_id, device_id},
  }};
  // Every earlier value is known before anything is written, so a rollback can always put the
  // vault back as it was; a store that will not say writes nothing.
  std::array<std::optional<SecretString>, 4> earlier;
  // A read error other than missing ends the call here, before any write.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto current = vault.read(writes[i].first);
    if (current) {
      earlier[i] = std::move(*current);
    } else if (!current.error().is_missing()) {
      return fail(store_text(current.error()));
    }
  }
  std::optional<CredentialStoreError> failure;
  // Stops at the first failed write, and the device id goes last; entries after the failing one
  // are left untouched until the rollback.
  for (const auto& [entry, value] : writes) {
    auto written = vault.write(entry, value);
    if (!written) {
      failure = written.error();
      break;
    }
  }
  // A browser authorization still pending belongs to no device once this one is enrolled.
  if (!failure) {
    auto ended = vault.remove(VaultEntry::enrollment_browser_pending);
    if (ended) return {};
    failure = ended.error();
  }

  // Restores every one of the four entries, including ones never reached, either to its earlier
  // value or to absent. Errors during the rollback are ignored, and the reported error stays the
  // one that started it.
  for (std::size_t i = 0; i < writes.size(); ++i) {
    const VaultEntry entry = writes[i].first;
    if (earlier[i]) {
      (void)vault.write(entry, earlier[i]->expose());
    } else {
      (void)vault.remove(entry);
    }
  }
  return fail(store_text(*failure));
}

namespace {

// The device id is placed in the path as given; callers validate it first.
std::string prepare_path(std::string_view device_id) {
  return "/api/endpoint-devices/" + std::string(device_id) + "/service-grants/prepare";
}
std::string grant_path(std::string_view device_id, std::string_view grant_id, std::string_view action) {
  return "/api/endpoint-devices/" + std::string(device_id) + "/service-grants/" + std::string(grant_id) + "/" +
         std::string(action);
}

// POST of a grant proof whose 2xx reply is an ActivateGrantResponse.
Task<ControlPlaneResult<ActivateGrantResponse>> post_service_grant_request(const EnrollmentServices& services,
                                                                           std::string path, GrantProof proof) {
  // ACTIVATE and CANCEL share this request, since both replies carry the same three members.
  Task<ControlPlaneResult<ActivateGrantResponse>> post =
      post_control_plane_request<ActivateGrantResponse>(services.control_plane, std::move(path), grant_proof_json(proof));
  co_return co_await std::move(post);
}

// True when the control plane confirmed the cancellation.
Task<bool> cancel_service_grant(const EnrollmentServices& services, const EndpointIdentity& identity,
                                std::string device_id, std::string service, std::string grant_id) {
  // Gives only true or false and no sentence. Signing, identifier checks, the transport and
  // non-2xx replies all give false, and the caller then picks the unconfirmed sentence.
  auto proof = sign_grant_proof(services, identity.private_key.expose(), GrantOperation::cancel, device_id, service,
                                std::nullopt, grant_id, std::nullopt);
  if (!proof) co_return false;
  if (!validate_endpoint_identifier(device_id) || !validate_endpoint_identifier(grant_id)) co_return false;
  Task<ControlPlaneResult<ActivateGrantResponse>> post =
      post_service_grant_request(services, grant_path(device_id, grant_id, "cancel"), std::move(*proof));
  auto reply = co_await std::move(post);
  co_return reply.has_value();
}

// PREPARE for one service, and the pending entries written from its reply.
Task<Status> prepare_service_grant(const EnrollmentServices& services, const EndpointIdentity& identity,
                                   std::string device_id, std::string service) {
  CredentialVault& vault = services.the_vault();
  // A fresh UUID serves as prepareRequestId on each call, and the lifetime is bound into the
  // signed digest.
  auto proof = sign_grant_proof(services, identity.private_key.expose(), GrantOperation::prepare, device_id, service,
                                uuid_v4_string(), std::nullopt, grant_lifetime_days);
  if (!proof) co_return fail(std::move(proof.error()));
  if (auto checked = validate_endpoint_identifier(device_id); !checked) co_return fail(std::move(checked.error()));

  Task<ControlPlaneResult<PrepareGrantResponse>> post = post_control_plane_request<PrepareGrantResponse>(
      services.control_plane, prepare_path(device_id), grant_proof_json(*proof));
  auto reply = co_await std::move(post);
  if (!reply) co_return fail(std::move(reply.error().sentence));
  PrepareGrantResponse prepared = std::move(*reply);
  // A local object in the coroutine frame, so its destructor wipes the raw key on every exit after
  // this point, the failure returns included.
  struct WipeKey {
    PrepareGrantResponse& reply;
    ~WipeKey() {
      if (reply.raw_key) wipe(*reply.raw_key);
    }
  } wipe_key{prepared};

  // The reply must name the service that was asked for and be in PREPARED status; any other
  // service or status is treated as an invalid reply.
  if (!string_equals(prepared.service, service) || !string_equals(prepared.status, "PREPARED")) {
    co_return fail(std::string(sentence::invalid_grant_reply));
  }
  if (auto checked = validate_endpoint_identifier(prepared.grant_id); !checked) co_return fail(std::move(checked.error()));
  if (!prepared.raw_key || !prepared.issued_once) co_return fail(std::string(sentence::credential_not_returned));
  // Only a key that validates is stored; the validated copy, not the raw string, is what is
  // written.
  auto credential = validate_service_credential(*prepared.raw_key);
  if (!credential) co_return fail(std::move(credential.error()));

  // The metadata entry is written before the credential, so activate_pending_service_grant finds
  // the grant id whenever a pending credential exists.
  auto metadata = dump_json_checked(to_ordered_json(PendingServiceGrant{prepared.grant_id, service}));
  if (!metadata) co_return fail(std::string(sentence::pending_not_encoded));
  auto written = vault.write(VaultEntry::grant_service_pending_metadata, *metadata);
  if (written) written = vault.write(VaultEntry::grant_service_pending, credential->expose());
  if (written) co_return Status{};

  // On a failed write both pending entries are removed and the grant is cancelled, so the vault
  // keeps no half-written grant. The user sees the store error only when the cancel is confirmed.
  const std::string write_error = store_text(written.error());
  (void)vault.remove(VaultEntry::grant_service_pending_metadata);
  (void)vault.remove(VaultEntry::grant_service_pending);
  Task<bool> cancel = cancel_service_grant(services, identity, device_id, service, prepared.grant_id);
  const bool cancelled = co_await std::move(cancel);
  if (cancelled) co_return fail(std::string(sentence::cancelled_prefix) + write_error);
  co_return fail(std::string(sentence::cancel_unconfirmed));
}

}  // namespace

// Needs both pending entries; a missing one fails as a vault error. After ACTIVE is confirmed, it
// moves the key to the service's own entries and clears the pending ones. It returns the
// credential.
Task<Result<SecretString>> activate_pending_service_grant(EnrollmentServicesPtr services,
                                                          std::shared_ptr<const EndpointIdentity> identity,
                                                          std::string device_id) {
  CredentialVault& vault = services->the_vault();
  auto metadata = vault.read(VaultEntry::grant_service_pending_metadata);
  if (!metadata) co_return fail(store_text(metadata.error()));
  auto pending = parse_pending_service_grant(metadata->expose());
  if (!pending) co_return fail(std::move(pending.error()));
  auto service = parse_endpoint_service(pending->service);
  if (!service) co_return fail(std::move(service.error()));
  auto credential = vault.read(VaultEntry::grant_service_pending);
  if (!credential) co_return fail(store_text(credential.error()));

  auto proof = sign_grant_proof(*services, identity->private_key.expose(), GrantOperation::activate, device_id,
                                pending->service, std::nullopt, pending->grant_id, std::nullopt);
  if (!proof) co_return fail(std::move(proof.error()));
  if (auto checked = validate_endpoint_identifier(device_id); !checked) co_return fail(std::move(checked.error()));
  if (auto checked = validate_endpoint_identifier(pending->grant_id); !checked) {
    co_return fail(std::move(checked.error()));
  }
  Task<ControlPlaneResult<ActivateGrantResponse>> post = post_service_grant_request(
      *services, grant_path(device_id, pending->grant_id, "activate"), std::move(*proof));
  auto reply = co_await std::move(post);
  if (!reply) co_return fail(std::move(reply.error().sentence));
  // The reply must echo the stored grant id and service and report ACTIVE; any mismatch leaves the
  // pending entries in place for a later run.
  if (!string_equals(reply->grant_id, pending->grant_id) || !string_equals(reply->service, pending->service) ||
      !string_equals(reply->status, "ACTIVE")) {
    co_return fail(std::string(sentence::invalid_activation_reply));
  }

  // Grant id first, then the credential, then the pending entries are removed; a failure at any
  // step returns at once and keeps the later steps undone.
  if (auto w = vault.write(service_grant_id_entry(*service), pending->grant_id); !w) co_return fail(store_text(w.error()));
  if (auto w = vault.write(service_credential_entry(*service), credential->expose()); !w) {
    co_return fail(store_text(w.error()));
  }
  if (auto w = vault.remove(VaultEntry::grant_service_pending_metadata); !w) co_return fail(store_text(w.error()));
  if (auto w = vault.remove(VaultEntry::grant_service_pending); !w) co_return fail(store_text(w.error()));
  co_return std::move(*credential);
}

// Loads or creates the device key, reads the device and organisation ids, settles the grants and
// builds the desktop-agent credentials. A missing device or organisation id fails as a vault
// error.
Task<Result<DesktopAgentCredentials>> provision_service_grant(EnrollmentServicesPtr services) {
  CredentialVault& vault = services->the_vault();
  auto loaded = load_or_create_endpoint_identity(vault, services->identity);
  if (!loaded) co_return fail(std::move(loaded.error()));
  auto identity = std::make_shared<const EndpointIdentity>(std::move(*loaded));
  auto device_id = vault.read(VaultEntry::device_id);
  if (!device_id) co_return fail(store_text(device_id.error()));
  auto organization_id = vault.read(VaultEntry::tenant_organization_id);
  if (!organization_id) co_return fail(store_text(organization_id.error()));
  const std::string device(device_id->expose());

  // A grant left pending by an earlier run comes first, whatever its service.
  if (vault.read(VaultEntry::grant_service_pending_metadata)) {
    // A failure here ends the run before any new grant is prepared.
    Task<Result<SecretString>> activate = activate_pending_service_grant(services, identity, device);
    auto activated = co_await std::move(activate);
    if (!activated) co_return fail(std::move(activated.error()));
  }

  auto approved = read_approved_services(vault);
  if (!approved) co_return fail(std::move(approved.error()));
  for (const std::string& text : *approved) {
    auto service = parse_endpoint_service(text);
    if (!service) co_return fail(std::move(service.error()));
    // Services that already hold a credential are skipped without any request.
    if (vault.read(service_credential_entry(*service))) continue;
    auto pending = vault.read(VaultEntry::grant_service_pending_metadata);
    // PREPARE runs only when no grant is pending. A read error other than missing skips PREPARE,
    // and the activation below then fails on that read.
    if (!pending && pending.error().is_missing()) {
      Task<Status> prepare = prepare_service_grant(*services, *identity, device, text);
      auto prepared = co_await std::move(prepare);
      if (!prepared) co_return fail(std::move(prepared.error()));
    }
    // The pending grant may belong to another service; this one then waits for a later run.
    Task<Result<SecretString>> activate = activate_pending_service_grant(services, identity, device);
    auto activated = co_await std::move(activate);
    if (!activated) co_return fail(std::move(activated.error()));
  }

  // Fails when no desktop-agent credential exists after the walk, for example when the approved
  // list names only other services and none was granted before.
  auto credential = vault.read(VaultEntry::grant_desktop_agent);
  if (!credential) co_return fail(store_text(credential.error()));
  auto ingest = validate_protection_service_url(services->ingest_origin);
  if (!ingest) co_return fail(std::move(ingest.error()));

  // Shared so that verify_policy can hold the credentials while it runs; the values are moved back
  // out afterwards.
  auto credentials = std::make_shared<DesktopAgentCredentials>();
  credentials->service_credential = std::move(*credential);
  credentials->organization_id = std::move(*organization_id);
  credentials->ingest_origin = services->ingest_origin;
  if (services->verify_policy) {
    Task<Status> verify = services->verify_policy(credentials);
    auto verified = co_await std::move(verify);
    if (!verified) co_return fail(std::move(verified.error()));
  }
  DesktopAgentCredentials result;
  result.service_credential = std::move(credentials->service_credential);
  result.organization_id = std::move(credentials->organization_id);
  result.ingest_origin = std::move(credentials->ingest_origin);
  co_return result;
}

Task<Status> provision_and_start_desktop_agent(EnrollmentServicesPtr services, AppState state) {
  Task<Result<DesktopAgentCredentials>> provision = provision_service_grant(services);
  auto provisioned = co_await std::move(provision);
  if (!provisioned) co_return fail(std::move(provisioned.error()));
  // Checked after provisioning, so the grants are already stored in the vault when no launcher is
  // set.
  if (!services->launch_desktop_agent) co_return fail(std::string(sentence::no_desktop_agent_start));
  auto credentials = std::make_shared<DesktopAgentCredentials>(std::move(*provisioned));
  Task<Status> launch = services->launch_desktop_agent(std::move(state), std::move(credentials));
  co_return co_await std::move(launch);
}

// False means nothing was done: the device is managed, not enrolled, or already holds every
// approved credential. True means a run took place under the activation lock. Without a reader,
// the device counts as unmanaged.
Task<Result<bool>> resume_pending_service_activation(EnrollmentServicesPtr services, AppState state) {
  CredentialVault& vault = services->the_vault();
  auto managed = services->read_managed_enrollment ? services->read_managed_enrollment()
                                                   : Result<std::optional<ManagedEnrollment>>(std::nullopt);
  if (!managed) co_return fail(std::move(managed.error()));
  if (*managed) co_return false;
  auto enrolled = check_stored_identity_complete(vault);
  if (!enrolled) co_return fail(std::move(enrolled.error()));
  if (!*enrolled) co_return false;
  auto granted = all_approved_services_granted(vault);
  if (!granted) co_return fail(std::move(granted.error()));
  if (*granted) co_return false;

  // Held to the end of the coroutine, so that no enrolment, provisioning or vault clearing runs
  // between the checks above and the grants written here.
  Task<AsyncMutex::Guard> take = state.activation_lock->lock();
  AsyncMutex::Guard guard = co_await std::move(take);
  // With no stored desktop-agent credentials, it provisions and launches. Otherwise it only
  // settles the grants, and the result of that run is not used.
  if (!load_desktop_agent_credentials(vault)) {
    Task<Status> run = provision_and_start_desktop_agent(services, state);
    auto started = co_await std::move(run);
    if (!started) co_return fail(std::move(started.error()));
  } else {
    // The set-up sequence starts the desktop agent with the credential it already had.
    Task<Result<DesktopAgentCredentials>> provision = provision_service_grant(services);
    (void)co_await std::move(provision);
  }
  co_return true;
}

}  // namespace tessaryn
