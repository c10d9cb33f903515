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

#include "base/async_clock.hpp"
#include "base/async_mutex.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "trust/device_trust.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {

// Takes managed protection out of the MCP clients' configurations. Blocking.
using McpProtectionRemoval = std::function<Status()>;

// How long clearing the vault waits for an enrolment or provisioning run in progress to end.
inline constexpr std::chrono::seconds activation_wait_limit{60};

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
  // The application's activation lock, which every enrolment and provisioning run holds: the
  // vault is cleared only while it is held, so that no run writes anything of the removed device
  // after the clearing. None: nothing to wait for.
  std::shared_ptr<AsyncMutex> activation_lock;
  // The clock the wait for that lock is limited on.
  AsyncClock* clock = &real_async_clock();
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
