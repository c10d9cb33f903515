/*
 * Disconnects an enrolled device in three ways. remove_configuration refuses managed devices,
 * removes MCP client protection, then either writes a revocation-pending marker and runs
 * self_revoke_endpoint or, with no device id, clears the vault locally. self_revoke_endpoint sends
 * a signed SELF_REVOKE request and completes the local disconnection on a valid receipt, a 404 or
 * 410, or when the protection service refuses the device's credential; otherwise credentials stay.
 * sign_out_on_this_device completes the disconnection without a receipt, but only once a
 * revocation is pending. complete_local_disconnection holds the activation lock while it stops the
 * agent, removes MCP protection, clears the vault and key, and resets local guards.
 */
#include "trust/self_revoke.hpp"

#include <utility>

#include "base/logging.hpp"
#include "base/time.hpp"
#include "trust/credential_vault.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/validators.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib::services::enrollment";

constexpr std::string_view managed_endpoint =
    "This endpoint is managed. Remove its Tessaryn configuration through device management.";
constexpr std::string_view removal_incomplete = "MCP client protection could not be removed safely.";
constexpr std::string_view invalid_receipt =
    "Tessaryn returned an invalid endpoint revocation receipt. Local credentials were retained.";
constexpr std::string_view retained_suffix = " Local credentials were retained and revocation will be retried.";
constexpr std::string_view nothing_pending = "There is no disconnection in progress on this device. Use Sign out first.";
// Written as the pending marker; readers in this file test only whether the entry exists, never
// its text.
constexpr std::string_view revocation_requested = "requested";
constexpr std::string_view activation_busy =
    "Tessaryn is still connecting this device. Try again when the connection has finished.";

// Refuses a device whose configuration comes from device management.
Status require_unmanaged(const DisconnectionServices& services) {
  // A failure to read the managed state fails the call; a managed device is refused.
  auto managed = services.read_managed_enrollment();
  if (!managed) return fail(std::move(managed.error()));
  if (*managed) return fail(std::string(managed_endpoint));
  return {};
}

// Waits, within the limit, for an enrolment or provisioning run in progress to end; the vault is
// cleared only while the returned guard holds the lock.
Task<Result<AsyncMutex::Guard>> hold_activation_lock(const DisconnectionServices& services) {
  // Without an activation lock there is nothing to wait for: an empty guard is returned at once.
  if (!services.activation_lock) co_return AsyncMutex::Guard{};
  Task<std::optional<AsyncMutex::Guard>> waiting =
      with_timeout(*services.clock, activation_wait_limit, services.activation_lock->lock());
  std::optional<AsyncMutex::Guard> guard = co_await std::move(waiting);
  // When the limit runs out before the lock is won, the caller gets the busy sentence and nothing
  // is removed.
  if (!guard) co_return fail(std::string(activation_busy));
  co_return std::move(*guard);
}

// Raises the credentials-changed signal whatever the removal's outcome, so that the status shows
// the configurations as they now are.
Task<Status> remove_mcp_protection(const DisconnectionServices& services, CredentialVault& vault) {
  auto removal = services.remove_mcp_client_protection;
  // An exception from the removal becomes an empty outcome, reported below as an incomplete
  // removal.
  auto run = [removal]() -> std::optional<Status> {
    try {
      return removal();
    } catch (...) {
      return std::nullopt;
    }
  };
  std::optional<Status> outcome;
  try {
    outcome = co_await run_blocking(run);
  } catch (const boost::system::system_error&) {
    // Cancelled while it ran: it did not complete.
  }
  vault.notify_credentials_changed();
  if (!outcome) co_return fail(std::string(removal_incomplete));
  co_return *outcome;
}

// The revocation counts as confirmed when the protection service refuses the device's
// desktop-agent credential.
Task<bool> credential_refused(CredentialVault& vault, DeviceTrustContext& context) {
  auto pending = vault.read(VaultEntry::device_revocation_pending);
  // Only a missing marker answers no at once; other read errors go on to the download check.
  if (!pending && pending.error().is_missing()) co_return false;
  auto credentials = load_desktop_agent_credentials(vault);
  if (!credentials) co_return false;
  PolicyDownloadTarget target = context.policy;
  // The policy target's proof sources fall back to this vault when none was given.
  if (target.proof_sources.vault == nullptr) target.proof_sources.vault = &vault;
  Task<PolicyDownloadResult> download =
      fetch_policy_with_proof(credentials->ingest_origin, std::move(credentials->service_credential),
                              std::move(credentials->organization_id), std::move(target));
  const PolicyDownloadResult outcome = co_await std::move(download);
  // True only for a failed download flagged as a refused credential; a success or any other
  // failure leaves the revocation unconfirmed.
  co_return !outcome && outcome.error().credential_refused;
}

}  // namespace

const JsonRecord<SelfRevokeResponse>& json_record(std::type_identity<SelfRevokeResponse>) {
  static const JsonRecord<SelfRevokeResponse> record{
      {field("revoked", &SelfRevokeResponse::revoked), field("deviceId", &SelfRevokeResponse::device_id),
       field("revokedAt", &SelfRevokeResponse::revoked_at),
       field("revocationReceiptId", &SelfRevokeResponse::revocation_receipt_id)},
      JsonRecordOptions{.unknown = UnknownMembers::skip, .array_form = ArrayForm::none}};
  return record;
}

// A receipt counts only when it says revoked, names this device id, has a parsable RFC 3339
// revokedAt and a valid receipt identifier.
bool valid_revocation_receipt(const SelfRevokeResponse& receipt, std::string_view device_id) {
  return receipt.revoked && receipt.device_id == device_id && parse_rfc3339_instant(receipt.revoked_at).has_value() &&
         validate_endpoint_identifier(receipt.revocation_receipt_id).has_value();
}

std::string self_revoke_message(std::string_view device_id, std::string_view counter, std::string_view timestamp,
                                std::string_view nonce) {
  return signed_message_text({device_operation_context, "SELF_REVOKE", device_id, counter, timestamp, nonce});
}

namespace {

// The vault emptied, and the device key this process kept for proofs wiped with it.
VaultResult<void> drop_identity(CredentialVault& vault) {
  auto cleared = vault.clear();
  // The key is forgotten even when clearing the vault fails, and the vault's result is returned.
  forget_device_key();
  return cleared;
}

}  // namespace

Task<Status> complete_local_disconnection(DisconnectionServices services, DeviceTrustContext context) {
  CredentialVault& vault = context.vault_or_process();
  // Held to the end, so that a desktop agent started by a run in progress is stopped here too.
  Task<Result<AsyncMutex::Guard>> holding = hold_activation_lock(services);
  const Result<AsyncMutex::Guard> held = co_await std::move(holding);
  if (!held) co_return fail(held.error());
  // Each step returns on its first failure, leaving later steps undone: for example, a failed MCP
  // removal leaves the vault and its credentials in place.
  Task<Status> stopping = services.stop_desktop_agent();
  const Status stopped = co_await std::move(stopping);
  if (!stopped) co_return stopped;
  Task<Status> removing = remove_mcp_protection(services, vault);
  const Status removed = co_await std::move(removing);
  if (!removed) co_return removed;
  if (auto cleared = drop_identity(vault); !cleared) co_return fail(fmt_credential_store_error(cleared.error()));
  services.switch_paste_guard_off();
  services.clear_event_queue();
  co_return Status{};
}

Task<Result<bool>> self_revoke_endpoint(DisconnectionServices services, DeviceTrustContext context) {
  CredentialVault& vault = context.vault_or_process();
  auto identity = load_or_create_endpoint_identity(vault, context.identity);
  if (!identity) co_return fail(std::move(identity.error()));
  auto device_id = vault.read(VaultEntry::device_id);
  if (!device_id) co_return fail(fmt_credential_store_error(device_id.error()));
  const std::string id(device_id->expose());
  // The counter is taken before anything is sent, so every attempt signs a fresh counter value.
  auto counter = next_service_grant_counter(vault);
  if (!counter) co_return fail(std::move(counter.error()));
  const std::string timestamp = signed_message_timestamp(context.clock->now());
  auto nonce = generate_enrollment_material(24, context.identity);
  if (!nonce) co_return fail(std::move(nonce.error()));
  auto signature =
      sign_with_endpoint_key(identity->private_key.expose(), self_revoke_message(id, *counter, timestamp, *nonce));
  if (!signature) co_return fail(std::move(signature.error()));
  // The id is checked before it is placed in the request path.
  if (auto checked = validate_endpoint_identifier(id); !checked) co_return fail(std::move(checked.error()));

  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["deviceId"] = id;
  body["operation"] = "SELF_REVOKE";
  body["counter"] = *counter;
  body["timestamp"] = timestamp;
  body["nonce"] = *nonce;
  body["signature"] = *signature;
  Task<ControlPlaneResult<ControlPlaneReply>> sending =
      send_control_plane_request(context.control_plane, "/api/endpoint-devices/" + id + "/self-revoke", std::move(body));
  const ControlPlaneResult<ControlPlaneReply> reply = co_await std::move(sending);

  std::string failure;
  if (!reply) {
    failure = reply.error().sentence;
  } else if (reply->status >= 200 && reply->status <= 299) {
    auto receipt = read_control_plane_reply<SelfRevokeResponse>(*reply);
    if (receipt) {
      if (!valid_revocation_receipt(*receipt, id)) co_return fail(std::string(invalid_receipt));
      Task<Status> disconnecting = complete_local_disconnection(std::move(services), std::move(context));
      const Status disconnected = co_await std::move(disconnecting);
      if (!disconnected) co_return fail(disconnected.error());
      co_return true;
    }
    failure = receipt.error().sentence;
  } else if (reply->status == 404 || reply->status == 410) {
    log_info(log_target, "The control plane reports this device is already removed; completing disconnection locally.");
    Task<Status> disconnecting = complete_local_disconnection(std::move(services), std::move(context));
    const Status disconnected = co_await std::move(disconnecting);
    if (!disconnected) co_return fail(disconnected.error());
    co_return true;
  } else {
    failure = control_plane_status_error(reply->status, reply->body.expose()).sentence;
  }

  // Any failure path ends here: if the service already refuses the device's credential, the local
  // disconnection is completed and reported as success; otherwise, or if that disconnection fails,
  // the first failure's sentence is returned with the retained suffix.
  Task<bool> confirming = credential_refused(vault, context);
  if (co_await std::move(confirming)) {
    Task<Status> disconnecting = complete_local_disconnection(services, context);
    if (const Status disconnected = co_await std::move(disconnecting); disconnected) co_return true;
  }
  co_return fail(failure + std::string(retained_suffix));
}

Task<Result<bool>> remove_configuration(DisconnectionServices services, DeviceTrustContext context) {
  if (auto unmanaged = require_unmanaged(services); !unmanaged) co_return fail(unmanaged.error());
  CredentialVault& vault = context.vault_or_process();
  Task<Status> removing = remove_mcp_protection(services, vault);
  // MCP protection is removed before the lock is taken, in every branch below.
  if (const Status removed = co_await std::move(removing); !removed) co_return fail(removed.error());

  // An enrolment in progress decides which way the device is removed.
  Task<Result<AsyncMutex::Guard>> holding = hold_activation_lock(services);
  Result<AsyncMutex::Guard> held = co_await std::move(holding);
  if (!held) co_return fail(held.error());
  // The device id is read under the lock, so an enrolment in progress has either finished writing
  // it or not started.
  auto device_id = vault.read(VaultEntry::device_id);
  if (device_id) {
    // The disconnection takes the lock again once the revocation is confirmed.
    held->unlock();
    // The marker is written before the revocation is sent, so sign_out_on_this_device is allowed
    // afterwards even if the revocation fails.
    if (auto marked = vault.write(VaultEntry::device_revocation_pending, revocation_requested); !marked) {
      co_return fail(fmt_credential_store_error(marked.error()));
    }
    Task<Result<bool>> revoking = self_revoke_endpoint(std::move(services), std::move(context));
    co_return co_await std::move(revoking);
  }
  if (!device_id.error().is_missing()) co_return fail(fmt_credential_store_error(device_id.error()));
  // Without a device id the vault is cleared while the lock is held, and only then is the agent
  // stopped.
  if (auto cleared = drop_identity(vault); !cleared) co_return fail(fmt_credential_store_error(cleared.error()));
  Task<Status> stopping = services.stop_desktop_agent();
  if (const Status stopped = co_await std::move(stopping); !stopped) co_return fail(stopped.error());
  services.switch_paste_guard_off();
  services.clear_event_queue();
  co_return true;
}

Task<Status> sign_out_on_this_device(DisconnectionServices services, DeviceTrustContext context) {
  if (auto unmanaged = require_unmanaged(services); !unmanaged) co_return unmanaged;
  CredentialVault& vault = context.vault_or_process();
  auto pending = vault.read(VaultEntry::device_revocation_pending);
  // A missing revocation-pending marker refuses local sign-out, so it follows only a revocation
  // already begun by remove_configuration.
  if (!pending && pending.error().is_missing()) co_return fail(std::string(nothing_pending));
  log_warn(log_target, "Completing sign-out locally without a server receipt; the endpoint record may still exist.");
  Task<Status> disconnecting = complete_local_disconnection(std::move(services), std::move(context));
  co_return co_await std::move(disconnecting);
}

}  // namespace tessaryn
