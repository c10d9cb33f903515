// The credential vault over the recording fake (for faults) and over this system's real store
// (Credential Manager under Wine, the file store on Linux), within one process and across
// processes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "trust/credential_vault.hpp"
#include "trust/endpoint_identity.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "core/status_signal.hpp"
#include "agent/tests/trust/vault_test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;
using platform::CredentialError;
using platform::CredentialErrorKind;
using platform::CredentialKey;
using platform::FakeCredentialStore;
using Op = FakeCredentialStore::Operation;
namespace tt = tessaryn::testing;
using Env = std::vector<std::pair<std::string, std::string>>;

namespace {

// The sentences a store failure turns into. The tests compare against them exactly, so a change to
// the vault's wording has to be made here as well.
constexpr std::string_view locked_text =
    "The operating-system credential store is locked or access was denied.";
constexpr std::string_view corrupt_text =
    "The operating-system credential store returned corrupt or ambiguous data.";
constexpr std::string_view unavailable_text = "The operating-system credential store is unavailable.";

// The one account the whole vault document lives under. Per-entry accounts under the same service
// are the earlier layout, and call logs and injected faults aimed at "the vault" use this key.
const CredentialKey vault_key{std::string(vault_service_name), std::string(vault_account_name)};

// Builds the key an earlier release used for one entry: the entry's own name as the account. The
// service is vault_service_name unless another is given, as the clearing tests do when they sweep
// the older layouts.
CredentialKey legacy_key(VaultEntry entry, std::string_view service = vault_service_name) {
  return CredentialKey{std::string(service), std::string(vault_entry_name(entry))};
}

// Only the kind decides which sentence a failure maps to; the "injected" message is never
// compared.
CredentialError failure(CredentialErrorKind kind) { return CredentialError{kind, "injected"}; }

// Tests compare the sentence a user would see, not the error's fields.
std::string text_of(const CredentialStoreError& error) { return fmt_credential_store_error(error); }

// A vault over the fake, as one process sees it.
struct FakeVault {
  // Passes no process lock, so these vaults share nothing across processes. A new signal reports
  // its credentials flag once (see the StatusSignal test), so taking it here leaves only the flags
  // the vault itself raises for the test to observe.
  explicit FakeVault(FakeCredentialStore& shared) : store(shared), vault(shared, nullptr, signal) {
    take_credentials_changed(signal);
  }
  // A reference, so several FakeVaults can share one fake store and stand for separate processes
  // over one system store.
  FakeCredentialStore& store;
  // Declared before vault so it is built before the vault's constructor receives it.
  StatusChangeNotifier signal;
  CredentialVault vault;
};

// One fake store and one process view of it; process is declared after store so the store exists
// when the vault is built, and vault is just a handle into process.
struct FakeVaultFixture : ::testing::Test {
  FakeCredentialStore store;
  FakeVault process{store};
  CredentialVault& vault = process.vault;

  // Reads the raw stored document straight from the fake, past the vault's cache; nullopt when
  // nothing is stored there.
  std::optional<std::string> stored_document() const {
    return store.stored(vault_service_name, vault_account_name);
  }
};

// Folds a failure into the same string type by wrapping its sentence in angle brackets. One
// EXPECT_EQ can then check either a value or a miss, e.g. "<Missing credential: device.id>".
std::string read_text(CredentialVault& vault, VaultEntry entry) {
  auto value = vault.read(entry);
  if (!value) return "<" + text_of(value.error()) + ">";
  return std::string(value->expose());
}

// The values of the fullest vault the agent keeps: enrolled, all three services active, a
// grant being prepared, a revocation pending, every identifier and counter at its longest.
std::vector<std::pair<VaultEntry, std::string>> largest_vault_values() {
  // Grant values are this prefix followed by 128 letters. Every value here is a run of repeated
  // letters of a chosen length, so the document's size depends on these lengths alone. Three
  // entries are left out: the browser-pending one and the desktop-agent pending pair.
  const std::string credential_prefix(constants::service_credential_prefix);
  return {
      {VaultEntry::tenant_organization_id, std::string(160, 'o')},
      {VaultEntry::device_immutable_id, "0f8fad5b-d9cb-869f-a165-70867728950e"},
      {VaultEntry::device_id, std::string(160, 'd')},
      {VaultEntry::device_private_key, std::string(112, 'k')},
      {VaultEntry::device_public_key_thumbprint, std::string(64, 'f')},
      {VaultEntry::device_approved_services, R"(["DESKTOP_AGENT","MCP_AGENT","AI_GATEWAY"])"},
      {VaultEntry::device_service_grant_counter, "9999999999999999999"},
      {VaultEntry::device_heartbeat_counter, "18446744073709551615"},
      {VaultEntry::grant_service_pending, credential_prefix + std::string(128, 'p')},
      {VaultEntry::grant_service_pending_metadata,
       R"({"grantId":")" + std::string(160, 'g') + R"(","service":"AI_GATEWAY"})"},
      {VaultEntry::device_revocation_pending, "requested"},
      {VaultEntry::grant_desktop_agent, credential_prefix + std::string(128, 'a')},
      {VaultEntry::grant_desktop_agent_id, std::string(160, 'i')},
      {VaultEntry::grant_desktop_agent_data_plane_counter, "999999999999999999"},
      {VaultEntry::grant_mcp_agent, credential_prefix + std::string(128, 'm')},
      {VaultEntry::grant_mcp_agent_id, std::string(160, 'j')},
      {VaultEntry::grant_ai_gateway, credential_prefix + std::string(128, 'q')},
      {VaultEntry::grant_ai_gateway_id, std::string(160, 'l')},
  };
}

// A browser authorization in progress, as enrolment keeps it.
std::string pending_authorization() {
  // Opaque JSON text to the vault. Its only use is to push the largest document past
  // vault_document_limit in check_size_limit.
  return R"({"requestId":"3b0c6a4e-51f2-4c7e-9d83-2b8a7e1c5f60","state":")" +
         std::string(43, 's') + R"(","codeVerifier":")" + std::string(43, 'v') +
         R"(","browserUrl":"https://app.tessaryn.com/device-authorization/3b0c6a4e-51f2-4c7e-9d83-2b8a7e1c5f60?locale=en","expiresAt":"2026-03-01T08:25:30.250Z","redirectUri":"http://127.0.0.1:49152/device-authorization","locale":"en","createdAt":"2026-03-01T08:15:30.250Z"})";
}

}  // namespace

// ---- names and sentences ----

TEST(VaultNames, TwentyOneNamesInIdOrderFoundOnlyByTheirExactText) {
  // The names in enum order: the i-th name must belong to the entry whose numeric value is i.
  const std::vector<std::string_view> expected = {
      "tenant.organization-id", "device.immutable-id", "device.id", "device.private-key",
      "device.public-key-thumbprint", "enrollment.browser-pending", "device.approved-services",
      "device.service-grant-counter", "device.heartbeat-counter", "grant.service.pending",
      "grant.service.pending-metadata", "grant.desktop-agent.pending",
      "grant.desktop-agent.pending-metadata", "device.revocation-pending", "grant.desktop-agent",
      "grant.desktop-agent.id", "grant.desktop-agent.data-plane-counter", "grant.mcp-agent",
      "grant.mcp-agent.id", "grant.ai-gateway", "grant.ai-gateway.id"};
  // Checked first, so the loop cannot index past the end of all_vault_entries.
  ASSERT_EQ(all_vault_entries().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const VaultEntry entry = all_vault_entries()[i];
    // Each entry's numeric value is its position. The worker process relies on this when it splits
    // entries by even or odd id.
    EXPECT_EQ(static_cast<std::size_t>(entry), i);
    EXPECT_EQ(vault_entry_name(entry), expected[i]);
    // The name lookup must invert vault_entry_name for every entry.
    EXPECT_EQ(vault_entry_by_name(expected[i]), entry);
  }
  // Near misses: wrong case, a trailing space, the empty string, a bare prefix and a name with a
  // trailing dot. Each must be rejected, so lookup is an exact match with no trimming or prefix
  // matching.
  for (std::string_view other : {"Device.id", "device.id ", "", "device", "grant.desktop-agent."}) {
    EXPECT_FALSE(vault_entry_by_name(other)) << other;
  }
  // The stored vault and the sweep of earlier layouts find their data by these exact service
  // strings.
  EXPECT_EQ(vault_service_name, "com.tessaryn.device.vault");
  EXPECT_EQ(legacy_desktop_service_name, "com.tessaryn.desktop");
}

TEST(VaultNames, StoreFailuresMapToTheFourSentences) {
  struct Case {
    CredentialErrorKind kind;
    std::string expected;
  };
  // Seven kinds fall into four sentences. Only not_found names the entry. undecodable and
  // ambiguous share the corrupt sentence, and too_long, invalid_argument and other all share the
  // unavailable one.
  const std::vector<Case> cases = {
      {CredentialErrorKind::access_denied, std::string(locked_text)},
      {CredentialErrorKind::not_found, "Missing credential: device.id"},
      {CredentialErrorKind::undecodable, std::string(corrupt_text)},
      {CredentialErrorKind::ambiguous, std::string(corrupt_text)},
      {CredentialErrorKind::too_long, std::string(unavailable_text)},
      {CredentialErrorKind::invalid_argument, std::string(unavailable_text)},
      {CredentialErrorKind::other, std::string(unavailable_text)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(map_store_failure(failure(c.kind), "device.id")), c.expected);
  }
}

TEST(StatusSignal, OneProcessWideSignalWhoseCredentialsFlagOnlyTheVaultSets) {
  // Each call hands back the same object: one notifier for the whole process.
  EXPECT_EQ(&init_status_change_notifier(), &init_status_change_notifier());

  StatusChangeNotifier signal;
  EXPECT_TRUE(take_credentials_changed(signal));  // the first pass always reads the credentials
  EXPECT_FALSE(take_credentials_changed(signal));
  // A status change wakes the notifier, even twice over, but leaves the credentials flag down.
  notify_status_changed(signal);
  notify_status_changed(signal);
  EXPECT_TRUE(signal.notifier.has_pending_wakeup());
  EXPECT_FALSE(take_credentials_changed(signal));
  // Only a credentials change raises the flag, and taking it lowers it again.
  notify_credentials_changed(signal);
  EXPECT_TRUE(take_credentials_changed(signal));
  EXPECT_FALSE(take_credentials_changed(signal));
}

// ---- reading and writing ----

TEST_F(FakeVaultFixture, AnEmptyStoreAnswersMissingAfterOneLegacyLookupAndThenFromTheCache) {
  // A first read of an empty store opens and reads the vault document, then, finding no device.id
  // there, opens and reads that entry's legacy key: four calls in this order.
  auto first = vault.read(VaultEntry::device_id);
  ASSERT_FALSE(first);
  EXPECT_EQ(text_of(first.error()), "Missing credential: device.id");
  const std::vector<FakeCredentialStore::Call> expected = {
      {Op::open, vault_key},
      {Op::read, vault_key},
      {Op::open, legacy_key(VaultEntry::device_id)},
      {Op::read, legacy_key(VaultEntry::device_id)},
  };
  EXPECT_EQ(store.calls(), expected);

  // The calls are cleared so the second read can be shown to reach the store zero times; the miss
  // is answered from the cache.
  store.clear_calls();
  auto second = vault.read(VaultEntry::device_id);
  ASSERT_FALSE(second);
  EXPECT_EQ(text_of(second.error()), "Missing credential: device.id");
  EXPECT_TRUE(store.calls().empty());
  // A plain miss raises no credentials signal.
  EXPECT_FALSE(process.signal.credentials_changed.load());
}

TEST_F(FakeVaultFixture, EveryWriteStoresTheWholeDocumentAndRaisesTheSignal) {
  // Even one value is saved as the whole document: schema_version 1, a values object and an empty
  // tombstones array.
  ASSERT_TRUE(vault.write(VaultEntry::device_id, "x"));
  EXPECT_EQ(stored_document(), R"({"schema_version":1,"values":{"device.id":"x"},"tombstones":[]})");
  // A successful write both raises the credentials flag and wakes the notifier.
  EXPECT_TRUE(take_credentials_changed(process.signal));
  EXPECT_TRUE(process.signal.notifier.has_pending_wakeup());

  // Values are opaque text: JSON, quotes, control characters and non-ASCII survive the trip.
  const std::string services = R"(["DESKTOP_AGENT","MCP_AGENT"])";
  const std::string odd = "tab\tline\nquote\"back\\slash\x01 caf\xC3\xA9";
  ASSERT_TRUE(vault.write(VaultEntry::device_approved_services, services));
  ASSERT_TRUE(vault.write(VaultEntry::grant_service_pending_metadata, odd));
  ASSERT_TRUE(vault.write(VaultEntry::device_id, "y"));
  EXPECT_EQ(stored_document(),
            R"({"schema_version":1,"values":{"device.id":"y","device.approved-services":"[\"DESKTOP_AGENT\",\"MCP_AGENT\"]","grant.service.pending-metadata":"tab\tline\nquote\"back\\slash\u0001 café"},"tombstones":[]})");

  // A second view over the same store starts with an empty cache, so these reads parse the stored
  // document and prove the escaping round-trips.
  FakeVault fresh(store);
  EXPECT_EQ(read_text(fresh.vault, VaultEntry::device_approved_services), services);
  EXPECT_EQ(read_text(fresh.vault, VaultEntry::grant_service_pending_metadata), odd);
  EXPECT_EQ(read_text(fresh.vault, VaultEntry::device_id), "y");
}

TEST_F(FakeVaultFixture, AnEmptyOrNonTextValueIsCorruptAndChangesNothing) {
  // After this setup, calls and the flag are cleared so the loop's effects are measured on their
  // own.
  ASSERT_TRUE(vault.write(VaultEntry::device_id, "x"));
  const auto before = stored_document();
  store.clear_calls();
  take_credentials_changed(process.signal);
  // An empty value and bytes that are not valid UTF-8 are both refused before the store is
  // touched: no calls, no signal and an unchanged document.
  for (std::string_view value : {std::string_view(""), std::string_view("\xff\xfe")}) {
    auto written = vault.write(VaultEntry::device_id, value);
    ASSERT_FALSE(written);
    EXPECT_EQ(text_of(written.error()), corrupt_text);
  }
  EXPECT_EQ(stored_document(), before);
  EXPECT_TRUE(store.calls().empty());
  EXPECT_FALSE(process.signal.credentials_changed.load());
  // The cached value from before the refused writes is still served.
  EXPECT_EQ(read_text(vault, VaultEntry::device_id), "x");
}

TEST_F(FakeVaultFixture, DeletingRecordsATombstoneThatOutlivesLaterLegacyEntries) {
  ASSERT_TRUE(vault.write(VaultEntry::grant_mcp_agent, "credential"));
  // Plants an entry in the earlier per-entry layout under the same name, beside the vault
  // document.
  store.put(vault_service_name, "grant.mcp-agent", "left by an earlier release");
  take_credentials_changed(process.signal);

  // Removing drops the value, adds a tombstone and also deletes the legacy entry of that name.
  ASSERT_TRUE(vault.remove(VaultEntry::grant_mcp_agent));
  EXPECT_EQ(stored_document(),
            R"({"schema_version":1,"values":{},"tombstones":["grant.mcp-agent"]})");
  EXPECT_FALSE(store.stored(vault_service_name, "grant.mcp-agent"));
  EXPECT_TRUE(take_credentials_changed(process.signal));
  EXPECT_EQ(read_text(vault, VaultEntry::grant_mcp_agent), "<Missing credential: grant.mcp-agent>");

  // A legacy entry that appears afterwards is not moved in, in this process or the next.
  store.put(vault_service_name, "grant.mcp-agent", "created later");
  FakeVault next(store);
  EXPECT_EQ(read_text(next.vault, VaultEntry::grant_mcp_agent),
            "<Missing credential: grant.mcp-agent>");
  EXPECT_TRUE(store.stored(vault_service_name, "grant.mcp-agent"));

  // Deleting what holds nothing succeeds and leaves its tombstone; a later write lifts it.
  ASSERT_TRUE(vault.remove(VaultEntry::device_id));
  // Writing a tombstoned name lifts its tombstone, while device.id's remains.
  ASSERT_TRUE(vault.write(VaultEntry::grant_mcp_agent, "again"));
  EXPECT_EQ(stored_document(),
            R"({"schema_version":1,"values":{"grant.mcp-agent":"again"},"tombstones":["device.id"]})");
}

TEST_F(FakeVaultFixture, ARefusedWriteKeepsTheStoredDocumentAndResetsTheCache) {
  ASSERT_TRUE(vault.write(VaultEntry::device_id, "kept"));
  const auto before = stored_document();
  // The next replace of the vault document is refused with access_denied.
  store.fail(Op::replace, failure(CredentialErrorKind::access_denied), vault_key, 1);
  take_credentials_changed(process.signal);

  // The refused write reports the locked sentence, leaves the stored document as it was, drops the
  // cache and raises the credentials flag.
  auto written = vault.write(VaultEntry::grant_desktop_agent, "lost");
  ASSERT_FALSE(written);
  EXPECT_EQ(text_of(written.error()), locked_text);
  EXPECT_EQ(stored_document(), before);
  EXPECT_TRUE(take_credentials_changed(process.signal));  // the reset signals

  store.clear_calls();
  EXPECT_EQ(read_text(vault, VaultEntry::device_id), "kept");
  // One store read after the reset: the cache is loaded afresh, then serves the next read.
  EXPECT_EQ(store.count(Op::read), 1u);  // loaded again from the store
  // The value whose write was refused never entered the cache.
  EXPECT_EQ(read_text(vault, VaultEntry::grant_desktop_agent),
            "<Missing credential: grant.desktop-agent>");
}

TEST(VaultCorrupt, AnUnusableDocumentFailsEveryOperationAndStaysUntilCleared) {
  // Each document is unusable in one way: an unknown version, a non-integer version, a text
  // version, an unknown name, an empty value, a non-text value, an unknown tombstone, tombstones
  // that are not an array, a duplicate name, a duplicate version, an extra field, a missing field,
  // trailing text, a top-level array, truncation and bytes that are not UTF-8.
  const std::vector<std::string> documents = {
      R"({"schema_version":2,"values":{},"tombstones":[]})",
      R"({"schema_version":1.0,"values":{},"tombstones":[]})",
      R"({"schema_version":"1","values":{},"tombstones":[]})",
      R"({"schema_version":1,"values":{"device.nope":"x"},"tombstones":[]})",
      R"({"schema_version":1,"values":{"device.id":""},"tombstones":[]})",
      R"({"schema_version":1,"values":{"device.id":1},"tombstones":[]})",
      R"({"schema_version":1,"values":{},"tombstones":["device.nope"]})",
      R"({"schema_version":1,"values":{},"tombstones":"device.id"})",
      R"({"schema_version":1,"values":{"device.id":"a","device.id":"b"},"tombstones":[]})",
      R"({"schema_version":1,"schema_version":1,"values":{},"tombstones":[]})",
      R"({"schema_version":1,"values":{},"tombstones":[],"extra":null})",
      R"({"schema_version":1,"values":{}})",
      R"({"schema_version":1,"values":{},"tombstones":[]} x)",
      R"([1,{},[]])",
      R"({"schema_version":1,)",
      "\xff",
  };
  for (const auto& document : documents) {
    SCOPED_TRACE(document);
    FakeCredentialStore store;
    store.put(vault_service_name, vault_account_name, document);
    FakeVault process(store);
    CredentialVault& vault = process.vault;

    // Read, write, remove and the counter step all fail with the corrupt sentence. The counter's
    // error is already plain text, so it is compared directly.
    auto read = vault.read(VaultEntry::device_id);
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error()), corrupt_text);
    auto written = vault.write(VaultEntry::device_id, "repair");
    ASSERT_FALSE(written);
    EXPECT_EQ(text_of(written.error()), corrupt_text);
    auto removed = vault.remove(VaultEntry::device_id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(text_of(removed.error()), corrupt_text);
    auto counted = next_service_grant_counter(vault);
    ASSERT_FALSE(counted);
    EXPECT_EQ(counted.error(), corrupt_text);
    // Nothing is written over the bad document: it is left exactly as found and replace is never
    // called.
    EXPECT_EQ(store.stored(vault_service_name, vault_account_name), document);
    EXPECT_EQ(store.count(Op::replace), 0u);

    // Clearing is the way out: it deletes the document, after which reads are ordinary misses.
    ASSERT_TRUE(vault.clear());
    EXPECT_FALSE(store.stored(vault_service_name, vault_account_name));
    EXPECT_EQ(read_text(vault, VaultEntry::device_id), "<Missing credential: device.id>");
  }
}

TEST(VaultCorrupt, ADocumentSpoiltByAnotherProcessIsNotOverwrittenByALaterWrite) {
  FakeCredentialStore store;
  FakeVault process(store);
  ASSERT_TRUE(process.vault.write(VaultEntry::device_id, "x"));
  // Valid except for an extra field, and put in place behind the vault's back after its cache was
  // loaded.
  const std::string spoilt = R"({"schema_version":1,"values":{"device.id":"x"},"tombstones":[],"x":0})";
  store.put(vault_service_name, vault_account_name, spoilt);
  // The write fails as corrupt even though this vault holds a good cached copy. So a write checks
  // the stored document before replacing it, and the spoilt text survives.
  auto written = process.vault.write(VaultEntry::grant_mcp_agent, "y");  // its cache is loaded
  ASSERT_FALSE(written);
  EXPECT_EQ(text_of(written.error()), corrupt_text);
  EXPECT_EQ(store.stored(vault_service_name, vault_account_name), spoilt);
}

// ---- the entries of earlier releases ----

TEST(VaultMigration, ALegacyValueMovesInOnFirstReadWithoutSignalling) {
  FakeCredentialStore store;
  // Only the per-entry legacy key exists; there is no vault document yet.
  store.put(vault_service_name, "device.id", "legacy-device");
  FakeVault process(store);
  // The first read returns the legacy value, saves it into a new document and deletes the legacy
  // key, all without raising the credentials flag.
  EXPECT_EQ(read_text(process.vault, VaultEntry::device_id), "legacy-device");
  EXPECT_EQ(store.stored(vault_service_name, vault_account_name),
            R"({"schema_version":1,"values":{"device.id":"legacy-device"},"tombstones":[]})");
  EXPECT_FALSE(store.stored(vault_service_name, "device.id"));
  EXPECT_FALSE(process.signal.credentials_changed.load());
}

TEST(VaultMigration, FailuresLeaveTheLegacyEntryWhereItIs) {
  struct Case {
    const char* name;
    std::string legacy;
    std::function<void(FakeCredentialStore&)> fault;
    std::string_view expected;
  };
  const std::vector<Case> cases = {
      {"the save is refused", "legacy-device",
       [](FakeCredentialStore& s) {
         s.fail(Op::replace, failure(CredentialErrorKind::access_denied), vault_key);
       },
       locked_text},
      {"the save is too long", "legacy-device",
       [](FakeCredentialStore& s) {
         s.fail(Op::replace, failure(CredentialErrorKind::too_long), vault_key);
       },
       unavailable_text},
      {"the legacy value is empty", "", [](FakeCredentialStore&) {}, corrupt_text},
      {"the legacy entry cannot be read", "legacy-device",
       [](FakeCredentialStore& s) {
         s.fail(Op::read, failure(CredentialErrorKind::access_denied),
                legacy_key(VaultEntry::device_id));
       },
       locked_text},
      {"the legacy entry cannot be opened", "legacy-device",
       [](FakeCredentialStore& s) {
         s.fail(Op::open, failure(CredentialErrorKind::other), legacy_key(VaultEntry::device_id));
       },
       unavailable_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentialStore store;
    store.put(vault_service_name, "device.id", c.legacy);
    // The fault is installed before the vault exists, so the first read meets it.
    c.fault(store);
    FakeVault process(store);
    auto read = process.vault.read(VaultEntry::device_id);
    ASSERT_FALSE(read);
    EXPECT_EQ(text_of(read.error()), c.expected);
    // In every case the legacy entry stays and no vault document is created, so a later read can
    // try the migration again.
    EXPECT_EQ(store.stored(vault_service_name, "device.id"), c.legacy);
    EXPECT_FALSE(store.stored(vault_service_name, vault_account_name));
  }
}

// ---- clearing ----

TEST(VaultClear, RemovesTheVaultAndEveryEntryOfTheEarlierLayouts) {
  FakeCredentialStore store;
  FakeVault process(store);
  ASSERT_TRUE(process.vault.write(VaultEntry::device_id, "device"));
  ASSERT_TRUE(process.vault.write(VaultEntry::grant_desktop_agent, "credential"));
  for (VaultEntry entry : all_vault_entries()) {
    for (std::string_view service :
         {vault_service_name, legacy_device_service_name, legacy_endpoint_service_name}) {
      // An old value under every entry name, in the current service and in both earlier per-entry
      // services.
      store.put(service, vault_entry_name(entry), "old");
    }
  }
  for (std::string_view account : legacy_desktop_accounts) {
    store.put(legacy_desktop_service_name, account, "old");
  }
  // An entry of another service, which clearing must not touch.
  store.put("com.example.other", "device.id", "not ours");
  take_credentials_changed(process.signal);

  ASSERT_TRUE(process.vault.clear());
  // Only the other service's entry is left.
  EXPECT_EQ(store.size(), 1u);
  EXPECT_TRUE(store.stored("com.example.other", "device.id"));
  EXPECT_TRUE(take_credentials_changed(process.signal));

  // The next use starts from an empty vault, without tombstones.
  EXPECT_EQ(read_text(process.vault, VaultEntry::device_id), "<Missing credential: device.id>");
  // The document written after clearing carries no tombstones from before.
  ASSERT_TRUE(process.vault.write(VaultEntry::device_id, "new"));
  EXPECT_EQ(store.stored(vault_service_name, vault_account_name),
            R"({"schema_version":1,"values":{"device.id":"new"},"tombstones":[]})");

  // Nothing stored at all is no failure either.
  FakeCredentialStore empty;
  FakeVault nothing(empty);
  // Clearing a store that holds nothing succeeds; absent entries are no failure.
  EXPECT_TRUE(nothing.vault.clear());
}

TEST(VaultClear, ALockedStoreStillHasEveryOtherDeletionAttempted) {
  FakeCredentialStore store;
  FakeVault process(store);
  ASSERT_TRUE(process.vault.write(VaultEntry::device_id, "device"));
  // No key is given, so every remove is refused.
  store.fail(Op::remove, failure(CredentialErrorKind::access_denied));
  store.clear_calls();

  // Clearing goes on past the first refusal and reports the locked sentence.
  auto cleared = process.vault.clear();
  ASSERT_FALSE(cleared);
  EXPECT_EQ(text_of(cleared.error()), locked_text);

  // Collects every key removal was tried on, to compare with the full sweep of the current and
  // earlier layouts.
  std::set<CredentialKey> attempted;
  for (const auto& call : store.calls()) {
    if (call.operation == Op::remove) attempted.insert(call.key);
  }
  std::set<CredentialKey> expected = {vault_key};
  for (VaultEntry entry : all_vault_entries()) {
    for (std::string_view service :
         {vault_service_name, legacy_device_service_name, legacy_endpoint_service_name}) {
      expected.insert(legacy_key(entry, service));
    }
  }
  for (std::string_view account : legacy_desktop_accounts) {
    expected.insert(CredentialKey{std::string(legacy_desktop_service_name), std::string(account)});
  }
  EXPECT_EQ(attempted, expected);
  // What survives holds no values and tombstones every name.
  FakeVault next(store);
  // Failures are lifted before reading, so the reads report what survived rather than a locked
  // store.
  store.clear_failures();
  for (VaultEntry entry : all_vault_entries()) {
    EXPECT_EQ(read_text(next.vault, entry),
              "<Missing credential: " + std::string(vault_entry_name(entry)) + ">");
  }
}

TEST(VaultClear, ARefusedLegacyDesktopDeletionIsTheResultWhenTheVaultWentCleanly) {
  FakeCredentialStore store;
  for (std::string_view account : legacy_desktop_accounts) {
    store.put(legacy_desktop_service_name, account, "old");
  }
  // Only the removal of one legacy desktop account is refused.
  store.fail(Op::remove, failure(CredentialErrorKind::other),
             CredentialKey{std::string(legacy_desktop_service_name), "sensor_key"});
  FakeVault process(store);
  auto cleared = process.vault.clear();
  ASSERT_FALSE(cleared);
  // The vault itself had nothing to refuse, so this one refused deletion decides the result. The
  // other legacy accounts are still removed.
  EXPECT_EQ(text_of(cleared.error()), unavailable_text);
  EXPECT_TRUE(store.stored(legacy_desktop_service_name, "sensor_key"));
  EXPECT_FALSE(store.stored(legacy_desktop_service_name, "organization_id"));
  EXPECT_FALSE(store.stored(legacy_desktop_service_name, "ingest_url"));
}

// ---- update ----

TEST_F(FakeVaultFixture, UpdateStepsOnTheStoredValueAndWritesOnlyWhatItIsGiven) {
  // With no stored value, the step sees nullopt. Its "1" is written, returned as the result and
  // raises the flag.
  auto set = vault.update(VaultEntry::device_heartbeat_counter,
                          [](std::optional<std::string_view> current)
                              -> Result<std::optional<SecretString>> {
                            EXPECT_FALSE(current);
                            return SecretString("1");
                          });
  ASSERT_TRUE(set);
  ASSERT_TRUE(*set);
  EXPECT_EQ((*set)->expose(), "1");
  EXPECT_TRUE(take_credentials_changed(process.signal));

  store.clear_calls();
  // A step that returns nullopt keeps the current value: the result still holds "1", and there is
  // no replace and no signal.
  auto kept = vault.update(VaultEntry::device_heartbeat_counter,
                           [](std::optional<std::string_view> current)
                               -> Result<std::optional<SecretString>> {
                             EXPECT_EQ(current, "1");
                             return std::nullopt;
                           });
  ASSERT_TRUE(kept);
  EXPECT_EQ((*kept)->expose(), "1");
  EXPECT_EQ(store.count(Op::replace), 0u);
  EXPECT_FALSE(process.signal.credentials_changed.load());

  // The step's own failure is passed through word for word and nothing is written.
  auto refused = vault.update(VaultEntry::device_heartbeat_counter,
                              [](std::optional<std::string_view>)
                                  -> Result<std::optional<SecretString>> {
                                return fail("The step refused.");
                              });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "The step refused.");
  EXPECT_EQ(store.count(Op::replace), 0u);
}

TEST(VaultUpdate, ALegacyValueIsTheCurrentValueAndMovesIn) {
  FakeCredentialStore store;
  // A counter of 41 left in the legacy layout.
  store.put(vault_service_name, "device.service-grant-counter", "41");
  FakeVault process(store);
  // The step sees the legacy value as the current one. It stores 42 in the document and deletes
  // the legacy key in the same change.
  auto next = next_service_grant_counter(process.vault);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(*next, "42");
  EXPECT_FALSE(store.stored(vault_service_name, "device.service-grant-counter"));
  EXPECT_EQ(store.stored(vault_service_name, vault_account_name),
            R"({"schema_version":1,"values":{"device.service-grant-counter":"42"},"tombstones":[]})");
}

// ---- the store's size limit ----

namespace {

// Shared by the fake and the real store. stored reads the raw document text, and fresh is a second
// view over the same store, so its reads prove each value round-trips through parsing.
void check_size_limit(CredentialVault& vault, const std::function<std::optional<std::string>()>& stored,
                      CredentialVault& fresh) {
  for (const auto& [entry, value] : largest_vault_values()) {
    ASSERT_TRUE(vault.write(entry, value)) << vault_entry_name(entry);
  }
  // The tombstone this adds is part of the largest document too, so its size counts against the
  // limit.
  ASSERT_TRUE(vault.remove(VaultEntry::enrollment_browser_pending));
  const auto largest = stored();
  ASSERT_TRUE(largest);
  EXPECT_LE(largest->size(), vault_document_limit);
  for (const auto& [entry, value] : largest_vault_values()) {
    EXPECT_EQ(read_text(fresh, entry), value);
  }

  // One value more, and the document outgrows the limit: refused as the store would refuse it.
  auto written = vault.write(VaultEntry::enrollment_browser_pending, pending_authorization());
  ASSERT_FALSE(written);
  EXPECT_EQ(text_of(written.error()), unavailable_text);
  EXPECT_EQ(stored(), largest);
  EXPECT_EQ(read_text(vault, VaultEntry::enrollment_browser_pending),
            "<Missing credential: enrollment.browser-pending>");
}

}  // namespace

TEST(VaultSizeLimit, TheLargestVaultFitsAndALargerOneIsRefusedEvenWhereTheStoreTakesMore) {
  FakeCredentialStore store;
  // The fake accepts secrets far larger than the vault's own limit, so any refusal here comes from
  // the vault.
  store.set_secret_limit(1 << 20);  // as Wine's Credential Manager does
  FakeVault process(store);
  FakeVault fresh(store);
  check_size_limit(process.vault,
                   [&] { return store.stored(vault_service_name, vault_account_name); },
                   fresh.vault);
  // 18 writes and one remove make 19 replaces. The refused 20th change never reaches the store.
  EXPECT_EQ(store.count(Op::replace), largest_vault_values().size() + 1);
}

TEST(VaultSizeLimit, TheSameOnThisSystemsStore) {
  // A new location per test keeps runs from seeing each other's real vault.
  const std::string location = tt::new_real_vault_location();
  StatusChangeNotifier signal;
  auto vault = tt::make_real_vault(location, signal);
  auto fresh = tt::make_real_vault(location, signal);
  // A raw store at the same location, to read the document text without a vault's cache.
  auto store = tt::make_real_store(location);
  check_size_limit(*vault,
                   [&]() -> std::optional<std::string> {
                     auto text = store->read(vault_key);
                     if (!text) return std::nullopt;
                     return std::string(text->expose());
                   },
                   *fresh);
  // Leaves nothing behind in this system's store.
  EXPECT_TRUE(vault->clear());
}

// ---- several processes over one store ----

namespace {

// Two processes' views of one vault: neither loses what the other stored, and a clearing by
// one is not undone by the other's stale cache.
void check_stale_caches(CredentialVault& agent, CredentialVault& proxy, CredentialVault& later) {
  ASSERT_TRUE(agent.write(VaultEntry::device_id, "device"));
  // After this read, the proxy's cache holds a copy without the agent's later writes.
  EXPECT_EQ(read_text(proxy, VaultEntry::device_id), "device");  // the proxy's cache is loaded

  ASSERT_TRUE(agent.write(VaultEntry::grant_mcp_agent, "mcp-credential"));
  // The proxy writes from its stale copy. The later view still sees the agent's MCP credential, so
  // a write merges into the stored document rather than saving its cache.
  ASSERT_TRUE(proxy.write(VaultEntry::grant_desktop_agent_data_plane_counter, "7"));
  EXPECT_EQ(read_text(later, VaultEntry::grant_mcp_agent), "mcp-credential");
  EXPECT_EQ(read_text(later, VaultEntry::grant_desktop_agent_data_plane_counter), "7");
  EXPECT_EQ(read_text(proxy, VaultEntry::grant_mcp_agent), "mcp-credential");  // refreshed

  // Sign-out in the agent; the proxy's cache still holds the credential when it counts.
  ASSERT_TRUE(agent.clear());
  // The proxy's cache still holds the device and MCP values when it writes. The later view must
  // not see them come back.
  ASSERT_TRUE(proxy.write(VaultEntry::grant_desktop_agent_data_plane_counter, "8"));
  // Forces the next read to load from the store instead of an earlier copy.
  later.reset_cache();
  EXPECT_EQ(read_text(later, VaultEntry::grant_mcp_agent), "<Missing credential: grant.mcp-agent>");
  EXPECT_EQ(read_text(later, VaultEntry::device_id), "<Missing credential: device.id>");
  EXPECT_EQ(read_text(later, VaultEntry::grant_desktop_agent_data_plane_counter), "8");
  EXPECT_EQ(read_text(proxy, VaultEntry::device_id), "<Missing credential: device.id>");

  // A deletion by one is seen by the other's next change, not undone by it.
  ASSERT_TRUE(agent.write(VaultEntry::grant_ai_gateway, "ai"));
  // The proxy's copy predates the agent's AI gateway write. The agent's next write must not
  // restore what the proxy removed.
  ASSERT_TRUE(proxy.remove(VaultEntry::grant_ai_gateway));
  ASSERT_TRUE(agent.write(VaultEntry::device_id, "again"));
  later.reset_cache();
  EXPECT_EQ(read_text(later, VaultEntry::grant_ai_gateway), "<Missing credential: grant.ai-gateway>");
  EXPECT_EQ(read_text(later, VaultEntry::device_id), "again");
}

}  // namespace

namespace {

// The lock several processes share, as two vaults of one test see it: whether someone holds it.
struct SharedLockState {
  // The timed mutex gives lock its timeout. held tells the store wrapper whether any vault
  // currently holds the shared lock.
  std::timed_mutex mutex;
  std::atomic<bool> held{false};
};

class TestProcessLock final : public platform::ProcessLock {
 public:
  explicit TestProcessLock(std::shared_ptr<SharedLockState> state) : state_(std::move(state)) {}
  Status lock(std::chrono::milliseconds timeout) override {
    // Times out with a failure. held is set only once the mutex is really owned.
    if (!state_->mutex.try_lock_for(timeout)) return fail("not released in time");
    state_->held = true;
    return {};
  }
  void unlock() override {
    // held is lowered before the mutex is released, so no read after the release sees it still up.
    state_->held = false;
    state_->mutex.unlock();
  }

 private:
  std::shared_ptr<SharedLockState> state_;
};

// A store whose vault entry cannot be read while another process may be writing it, as under
// Wine: a read outside the shared lock fails the way a half-written credential does there.
class HalfWrittenStore final : public platform::CredentialStore {
 public:
  HalfWrittenStore(FakeCredentialStore& store, std::shared_ptr<SharedLockState> lock)
      : store_(store), lock_(std::move(lock)) {}
  platform::CredentialResult<SecretString> read(const CredentialKey& key) override {
    // Only the vault document is guarded. A read of it while nobody holds the lock is counted and
    // fails with the kind other, which maps to the unavailable sentence.
    if (key == vault_key && !lock_->held) {
      ++unlocked_reads;
      return std::unexpected(CredentialError{CredentialErrorKind::other, "half written"});
    }
    return store_.read(key);
  }
  platform::CredentialResult<void> replace(const CredentialKey& key, std::string_view secret) override {
    return store_.replace(key, secret);
  }
  platform::CredentialResult<void> remove(const CredentialKey& key) override { return store_.remove(key); }
  std::atomic<int> unlocked_reads{0};

 private:
  FakeCredentialStore& store_;
  std::shared_ptr<SharedLockState> lock_;
};

}  // namespace

// Two processes stepping one counter: each reads the stored vault only while it holds the lock
// they share, so neither meets the other's write half done, and both steps succeed.
TEST(VaultProcesses, TheStoredVaultIsReadOnlyUnderTheSharedLock) {
  FakeCredentialStore store;
  auto lock = std::make_shared<SharedLockState>();
  // Two wrappers over one fake with one lock state, like two processes over one system store.
  HalfWrittenStore agent_store(store, lock), proxy_store(store, lock);
  StatusChangeNotifier signal;
  CredentialVault agent(agent_store, std::make_unique<TestProcessLock>(lock), signal);
  CredentialVault proxy(proxy_store, std::make_unique<TestProcessLock>(lock), signal);
  // The agent steps to 1 and the proxy to 2. The proxy's step reads the agent's stored 1 rather
  // than its own empty cache.
  EXPECT_EQ(next_service_grant_counter(agent), Result<std::string>("1"));
  EXPECT_EQ(next_service_grant_counter(proxy), Result<std::string>("2"));
  EXPECT_EQ(read_text(proxy, VaultEntry::device_service_grant_counter), "2");
  agent.reset_cache();
  EXPECT_EQ(read_text(agent, VaultEntry::device_service_grant_counter), "2");
  EXPECT_TRUE(agent.clear());
  // Not one read of the vault document happened outside the lock, clearing included.
  EXPECT_EQ(agent_store.unlocked_reads + proxy_store.unlocked_reads, 0);
}

TEST(VaultProcesses, AStaleCacheNeitherErasesNorRevivesOverTheFake) {
  FakeCredentialStore store;
  FakeVault agent(store), proxy(store), later(store);
  check_stale_caches(agent.vault, proxy.vault, later.vault);
}

TEST(VaultProcesses, AStaleCacheNeitherErasesNorRevivesOverThisSystemsStore) {
  const std::string location = tt::new_real_vault_location();
  StatusChangeNotifier signal;
  auto agent = tt::make_real_vault(location, signal);
  auto proxy = tt::make_real_vault(location, signal);
  auto later = tt::make_real_vault(location, signal);
  check_stale_caches(*agent, *proxy, *later);
  EXPECT_TRUE(agent->clear());
}

TEST(VaultThreads, ConcurrentChangesOfDifferentEntriesAllLand) {
  FakeCredentialStore store;
  FakeVault process(store);
  const auto entries = all_vault_entries();
  std::vector<std::thread> threads;
  // One thread per entry, 21 in all, each writing its own entry 20 times. Rounds 0, 5, 10 and 15
  // read back what was just written.
  for (std::size_t t = 0; t < entries.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        const std::string value = std::string(vault_entry_name(entries[t])) + "-" + std::to_string(round);
        EXPECT_TRUE(process.vault.write(entries[t], value));
        if (round % 5 == 0) {
          EXPECT_EQ(read_text(process.vault, entries[t]), value);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A fresh view must find every entry's last round, 19, so no thread's write was lost to
  // another's.
  FakeVault fresh(store);
  for (VaultEntry entry : entries) {
    EXPECT_EQ(read_text(fresh.vault, entry), std::string(vault_entry_name(entry)) + "-19");
  }
}

TEST(VaultThreads, CounterStepsFromManyTasksAndVaultsNeverRepeat) {
  // Two vaults over one real store stand for two processes; each has several tasks counting.
  const std::string location = tt::new_real_vault_location();
  StatusChangeNotifier signal;
  auto first = tt::make_real_vault(location, signal);
  auto second = tt::make_real_vault(location, signal);
  // Four threads of 25 steps make 100 values, which must all differ. The expected highest value is
  // 4 × 25 = 100.
  constexpr int per_thread = 25;
  std::mutex mutex;
  std::vector<std::string> values;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    CredentialVault& vault = t % 2 == 0 ? *first : *second;
    threads.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) {
        auto value = next_service_grant_counter(vault);
        ASSERT_TRUE(value) << value.error();
        std::lock_guard lock(mutex);
        values.push_back(*value);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> distinct(values.begin(), values.end());
  EXPECT_EQ(values.size(), 4u * per_thread);
  EXPECT_EQ(distinct.size(), values.size());
  EXPECT_TRUE(distinct.contains(std::to_string(4 * per_thread)));
  EXPECT_TRUE(first->clear());
}

// A worker process: started by the tests below with its task in the environment.
TEST(VaultWorker, DISABLED_Run) {
  const auto location = tt::environment("TESSARYN_VAULT_LOCATION");
  const auto task = tt::environment("TESSARYN_VAULT_TASK");
  // Without a location and task there is nothing to do, so the worker fails.
  ASSERT_TRUE(location && task);
  StatusChangeNotifier signal;
  auto vault = tt::make_real_vault(*location, signal);
  if (*task == "count") {
    const auto output = tt::environment("TESSARYN_VAULT_OUTPUT");
    ASSERT_TRUE(output);
    std::ofstream out(std::filesystem::path(*output), std::ios::binary);
    // 100 counter steps, one value per line, for the parent to compare.
    for (int i = 0; i < 100; ++i) {
      auto value = next_service_grant_counter(*vault);
      ASSERT_TRUE(value) << value.error();
      out << *value << "\n";
    }
    return;
  }
  // "write-0" or "write-1": the entries of even or odd id, rewritten round after round.
  ASSERT_TRUE(*task == "write-0" || *task == "write-1");
  // The task's last character picks the parity: '1' for odd ids, else even.
  const std::size_t parity = task->back() == '1' ? 1 : 0;
  // Eight rounds, so each entry ends on the value suffixed "-7".
  for (int round = 0; round < 8; ++round) {
    for (VaultEntry entry : all_vault_entries()) {
      if (static_cast<std::size_t>(entry) % 2 != parity) continue;
      ASSERT_TRUE(vault->write(entry, std::string(vault_entry_name(entry)) + "-" +
                                          std::to_string(round)));
    }
  }
}

namespace {

// Starts the workers at once and waits for all of them.
void run_workers(const std::string& location,
                 const std::vector<Env>& tasks) {
  std::vector<platform::ChildProcess> children;
  for (const auto& task : tasks) {
    // Each task's environment gets the shared location added, so all workers use one store.
    auto env = task;
    env.emplace_back("TESSARYN_VAULT_LOCATION", location);
    // Every worker is started before any is waited on, so they run at the same time.
    auto child = platform::spawn(
        tt::worker_process("VaultWorker.DISABLED_Run", env));
    ASSERT_TRUE(child) << child.error();
    children.push_back(std::move(*child));
  }
  for (auto& child : children) {
    auto output = child.collect_output();
    ASSERT_TRUE(output) << output.error();
    // On failure, the worker's own output is printed with the assertion.
    EXPECT_TRUE(output->status.success()) << output->stdout_text << output->stderr_text;
  }
}

}  // namespace

TEST(VaultProcesses, TwoProcessesWritingDifferentEntriesBothLand) {
  const std::string location = tt::new_real_vault_location();
  // One worker writes the even-id entries and the other the odd ones, over eight rounds each.
  run_workers(location, {Env{{"TESSARYN_VAULT_TASK", "write-0"}}, Env{{"TESSARYN_VAULT_TASK", "write-1"}}});
  StatusChangeNotifier signal;
  auto fresh = tt::make_real_vault(location, signal);
  // Every entry must hold its last round from whichever worker owned it.
  for (VaultEntry entry : all_vault_entries()) {
    EXPECT_EQ(read_text(*fresh, entry), std::string(vault_entry_name(entry)) + "-7");
  }
  EXPECT_TRUE(fresh->clear());
}

TEST(VaultProcesses, TwoProcessesCountingNeverShareAValue) {
  const std::string location = tt::new_real_vault_location();
  const auto folder = tt::scratch_dir("vault-counts");
  // Each worker writes its 100 values to its own file in the scratch folder.
  run_workers(location,
              {Env{{"TESSARYN_VAULT_TASK", "count"}, {"TESSARYN_VAULT_OUTPUT", (folder / "a").string()}},
               Env{{"TESSARYN_VAULT_TASK", "count"}, {"TESSARYN_VAULT_OUTPUT", (folder / "b").string()}}});
  std::vector<std::string> values;
  for (const char* name : {"a", "b"}) {
    std::ifstream in(folder / name);
    for (std::string line; std::getline(in, line);) values.push_back(line);
  }
  std::set<std::string> distinct(values.begin(), values.end());
  // 2 × 100 = 200 values, all distinct, and the stored counter must end at 200.
  EXPECT_EQ(values.size(), 200u);
  EXPECT_EQ(distinct.size(), values.size());
  StatusChangeNotifier signal;
  auto fresh = tt::make_real_vault(location, signal);
  EXPECT_EQ(read_text(*fresh, VaultEntry::device_service_grant_counter), "200");
  EXPECT_TRUE(fresh->clear());
  // Removes the scratch folder with the workers' output files.
  std::filesystem::remove_all(folder);
}
