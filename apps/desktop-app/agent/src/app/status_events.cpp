/*
 * Builds the status the dashboard shows from the stored credentials, the packaged desktop agent's
 * state, the MCP inventory and the paste guard, then writes it as compact JSON.
 * collect_credential_status does the blocking reads and read_credential_status moves them onto the
 * blocking pool. assemble_app_status adds the supervisor snapshot, the inventory cached in
 * state.mcp_inventory and the paste status, and encode_app_status writes every member in a fixed
 * order through CompactWriter. check_status chains these once per command, while
 * publish_app_status repeats them after each signal and keeps its last credentials and last
 * emitted text in StatusPublisherState. The managed-server count is cached under the MCP
 * configuration lock.
 */
#include "app/status_events.hpp"

#include <charconv>
#include <exception>
#include <unordered_set>
#include <utility>

#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"
#include "core/agent_operations.hpp"
#include "mcp/mcp_config_rewrite.hpp"

namespace tessaryn {

// These spellings are what encode_app_status writes under "credential_store_state".
std::string_view credential_store_state_name(CredentialStoreState state) {
  switch (state) {
    case CredentialStoreState::Ready:
      return "READY";
    case CredentialStoreState::Empty:
      return "EMPTY";
    case CredentialStoreState::Locked:
      return "LOCKED";
    case CredentialStoreState::Corrupt:
      return "CORRUPT";
    case CredentialStoreState::Unavailable:
      return "UNAVAILABLE";
  }
  // Reached only for a value outside the five enumerators, which is reported the same as
  // Unavailable.
  return "UNAVAILABLE";
}

// A successful read means Ready whatever secret it returned. Each error kind maps to its own
// state, and a missing entry counts as Empty rather than as a failure.
CredentialStoreState credential_store_state_of(const VaultResult<SecretString>& read) {
  if (read) return CredentialStoreState::Ready;
  switch (read.error().kind) {
    case CredentialStoreError::Kind::missing:
      return CredentialStoreState::Empty;
    case CredentialStoreError::Kind::locked:
      return CredentialStoreState::Locked;
    case CredentialStoreError::Kind::corrupt:
      return CredentialStoreState::Corrupt;
    case CredentialStoreError::Kind::unavailable:
      return CredentialStoreState::Unavailable;
  }
  // Reached only for an error kind outside the four handled above.
  return CredentialStoreState::Unavailable;
}

// organization_id is a SecretString, so it goes through its own clone(). Every other member is a
// plain value assigned directly.
CredentialStatus CredentialStatus::clone() const {
  CredentialStatus copy;
  if (organization_id) copy.organization_id = organization_id->clone();
  copy.ingest_url = ingest_url;
  copy.mcp_servers_managed = mcp_servers_managed;
  copy.is_configured = is_configured;
  copy.mdm_managed = mdm_managed;
  copy.mcp_service_credential_present = mcp_service_credential_present;
  copy.gateway_service_credential_present = gateway_service_credential_present;
  copy.credential_store_state = credential_store_state;
  return copy;
}

// The lambdas call the system readers on each use instead of capturing a result, so every count or
// scan sees the files as they are at that moment. clock is kept by pointer and must outlive the
// returned sources.
StatusSources system_status_sources(Clock& clock, GuardStarter start_guard) {
  return StatusSources{
      .clock = &clock,
      .read_managed_enrollment = [] { return read_managed_enrollment(); },
      .vault = &process_credential_vault(),
      .mcp_client_folders = [] { return system_mcp_client_folders(); },
      .files = &platform::system_file_info(),
      .mcp_config_lock = &init_mcp_config_lock(),
      .scan_mcp_client_configs = [] { return scan_mcp_client_configs(); },
      .start_accessibility_guard = std::move(start_guard),
  };
}

// assemble_app_status copies last_error into policy_sync_error, so this sentence also appears as
// the dashboard's policy sync error.
DesktopServiceStatus no_supervisor_desktop_status() {
  DesktopServiceStatus status;
  status.state = DesktopServiceState::Degraded;
  status.last_error = std::string(supervisor_unavailable);
  return status;
}

// ---- credentials ----

std::uint64_t count_managed_mcp_servers(const StatusSources& sources) {
  {
    // This first lock only decides whether the cached count can be reused at the current steady
    // time. The guard's scope ends before any file is read.
    auto guard = sources.mcp_config_lock->lock();
    if (auto cached = reusable_managed_count(*guard, sources.clock->steady_now())) return *cached;
  }
  // Counted without the lock: reading the files may take a while, and a rewrite pass must be
  // able to mark the cache stale meanwhile.
  std::uint64_t count = 0;
  // The folders are looked up afresh on every count that is not reused.
  const McpClientFolders folders = sources.mcp_client_folders();
  for (const McpUserConfigFile& file : list_user_mcp_config_files(folders)) {
    // A file that cannot be read or parsed adds nothing, and the loop goes on to the next file.
    auto config = read_json_mcp_client_config(file.path, *sources.files);
    // Only what a disable can restore: the switch the count decides must be able to turn off.
    if (config && json_numbers_survive_rewrite(config->text)) count += count_managed_json_servers(config->object);
  }
  // The Codex configuration is counted only when its path resolves and its document reads.
  if (auto codex_path = resolve_codex_config_path(folders)) {
    auto document = read_codex_config_document(*codex_path, *sources.files);
    if (document) count += count_managed_codex_servers(document->table);
  }
  {
    // The stamp is the time after counting, so the reuse window starts when the count finished,
    // not when it began. When two counts overlap, the one that stores last wins.
    auto guard = sources.mcp_config_lock->lock();
    guard->counted_at = sources.clock->steady_now();
    guard->count = count;
  }
  return count;
}

// Vault errors never fail this call; they only shape credential_store_state and the presence
// flags.
Result<CredentialStatus> collect_credential_status(const StatusSources& sources) {
  auto managed = sources.read_managed_enrollment();
  if (!managed) return fail(managed.error());

  CredentialVault& vault = *sources.vault;
  CredentialStatus status;
  // A device-management file takes precedence, and the store state is set to Ready without reading
  // the vault's tenant entry.
  if (*managed) {
    const ManagedEnrollment& file = **managed;
    status.organization_id = file.organization_id.clone();
    status.ingest_url = file.ingest_url;
    status.is_configured = true;
    status.mdm_managed = true;
    status.credential_store_state = CredentialStoreState::Ready;
  } else {
    // When the vault configuration fails to load, is_configured stays false and both the
    // organization and the URL stay empty. The store state is still read below.
    auto configuration = load_desktop_agent_credentials(vault);
    if (configuration) {
      status.organization_id = configuration->organization_id.clone();
      status.ingest_url = configuration->ingest_origin;
      status.is_configured = true;
    }
    // The state comes from a separate read of the tenant organization entry, not from the
    // configuration load above.
    status.credential_store_state = credential_store_state_of(vault.read(VaultEntry::tenant_organization_id));
  }
  // Any read error, not only a missing entry, counts as the credential being absent. The same
  // holds on both the managed and the unmanaged branch.
  status.mcp_service_credential_present = vault.read(VaultEntry::grant_mcp_agent).has_value();
  status.gateway_service_credential_present = vault.read(VaultEntry::grant_ai_gateway).has_value();
  // Runs last because it may block on reading the client files.
  status.mcp_servers_managed = count_managed_mcp_servers(sources);
  return status;
}

Task<Result<CredentialStatus>> read_credential_status(const StatusSources& sources) {
  // The work owns its copy of the sources: it may outlive this call when the call is cancelled.
  auto collect = [sources] { return collect_credential_status(sources); };
  // Any std::exception from the blocking run or the work inside it is caught and turned into the
  // incomplete sentence below, not passed on.
  try {
    co_return co_await run_blocking(collect);
  } catch (const std::exception&) {
  }
  co_return fail(std::string(credential_status_incomplete));
}

// ---- assembly ----

namespace {

// Whole seconds since `then`.
std::chrono::seconds whole_seconds_since(SteadyTime then, SteadyTime now) {
  // duration_cast truncates, so 29.9 s gives 29 s. With inventory_rescan_age at 30, the command
  // rescans only once 30 full seconds have passed.
  return std::chrono::duration_cast<std::chrono::seconds>(now - then);
}

}  // namespace

Task<Result<AppStatusResponse>> assemble_app_status(AppHandle app, const AppState& state,
                                                    const CredentialStatus& credentials, bool for_command,
                                                    const StatusSources& sources) {
  // The supervisor is read once, so the snapshot and the guard start both use the same one even if
  // the slot changes during the co_await.
  const std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();

  AppStatusResponse status;
  if (supervisor) {
    status.desktop_service = co_await snapshot_desktop_agent_state(supervisor);
  } else {
    status.desktop_service = no_supervisor_desktop_status();
  }

  // Only the command path may start the guard; the publisher never does.
  if (for_command) {
    PasteGuardState& guard = *state.paste_guard;
    // The status is built a second time after the enabled check, and it is this second build whose
    // permission decides the start.
    if (build_paste_protection_status(guard).enabled) {
      const PasteProtectionStatus again = build_paste_protection_status(guard);
      // The guard starts only when permission is "GRANTED", a supervisor exists and a starter was
      // supplied.
      if (again.permission == "GRANTED" && supervisor && sources.start_accessibility_guard) {
        sources.start_accessibility_guard(guard, app, supervisor);
      }
    }
  }

  // The cached inventory, unless the command finds it too old.
  const SteadyTime now = sources.clock->steady_now();
  // The lambda runs under the inventory's own access and returns a clone, so the servers used
  // below are not shared with the cache.
  std::optional<std::vector<DiscoveredServer>> servers =
      state.mcp_inventory->with([&](std::optional<McpInventoryCache>& cache) -> std::optional<std::vector<DiscoveredServer>> {
        if (!cache) return std::nullopt;
        // For example, an inventory scanned 31 s ago gives 31 ≥ 30, so nullopt forces a rescan.
        // The publisher skips this test and uses any cached age.
        if (for_command && whole_seconds_since(cache->scanned_at, now) >= inventory_rescan_age) return std::nullopt;
        return clone_discovered_servers(cache->servers);
      });
  if (!servers) {
    // The scan function is copied so the blocking job owns what it runs.
    auto scan = sources.scan_mcp_client_configs;
    std::vector<DiscoveredServer> scanned;
    try {
      scanned = co_await run_blocking(scan);
    } catch (const std::exception&) {
      // A scan that did not complete counts as one that found nothing.
      scanned.clear();
    }
    // Even an empty result from a failed scan is cached with a new time. The publisher keeps using
    // it, and the command rescans only once it ages out.
    state.mcp_inventory->with([&](std::optional<McpInventoryCache>& cache) {
      cache = McpInventoryCache{.scanned_at = sources.clock->steady_now(), .servers = clone_discovered_servers(scanned)};
    });
    servers = std::move(scanned);
  }

  // The views point into *servers, which lives until the function returns. For example, three
  // servers under two clients give 3 discovered and 2 clients.
  std::unordered_set<std::string_view> clients;
  for (const DiscoveredServer& server : *servers) {
    clients.insert(server.client);
    // A server with both a command and a url counts as local and remote. One with neither counts
    // in neither, so the two totals need not add up to the server count.
    if (server.command) ++status.mcp_local_servers_discovered;
    if (server.url) ++status.mcp_remote_servers_discovered;
  }
  status.mcp_servers_discovered = servers->size();
  status.mcp_clients_discovered = clients.size();

  status.is_configured = credentials.is_configured;
  status.mdm_managed = credentials.mdm_managed;
  status.credential_store_state = credentials.credential_store_state;
  // Only here is the secret exposed as a plain string, for the response.
  if (credentials.organization_id) status.organization_id = std::string(credentials.organization_id->expose());
  status.ingest_url = credentials.ingest_url;
  status.mcp_servers_managed = credentials.mcp_servers_managed;
  status.mcp_service_connected = credentials.mcp_service_credential_present;
  status.gateway_service_connected = credentials.gateway_service_credential_present;

  const DesktopServiceStatus& service = status.desktop_service;
  status.policy_version = service.policy_bundle_version;
  status.policy_sync_error = service.last_error;
  // True only when an error exists and is recognised as the device-unenrolled message.
  status.requires_sign_in = service.last_error && is_device_unenrolled_message(*service.last_error);
  status.queued_offline_events = service.queued_events;

  // Built after the guard start above, so it is read after any start that pass made.
  status.paste_protection = build_paste_protection_status(*state.paste_guard);
  co_return status;
}

// ---- encoding ----

namespace {

// A compact JSON writer for records whose member order is fixed by the code that writes them.
class CompactWriter {
 public:
  // 128 bytes is only a starting capacity; the string grows as needed.
  CompactWriter() { text_.reserve(128); }

  // comma_ means the last token was a complete value. A new member or element is then preceded by
  // ','; just after '{', '[' or a key, it is not.
  void begin_object() {
    separate();
    text_ += '{';
    comma_ = false;
  }
  void end_object() {
    text_ += '}';
    comma_ = true;
  }
  void begin_array() {
    separate();
    text_ += '[';
    comma_ = false;
  }
  void end_array() {
    text_ += ']';
    comma_ = true;
  }
  // Keys are this file's own ASCII names; they need no escaping.
  void key(std::string_view name) {
    separate();
    text_ += '"';
    text_ += name;
    text_ += "\":";
    comma_ = false;
  }
  void string(std::string_view value) {
    separate();
    // Invalid UTF-8 is replaced through utf8_lossy rather than refused, so encoding never fails on
    // text.
    if (is_valid_utf8(value)) {
      append_json_string(text_, value);
    } else {
      append_json_string(text_, utf8_lossy(value));
    }
    comma_ = true;
  }
  // An absent optional is written as null, so the key is still present.
  void optional_string(const std::optional<std::string>& value) {
    if (value) {
      string(*value);
    } else {
      separate();
      text_ += "null";
      comma_ = true;
    }
  }
  void boolean(bool value) {
    separate();
    text_ += value ? "true" : "false";
    comma_ = true;
  }
  void number(std::uint64_t value) {
    separate();
    // 24 bytes holds any uint64_t, whose largest value has 20 digits, so to_chars cannot run out
    // of room.
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    text_.append(digits, end);
    comma_ = true;
  }
  void strings(const std::vector<std::string>& values) {
    begin_array();
    for (const std::string& value : values) string(value);
    end_array();
  }

  // Rvalue-qualified, so the text is moved out only from a writer the caller is finished with.
  std::string take() && { return std::move(text_); }

 private:
  void separate() {
    if (comma_) text_ += ',';
  }

  std::string text_;
  bool comma_ = false;
};

// The keys are snake_case here, but a blocked application's keys are camelCase.
void write_desktop_service(CompactWriter& out, const DesktopServiceStatus& service) {
  out.begin_object();
  out.key("state");
  out.string(desktop_service_state_name(service.state));
  out.key("instance_id");
  out.optional_string(service.instance_id);
  out.key("version");
  out.optional_string(service.version);
  out.key("lifecycle");
  out.optional_string(service.lifecycle);
  out.key("protection");
  out.optional_string(service.protection);
  out.key("policy_bundle_version");
  out.optional_string(service.policy_bundle_version);
  out.key("prompt_evidence_enabled");
  out.boolean(service.prompt_evidence_enabled);
  out.key("policy_source");
  out.optional_string(service.policy_source);
  out.key("queued_events");
  out.number(service.queued_events);
  out.key("last_error");
  out.optional_string(service.last_error);
  out.key("restart_count");
  out.number(service.restart_count);

  const DesktopActivityStatus& activity = service.activity;
  out.key("activity");
  out.begin_object();
  out.key("blocked");
  out.number(activity.blocked);
  out.key("redacted");
  out.number(activity.redacted);
  out.key("coached");
  out.number(activity.coached);
  out.key("approval_requested");
  out.number(activity.approval_requested);
  out.key("recent");
  out.begin_array();
  for (const DesktopActivityItem& item : activity.recent) {
    out.begin_object();
    out.key("occurred_at");
    out.string(item.occurred_at);
    out.key("decision");
    out.string(item.decision);
    out.key("app_domain");
    out.string(item.app_domain);
    out.key("detector_types");
    out.strings(item.detector_types);
    out.end_object();
  }
  out.end_array();
  out.end_object();

  out.key("blocked_applications");
  out.begin_array();
  for (const BlockedApplication& application : service.blocked_applications) {
    out.begin_object();
    out.key("appName");
    out.string(application.app_name);
    out.key("executableNames");
    out.strings(application.executable_names);
    out.key("bundleIds");
    out.strings(application.bundle_ids);
    out.key("restrictedActions");
    out.strings(application.restricted_actions);
    // Left out when absent, never null: the sidecar's own form.
    if (application.block_message) {
      out.key("blockMessage");
      out.string(*application.block_message);
    }
    if (application.sanctioned_alt) {
      out.key("sanctionedAlt");
      out.string(*application.sanctioned_alt);
    }
    out.end_object();
  }
  out.end_array();
  out.end_object();
}

}  // namespace

// The order of the calls below is the order on the wire. No container with unspecified order is
// walked, so the same status always yields the same bytes.
std::string encode_app_status(const AppStatusResponse& status) {
  CompactWriter out;
  out.begin_object();
  out.key("is_configured");
  out.boolean(status.is_configured);
  out.key("desktop_service");
  write_desktop_service(out, status.desktop_service);
  out.key("mdm_managed");
  out.boolean(status.mdm_managed);
  out.key("credential_store_state");
  out.string(credential_store_state_name(status.credential_store_state));
  out.key("organization_id");
  out.optional_string(status.organization_id);
  out.key("ingest_url");
  out.optional_string(status.ingest_url);
  out.key("policy_version");
  out.optional_string(status.policy_version);
  out.key("policy_sync_error");
  out.optional_string(status.policy_sync_error);
  out.key("requires_sign_in");
  out.boolean(status.requires_sign_in);
  out.key("queued_offline_events");
  out.number(status.queued_offline_events);
  out.key("mcp_servers_discovered");
  out.number(status.mcp_servers_discovered);
  out.key("mcp_clients_discovered");
  out.number(status.mcp_clients_discovered);
  out.key("mcp_local_servers_discovered");
  out.number(status.mcp_local_servers_discovered);
  out.key("mcp_remote_servers_discovered");
  out.number(status.mcp_remote_servers_discovered);
  out.key("mcp_servers_managed");
  out.number(status.mcp_servers_managed);
  out.key("mcp_service_connected");
  out.boolean(status.mcp_service_connected);
  out.key("gateway_service_connected");
  out.boolean(status.gateway_service_connected);
  out.key("paste_protection");
  write_paste_protection_status(out, status.paste_protection);
  out.end_object();
  return std::move(out).take();
}

// ---- the command and the publisher ----

Task<Result<std::string>> check_status(AppHandle app, AppState state, StatusSources sources) {
  // Every command reads the credentials afresh; nothing is shared with the publisher's cached
  // copy.
  auto credentials = co_await read_credential_status(sources);
  if (!credentials) co_return fail(credentials.error());
  auto status = co_await assemble_app_status(app, state, *credentials, true, sources);
  if (!status) co_return fail(status.error());
  co_return encode_app_status(*status);
}

Task<void> publish_app_status_pass(const AppHandle& app, const StatusSources& sources, StatusChangeNotifier& signal,
                                   StatusPublisherState& publisher) {
  // The pause comes first, so signals raised during a burst merge into this one pass.
  co_await app->clock().sleep_for(status_publish_pause);

  // Taken after the pause, so a vault change made during it is read in this pass.
  const bool credentials_changed = take_credentials_changed(signal);
  // Credentials are reread only after a vault change or when none is held yet. Otherwise the held
  // copy is reused.
  if (credentials_changed || !publisher.credentials) {
    auto fresh = co_await read_credential_status(sources);
    if (fresh) {
      publisher.credentials = std::move(*fresh);
    } else {
      log_warn(status_log_target, "Credential status could not be read: " + fresh.error());
      // On failure the previous credentials are kept. With none held, the pass ends without
      // emitting.
      if (!publisher.credentials) co_return;
    }
  }

  // The pass works on a clone of the application state taken now, not a reference to it.
  const AppState state = clone_app_state(get_app_state(app));
  // Assembling with for_command false means no guard start, and any cached inventory serves.
  auto status = co_await assemble_app_status(app, state, *publisher.credentials, false, sources);
  if (!status) {
    log_warn(status_log_target, "Dashboard status could not be assembled: " + status.error());
    co_return;
  }

  std::string text = encode_app_status(*status);
  // If the text is identical to the last emit, nothing is sent.
  if (publisher.last_emitted == text) co_return;
  // Parsed without exceptions. An invalid text is skipped and is not recorded as emitted.
  auto payload = nlohmann::ordered_json::parse(text, nullptr, false);
  if (payload.is_discarded()) co_return;
  // Recorded before the emit, so a failed emit is not retried until the status text changes.
  publisher.last_emitted = std::move(text);
  // The page learns nothing from a failed emit that a later one will not tell it.
  (void)app->emit(app_status_event, payload);
}

Task<void> publish_app_status(AppHandle app, StatusSources sources, StatusChangeNotifier& signal) {
  // Between passes only a weak handle: the task must not keep alive the shell that owns the
  // runtime it runs on.
  std::weak_ptr<Shell> weak_app = app;
  // From here on only the weak handle keeps a reference to the shell.
  app.reset();
  StatusPublisherState publisher;
  for (;;) {
    co_await signal.notifier.wait();
    // Locked once per pass, after the wait. If the shell is gone, the publisher returns.
    AppHandle current = weak_app.lock();
    if (!current) co_return;
    try {
      co_await publish_app_status_pass(current, sources, signal, publisher);
    } catch (const boost::system::system_error& error) {
      // Cancellation is rethrown so it ends the task. Every other system error is logged and the
      // loop waits again.
      if (error.code() == asio::error::operation_aborted) throw;
      log_warn(status_log_target, std::string("Dashboard status could not be assembled: ") + error.what());
    } catch (const std::exception& error) {
      log_warn(status_log_target, std::string("Dashboard status could not be assembled: ") + error.what());
    }
  }
}

// Each call builds new sources on that shell's clock. start_guard is copied into both lambdas.
void bind_status_events(AgentOperations& operations, GuardStarter start_guard) {
  operations.check_status = [start_guard](AppHandle app, AppState state) {
    StatusSources sources = system_status_sources(app->clock(), start_guard);
    return check_status(std::move(app), std::move(state), std::move(sources));
  };
  operations.publish_app_status = [start_guard](AppHandle app) {
    StatusSources sources = system_status_sources(app->clock(), start_guard);
    // The notifier is passed by reference and must outlive the publisher task.
    return publish_app_status(std::move(app), std::move(sources), init_status_change_notifier());
  };
}

}  // namespace tessaryn
