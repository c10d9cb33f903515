/*
 * Keeps the agent's credentials as one JSON document in a single system credential store entry,
 * cached per process, and moves values from older per-name entries into it. Parsing and
 * serialising turn text into a Document of optional values plus tombstone bits, with both indexed
 * by VaultEntry id. Every change goes through commit(): under the save mutex and the shared
 * process lock it re-reads the stored document, applies one change, writes it back and installs it
 * as the cache. load(), read(), write(), remove() and the update calls all fill the cache first,
 * while clear() deletes every layout's entries and then resets the cache. Free functions route the
 * same operations to one process-wide vault and decide whether the command line asks for a reset.
 */
#include "trust/credential_vault.hpp"

#include <system_error>
#include <utility>

#include "base/json_reader.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/process_lock.hpp"
#include "core/status_signal.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib::credential_vault";

// Must list the enumerators in the order of their numeric ids, because all_vault_entries() hands
// this out as the id order and vault_entry_by_name maps a name's position back through it.
constexpr std::array<VaultEntry, vault_entry_count> entries_in_order = {
    VaultEntry::tenant_organization_id,
    VaultEntry::device_immutable_id,
    VaultEntry::device_id,
    VaultEntry::device_private_key,
    VaultEntry::device_public_key_thumbprint,
    VaultEntry::enrollment_browser_pending,
    VaultEntry::device_approved_services,
    VaultEntry::device_service_grant_counter,
    VaultEntry::device_heartbeat_counter,
    VaultEntry::grant_service_pending,
    VaultEntry::grant_service_pending_metadata,
    VaultEntry::grant_desktop_agent_pending,
    VaultEntry::grant_desktop_agent_pending_metadata,
    VaultEntry::device_revocation_pending,
    VaultEntry::grant_desktop_agent,
    VaultEntry::grant_desktop_agent_id,
    VaultEntry::grant_desktop_agent_data_plane_counter,
    VaultEntry::grant_mcp_agent,
    VaultEntry::grant_mcp_agent_id,
    VaultEntry::grant_ai_gateway,
    VaultEntry::grant_ai_gateway_id,
};

// Position i is the name of the entry whose id is i. These names are the JSON keys and tombstones
// of the stored document and the account names of per-name legacy entries, so renaming one makes
// existing documents that use it fail to parse as corrupt.
constexpr std::array<std::string_view, vault_entry_count> entry_names = {
    "tenant.organization-id",
    "device.immutable-id",
    "device.id",
    "device.private-key",
    "device.public-key-thumbprint",
    "enrollment.browser-pending",
    "device.approved-services",
    "device.service-grant-counter",
    "device.heartbeat-counter",
    "grant.service.pending",
    "grant.service.pending-metadata",
    "grant.desktop-agent.pending",
    "grant.desktop-agent.pending-metadata",
    "device.revocation-pending",
    "grant.desktop-agent",
    "grant.desktop-agent.id",
    "grant.desktop-agent.data-plane-counter",
    "grant.mcp-agent",
    "grant.mcp-agent.id",
    "grant.ai-gateway",
    "grant.ai-gateway.id",
};

// Valid only while the enumerators run 0 to vault_entry_count - 1 without gaps, as both arrays
// above are indexed by it.
std::size_t index_of(VaultEntry entry) { return static_cast<std::size_t>(entry); }

// Used by write() and guarded_update() so that an empty value can never be stored; the parser
// rejects empty strings, so such a document could not be read back.
bool usable_value(std::string_view value) { return !value.empty() && is_valid_utf8(value); }

// The longest text append_json_string can make of `text`.
std::size_t json_string_bound(std::string_view text) { return 2 + 6 * text.size(); }

}  // namespace

// One slot and one tombstone bit per entry id. write() and a changing update clear the bit, while
// remove() empties the slot and sets it, so a deleted name stays deleted instead of being refilled
// from a legacy entry.
struct CredentialVault::Document {
  std::array<std::optional<SecretString>, vault_entry_count> values;
  std::bitset<vault_entry_count> tombstones;
};

// Guarded by cache_mutex_ and swapped as a whole by install(), load_held() and reset_cache().
struct CredentialVault::Cache {
  Document document;
  // Names whose legacy entry was looked up and found missing in this process; never saved.
  std::bitset<vault_entry_count> known_absent;
  // False until a load or commit installs a document. reset_cache() clears it, so the next
  // operation reads the store again.
  bool loaded = false;
  // Advances whenever the cache is replaced, so that a load which read the store before a
  // change or a reset does not install what it read.
  std::uint64_t generation = 0;
};

namespace {

using Document = CredentialVault::Document;

// Accepts exactly one shape: an object with three keys, schema_version 1, a values object of known
// names to non-empty strings, and a tombstones array of known names. Anything else, including an
// unknown name, is reported as corrupt.
VaultResult<Document> parse_vault_document(std::string_view text) {
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::unexpected(CredentialStoreError::corrupt());
  nlohmann::json& json = *parsed;
  // Runs on every return, including each corrupt exit, so that secret strings left in the parsed
  // tree are wiped rather than freed as they are.
  struct Wipe {
    nlohmann::json& json;
    ~Wipe() { wipe_json_strings(json); }
  } wipe_on_exit{json};

  const auto corrupt = std::unexpected(CredentialStoreError::corrupt());
  // Exactly three keys, so a document with an extra field is rejected rather than partly
  // understood.
  if (!json.is_object() || json.size() != 3 || !json.contains("schema_version") ||
      !json.contains("values") || !json.contains("tombstones")) {
    return corrupt;
  }
  const auto& version = json["schema_version"];
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != 1) return corrupt;

  Document document;
  auto& values = json["values"];
  if (!values.is_object()) return corrupt;
  // A name that is both valued and tombstoned is kept as both; only the writers keep the two
  // apart.
  for (auto it = values.begin(); it != values.end(); ++it) {
    auto entry = vault_entry_by_name(it.key());
    if (!entry || !it.value().is_string()) return corrupt;
    auto& text_value = it.value().get_ref<std::string&>();
    if (text_value.empty()) return corrupt;
    // Moves the parsed string into the SecretString, so that the wipe on exit finds only the
    // moved-from remainder.
    document.values[index_of(*entry)] = SecretString::adopt(std::move(text_value));
  }
  const auto& tombstones = json["tombstones"];
  if (!tombstones.is_array()) return corrupt;
  // A name listed twice just sets the same bit again.
  for (const auto& name : tombstones) {
    if (!name.is_string()) return corrupt;
    auto entry = vault_entry_by_name(name.get_ref<const std::string&>());
    if (!entry) return corrupt;
    document.tombstones.set(index_of(*entry));
  }
  return document;
}

// Writes values and then tombstones, each in id order, so the same document always gives the same
// text.
SecretString serialize_vault_document(const Document& document) {
  // Reserved up front so the text never moves while it grows: a move would leave a copy of the
  // secrets behind that nobody wipes.
  std::size_t bound = 64;
  for (std::size_t i = 0; i < vault_entry_count; ++i) {
    if (document.values[i]) {
      // Each value gets its name plus two quotes, a colon and a comma, and its escaped text at
      // worst. For example, "device.id" holding "abc" reserves 9 + 4 + 2 + 18 = 33 bytes for the
      // 18 bytes actually written.
      bound += entry_names[i].size() + 4 + json_string_bound(document.values[i]->expose());
    }
    // A tombstone needs its name plus two quotes and a comma. The 64 above covers the fixed
    // framing, which is 48 bytes.
    if (document.tombstones[i]) bound += entry_names[i].size() + 3;
  }
  std::string text;
  text.reserve(bound);
  text += R"({"schema_version":1,"values":{)";
  bool first = true;
  for (std::size_t i = 0; i < vault_entry_count; ++i) {
    if (!document.values[i]) continue;
    if (!first) text.push_back(',');
    first = false;
    append_json_string(text, entry_names[i]);
    text.push_back(':');
    append_json_string(text, document.values[i]->expose());
  }
  text += R"(},"tombstones":[)";
  first = true;
  for (std::size_t i = 0; i < vault_entry_count; ++i) {
    if (!document.tombstones[i]) continue;
    if (!first) text.push_back(',');
    first = false;
    append_json_string(text, entry_names[i]);
  }
  text += "]}";
  return SecretString::adopt(std::move(text));
}

// Turns either error kind that a commit step may produce into the sentence that update() returns.
std::string commit_error_text(const std::variant<CredentialStoreError, std::string>& error) {
  if (const auto* vault = std::get_if<CredentialStoreError>(&error)) {
    return fmt_credential_store_error(*vault);
  }
  return std::get<std::string>(error);
}

}  // namespace

// ---- names and errors ----

std::span<const VaultEntry> all_vault_entries() { return entries_in_order; }

std::string_view vault_entry_name(VaultEntry entry) { return entry_names[index_of(entry)]; }

// Linear search over the 21 names; an exact, case-sensitive match is needed.
std::optional<VaultEntry> vault_entry_by_name(std::string_view name) {
  for (std::size_t i = 0; i < vault_entry_count; ++i) {
    if (entry_names[i] == name) return entries_in_order[i];
  }
  return std::nullopt;
}

std::string fmt_credential_store_error(const CredentialStoreError& error) {
  switch (error.kind) {
    case CredentialStoreError::Kind::locked:
      return "The operating-system credential store is locked or access was denied.";
    case CredentialStoreError::Kind::corrupt:
      return "The operating-system credential store returned corrupt or ambiguous data.";
    case CredentialStoreError::Kind::unavailable:
      return "The operating-system credential store is unavailable.";
    case CredentialStoreError::Kind::missing:
      return "Missing credential: " + error.name;
  }
  // Reached only for a kind value outside the enumerators.
  return "The operating-system credential store is unavailable.";
}

// Only not_found carries the account name, because it is the one kind that becomes `missing`.
CredentialStoreError map_store_failure(const platform::CredentialError& failure,
                                       std::string_view account) {
  using platform::CredentialErrorKind;
  switch (failure.kind) {
    case CredentialErrorKind::access_denied:
      return CredentialStoreError::locked();
    case CredentialErrorKind::not_found:
      return CredentialStoreError::missing(account);
    case CredentialErrorKind::undecodable:
    case CredentialErrorKind::ambiguous:
      return CredentialStoreError::corrupt();
    case CredentialErrorKind::too_long:
    case CredentialErrorKind::invalid_argument:
    case CredentialErrorKind::other:
      return CredentialStoreError::unavailable();
  }
  return CredentialStoreError::unavailable();
}

// ---- the vault ----

CredentialVault::CredentialVault(platform::CredentialStore& store,
                                 std::unique_ptr<platform::ProcessLock> lock,
                                 StatusChangeNotifier& signal)
    : store_(store),
      process_lock_(std::move(lock)),
      signal_(signal),
      cache_(std::make_unique<Cache>()) {}

// owned_store_ is declared before store_, so it is already initialised when store_ binds to it;
// reordering those members would bind a reference to an empty pointer.
CredentialVault::CredentialVault(std::unique_ptr<platform::CredentialStore> store,
                                 std::unique_ptr<platform::ProcessLock> lock,
                                 StatusChangeNotifier& signal)
    : owned_store_(std::move(store)),
      store_(*owned_store_),
      process_lock_(std::move(lock)),
      signal_(signal),
      cache_(std::make_unique<Cache>()) {}

// Defined here because Cache is complete only in this file.
CredentialVault::~CredentialVault() = default;

void CredentialVault::notify_credentials_changed() { tessaryn::notify_credentials_changed(signal_); }

VaultResult<platform::CredentialEntry> CredentialVault::open_store_entry(std::string_view service,
                                                                         std::string_view account) {
  auto entry = store_.open(service, account);
  if (!entry) return std::unexpected(map_store_failure(entry.error(), account));
  return std::move(*entry);
}

// Ignores both a failure to open and a failure to delete. Callers use it where a leftover entry
// does no harm.
void CredentialVault::delete_quietly(std::string_view service, std::string_view account) {
  if (auto entry = store_.open(service, account)) (void)entry->delete_entry();
}

VaultResult<std::optional<CredentialVault::Document>> CredentialVault::read_stored_document() {
  auto entry = open_store_entry(vault_service_name, vault_account_name);
  if (!entry) return std::unexpected(entry.error());
  auto secret = entry->read_secret();
  if (!secret) {
    // No vault entry yet is not an error: it means an empty vault, and commit then starts from an
    // empty Document.
    if (secret.error().kind == platform::CredentialErrorKind::not_found) {
      return std::optional<Document>();
    }
    return std::unexpected(map_store_failure(secret.error(), vault_account_name));
  }
  auto document = parse_vault_document(secret->expose());
  if (!document) return std::unexpected(document.error());
  return std::optional<Document>(std::move(*document));
}

VaultResult<void> CredentialVault::store_document(const Document& document) {
  const SecretString text = serialize_vault_document(document);
  // Checked before opening the store entry, so an oversized vault never reaches the store.
  if (text.size() > vault_document_limit) {
    log_warn(log_target, "The credential vault exceeds the credential store's size limit.",
             {{"bytes", text.size()}, {"limit", vault_document_limit}});
    return std::unexpected(CredentialStoreError::unavailable());
  }
  auto entry = open_store_entry(vault_service_name, vault_account_name);
  if (!entry) return std::unexpected(entry.error());
  if (auto written = entry->replace_secret(text.expose()); !written) {
    return std::unexpected(map_store_failure(written.error(), vault_account_name));
  }
  return {};
}

// Makes a freshly committed document the cache.
void CredentialVault::install(Document document) {
  std::unique_lock lock(cache_mutex_);
  cache_->document = std::move(document);
  for (std::size_t i = 0; i < vault_entry_count; ++i) {
    // A name that now holds a value is no longer known to be absent.
    if (cache_->document.values[i]) cache_->known_absent.reset(i);
  }
  cache_->loaded = true;
  // The bump makes a load_held() that read the store before this install discard its read and try
  // again.
  ++cache_->generation;
}

bool CredentialVault::known_absent(VaultEntry entry) const {
  std::shared_lock lock(cache_mutex_);
  return cache_->known_absent[index_of(entry)];
}

void CredentialVault::mark_known_absent(VaultEntry entry) {
  std::unique_lock lock(cache_mutex_);
  // The check runs under the same lock as the set, so a value installed meanwhile is not marked
  // absent.
  if (!cache_->document.values[index_of(entry)]) cache_->known_absent.set(index_of(entry));
}

// Without a process lock the vault relies on save_mutex_ alone. A timeout is logged and reported
// as unavailable.
VaultResult<void> CredentialVault::hold_process_lock(platform::ProcessLockGuard& guard) {
  if (!process_lock_) return {};
  if (auto taken = guard.acquire(*process_lock_, vault_lock_timeout); !taken) {
    log_warn(log_target, "The credential vault's process lock could not be taken.",
             {{"error", taken.error()}});
    return std::unexpected(CredentialStoreError::unavailable());
  }
  return {};
}

// `change` edits the freshly read document and returns whether it must be written. The document is
// installed as the cache either way, so even a step that writes nothing refreshes what this
// process sees.
CredentialVault::CommitResult<bool> CredentialVault::commit(
    const std::function<CommitResult<bool>(Document&)>& change) {
  std::lock_guard save(save_mutex_);
  platform::ProcessLockGuard shared;
  // The save mutex is taken before the process lock in every caller, which keeps the two locks in
  // one order.
  if (auto held = hold_process_lock(shared); !held) return std::unexpected(CommitError(held.error()));
  auto stored = read_stored_document();
  if (!stored) {
    // The cache again reflects only what the store holds.
    reset_cache();
    return std::unexpected(CommitError(stored.error()));
  }
  // A store with no vault entry starts the change from an empty document.
  Document document = stored->has_value() ? std::move(**stored) : Document{};
  auto changed = change(document);
  if (!changed) return std::unexpected(std::move(changed.error()));
  // A failing step returns before anything is written or installed, leaving the cache as it was.
  if (*changed) {
    if (auto saved = store_document(document); !saved) {
      reset_cache();
      return std::unexpected(CommitError(saved.error()));
    }
  }
  // Installed only after a successful write (or none needed), so the cache never holds a document
  // that the store refused.
  install(std::move(document));
  return *changed;
}

// The fast path answers from the cache without taking either lock. Only the first call, or the
// first after reset_cache(), goes to the store.
VaultResult<void> CredentialVault::load() {
  {
    std::shared_lock lock(cache_mutex_);
    if (cache_->loaded) return {};
  }
  // Another process's write may be under way: Credential Manager under Wine, for one, shows a
  // credential it is writing before all of it is there, and a read then fails.
  std::lock_guard save(save_mutex_);
  platform::ProcessLockGuard shared;
  if (auto held = hold_process_lock(shared); !held) return held;
  return load_held();
}

VaultResult<void> CredentialVault::load_held() {
  // Rechecks loaded under the cache lock both before and after the unlocked store read, because
  // another thread may have loaded or committed in between.
  for (int attempt = 0;; ++attempt) {
    std::uint64_t generation = 0;
    {
      std::shared_lock lock(cache_mutex_);
      if (cache_->loaded) return {};
      generation = cache_->generation;
    }
    auto stored = read_stored_document();
    if (!stored) return std::unexpected(stored.error());
    std::unique_lock lock(cache_mutex_);
    if (cache_->loaded) return {};
    // A reset landed while the store was read: what was read may predate a clearing.
    if (cache_->generation != generation && attempt < 3) continue;
    cache_->document = stored->has_value() ? std::move(**stored) : Document{};
    cache_->known_absent.reset();
    cache_->loaded = true;
    ++cache_->generation;
    return {};
  }
}

// Requires a successful load first, so an unreadable stored document fails here instead of being
// overwritten by the commit.
VaultResult<void> CredentialVault::write_and_read_back() {
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  // A step that always returns true rewrites the document as it was read, or writes an empty vault
  // when none was stored.
  auto saved = commit([](Document&) -> CommitResult<bool> { return true; });
  if (!saved) return std::unexpected(std::get<CredentialStoreError>(saved.error()));
  auto entry = open_store_entry(vault_service_name, vault_account_name);
  if (!entry) return std::unexpected(entry.error());
  auto text = entry->read_secret();
  if (!text) return std::unexpected(map_store_failure(text.error(), vault_account_name));
  // Reads the raw entry rather than the cache, so the check covers what the store actually kept.
  if (!parse_vault_document(text->expose())) return std::unexpected(CredentialStoreError::corrupt());
  return {};
}

// Used after failed store reads and writes and by clear(). Every call raises the
// credentials-changed signal.
void CredentialVault::reset_cache() {
  {
    std::unique_lock lock(cache_mutex_);
    cache_->document = Document{};
    cache_->known_absent.reset();
    cache_->loaded = false;
    ++cache_->generation;
  }
  notify_credentials_changed();
}

VaultResult<SecretString> CredentialVault::read(VaultEntry entry) {
  const std::size_t i = index_of(entry);
  const std::string_view name = vault_entry_name(entry);
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  {
    std::shared_lock lock(cache_mutex_);
    if (const auto& value = cache_->document.values[i]) return value->clone();
    // A tombstone or a legacy lookup that already failed answers `missing` without touching the
    // store.
    if (cache_->document.tombstones[i] || cache_->known_absent[i]) {
      return std::unexpected(CredentialStoreError::missing(name));
    }
  }

  // A value an earlier release kept in an entry of its own moves into the vault.
  auto legacy_entry = open_store_entry(vault_service_name, name);
  // This is not reached for cached or tombstoned names, so a legacy entry is looked up at most
  // once per name until its value moves or a reset clears known_absent.
  if (!legacy_entry) return std::unexpected(legacy_entry.error());
  auto legacy = legacy_entry->read_secret();
  if (!legacy) {
    if (legacy.error().kind == platform::CredentialErrorKind::not_found) {
      // Remembers the miss so that later reads of this name skip the store.
      mark_known_absent(entry);
      return std::unexpected(CredentialStoreError::missing(name));
    }
    return std::unexpected(map_store_failure(legacy.error(), name));
  }
  // An empty legacy value cannot enter the vault, because the parser would reject it.
  if (legacy->empty()) return std::unexpected(CredentialStoreError::corrupt());

  std::optional<SecretString> result;
  // Decided against the freshly read document, not the cache, because another process may have
  // moved or deleted the value since the cache was filled.
  auto committed = commit([&](Document& document) -> CommitResult<bool> {
    auto& slot = document.values[i];
    if (slot) {  // another process moved it meanwhile
      result = slot->clone();
      return false;
    }
    // `result` stays empty here, so the call reports `missing` and the legacy entry is left in
    // place.
    if (document.tombstones[i]) return false;  // deleted since: the tombstone wins
    slot = legacy->clone();
    result = legacy->clone();
    return true;
  });
  if (!committed) return std::unexpected(std::get<CredentialStoreError>(committed.error()));
  // The legacy entry is deleted only after its value, or another process's, is safely in the
  // stored vault.
  if (!result) return std::unexpected(CredentialStoreError::missing(name));
  (void)legacy_entry->delete_entry();
  return std::move(*result);
}

VaultResult<void> CredentialVault::write(VaultEntry entry, std::string_view value) {
  const std::size_t i = index_of(entry);
  // Checked before loading, so a bad value fails without touching the store.
  if (!usable_value(value)) return std::unexpected(CredentialStoreError::corrupt());
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  auto committed = commit([&](Document& document) -> CommitResult<bool> {
    // The value is copied into a new SecretString; setting it also lifts any earlier tombstone.
    document.values[i] = SecretString(value);
    document.tombstones.reset(i);
    return true;
  });
  if (!committed) return std::unexpected(std::get<CredentialStoreError>(committed.error()));
  notify_credentials_changed();
  return {};
}

// Succeeds for an empty slot as well, because the tombstone is always written.
VaultResult<void> CredentialVault::remove(VaultEntry entry) {
  const std::size_t i = index_of(entry);
  if (auto loaded = load(); !loaded) return std::unexpected(loaded.error());
  auto committed = commit([&](Document& document) -> CommitResult<bool> {
    document.values[i].reset();
    document.tombstones.set(i);
    return true;
  });
  if (!committed) return std::unexpected(std::get<CredentialStoreError>(committed.error()));
  // Marked absent after the commit, so reads skip the legacy lookup. The legacy entry is then
  // deleted quietly in case it still exists.
  mark_known_absent(entry);
  delete_quietly(vault_service_name, vault_entry_name(entry));
  notify_credentials_changed();
  return {};
}

Result<std::optional<SecretString>> CredentialVault::update(VaultEntry entry,
                                                            const VaultEntryUpdate& change) {
  return guarded_update(std::nullopt, entry, change);
}

Result<std::optional<SecretString>> CredentialVault::update_while(VaultEntry guard, std::string_view expected,
                                                                  VaultEntry entry, const VaultEntryUpdate& change) {
  return guarded_update(std::make_pair(guard, expected), entry, change);
}

// Runs one step of `change` inside commit(), consulting the legacy entry when the vault has
// nothing for the name. For example, a counter slot holding "7" and a step that returns "8" store
// "8", and "8" is returned.
Result<std::optional<SecretString>> CredentialVault::guarded_update(
    std::optional<std::pair<VaultEntry, std::string_view>> guard, VaultEntry entry, const VaultEntryUpdate& change) {
  const std::size_t i = index_of(entry);
  const std::string_view name = vault_entry_name(entry);
  if (auto loaded = load(); !loaded) return fail(fmt_credential_store_error(loaded.error()));

  enum class Legacy { not_consulted, absent, moved };
  Legacy legacy_state = Legacy::not_consulted;
  bool changed = false;
  std::optional<SecretString> after;
  auto committed = commit([&](Document& document) -> CommitResult<bool> {
    // The guard is compared with the freshly read document, so a sign-out by another process makes
    // the call fail as `missing` of the guard's name with nothing written.
    if (guard) {
      const auto& held = document.values[index_of(guard->first)];
      if (!held || held->expose() != guard->second) {
        return std::unexpected(CommitError(CredentialStoreError::missing(vault_entry_name(guard->first))));
      }
    }
    auto& slot = document.values[i];
    std::optional<SecretString> legacy;
    // The legacy entry is read only for a name that is empty, not tombstoned, and not known
    // absent. known_absent() takes the cache lock briefly, but never the save mutex that commit()
    // holds here.
    if (!slot && !document.tombstones[i] && !known_absent(entry)) {
      auto legacy_entry = open_store_entry(vault_service_name, name);
      if (!legacy_entry) return std::unexpected(CommitError(legacy_entry.error()));
      auto read = legacy_entry->read_secret();
      if (!read) {
        if (read.error().kind != platform::CredentialErrorKind::not_found) {
          return std::unexpected(CommitError(map_store_failure(read.error(), name)));
        }
        legacy_state = Legacy::absent;
      } else if (read->empty()) {
        return std::unexpected(CommitError(CredentialStoreError::corrupt()));
      } else {
        legacy = std::move(*read);
        legacy_state = Legacy::moved;
      }
    }
    std::optional<std::string_view> current;
    if (slot) {
      current = slot->expose();
    } else if (legacy) {
      current = legacy->expose();
    }
    // The step sees the vault value, or else the legacy value, or else none.
    auto next = change(current);
    if (!next) return std::unexpected(CommitError(std::move(next.error())));
    if (*next) {
      if (!usable_value((*next)->expose())) {
        return std::unexpected(CommitError(CredentialStoreError::corrupt()));
      }
      slot = std::move(**next);
      changed = true;
    } else if (legacy) {
      slot = std::move(*legacy);
      changed = true;
    }
    // The tombstone is lifted only when a value was actually stored.
    if (changed) document.tombstones.reset(i);
    if (slot) after = slot->clone();
    return changed;
  });
  if (!committed) return fail(commit_error_text(committed.error()));
  // Legacy bookkeeping happens only after a successful commit; a failed step or store write leaves
  // the legacy entry untouched.
  if (legacy_state == Legacy::absent && !after) mark_known_absent(entry);
  if (legacy_state == Legacy::moved) delete_quietly(vault_service_name, name);
  if (changed) notify_credentials_changed();
  return after;
}

// Order matters: the stored vault is tombstoned, then every per-name entry is deleted, then the
// vault entry itself, and the legacy desktop accounts come last.
VaultResult<void> CredentialVault::clear() {
  std::optional<CredentialStoreError> result;
  {
    std::lock_guard save(save_mutex_);
    platform::ProcessLockGuard shared;
    // Unlike commit(), a lock timeout here is not fatal.
    if (process_lock_) {
      if (auto taken = shared.acquire(*process_lock_, vault_lock_timeout); !taken) {
        // Clearing goes on: every deletion is still worth attempting.
        log_warn(log_target, "The credential vault is cleared without its process lock.",
                 {{"error", taken.error()}});
      }
    }
    // If loading fails, nothing is rewritten and the cache is left alone; the deletions below
    // still run.
    if (load_held()) {
      // Whatever survives the deletion below then holds no values and tombstones every name.
      // A stored document that cannot be used is not rewritten; the deletion removes it.
      if (auto stored = read_stored_document()) {
        // Every name tombstoned and no values. If the vault entry's deletion fails, processes that
        // read this document cannot move legacy values back.
        Document emptied;
        emptied.tombstones.set();
        (void)store_document(emptied);
      }
      std::unique_lock lock(cache_mutex_);
      cache_->document = Document{};
      // Until reset_cache() below, reads in this process answer `missing` from the cache instead
      // of looking up legacy entries that are being deleted.
      cache_->document.tombstones.set();
      cache_->known_absent.set();
    }
    // Each name is tried under all three service names, and errors are ignored.
    for (VaultEntry entry : entries_in_order) {
      const std::string_view name = vault_entry_name(entry);
      delete_quietly(vault_service_name, name);
      delete_quietly(legacy_device_service_name, name);
      delete_quietly(legacy_endpoint_service_name, name);
    }
    // Only this deletion and the desktop accounts below set the result. A vault entry that is
    // already gone counts as success.
    if (auto vault_entry = open_store_entry(vault_service_name, vault_account_name); !vault_entry) {
      result = vault_entry.error();
    } else if (auto deleted = vault_entry->delete_entry();
               !deleted && deleted.error().kind != platform::CredentialErrorKind::not_found) {
      result = map_store_failure(deleted.error(), vault_account_name);
    }
    // Resets the cache still holding the save mutex, so the next operation loads afresh from what
    // the deletions left.
    reset_cache();
  }
  // These run outside the save mutex. Only the first failure is kept, and not_found is ignored.
  for (std::string_view account : legacy_desktop_accounts) {
    auto entry = open_store_entry(legacy_desktop_service_name, account);
    if (!entry) {
      if (!result) result = entry.error();
      continue;
    }
    auto deleted = entry->delete_entry();
    if (!deleted && deleted.error().kind != platform::CredentialErrorKind::not_found && !result) {
      result = map_store_failure(deleted.error(), account);
    }
  }
  // Raised after the desktop accounts as well, even though reset_cache() already signalled.
  notify_credentials_changed();
  if (result) return std::unexpected(std::move(*result));
  return {};
}

// ---- the process's vault ----

CredentialVault& process_credential_vault() {
  // Never destroyed: detached tasks may still use it while the process ends.
  static CredentialVault* const vault =
      new CredentialVault(platform::make_system_credential_store(),
                          platform::make_user_process_lock(vault_lock_name),
                          init_status_change_notifier());
  // The local static is initialised once, thread-safely, on first call.
  return *vault;
}

VaultResult<SecretString> read_vault_entry(VaultEntry entry) {
  return process_credential_vault().read(entry);
}

VaultResult<void> write_vault_entry(VaultEntry entry, std::string_view value) {
  return process_credential_vault().write(entry, value);
}

VaultResult<void> delete_vault_entry(VaultEntry entry) {
  return process_credential_vault().remove(entry);
}

VaultResult<void> clear_endpoint_credentials() { return process_credential_vault().clear(); }

VaultResult<void> load_credential_vault() { return process_credential_vault().load(); }

void reset_vault_cache() { process_credential_vault().reset_cache(); }

// ---- the command-line reset ----

namespace {

// Trims the argument and compares the scheme plus colon without regard to ASCII case, so " X:..."
// matches a scheme "x".
bool is_own_scheme_link(std::string_view argument) {
  const std::string prefix = std::string(constants::url_scheme) + ":";
  const std::string_view text = trim(argument);
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

}  // namespace

bool wants_credential_reset(std::span<const std::string> arguments) {
  bool reset = false;
  for (const auto& argument : arguments) {
    // A link anywhere wins, even after a reset flag. For example, {"--reset", "<scheme>:..."}
    // gives false.
    if (is_own_scheme_link(argument)) return false;
    if (argument == "--reset-credentials" || argument == "--reset") reset = true;
  }
  return reset;
}

// On failure the store's sentence is followed by advice naming the legacy device service and where
// the system store lives.
std::string credential_reset_line(const VaultResult<void>& outcome) {
  if (outcome) return "Tessaryn endpoint credentials were removed. Start Tessaryn to enroll again.";
  std::string line =
      "Some Tessaryn credentials could not be removed: " + fmt_credential_store_error(outcome.error());
  // The store's sentences end with their own full stop.
  if (!line.ends_with('.')) line.push_back('.');
  // A `missing` sentence such as "Missing credential: device.id" has no full stop, so one is added
  // before this text.
  line += " Remove the ";
  line += legacy_device_service_name;
  line += " entries in ";
  line += platform::system_credential_store_location();
  line += " and try again.";
  return line;
}

}  // namespace tessaryn
