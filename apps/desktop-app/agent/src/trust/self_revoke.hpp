#pragma once
// Removing the device from the organisation: the self-revoke signed with the device key, the
// confirmations that count (a valid receipt, a device the control plane no longer knows, a
// desktop-agent credential the protection service refuses), the local disconnection that
// follows them, and the user's local sign-out while a revocation is pending. A device
// configured by device management can be removed neither way.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "trust/device_trust.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {

// Takes managed protection out of the MCP clients' configurations. Blocking.
using McpProtectionRemoval = std::function<Status()>;

// What the disconnection asks of the rest of the agent; the agent shell fills it from the
// application state, tests with recorders.
struct DisconnectionServices {
  // Stops the sidecar supervisor when there is one; fails only when its cell cannot be read.
  std::function<Task<Status>()> stop_desktop_agent;
  // Takes managed protection out of the MCP clients' configurations. Blocking: it runs on the
  // blocking pool.
  McpProtectionRemoval remove_mcp_client_protection;
  std::function<void()> switch_paste_guard_off;
  std::function<void()> clear_event_queue;
  std::function<Result<std::optional<ManagedEnrollment>>()> read_managed_enrollment;
};

// The 2xx reply of the self-revoke.
struct SelfRevokeResponse {
  bool revoked = false;
  std::string device_id;
  std::string revoked_at;
  std::string revocation_receipt_id;
};
const JsonRecord<SelfRevokeResponse>& json_record(std::type_identity<SelfRevokeResponse>);

// Whether the receipt confirms the revocation of `device_id`.
bool valid_revocation_receipt(const SelfRevokeResponse& receipt, std::string_view device_id);

// The six lines a self-revoke signs.
std::string self_revoke_message(std::string_view device_id, std::string_view counter, std::string_view timestamp,
                                std::string_view nonce);

// The IPC command: true, or one sentence.
Task<Result<bool>> remove_configuration(DisconnectionServices services, DeviceTrustContext context = {});
// The IPC command: success (null), or one sentence.
Task<Status> sign_out_on_this_device(DisconnectionServices services, DeviceTrustContext context = {});
// True once the revocation is confirmed and the device disconnected, else one sentence.
Task<Result<bool>> self_revoke_endpoint(DisconnectionServices services, DeviceTrustContext context = {});
Task<Status> complete_local_disconnection(DisconnectionServices services, DeviceTrustContext context = {});

}  // namespace tessaryn
