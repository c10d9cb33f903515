#pragma once
// The credential vault: every credential and every piece of enrolment state of the agent, kept
// as one JSON document in one entry of the system credential store (Credential Manager on
// Windows, the file store on Linux):
//   {"schema_version":1,"values":{"device.id":"..."},"tombstones":["grant.mcp-agent"]}
// Entries are addressed only through the 21 names of VaultEntry. The process caches the
// document; reads are answered from the cache.
//
// Several processes use one vault (the agent and every MCP proxy process), so a change never
// writes the cache back: under this process's save lock and the lock all those processes share,
// it re-reads the stored document, applies only its own change and writes the result, which
// then becomes the cache. The stored document is read only under those two locks as well (a
// store may show a write by another process half done). A process with a stale cache can therefore neither erase what another
// process stored nor bring back what a sign-out cleared, and a counter stepped through update()
// never hands out one value twice.
//
// Values of earlier releases, one store entry per name, move into the vault the first time
// they are read; clearing deletes every entry of those layouts too. Every change raises the
// status-change signal with the credentials-changed flag set.
#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/constants.hpp"
#include "base/result.hpp"
#include "base/secret.hpp"
#include "platform/credential_store.hpp"
#include "platform/process_lock.hpp"

namespace tessaryn {

struct StatusChangeNotifier;

enum class VaultEntry : std::uint8_t {
  tenant_organization_id = 0,
  device_immutable_id = 1,
  device_id = 2,
  device_private_key = 3,
  device_public_key_thumbprint = 4,
  enrollment_browser_pending = 5,
  device_approved_services = 6,
  device_service_grant_counter = 7,
  device_heartbeat_counter = 8,
  grant_service_pending = 9,
  grant_service_pending_metadata = 10,
  grant_desktop_agent_pending = 11,           // reserved: only ever cleared
  grant_desktop_agent_pending_metadata = 12,  // reserved: only ever cleared
  device_revocation_pending = 13,
  grant_desktop_agent = 14,
  grant_desktop_agent_id = 15,
  grant_desktop_agent_data_plane_counter = 16,
  grant_mcp_agent = 17,
  grant_mcp_agent_id = 18,
  grant_ai_gateway = 19,
  grant_ai_gateway_id = 20,
};

inline constexpr std::size_t vault_entry_count = 21;

// Every entry in id order.
std::span<const VaultEntry> all_vault_entries();
// "tenant.organization-id", "device.immutable-id", ...
std::string_view vault_entry_name(VaultEntry entry);
// Exact, case-sensitive.
std::optional<VaultEntry> vault_entry_by_name(std::string_view name);

// Store names.
inline constexpr std::string_view vault_service_name = "com.tessaryn.device.vault";
inline constexpr std::string_view vault_account_name = "endpoint.credential-vault.v1";
inline constexpr std::string_view legacy_device_service_name = "com.tessaryn.device";
inline constexpr std::string_view legacy_endpoint_service_name = "com.tessaryn.endpoint";
inline constexpr std::string_view legacy_desktop_service_name = constants::application_identifier;
inline constexpr std::array<std::string_view, 3> legacy_desktop_accounts = {
    "sensor_key", "organization_id", "ingest_url"};
static_assert(vault_service_name.size() == 25 && legacy_device_service_name.size() == 19 &&
              legacy_endpoint_service_name.size() == 21 && legacy_desktop_service_name.size() == 20);
static_assert(vault_service_name.starts_with(constants::reverse_domain_prefix) &&
              legacy_device_service_name.starts_with(constants::reverse_domain_prefix) &&
              legacy_endpoint_service_name.starts_with(constants::reverse_domain_prefix));

// The failure of a vault operation; its text is one fixed sentence per kind.
struct CredentialStoreError {
  enum class Kind { locked, corrupt, unavailable, missing };
  Kind kind = Kind::unavailable;
  std::string name;  // the entry or account name of `missing`

  static CredentialStoreError locked() { return {Kind::locked, {}}; }
  static CredentialStoreError corrupt() { return {Kind::corrupt, {}}; }
  static CredentialStoreError unavailable() { return {Kind::unavailable, {}}; }
  static CredentialStoreError missing(std::string_view name) {
    return {Kind::missing, std::string(name)};
  }
  bool is_missing() const { return kind == Kind::missing; }
  friend bool operator==(const CredentialStoreError&, const CredentialStoreError&) = default;
};

// "The operating-system credential store is locked or access was denied.", ...,
// "Missing credential: {name}".
std::string fmt_credential_store_error(const CredentialStoreError& error);

// The vault's reading of a store failure, with the account name of the entry concerned.
CredentialStoreError map_store_failure(const platform::CredentialError& failure,
                                       std::string_view account);

template <class T>
using VaultResult = std::expected<T, CredentialStoreError>;

// The largest document the vault writes: Credential Manager's own limit, enforced here so that
// every store (and Wine, which accepts more) refuses the same vaults.
inline constexpr std::size_t vault_document_limit = platform::credential_secret_limit;
// How long a change waits for another process's change to finish.
inline constexpr std::chrono::milliseconds vault_lock_timeout{15'000};
// The name of the lock that the processes using the system vault share.
inline constexpr std::string_view vault_lock_name = "com.tessaryn.device.vault";

// One step of update(): given the current value (none when the entry holds nothing), gives the
// value to store, none to leave the entry as it is, or a sentence that ends the step with
// nothing written.
using VaultEntryUpdate =
    std::function<Result<std::optional<SecretString>>(std::optional<std::string_view> current)>;

class CredentialVault {
 public:
  // Without a process lock only this process's save lock orders the changes: for a vault that
  // no other process opens.
  CredentialVault(platform::CredentialStore& store, std::unique_ptr<platform::ProcessLock> lock,
                  StatusChangeNotifier& signal);
  CredentialVault(std::unique_ptr<platform::CredentialStore> store,
                  std::unique_ptr<platform::ProcessLock> lock, StatusChangeNotifier& signal);
  CredentialVault(const CredentialVault&) = delete;
  CredentialVault& operator=(const CredentialVault&) = delete;
  ~CredentialVault();

  // The stored text; nothing stored is `missing` with the entry's name.
  VaultResult<SecretString> read(VaultEntry entry);
  // An empty value (or one that is not UTF-8 text) is `corrupt`, and nothing changes.
  VaultResult<void> write(VaultEntry entry, std::string_view value);
  // Deleting an entry that holds nothing succeeds too and records its tombstone.
  VaultResult<void> remove(VaultEntry entry);
  // Empties the vault, deletes its entry and every entry of the earlier layouts. Every deletion
  // is attempted whatever fails; the result is the first failure of the vault entry's deletion
  // or of a legacy desktop entry's deletion.
  VaultResult<void> clear();
  // One read-change-write of the entry on the freshly read document, under the save lock and
  // the process lock: no two steps, in any process, see the same current value. Gives the
  // value stored afterwards. Errors are the vault's sentence or the step's own.
  Result<std::optional<SecretString>> update(VaultEntry entry, const VaultEntryUpdate& change);
  // As update(), but only while `guard` holds exactly `expected` in the freshly read document;
  // otherwise nothing is written and the result is the vault's sentence of `guard` missing. A
  // process that loaded the vault earlier can so never step a counter of a device that was
  // signed out (or replaced) meanwhile, nor write such a vault back.
  Result<std::optional<SecretString>> update_while(VaultEntry guard, std::string_view expected, VaultEntry entry,
                                                   const VaultEntryUpdate& change);

  // Fills the cache from the store once, under the save lock and the process lock; a document
  // that cannot be used is `corrupt`, and the next operation tries again.
  VaultResult<void> load();
  // Saves the stored document as it is (an empty vault when there is none), then reads the
  // store entry back and checks that it holds a vault: proof that the store takes writes.
  VaultResult<void> write_and_read_back();
  // Empties the cache (the next operation loads again) and signals.
  void reset_cache();

  // An entry of the store, by service and account name.
  VaultResult<platform::CredentialEntry> open_store_entry(std::string_view service,
                                                          std::string_view account);

  // Raises the status-change signal with the credentials-changed flag.
  void notify_credentials_changed();

  struct Document;

 private:
  struct Cache;
  using CommitError = std::variant<CredentialStoreError, std::string>;
  template <class T>
  using CommitResult = std::expected<T, CommitError>;
  struct ReadState;

  VaultResult<std::optional<Document>> read_stored_document();
  VaultResult<void> store_document(const Document& document);
  CommitResult<bool> commit(const std::function<CommitResult<bool>(Document&)>& change);
  void install(Document document);
  bool known_absent(VaultEntry entry) const;
  void mark_known_absent(VaultEntry entry);
  // Takes the lock the processes share, when the vault has one; the save lock must be held.
  VaultResult<void> hold_process_lock(platform::ProcessLockGuard& guard);
  // load() for a caller that holds both locks.
  VaultResult<void> load_held();
  Result<std::optional<SecretString>> guarded_update(std::optional<std::pair<VaultEntry, std::string_view>> guard,
                                                     VaultEntry entry, const VaultEntryUpdate& change);
  void delete_quietly(std::string_view service, std::string_view account);

  std::unique_ptr<platform::CredentialStore> owned_store_;
  platform::CredentialStore& store_;
  std::unique_ptr<platform::ProcessLock> process_lock_;
  StatusChangeNotifier& signal_;

  mutable std::shared_mutex cache_mutex_;  // never held while the store works
  std::unique_ptr<Cache> cache_;
  std::mutex save_mutex_;  // held across the re-read and the write of every change
};

// The process's vault over the system store, created on first use.
CredentialVault& process_credential_vault();

// The vault's operations on the process's vault.
VaultResult<SecretString> read_vault_entry(VaultEntry entry);
VaultResult<void> write_vault_entry(VaultEntry entry, std::string_view value);
VaultResult<void> delete_vault_entry(VaultEntry entry);
VaultResult<void> clear_endpoint_credentials();
VaultResult<void> load_credential_vault();
void reset_vault_cache();

// ---- the command-line reset ----

// True when an argument is exactly --reset-credentials or --reset, and no argument is a link of
// the agent's own scheme: a crafted link reaches the program as an argument and must not be
// able to wipe the enrolment.
bool wants_credential_reset(std::span<const std::string> arguments);

// The line the reset prints: the success line, or the failure line naming where the entries of
// earlier releases live on this system.
std::string credential_reset_line(const VaultResult<void>& outcome);

}  // namespace tessaryn
