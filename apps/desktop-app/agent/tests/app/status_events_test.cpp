// The status the page shows: its JSON text against the shared fixtures, the credential step,
// the assembly with its two caches, the command as the page calls it, and the publisher.
#include "app/status_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "base/json_writer.hpp"
#include "base/text.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "platform/file_info.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "agent/tests/app/wired_shell.hpp"
#include "app/window_events.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FakeCredentialStore;
using testing::ClockDriver;
using testing::FakeShell;
using testing::WiredShell;
using Json = nlohmann::json;

using tessaryn::testing::read_file;

using tessaryn::testing::write_file;

// ---- the fixtures, read back into records ----

std::optional<std::string> optional_text(const Json& value) {
  // Null becomes nullopt; any other value must be a string or get throws and the test fails.
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}

DesktopServiceState service_state(const std::string& name) {
  for (auto state : {DesktopServiceState::Starting, DesktopServiceState::Running, DesktopServiceState::Degraded,
                     DesktopServiceState::Stopped, DesktopServiceState::CrashLoop}) {
    // Reverse lookup: the state whose printed name equals the fixture's text.
    if (desktop_service_state_name(state) == name) return state;
  }
  // An unknown name records a failure but still returns a state so the rest of the fixture loads.
  ADD_FAILURE() << "unknown state " << name;
  return DesktopServiceState::Stopped;
}

CredentialStoreState store_state(const std::string& name) {
  for (auto state : {CredentialStoreState::Ready, CredentialStoreState::Empty, CredentialStoreState::Locked,
                     CredentialStoreState::Corrupt, CredentialStoreState::Unavailable}) {
    // The same reverse lookup for the credential store's five states.
    if (credential_store_state_name(state) == name) return state;
  }
  ADD_FAILURE() << "unknown store state " << name;
  return CredentialStoreState::Unavailable;
}

// The record a fixture describes, read member by member by name (so that the encoder alone
// decides the order).
AppStatusResponse record_of(const Json& json) {
  // Json::at throws on a missing member, so a fixture lacking any expected member fails the test
  // instead of leaving a default.
  AppStatusResponse status;
  status.is_configured = json.at("is_configured");
  const Json& service = json.at("desktop_service");
  DesktopServiceStatus& desktop = status.desktop_service;
  desktop.state = service_state(service.at("state"));
  desktop.instance_id = optional_text(service.at("instance_id"));
  desktop.version = optional_text(service.at("version"));
  desktop.lifecycle = optional_text(service.at("lifecycle"));
  desktop.protection = optional_text(service.at("protection"));
  desktop.policy_bundle_version = optional_text(service.at("policy_bundle_version"));
  desktop.prompt_evidence_enabled = service.at("prompt_evidence_enabled");
  desktop.policy_source = optional_text(service.at("policy_source"));
  desktop.queued_events = service.at("queued_events");
  desktop.last_error = optional_text(service.at("last_error"));
  desktop.restart_count = service.at("restart_count");
  const Json& activity = service.at("activity");
  desktop.activity.blocked = activity.at("blocked");
  desktop.activity.redacted = activity.at("redacted");
  desktop.activity.coached = activity.at("coached");
  desktop.activity.approval_requested = activity.at("approval_requested");
  for (const Json& item : activity.at("recent")) {
    // Each recent item is read by name into the record's positional fields.
    desktop.activity.recent.push_back({item.at("occurred_at"), item.at("decision"), item.at("app_domain"),
                                       item.at("detector_types").get<std::vector<std::string>>()});
  }
  for (const Json& app : service.at("blocked_applications")) {
    BlockedApplication blocked;
    blocked.app_name = app.at("appName");
    blocked.executable_names = app.at("executableNames");
    blocked.bundle_ids = app.at("bundleIds");
    blocked.restricted_actions = app.at("restrictedActions");
    // Only these two members may be absent; absent stays nullopt so the encoder can leave them out
    // again.
    if (app.contains("blockMessage")) blocked.block_message = app.at("blockMessage");
    if (app.contains("sanctionedAlt")) blocked.sanctioned_alt = app.at("sanctionedAlt");
    desktop.blocked_applications.push_back(std::move(blocked));
  }
  status.mdm_managed = json.at("mdm_managed");
  status.credential_store_state = store_state(json.at("credential_store_state"));
  status.organization_id = optional_text(json.at("organization_id"));
  status.ingest_url = optional_text(json.at("ingest_url"));
  status.policy_version = optional_text(json.at("policy_version"));
  status.policy_sync_error = optional_text(json.at("policy_sync_error"));
  status.requires_sign_in = json.at("requires_sign_in");
  status.queued_offline_events = json.at("queued_offline_events");
  status.mcp_servers_discovered = json.at("mcp_servers_discovered");
  status.mcp_clients_discovered = json.at("mcp_clients_discovered");
  status.mcp_local_servers_discovered = json.at("mcp_local_servers_discovered");
  status.mcp_remote_servers_discovered = json.at("mcp_remote_servers_discovered");
  status.mcp_servers_managed = json.at("mcp_servers_managed");
  status.mcp_service_connected = json.at("mcp_service_connected");
  status.gateway_service_connected = json.at("gateway_service_connected");
  const Json& paste = json.at("paste_protection");
  PasteProtectionStatus& guard = status.paste_protection;
  guard.supported = paste.at("supported");
  guard.enabled = paste.at("enabled");
  guard.active = paste.at("active");
  guard.permission = paste.at("permission");
  guard.last_error = optional_text(paste.at("last_error"));
  guard.starting = paste.at("starting");
  for (const Json& component : paste.at("components")) {
    guard.components.push_back({component.at("id"), component.at("label"), component.at("state"),
                                optional_text(component.at("code")), component.at("sinceMilliseconds"),
                                optional_text(component.at("detail"))});
  }
  const Json& coverage = paste.at("file_observation");
  // The scope text must parse, since the result is dereferenced without a check.
  guard.file_observation.scope = *parse_file_observation_scope(coverage.at("scope").get<std::string>());
  guard.file_observation.observed = coverage.at("observed");
  guard.file_observation.inspected = coverage.at("inspected");
  guard.file_observation.dropped_before_ready = coverage.at("droppedBeforeReady");
  guard.file_observation.deduplicated = coverage.at("deduplicated");
  guard.file_observation.supported = coverage.at("supported");
  for (const Json& event : paste.at("recent")) {
    guard.recent.push_back({event.at("occurred_at"), event.at("action"), event.at("target_app"),
                            event.at("detector_types").get<std::vector<std::string>>(), event.at("reason_code"),
                            event.at("policy_version"), optional_text(event.at("policy_name"))});
  }
  return status;
}

fs::path fixture_path(std::string_view name) {
  return testing::source_path("apps/desktop-app/testing/fixtures/app-status/" + std::string(name));
}

DiscoveredServer server(std::string name, std::string client, std::optional<std::string> command,
                        std::optional<std::string> url = std::nullopt) {
  // Every server gets the scope user; whether it has a command, a url or both decides how it is
  // counted later.
  return DiscoveredServer{std::move(name), std::move(client), std::move(command), std::move(url), "user"};
}

BlockedApplication blocked_app(std::string name, std::optional<std::string> message = std::nullopt,
                               std::optional<std::string> alternative = std::nullopt) {
  BlockedApplication app;
  app.app_name = std::move(name);
  // A fixed executable name; only the two optional texts vary between calls.
  app.executable_names = {"app.exe"};
  app.block_message = std::move(message);
  app.sanctioned_alt = std::move(alternative);
  return app;
}

// Runs a single-threaded shell's runtime until no task is ready and its blocking pool has
// finished everything it was given.
void drain(FakeShell& shell) {
  // Alternates between running ready runtime tasks and emptying the blocking pool, since a pool
  // job's completion posts a runtime task, which may start more pool work.
  for (;;) {
    shell.runtime().run_until_idle();
    // The fake's pool has two threads: two jobs that wait for each other run only when every
    // job posted before them has finished (and posted its completion).
    struct Barrier {
      std::mutex mutex;
      std::condition_variable changed;
      int arrived = 0;
      int left = 0;
    } barrier;
    for (int i = 0; i < 2; ++i) {
      // Each job blocks until the other has arrived, so both can finish only once both pool
      // threads are free of earlier jobs.
      asio::post(shell.runtime().blocking_pool(), [&barrier] {
        std::unique_lock lock(barrier.mutex);
        ++barrier.arrived;
        barrier.changed.notify_all();
        barrier.changed.wait(lock, [&] { return barrier.arrived == 2; });
        ++barrier.left;
        barrier.changed.notify_all();
      });
    }
    {
      std::unique_lock lock(barrier.mutex);
      // Waiting on left rather than arrived makes sure both jobs have returned before the runtime
      // runs again.
      barrier.changed.wait(lock, [&] { return barrier.left == 2; });
    }
    // Stops when a pass after the pool emptied runs no task; otherwise completions ran and may
    // have queued more work.
    if (shell.runtime().run_until_idle() == 0) return;
  }
}

TEST(EncodeAppStatus, WritesEachFixtureByteForByte) {
  for (const char* name :
       {"full.json", "no-supervisor.json", "paste-starting.json", "mcp-managed.json", "blocked-applications.json"}) {
    SCOPED_TRACE(name);
    const std::string golden = read_file(fixture_path(name));
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(encode_app_status(record_of(Json::parse(golden))), golden);
  }
}

TEST(EncodeAppStatus, WritesTheGuardStatusAsTheCommandsAnswerIt) {
  // The fixtures, and a status whose optional members are all set where the fixtures leave
  // them null (an error, a component's code and detail) and null where they set them.
  std::vector<AppStatusResponse> statuses;
  for (const char* name : {"full.json", "no-supervisor.json", "paste-starting.json"}) {
    statuses.push_back(record_of(Json::parse(read_file(fixture_path(name)))));
  }
  AppStatusResponse varied;
  PasteProtectionStatus& paste = varied.paste_protection;
  paste.last_error = "Tessaryn's local inspection service is not responding.";
  // One component sets its code and a detail with quotes; the recent events differ in policy name,
  // detector list and a non-ASCII app name.
  paste.components = {{"policy-service", "Local policy service", "DEGRADED", "IPC_UNAVAILABLE", 31'000, "down \"now\""},
                      {"file-observer", "File observer", "STALLED", std::nullopt, 0, std::nullopt}};
  paste.recent = {{"2026-01-31T09:06:01Z", "REDACT", "chat.exe", {}, "POLICY", 8, std::nullopt},
                  {"2026-01-31T09:05:01Z", "BLOCK", "caf\xC3\xA9.exe", {"EMAIL", "US_SSN"}, "POLICY", 7, "D\u00e9faut"}};
  statuses.push_back(std::move(varied));
  for (const AppStatusResponse& status : statuses) {
    // The command's own form of the guard status, serialized by the same writer.
    const std::string command_form = dump_json(paste_protection_status_json(status.paste_protection));
    SCOPED_TRACE(command_form);
    // The guard's status is the last member of the pushed text.
    EXPECT_TRUE(encode_app_status(status).ends_with("\"paste_protection\":" + command_form + "}"));
  }
}

TEST(EncodeAppStatus, KeepsEveryMemberAndLeavesOutOnlyAbsentBlockedApplicationTexts) {
  AppStatusResponse status;
  status.desktop_service = no_supervisor_desktop_status();
  // One blocked application without texts and one with both.
  status.desktop_service.blocked_applications = {blocked_app("A"), blocked_app("B", "No.", "C")};
  status.paste_protection.components = {{"policy-service", "L", "HEALTHY", std::nullopt, 5, std::nullopt}};
  const Json json = Json::parse(encode_app_status(status));
  // Counting every member, 18 at the top, 13 under desktop_service and 9 under paste_protection,
  // shows no null member was dropped.
  EXPECT_EQ(json.size(), 18u);
  EXPECT_EQ(json.at("desktop_service").size(), 13u);
  EXPECT_EQ(json.at("paste_protection").size(), 9u);
  const Json& apps = json.at("desktop_service").at("blocked_applications");
  // Four members without the optional texts, six with block message and alternative.
  EXPECT_EQ(apps[0].size(), 4u);
  EXPECT_FALSE(apps[0].contains("blockMessage"));
  EXPECT_EQ(apps[1].size(), 6u);
  // A component without a problem: its code is null, not left out.
  EXPECT_TRUE(json.at("paste_protection").at("components")[0].at("code").is_null());
  EXPECT_TRUE(json.at("organization_id").is_null());
  EXPECT_TRUE(json.at("policy_version").is_null());
}

TEST(EncodeAppStatus, RepairsTextThatIsNotUtf8AndEscapesControlCharacters) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"quote \" and \\", R"("quote \" and \\")"},
      {"line\nfeed\ttab\r\b\f", R"("line\nfeed\ttab\r\b\f")"},
      {std::string("nul\0x\x1f", 6), R"("nul\u0000x\u001f")"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "\"caf\xC3\xA9 \xE2\x82\xAC\""},
      {"bad \xFF byte", "\"bad \xEF\xBF\xBD byte\""},
      {"cut \xE2\x82", "\"cut \xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    AppStatusResponse status;
    status.organization_id = c.text;
    const std::string text = encode_app_status(status);
    // The trailing comma in the search shows organization_id is followed by another member.
    EXPECT_NE(text.find("\"organization_id\":" + c.written + ","), std::string::npos) << text;
    // The whole output stays valid UTF-8 whatever bytes went in.
    EXPECT_TRUE(is_valid_utf8(text));
    // The same text the writer used elsewhere gives, so both sides agree on every byte.
    EXPECT_EQ(dump_json(nlohmann::ordered_json(utf8_lossy(c.text))), c.written);
  }
}

// ---- sources over a fake vault, a scratch home and a scratch device-management file ----

const std::string service_credential = std::string(constants::service_credential_prefix) + std::string(32, 'K');

// Builds the StatusSources a status call reads: a fake store behind a real vault, a scratch home
// for client files, a scratch managed file, and counters that tests assert on. The counters are
// atomic because the callbacks may run on the runtime's blocking pool.
struct Sources {
  explicit Sources(AsyncClock& clock) : clock(clock) {
    home = testing::scratch_dir("status-home");
    managed_path = testing::scratch_dir("status-managed") / "managed.json";
  }

  // Each callback captures this, so a Sources must outlive every StatusSources it made and must
  // not move.
  StatusSources make() {
    return StatusSources{
        .clock = &clock,
        .read_managed_enrollment =
            [this] {
              ++managed_reads;
              return read_managed_enrollment(managed_path, platform::system_file_info());
            },
        .vault = &vault,
        .mcp_client_folders = [this] { return McpClientFolders{home, home / "AppData/Roaming", std::nullopt}; },
        .files = &platform::system_file_info(),
        .mcp_config_lock = &config_lock,
        .scan_mcp_client_configs =
            [this] {
              ++scans;
              // Checked after counting, so a failing scan is still counted.
              if (scan_throws.load()) throw std::runtime_error("scan failed");
              std::lock_guard lock(mutex);
              // Returns a copy taken under the lock, since set_servers may change the list between
              // calls.
              return servers;
            },
        .start_accessibility_guard =
            [this](PasteGuardState&, std::shared_ptr<Shell>, std::shared_ptr<DesktopSupervisor>) { ++guard_starts; },
    };
  }

  void enroll(std::string_view organization) {
    // A configured vault needs both the desktop agent grant and the organization id.
    ASSERT_TRUE(vault.write(VaultEntry::grant_desktop_agent, service_credential));
    ASSERT_TRUE(vault.write(VaultEntry::tenant_organization_id, organization));
  }
  void write_managed_file(std::string_view organization = "org_managed1") {
    // Enrollment on, the given organization, the service credential as sensor key, and an ingest
    // URL ending in a slash.
    write_file(managed_path, R"({"legacy_raw_key_enrollment":true,"organization_id":")" + std::string(organization) +
                                 R"(","sensor_key":")" + service_credential +
                                 R"(","ingest_url":"https://ingest.example.com/"})");
  }
  void set_servers(std::vector<DiscoveredServer> list) {
    std::lock_guard lock(mutex);
    servers = std::move(list);
  }
  // A user-scope JSON client file of the table, by position.
  fs::path user_file(std::size_t index) {
    // at throws past the end of the listing, so a test can only write files the listing contains.
    return list_user_mcp_config_files(McpClientFolders{home, home / "AppData/Roaming", std::nullopt}).at(index).path;
  }

  AsyncClock& clock;
  // Passed to the vault, which raises it on writes; the publisher waits on it.
  StatusChangeNotifier signal;
  FakeCredentialStore store;
  // Declared after store and signal, which it refers to, so both are built first.
  CredentialVault vault{store, nullptr, signal};
  // mark_stale on this lock is how tests invalidate the cached managed-server count.
  McpConfigLock config_lock;
  fs::path home;
  fs::path managed_path;
  std::mutex mutex;
  std::vector<DiscoveredServer> servers;
  std::atomic<int> scans{0};
  std::atomic<bool> scan_throws{false};
  std::atomic<int> guard_starts{0};
  // One per credential read.
  std::atomic<std::size_t> managed_reads{0};
};

// The argument list that marks an entry as managed; entries with other arguments are not counted.
const std::string managed_args = R"(["--mcp-proxy","--server-name=x","--","npx"])";

// The first managed entries get managed_args and the rest plain arguments; json_servers(1, 1)
// gives s0 managed and s1 plain.
std::string json_servers(int managed, int plain) {
  std::string text = R"({"mcpServers":{)";
  for (int i = 0; i < managed + plain; ++i) {
    if (i > 0) text += ",";
    text += "\"s" + std::to_string(i) + "\":{\"command\":\"tessaryn\",\"args\":";
    text += i < managed ? managed_args : R"(["serve"])";
    text += "}";
  }
  return text + "}}";
}

// ---- the credential step ----

TEST(CollectCredentialStatus, FollowsTheDeviceManagementFileElseTheVault) {
  // An access-denied error, used to make the store look locked.
  const platform::CredentialError locked{platform::CredentialErrorKind::access_denied, "locked"};
  struct Case {
    std::string name;
    std::function<void(Sources&)> arrange;
    bool configured;
    bool managed;
    CredentialStoreState store;
    std::optional<std::string> organization;
    std::optional<std::string> ingest;
  };
  // The managed file wins even over a locked store, reporting Ready and its ingest URL without the
  // trailing slash; otherwise the vault decides, configured only with both entries and using the
  // built-in ingest origin; an empty store is Empty and a failing one Locked.
  const std::vector<Case> cases = {
      {"managed file with a locked store",
       [&](Sources& s) {
         s.write_managed_file();
         s.store.fail(FakeCredentialStore::Operation::read, locked);
         // Both read and open fail, so no path into the store succeeds.
         s.store.fail(FakeCredentialStore::Operation::open, locked);
       },
       true, true, CredentialStoreState::Ready, "org_managed1", "https://ingest.example.com"},
      {"enrolled vault", [](Sources& s) { s.enroll("org_vault01"); }, true, false, CredentialStoreState::Ready,
       "org_vault01", std::string(constants::ingest_origin)},
      {"organisation without service credential",
       [](Sources& s) { ASSERT_TRUE(s.vault.write(VaultEntry::tenant_organization_id, "org_vault01")); }, false,
       false, CredentialStoreState::Ready, std::nullopt, std::nullopt},
      {"empty vault", [](Sources&) {}, false, false, CredentialStoreState::Empty, std::nullopt, std::nullopt},
      {"locked vault",
       [&](Sources& s) {
         s.store.fail(FakeCredentialStore::Operation::read, locked);
         s.store.fail(FakeCredentialStore::Operation::open, locked);
       },
       false, false, CredentialStoreState::Locked, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VirtualClock clock;
    Sources sources(clock);
    c.arrange(sources);
    auto status = collect_credential_status(sources.make());
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->is_configured, c.configured);
    EXPECT_EQ(status->mdm_managed, c.managed);
    EXPECT_EQ(status->credential_store_state, c.store);
    // The held organization id is read through expose() before comparing.
    EXPECT_EQ(status->organization_id ? std::optional<std::string>(status->organization_id->expose()) : std::nullopt,
              c.organization);
    EXPECT_EQ(status->ingest_url, c.ingest);
  }
}

TEST(CollectCredentialStatus, ARejectedManagedFileFailsWithItsSentenceAndTheVaultIsNotRead) {
  VirtualClock clock;
  Sources sources(clock);
  sources.enroll("org_vault01");
  // A managed file with enrollment switched off is rejected.
  write_file(sources.managed_path, R"({"legacy_raw_key_enrollment":false})");
  // Any read of the vault would now load it from the store.
  sources.vault.reset_cache();
  sources.store.clear_calls();
  auto status = collect_credential_status(sources.make());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Managed endpoint configuration is invalid: the managed configuration schema is invalid");
  // No store calls: the rejection ended the step before the vault.
  EXPECT_TRUE(sources.store.calls().empty());
}

TEST(CollectCredentialStatus, ServiceFlagsFollowTheirEntries) {
  for (bool mcp : {false, true}) {
    for (bool gateway : {false, true}) {
      VirtualClock clock;
      Sources sources(clock);
      // The managed file stays the same in every round; only the two grants vary.
      sources.write_managed_file();
      if (mcp) {
        ASSERT_TRUE(sources.vault.write(VaultEntry::grant_mcp_agent, service_credential));
      }
      if (gateway) {
        ASSERT_TRUE(sources.vault.write(VaultEntry::grant_ai_gateway, service_credential));
      }
      auto status = collect_credential_status(sources.make());
      ASSERT_TRUE(status);
      // Each flag follows its own grant and no other.
      EXPECT_EQ(status->mcp_service_credential_present, mcp);
      EXPECT_EQ(status->gateway_service_credential_present, gateway);
    }
  }
}

TEST(CountManagedMcpServers, CountsEveryUserFileAndCodexAndSkipsWhatCannotBeRead) {
  VirtualClock clock;
  Sources sources(clock);
  // Files 0 and 1 hold 2 and 1 managed entries, files 2 and 3 cannot be read and add nothing, and
  // Codex entry a is managed while b is not: 2 + 1 + 1 = 4.
  write_file(sources.user_file(0), json_servers(2, 1));
  write_file(sources.user_file(1), json_servers(1, 3));
  write_file(sources.user_file(2), "{not json");
  write_file(sources.user_file(3), "");
  write_file(sources.home / ".codex/config.toml",
             "[mcp_servers.a]\ncommand = \"tessaryn\"\nargs = [\"--mcp-proxy\", \"--server-name=a\", \"--\", \"npx\"]\n"
             "[mcp_servers.b]\ncommand = \"npx\"\nargs = [\"serve\"]\n");
  EXPECT_EQ(count_managed_mcp_servers(sources.make()), 4u);
}

// The switch the count decides must be able to turn off: entries a disable cannot restore (a file
// whose numbers would change when printed again, Codex entries written as inline tables) are not
// counted; the disable names their file instead.
TEST(CountManagedMcpServers, CountsOnlyWhatADisableCanRestore) {
  VirtualClock clock;
  Sources sources(clock);
  write_file(sources.user_file(0), json_servers(1, 0));
  const std::string two = json_servers(2, 0);
  // The same two managed entries after a number too long to print back unchanged, so the whole
  // file is skipped.
  write_file(sources.user_file(1), R"({"n":123456789012345678901234567890,)" + two.substr(1));
  write_file(sources.home / ".codex/config.toml",
             "[mcp_servers]\na = { command = \"tessaryn\", args = [\"--mcp-proxy\", \"--server-name=a\", \"--\", \"npx\"] }\n");
  // Only file 0's single entry counts.
  EXPECT_EQ(count_managed_mcp_servers(sources.make()), 1u);
}

TEST(CountManagedMcpServers, ReusesACountUpTo29WholeSecondsAndRecountsAt30) {
  VirtualClock clock;
  Sources sources(clock);
  // One StatusSources is reused, so later calls can see the cached count.
  const StatusSources status_sources = sources.make();
  write_file(sources.user_file(0), json_servers(1, 0));
  EXPECT_EQ(count_managed_mcp_servers(status_sources), 1u);

  write_file(sources.user_file(0), json_servers(3, 0));
  clock.advance(29s + 900ms);
  // 29.9 s floors to 29 whole seconds, under 30, so the count is reused though the file now holds
  // three.
  EXPECT_EQ(count_managed_mcp_servers(status_sources), 1u) << "29.9 s is 29 whole seconds";
  clock.advance(100ms);
  // Now 30 whole seconds: the files are read again.
  EXPECT_EQ(count_managed_mcp_servers(status_sources), 3u);

  // A rewrite pass makes the next count read the files again.
  write_file(sources.user_file(0), json_servers(2, 0));
  sources.config_lock.mark_stale();
  // mark_stale forces a recount with no time passing.
  EXPECT_EQ(count_managed_mcp_servers(status_sources), 2u);
}

// ---- the command, as the page calls it ----

struct StatusShell {
  // wired is declared before sources, so the shell whose virtual clock sources keeps a reference
  // to exists first.
  explicit StatusShell(FakeShell::Options options = {}) : wired(options), sources(wired.shell->virtual_clock()) {
    // Each page call runs the real check_status with these sources.
    wired.ops->check_status = [this](AppHandle app, AppState state) {
      return check_status(std::move(app), std::move(state), sources.make());
    };
    EXPECT_TRUE(wired.shell->start());
    // Setup made a supervisor from the recorded packaged agent; each test sets its own.
    wired.state.desktop_supervisor->write(nullptr);
  }

  // The command as the page calls it, waited for to its answer.
  InvokeReply call() {
    // Sends the command and waits until its reply arrives.
    testing::PendingReply pending = wired.shell->invoke("check_status");
    EXPECT_TRUE(wired.shell->wait_until([&] { return pending.answered(); }));
    return pending.reply();
  }
  Json check() {
    InvokeReply reply = call();
    EXPECT_TRUE(reply.ok) << reply.value.dump();
    // Converts the reply value through its text into a Json, the type tests compare against.
    return Json::parse(reply.value.dump());
  }
  // The exact reply text, for byte comparison with a fixture.
  std::string check_text() { return dump_json(call().value); }

  std::shared_ptr<DesktopSupervisor> add_supervisor(std::optional<std::string> last_error = std::nullopt) {
    // A supervisor for a made-up packaged agent; only its status record is read here.
    auto supervisor = std::make_shared<DesktopSupervisor>(
        PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", false}, wired.shell->virtual_clock());
    supervisor->status->status.state = DesktopServiceState::Running;
    supervisor->status->status.protection = "protected";
    supervisor->status->status.policy_bundle_version = "42";
    supervisor->status->status.last_error = std::move(last_error);
    // Replaces whatever supervisor the state held before.
    wired.state.desktop_supervisor->write(supervisor);
    return supervisor;
  }

  WiredShell wired;
  Sources sources;
};

TEST(CheckStatus, AgentWithoutItsDesktopAgentAnswersTheNoSupervisorFixture) {
  StatusShell shell;
  shell.sources.enroll("org_8f2c41");
  // Enrolled and without a supervisor, the answer must equal the no-supervisor fixture byte for
  // byte.
  EXPECT_EQ(shell.check_text(), read_file(fixture_path("no-supervisor.json")));
}

TEST(CheckStatus, RequiresSignInWhenTheLastErrorCarriesTheUnenrolledSentence) {
  StatusShell shell;
  for (const auto& [error, expected] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {std::nullopt, false},
           {"Policy download failed.", false},
           {"Refused: " + std::string(device_unenrolled_sentence) + " (HTTP 403)", true},
       }) {
    SCOPED_TRACE(error.value_or("(none)"));
    // Each round installs a fresh supervisor with that last error.
    shell.add_supervisor(error);
    const Json status = shell.check();
    // Sign-in is required only when the last error contains the unenrolled sentence, wherever it
    // stands in the text.
    EXPECT_EQ(status.at("requires_sign_in"), expected);
    // The supervisor's last error is reported as the sync error, null when absent; the policy
    // version is its bundle version, 42.
    EXPECT_EQ(status.at("policy_sync_error"), error ? Json(*error) : Json());
    EXPECT_EQ(status.at("policy_version"), "42");
    EXPECT_EQ(status.at("desktop_service").at("state"), "RUNNING");
  }
}

TEST(CheckStatus, CountsServersClientsAndBothKindsFromTheInventory) {
  StatusShell shell;
  // files has only a command, docs only a url, both has both.
  shell.sources.set_servers({
      server("files", "editor", "npx"),
      server("docs", "editor", std::nullopt, "https://docs.example.com"),
      server("both", "Editor", "uvx", "https://b.example.com"),
  });
  const Json status = shell.check();
  EXPECT_EQ(status.at("mcp_servers_discovered"), 3);
  // editor and Editor count as two clients.
  EXPECT_EQ(status.at("mcp_clients_discovered"), 2) << "clients differ by exact text";
  // A command makes a server local and a url remote, so both counts toward each: 2 local, 2
  // remote.
  EXPECT_EQ(status.at("mcp_local_servers_discovered"), 2);
  EXPECT_EQ(status.at("mcp_remote_servers_discovered"), 2);
}

TEST(CheckStatus, RescansTheInventoryWhenItIs30WholeSecondsOld) {
  StatusShell shell;
  shell.sources.set_servers({server("a", "editor", "npx")});
  EXPECT_EQ(shell.check().at("mcp_servers_discovered"), 1);
  EXPECT_EQ(shell.sources.scans, 1) << "no cache yet: scanned";

  // Emptying the list shows whether the next answer came from the cache.
  shell.sources.set_servers({});
  shell.wired.shell->virtual_clock().advance(29s + 999ms);
  // 29.999 s is still 29 whole seconds, so the cache answers.
  EXPECT_EQ(shell.check().at("mcp_servers_discovered"), 1);
  EXPECT_EQ(shell.sources.scans, 1);

  shell.wired.shell->virtual_clock().advance(1ms);
  EXPECT_EQ(shell.check().at("mcp_servers_discovered"), 0);
  EXPECT_EQ(shell.sources.scans, 2);
  // The rescan was stored with its time.
  const auto cache = shell.wired.state.mcp_inventory->get();
  ASSERT_TRUE(cache);
  // The rescan is stored with the clock's time at that moment.
  EXPECT_EQ(cache->scanned_at, shell.wired.shell->virtual_clock().steady_now());
}

TEST(CheckStatus, AScanThatFailsGivesAnEmptyInventoryThatIsStored) {
  StatusShell shell;
  // The scan callback throws on every call.
  shell.sources.scan_throws = true;
  EXPECT_EQ(shell.check().at("mcp_servers_discovered"), 0);
  const auto cache = shell.wired.state.mcp_inventory->get();
  ASSERT_TRUE(cache);
  // The failure is cached as an empty list rather than left unset.
  EXPECT_TRUE(cache->servers.empty());
}

TEST(CheckStatus, AsksTheGuardToStartOnlyWhenSwitchedOnWithASupervisor) {
  StatusShell shell;
  // Switched on, but StatusShell cleared the supervisor.
  set_paste_protection_enabled(*shell.wired.state.paste_guard, true);
  shell.check();
  EXPECT_EQ(shell.sources.guard_starts, 0) << "no supervisor";

  shell.add_supervisor();
  shell.check();
  shell.check();
  // Each call asks again while the guard is switched on and a supervisor exists.
  EXPECT_EQ(shell.sources.guard_starts, 2) << "every command asks";

  set_paste_protection_enabled(*shell.wired.state.paste_guard, false);
  shell.check();
  // Switched off: no new requests.
  EXPECT_EQ(shell.sources.guard_starts, 2);
}

TEST(CheckStatus, ARejectedManagedFileIsTheCommandsError) {
  StatusShell shell;
  write_file(shell.sources.managed_path, "");
  InvokeReply reply = shell.call();
  EXPECT_FALSE(reply.ok);
  // The rejection sentence becomes the reply value of a failed command.
  EXPECT_EQ(reply.value, "Managed endpoint configuration is invalid: the managed configuration is empty or exceeds 64 KiB");
}

// ---- the publisher ----

struct Publisher : StatusShell {
  Publisher() {
    // Runs the publisher detached on the shell's executor, then settles the shell before any test
    // step.
    spawn_detached(wired.shell->executor(), publish_app_status(wired.shell, sources.make(), sources.signal));
    wired.shell->settle();
  }

  // Only app status pushes, parsed back, in emission order.
  std::vector<Json> pushes() const {
    std::vector<Json> out;
    for (const auto& event : wired.shell->emitted()) {
      if (event.event == app_status_event) out.push_back(Json::parse(event.payload.dump()));
    }
    return out;
  }
  std::size_t credential_reads() const { return sources.managed_reads; }
  // Moves the clock from deadline to deadline, letting each pass finish its blocking work
  // before time moves on, as it would in real time.
  void advance(Clock::Duration duration) {
    // Steps through each pending clock deadline before end, draining after each, so timers fire in
    // order and blocking work finishes before time moves; with a deadline at +100 ms and end at
    // +250 ms the clock moves to 100, drains, then to 250 and drains again.
    VirtualClock& clock = wired.shell->virtual_clock();
    const SteadyTime end = clock.steady_now() + duration;
    drain(*wired.shell);
    while (clock.steady_now() < end) {
      SteadyTime target = end;
      // max keeps the target from going backwards when a deadline is already due.
      if (auto next = clock.next_deadline(); next && *next < end) target = std::max(*next, clock.steady_now());
      clock.advance(target - clock.steady_now());
      drain(*wired.shell);
      // At the end; a deadline exactly at end was handled by this drain.
      if (target == end) break;
    }
  }
};

TEST(PublishAppStatus, NothingIsPushedBeforeTheFirstSignal) {
  Publisher publisher;
  // Without a signal the publisher stays at its wait through an hour of virtual time.
  publisher.advance(1h);
  EXPECT_TRUE(publisher.pushes().empty());
}

TEST(PublishAppStatus, TenSignalsWithin100MsRunOnePassAfter250MsAndAtMostOneMore) {
  Publisher publisher;
  publisher.sources.enroll("org_vault01");
  // The enrolment's own signals are pending; start from a clean slate.
  notify_status_changed(publisher.sources.signal);
  publisher.advance(1s);
  ASSERT_EQ(publisher.pushes().size(), 1u);
  const std::size_t scans = publisher.sources.scans;

  // Ten credential changes 10 ms apart: the first at 0, the last at 90 ms, and the loop ends at
  // 100 ms.
  for (int i = 0; i < 10; ++i) {
    // Each one a vault change, so that every pass reads the store and can be counted.
    notify_credentials_changed(publisher.sources.signal);
    publisher.advance(10ms);
  }
  const std::size_t before = publisher.credential_reads();
  publisher.advance(149ms);  // 249 ms after the first signal
  // At 249 ms no pass has read credentials yet.
  EXPECT_EQ(publisher.credential_reads(), before) << "the pass waits 250 ms";
  publisher.advance(1ms);
  const std::size_t after_first = publisher.credential_reads();
  EXPECT_GT(after_first, before);
  // One pass's reads, used to turn the total into a count of passes.
  const std::size_t per_pass = after_first - before;
  publisher.advance(10s);
  const std::size_t passes = (publisher.credential_reads() - before) / per_pass;
  EXPECT_GE(passes, 1u);
  // One pass, or two if signals during the first left another pending; never one per signal.
  EXPECT_LE(passes, 2u);
  // Nothing visible changed: nothing more was pushed, and the cached inventory served.
  EXPECT_EQ(publisher.pushes().size(), 1u);
  // The passes reused the cached inventory whatever its age.
  EXPECT_EQ(publisher.sources.scans, scans);
}

TEST(PublishAppStatus, PushesOnlyWhatChangedAndUsesAnInventoryOfAnyAge) {
  Publisher publisher;
  publisher.sources.set_servers({server("a", "editor", "npx")});
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 1u);
  // The first pass scans, as no inventory is cached.
  EXPECT_EQ(publisher.sources.scans, 1) << "no cache yet";

  // Nothing visible changed, even an hour later.
  publisher.sources.set_servers({});
  // The publisher never rescans an aged inventory, so the emptied list goes unseen and the status
  // text stays the same.
  publisher.advance(1h);
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  // Same text as before, so nothing is pushed.
  EXPECT_EQ(publisher.pushes().size(), 1u);
  EXPECT_EQ(publisher.sources.scans, 1);

  // A visible change is pushed.
  set_file_observation_scope(*publisher.wired.state.paste_guard, FileObservationScope::Metadata);
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 2u);
  EXPECT_EQ(publisher.pushes()[1].at("paste_protection").at("file_observation").at("scope"), "metadata");
  // Still the old inventory's count.
  EXPECT_EQ(publisher.pushes()[1].at("mcp_servers_discovered"), 1);
}

TEST(PublishAppStatus, RereadsCredentialsOnlyAfterAVaultChangeEvenOneDuringThePause) {
  Publisher publisher;
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 1u);
  // Not enrolled yet.
  EXPECT_EQ(publisher.pushes()[0].at("is_configured"), false);

  // A plain signal: the kept credentials serve.
  const std::size_t reads = publisher.credential_reads();
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  // After a plain signal the credentials from the last read serve.
  EXPECT_EQ(publisher.credential_reads(), reads);

  // An enrolment landing inside the pause is seen by that same pass.
  notify_status_changed(publisher.sources.signal);
  publisher.advance(100ms);
  // The enrolment raises a credentials change 100 ms into the pass's 250 ms pause.
  publisher.sources.enroll("org_vault01");
  publisher.advance(150ms);
  ASSERT_EQ(publisher.pushes().size(), 2u);
  EXPECT_EQ(publisher.pushes()[1].at("is_configured"), true);
  EXPECT_EQ(publisher.pushes()[1].at("organization_id"), "org_vault01");
  // Its wake-ups were taken by that pass's flag; the pending one runs a pass that pushes nothing.
  publisher.advance(1s);
  // The extra pass finds nothing changed.
  EXPECT_EQ(publisher.pushes().size(), 2u);
}

TEST(PublishAppStatus, ARewritePassThatMarksTheCountStaleAndSignalsShowsTheNewCount) {
  Publisher publisher;
  // Two plain entries, so none managed.
  write_file(publisher.sources.user_file(0), json_servers(0, 2));
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 1u);
  EXPECT_EQ(publisher.pushes()[0].at("mcp_servers_managed"), 0);

  // What a finished rewrite pass does: the files change, the cached count goes stale, and the
  // vault-change signal makes the publisher read the credential status again.
  write_file(publisher.sources.user_file(0), json_servers(2, 0));
  publisher.sources.config_lock.mark_stale();
  notify_credentials_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 2u);
  // The new count reaches the next push.
  EXPECT_EQ(publisher.pushes()[1].at("mcp_servers_managed"), 2);
}

TEST(PublishAppStatus, AFailedFirstReadWarnsAndPushesNothingUntilARetrySucceeds) {
  // Captures log lines for the warning check below.
  testing::CapturedLog log;
  Publisher publisher;
  write_file(publisher.sources.managed_path, "{");
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  // No credentials were ever read, so there is nothing to push.
  EXPECT_TRUE(publisher.pushes().empty());
  const std::string warning =
      " WARN tessaryn_desktop_lib: Credential status could not be read: Managed endpoint configuration is invalid: "
      "the managed configuration schema is invalid";
  auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), warning), lines.end());

  // Corrected: the next signal reads again, though the vault did not change.
  publisher.sources.write_managed_file();
  // A plain signal suffices because no earlier credentials are kept.
  notify_status_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 1u);
  EXPECT_EQ(publisher.pushes()[0].at("mdm_managed"), true);

  // Rejected again after a vault change: the earlier credentials serve, with the warning.
  write_file(publisher.sources.managed_path, "{");
  publisher.sources.set_servers({server("a", "editor", "npx")});
  // Clearing the cached inventory forces a rescan that finds one server, a visible change, while
  // the rejected read falls back to the previous credentials, still managed.
  publisher.wired.state.mcp_inventory->set(std::nullopt);
  notify_credentials_changed(publisher.sources.signal);
  publisher.advance(250ms);
  ASSERT_EQ(publisher.pushes().size(), 2u);
  EXPECT_EQ(publisher.pushes()[1].at("mdm_managed"), true);
  EXPECT_EQ(publisher.pushes()[1].at("mcp_servers_discovered"), 1);
}

TEST(PublishAppStatus, HoldsNoHandleOfItsShellWhileItWaits) {
  StatusShell shell;
  // Owners of the shell before the publisher starts.
  const long holders = shell.wired.shell.use_count();
  spawn_detached(shell.wired.shell->executor(),
                 publish_app_status(shell.wired.shell, shell.sources.make(), shell.sources.signal));
  drain(*shell.wired.shell);
  // Waiting for a signal, the task holds no shared_ptr to the shell.
  EXPECT_EQ(shell.wired.shell.use_count(), holders);
  notify_status_changed(shell.sources.signal);
  shell.wired.shell->virtual_clock().advance(250ms);
  drain(*shell.wired.shell);
  // One pass ran after 250 ms and pushed once.
  EXPECT_EQ(shell.wired.shell->emitted().size(), 1u);
  // Back at its wait, the task does not keep alive the shell that owns its runtime.
  EXPECT_EQ(shell.wired.shell.use_count(), holders);
}

// ---- the exit path while a push is in flight ----

TEST(ExitWithPublisher, ReturnsWithinItsBoundWhileAPushIsInFlight) {
  // One supervisor run ends on the stop signal, the other ignores it and sleeps an hour.
  for (bool honours_stop : {true, false}) {
    SCOPED_TRACE(honours_stop ? "run ends when asked" : "run ignores the stop");
    // Multi-threaded, so the exit can block the test thread while runtime threads carry out the
    // stop.
    StatusShell shell(FakeShell::Options{.multi_thread = true});
    FakeShell& fake = *shell.wired.shell;
    spawn_detached(fake.executor(), publish_app_status(shell.wired.shell, shell.sources.make(), shell.sources.signal));

    auto supervisor = shell.add_supervisor();
    auto stop = std::make_shared<SupervisorStopSignal>();
    supervisor->stop_sender = stop;
    // The supervisor's run: waits on the stop signal, or sleeps an hour on the virtual clock.
    auto run = [](std::shared_ptr<SupervisorStopSignal> stop, bool honours, AsyncClock& clock) -> Task<void> {
      if (honours) {
        co_await stop->wait();
      } else {
        co_await clock.sleep_for(1h);
      }
    };
    supervisor->task = SupervisorTaskHandle::spawn(fake.executor(), run(stop, honours_stop, fake.virtual_clock()));
    // Clears wakeups left by setup, so the one checked later can only come from the stop.
    while (testing::take_status_wakeup(fake)) {
    }

    // A pass is pausing when the exit arrives.
    notify_status_changed(shell.sources.signal);
    // Waits until the publisher's pause sleeps on the clock, plus the supervisor's hour-long sleep
    // in the second variant.
    ASSERT_TRUE(fake.wait_until([&] { return fake.virtual_clock().sleepers() >= (honours_stop ? 1u : 2u); }));

    if (honours_stop) {
      // No time passes: the exit does not wait for the pausing pass.
      const SteadyTime before = fake.virtual_clock().steady_now();
      handle_run_event(shell.wired.shell, RunEvent{RunEventKind::Exit, 0});
      EXPECT_EQ(fake.virtual_clock().steady_now(), before);
    } else {
      // The clock runs (the pass's pause ends during the stop), but never past the bound: an
      // exit that did not end within it would hang here rather than pass.
      ClockDriver driver(fake.virtual_clock(), supervisor_stop_limit + supervisor_abort_limit);
      handle_run_event(shell.wired.shell, RunEvent{RunEventKind::Exit, 0});
      const auto took = driver.finish();
      // At least the stop limit, because this supervisor ignored the stop; at most the stop plus
      // the abort limit.
      EXPECT_GE(took, supervisor_stop_limit);
      EXPECT_LE(took, supervisor_stop_limit + supervisor_abort_limit);
    }
    // Either way the supervisor ends Stopped.
    EXPECT_EQ(supervisor->status->status.state, DesktopServiceState::Stopped);

    // The stop raised the signal; the next pass shows the stopped agent.
    EXPECT_TRUE(testing::take_status_wakeup(fake));
    notify_status_changed(shell.sources.signal);
    // Drives the clock for up to a minute so the next pass's pause can end.
    ClockDriver after(fake.virtual_clock(), 1min);
    ASSERT_TRUE(fake.wait_until([&] {
      for (const auto& event : fake.emitted()) {
        if (event.event == app_status_event && event.payload.at("desktop_service").at("state") == "STOPPED") return true;
      }
      return false;
    }));
    // The pass is over and holds the shell no longer.
    ASSERT_TRUE(fake.wait_until([&] { return shell.sources.signal.notifier.waiting() == 1; }));
    after.finish();
  }
}

}  // namespace
}  // namespace tessaryn
