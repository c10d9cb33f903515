// The status command with warm caches (no scan, no count of client files), and the encoding of
// a fully populated status record.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "core/app_state.hpp"
#include "testing/support/virtual_clock.hpp"
#include "base/constants.hpp"
#include "base/runtime.hpp"
#include "trust/credential_vault.hpp"
#include "platform/credential_store.hpp"
#include "platform/file_info.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/status_events.hpp"
#include "core/status_signal.hpp"
#include "app/program.hpp"

namespace {

using namespace tessaryn;
namespace fs = std::filesystem;

// A status as a running, enrolled device shows it: eight recent decisions, three blocked
// applications, four guard components and twelve interceptions.
AppStatusResponse full_status() {
  // Filled so the encoder has nested lists and both present and absent optional fields to write.
  AppStatusResponse status;
  status.is_configured = true;
  DesktopServiceStatus& service = status.desktop_service;
  service.state = DesktopServiceState::Running;
  service.instance_id = "5f0c1e2a-7b7d-4c1e-9a55-2d8f1c3b4e61";
  service.version = "0.4.1";
  service.lifecycle = "RUNNING";
  service.protection = "protected";
  service.policy_bundle_version = "42";
  service.prompt_evidence_enabled = true;
  service.policy_source = "control-plane";
  service.queued_events = 3;
  // The trailing {} is the recent list, filled by the loop below with eight identical entries.
  service.activity = {7, 12, 2, 1, {}};
  for (int i = 0; i < 8; ++i) {
    service.activity.recent.push_back(
        {"2025-03-14T09:26:53.000Z", "BLOCKED", "chat.example.com", {"API_TOKEN", "AWS_KEY"}});
  }
  for (int i = 0; i < 3; ++i) {
    BlockedApplication app;
    app.app_name = "Assistant " + std::to_string(i);
    app.executable_names = {"assistant.exe"};
    app.bundle_ids = {"com.example.assistant"};
    app.restricted_actions = {"launch", "upload"};
    // Assistant 1 has no block message and only Assistant 0 has a sanctioned alternative, so both
    // the present and absent cases of these optional fields are encoded.
    if (i != 1) app.block_message = "Unapproved AI assistants are not allowed on company devices.";
    if (i == 0) app.sanctioned_alt = "Approved assistant";
    service.blocked_applications.push_back(std::move(app));
  }
  status.credential_store_state = CredentialStoreState::Ready;
  status.organization_id = "org_8f2c41";
  status.ingest_url = "https://ingest.tessaryn.com";
  status.policy_version = "42";
  status.queued_offline_events = 3;
  status.mcp_servers_discovered = 5;
  status.mcp_clients_discovered = 2;
  status.mcp_local_servers_discovered = 4;
  status.mcp_remote_servers_discovered = 1;
  status.mcp_service_connected = true;
  status.gateway_service_connected = true;
  PasteProtectionStatus& paste = status.paste_protection;
  paste.enabled = true;
  paste.active = true;
  for (const char* id : {"policy-service", "file-observer", "file-dialog-watch", "clipboard-guard"}) {
    // The components differ only in their id; the two nullopt fields stay absent in each.
    paste.components.push_back({id, "Local policy service", "HEALTHY", std::nullopt, 120000, std::nullopt});
  }
  paste.file_observation = {FileObservationScope::Metadata, 128, 0, 0, 4, true};
  for (int i = 0; i < 12; ++i) {
    paste.recent.push_back({"2025-03-14T09:24:02.000Z", "redact", "chat.exe", {"PASSWORD", "EMAIL", "US_SSN"},
                            "POLICY_MATCH", 42, "Default desktop policy"});
  }
  return status;
}

void BM_EncodeAppStatus(benchmark::State& state) {
  // Built once outside the timed loop, so only the encoding is measured.
  const AppStatusResponse status = full_status();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = encode_app_status(status);
    bytes = text.size();
    // Keeps the encoded text from being discarded as unused; bytes reports the size of the last
    // output as a counter.
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAppStatus);

// check_status against an enrolled vault in a scratch file store, no device-management file,
// a managed count and an inventory of five servers both taken at the clock's current time (a
// virtual clock that never moves keeps them warm), no supervisor.
void BM_CheckStatusWarm(benchmark::State& state) {
  // A folder named by the steady-clock stamp, so repeated runs do not share a store.
  const fs::path scratch = fs::temp_directory_path() / ("tessaryn-status-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(scratch);
  VirtualClock clock;
  StatusChangeNotifier signal;
  // The vault keeps its entries in a file store under the scratch folder; the two writes make the
  // status read as enrolled, and their results are ignored.
  CredentialVault vault(platform::make_file_credential_store(scratch / "store"), nullptr, signal);
  (void)vault.write(VaultEntry::grant_desktop_agent, std::string(constants::service_credential_prefix) + std::string(32, 'K'));
  (void)vault.write(VaultEntry::tenant_organization_id, "org_8f2c41");
  McpConfigLock config_lock;
  {
    // The guard holds the lock only for this block, so the lock is free again when check_status
    // runs.
    auto guard = config_lock.lock();
    guard->counted_at = clock.steady_now();
    guard->count = 2;
  }
  const fs::path managed_path = scratch / "managed.json";
  // The config scan returns an empty list, so any path that reaches it finds no servers;
  // start_accessibility_guard is left empty.
  StatusSources sources{
      .clock = &clock,
      .read_managed_enrollment = [managed_path] { return read_managed_enrollment(managed_path, platform::system_file_info()); },
      .vault = &vault,
      .mcp_client_folders = [scratch] { return McpClientFolders{scratch, scratch, std::nullopt}; },
      .files = &platform::system_file_info(),
      .mcp_config_lock = &config_lock,
      .scan_mcp_client_configs = [] { return std::vector<DiscoveredServer>{}; },
      .start_accessibility_guard = {},
  };
  // The event queue file sits in the scratch folder too, so the final remove_all clears it.
  AppState app_state = create_app_state(scratch / "event-queue.json", clock);
  std::vector<DiscoveredServer> servers;
  for (int i = 0; i < 5; ++i) {
    // Three editor and two terminal servers; the first four carry a command and the last a URL
    // instead, so both kinds of server appear in the inventory.
    servers.push_back({"server" + std::to_string(i), i < 3 ? "editor" : "terminal",
                       i == 4 ? std::nullopt : std::optional<std::string>("npx"),
                       i == 4 ? std::optional<std::string>("https://mcp.example.com") : std::nullopt, "user"});
  }
  app_state.mcp_inventory->set(McpInventoryCache{clock.steady_now(), servers});

  // Created once outside the timed loop; when it cannot be made, the benchmark is skipped with the
  // runtime's error text.
  auto runtime = Runtime::current_thread(2);
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    // block_on drives one check_status call to completion on this thread, so each timed iteration
    // is one full status check.
    auto text = (*runtime)->block_on(check_status(AppHandle(), app_state, sources));
    // A failed check ends the loop and marks the run skipped with the error text.
    if (!text) {
      state.SkipWithError(text.error().c_str());
      break;
    }
    bytes = text->size();
  }
  // The size of the last text produced; 0 when the first iteration failed.
  state.counters["bytes"] = static_cast<double>(bytes);
  (*runtime)->shutdown();
  // Removes the vault store, the queue file and the folder once timing is done.
  fs::remove_all(scratch);
}
// Reported in microseconds rather than the default nanoseconds.
BENCHMARK(BM_CheckStatusWarm)->Unit(benchmark::kMicrosecond);

}  // namespace

// Supplies main(), which reads the benchmark command-line flags and runs the registered
// benchmarks.
BENCHMARK_MAIN();
