#pragma once
// The status the front end shows, and its push. `check_status` reads the stored credentials
// afresh, assembles the whole status and answers with its JSON text; the status publisher waits
// on the status-change signal, assembles the status after each burst of changes and emits
// "app-status" when the text differs from the one it emitted last. Both read the same sources,
// which tests replace through StatusSources.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "trust/credential_vault.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_scanner.hpp"
#include "trust/mdm_provisioning.hpp"
#include "shell/shell.hpp"
#include "core/status_signal.hpp"

namespace tessaryn::platform {
class FileInfo;
}

namespace tessaryn {

struct AgentOperations;

inline constexpr std::string_view status_log_target = "tessaryn_desktop_lib";
inline constexpr std::string_view app_status_event = "app-status";
inline constexpr std::string_view credential_status_incomplete = "The credential status task did not complete.";
inline constexpr std::string_view supervisor_unavailable = "The packaged desktop-agent supervisor is unavailable.";

// The command rescans an inventory this many whole seconds old or older.
inline constexpr std::chrono::seconds inventory_rescan_age{30};
// How long the publisher lets a burst of signals settle before it assembles.
inline constexpr std::chrono::milliseconds status_publish_pause{250};

enum class CredentialStoreState : std::uint8_t { Ready = 0, Empty = 1, Locked = 2, Corrupt = 3, Unavailable = 4 };

// "READY", "EMPTY", "LOCKED", "CORRUPT", "UNAVAILABLE".
std::string_view credential_store_state_name(CredentialStoreState state);

// The store's state as one read of the vault shows it.
CredentialStoreState credential_store_state_of(const VaultResult<SecretString>& read);

// What the status takes from the endpoint configuration and the vault.
struct CredentialStatus {
  std::optional<SecretString> organization_id;
  std::optional<std::string> ingest_url;
  std::uint64_t mcp_servers_managed = 0;
  bool is_configured = false;
  bool mdm_managed = false;
  bool mcp_service_credential_present = false;
  bool gateway_service_credential_present = false;
  CredentialStoreState credential_store_state = CredentialStoreState::Empty;

  CredentialStatus clone() const;
};

struct AppStatusResponse {
  bool is_configured = false;
  DesktopServiceStatus desktop_service;
  bool mdm_managed = false;
  CredentialStoreState credential_store_state = CredentialStoreState::Empty;
  std::optional<std::string> organization_id;
  std::optional<std::string> ingest_url;
  std::optional<std::string> policy_version;
  std::optional<std::string> policy_sync_error;
  bool requires_sign_in = false;
  std::uint64_t queued_offline_events = 0;
  std::uint64_t mcp_servers_discovered = 0;
  std::uint64_t mcp_clients_discovered = 0;
  std::uint64_t mcp_local_servers_discovered = 0;
  std::uint64_t mcp_remote_servers_discovered = 0;
  std::uint64_t mcp_servers_managed = 0;
  bool mcp_service_connected = false;
  bool gateway_service_connected = false;
  PasteProtectionStatus paste_protection;

  bool operator==(const AppStatusResponse&) const = default;
};

// Where the status reads from. Every member is set: system_status_sources() gives the real
// ones; tests swap single members.
struct StatusSources {
  // Measures the ages of the managed count and the inventory.
  Clock* clock = &real_clock();
  std::function<Result<std::optional<ManagedEnrollment>>()> read_managed_enrollment;
  CredentialVault* vault = nullptr;
  // The folders the client table lies under (looked up at every count).
  std::function<McpClientFolders()> mcp_client_folders;
  platform::FileInfo* files = nullptr;
  McpConfigLock* mcp_config_lock = nullptr;
  // The blocking scan of the MCP client configurations.
  std::function<std::vector<DiscoveredServer>()> scan_mcp_client_configs;
  GuardStarter start_accessibility_guard;
};

// The system's sources: the device-management file, the process's vault, the user's client
// files, the process's MCP configuration lock and the real scan, with `clock` for ages and
// `start_guard` for the protection guard's start.
StatusSources system_status_sources(Clock& clock, GuardStarter start_guard);

// The record shown when the agent has no packaged desktop agent.
DesktopServiceStatus no_supervisor_desktop_status();

// Managed MCP server entries over the user's client files; a count at most 29 whole seconds
// old is used again. Blocking.
std::uint64_t count_managed_mcp_servers(const StatusSources& sources);

// Blocking: the endpoint configuration (device-management file first, else the vault), the
// store's state, the two service-credential flags and the managed count. Only a rejected
// device-management file fails it, with the reader's sentence.
Result<CredentialStatus> collect_credential_status(const StatusSources& sources);

// collect_credential_status on the blocking pool.
Task<Result<CredentialStatus>> read_credential_status(const StatusSources& sources);

// The whole status from the application state and `credentials`. With `for_command` the
// protection guard is asked to start (when switched on and a supervisor exists) and an
// inventory 30 whole seconds old or older is rescanned; otherwise any cached inventory serves.
Task<Result<AppStatusResponse>> assemble_app_status(AppHandle app, const AppState& state,
                                                    const CredentialStatus& credentials, bool for_command,
                                                    const StatusSources& sources);

// Compact JSON, members in each record's fixed order, optional members as null (a blocked
// application's message and alternative are left out when absent). Text that is not UTF-8 is
// repaired (U+FFFD), never refused; the same status always gives the same bytes.
std::string encode_app_status(const AppStatusResponse& status);

// The command: fresh credentials, assembly for the command, encoding.
Task<Result<std::string>> check_status(AppHandle app, AppState state, StatusSources sources);

// The publisher's state between passes.
struct StatusPublisherState {
  std::optional<CredentialStatus> credentials;
  std::optional<std::string> last_emitted;
};

// One pass after a wake-up (the pause included): emits "app-status" when the text changed.
Task<void> publish_app_status_pass(const AppHandle& app, const StatusSources& sources, StatusChangeNotifier& signal,
                                   StatusPublisherState& publisher);

// The publisher: waits on `signal`, pauses 250 ms on the shell's clock, and runs a pass; never
// ends, and no failure ends it.
Task<void> publish_app_status(AppHandle app, StatusSources sources, StatusChangeNotifier& signal);

// Points `check_status` and `publish_app_status` of `operations` at the real ones, with the
// system's sources on the shell's clock; the guard is started through `start_guard`.
void bind_status_events(AgentOperations& operations, GuardStarter start_guard);

}  // namespace tessaryn
