/*
 * Finds the MCP servers that local AI clients are configured to start or reach, and keeps the
 * latest list for the status. A scan walks the fixed client table from
 * list_mcp_client_config_files. It reads each candidate through check_mcp_config_file_safety and
 * parses it as JSON or TOML. Each server entry is reduced to a sanitised name, a command file name
 * and a URL origin, then passed to DiscoveredServerList::add, which drops duplicates and caps the
 * count. The scanner task runs a scan every period on the blocking pool and stores the result
 * through update_mcp_inventory_cache. That function compares the new list with the cached one by
 * their JSON encodings and raises the status signal only on a change.
 */
#include "mcp/mcp_scanner.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>
#include "base/toml.hpp"

#include "core/app_state.hpp"
#include "base/interval.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_utf8.hpp"
#include "mcp/mcp_config.hpp"
#include "shell/shell.hpp"
#include "core/status_signal.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

// A path as a log line shows it.
std::string display_path(const fs::path& path) { return platform::path_to_utf8_lossy(path); }

// A missing, empty or relative folder becomes none, so no candidate path is ever resolved against
// the working folder; an absolute path is returned unchanged.
std::optional<fs::path> absolute_folder(const std::optional<fs::path>& path) {
  if (!path || path->empty() || !path->is_absolute()) return std::nullopt;
  return path;
}

// An unset variable gives none; a set one is converted from UTF-8 and then checked like a path.
std::optional<fs::path> absolute_folder(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return absolute_folder(std::optional<fs::path>(platform::path_from_utf8(*value)));
}

// One table row: `relative` is joined to its base folder, and `is_toml` picks the TOML reader
// instead of the JSON one.
struct ClientRow {
  std::string_view client;
  std::string_view relative;
  bool is_toml;
};

// Row order is scan order and therefore record order: once the record cap is reached, servers from
// earlier rows are the ones kept.
constexpr ClientRow profile_rows[] = {
    {"cursor", ".cursor/mcp.json", false},
    {"windsurf", ".codeium/windsurf/mcp_config.json", false},
    {"claude-code", ".claude.json", false},
    {"gemini-cli", ".gemini/settings.json", false},
    {"kiro", ".kiro/settings/mcp.json", false},
    {"zed", ".config/zed/settings.json", false},
    {"cline", ".cline/data/settings/cline_mcp_settings.json", false},
    {"github-copilot", ".copilot/mcp-config.json", false},
    {"amazon-q", ".aws/amazonq/default.json", false},
    {"amazon-q-legacy", ".aws/amazonq/mcp.json", false},
    {"codex", ".codex/config.toml", true},
};

constexpr ClientRow roaming_rows[] = {
    {"claude-desktop", "Claude/claude_desktop_config.json", false},
    {"vscode", "Code/User/mcp.json", false},
    {"vscode-insiders", "Code - Insiders/User/mcp.json", false},
};

// Added only when ProgramFiles is set; it is the one row with the "managed" scope.
constexpr ClientRow managed_row = {"claude-code-managed", "ClaudeCode/managed-mcp.json", false};

constexpr std::string_view scope_user = "user";
constexpr std::string_view scope_managed = "managed";
constexpr std::string_view scope_project = "project";
constexpr std::string_view codex_client = "codex";

// C0 controls (up to 0x1F), DEL and the C1 range; sanitize_scanned_text turns all of these into
// spaces.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The last component of a Windows path whose separators are all "/": none for a root, a drive,
// "." or "..".
std::optional<std::string_view> windows_file_name(std::string_view path) {
  // Length of the root that no file name can come from. Example: "C:/tools/npx.cmd" gives prefix
  // 2, rest "/tools/npx.cmd", name "npx.cmd"; "//srv/share/x.exe" gives prefix 11, rest "/x.exe",
  // name "x.exe".
  std::size_t prefix = 0;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    prefix = 2;  // "C:"
  } else if (path.starts_with("//")) {
    // "//server/share" (also "//?/C:" and "//./device"): the first two components are the root.
    std::size_t end = path.find('/', 2);
    // Skips past the second component; when there is none (just "//srv/share"), the whole text is
    // root and no name results.
    if (end != std::string_view::npos) end = path.find('/', end + 1);
    prefix = end == std::string_view::npos ? path.size() : end;
  }
  std::string_view rest = path.substr(prefix);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return std::nullopt;
  const std::size_t slash = rest.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  return name;
}

// The pointer refers into `object` and is valid only while that JSON value lives; a missing key or
// a non-string value gives nullptr.
const std::string* json_string_member(const nlohmann::json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

std::optional<std::string_view> optional_view(const std::string* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(*text);
}

// A server whose command and URL both failed to summarise is never recorded, which keeps the
// header's rule that at least one is present.
void add_server(DiscoveredServerList& records, std::string name, std::string_view client,
                std::optional<std::string> command, std::optional<std::string> url, std::string_view scope) {
  if (!command && !url) return;
  records.add(DiscoveredServer{std::move(name), std::string(client), std::move(command), std::move(url), std::string(scope)});
}

// A file that does not parse contributes nothing. Top-level servers take the row's scope; each
// entry of a "projects" object is then searched again with the "project" scope.
void collect_json_file(const std::string& text, const McpClientConfigFile& candidate, DiscoveredServerList& records) {
  auto root = parse_mcp_client_json(text);
  if (!root) return;
  collect_json_mcp_servers(*root, candidate.client, candidate.scope, records);
  if (!root->is_object()) return;
  auto projects = root->find("projects");
  if (projects == root->end() || !projects->is_object()) return;
  std::size_t visited = 0;
  // Only the first 250 project entries are visited, in the JSON object's key order.
  for (auto it = projects->begin(); it != projects->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
    collect_json_mcp_servers(it.value(), candidate.client, scope_project, records);
  }
}

// A TOML syntax error drops the whole file silently, as a JSON parse failure does.
void collect_toml_file(const std::string& text, DiscoveredServerList& records) {
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return;
  }
  collect_toml_mcp_servers(document, records);
}

// Folds one more field into the seed; each step depends on the seed so far, so the order of calls
// in Hash shapes the result.
void hash_combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

// An absent text gets a fixed value of its own; the set's equality still tells absent from
// present.
std::size_t hash_optional(const std::optional<std::string>& text) {
  return text ? std::hash<std::string>{}(*text) : 0x5bd1e995;
}

}  // namespace

// `environment` is called once per variable. Only the two variables go through absolute_folder;
// the profile folder is taken as `folders` reports it.
McpClientFolders mcp_client_folders(const platform::KnownFolders& folders,
                                    const std::function<std::optional<std::string>(std::string_view)>& environment) {
  return McpClientFolders{
      .profile = folders.get(platform::KnownFolder::profile),
      .appdata = absolute_folder(environment("APPDATA")),
      .program_files = absolute_folder(environment("ProgramFiles")),
  };
}

McpClientFolders system_mcp_client_folders() {
  return McpClientFolders{
      .profile = platform::known_folder(platform::KnownFolder::profile),
      // As paths: on Windows a value that UTF-8 cannot hold still names its own folder.
      .appdata = absolute_folder(platform::system_environment_path("APPDATA")),
      .program_files = absolute_folder(platform::system_environment_path("ProgramFiles")),
  };
}

// Without a profile folder the list is empty even when APPDATA is set, because the table starts
// from the profile. Otherwise it holds 14 candidates, or 15 with ProgramFiles.
std::vector<McpClientConfigFile> list_mcp_client_config_files(const McpClientFolders& folders) {
  std::vector<McpClientConfigFile> files;
  if (!folders.profile) return files;
  const fs::path& profile = *folders.profile;
  for (const ClientRow& row : profile_rows) {
    files.push_back({profile / row.relative, row.client, scope_user, row.is_toml});
  }
  // The fallback keeps the three roaming rows usable when APPDATA is unset or relative.
  const fs::path roaming = folders.appdata ? *folders.appdata : profile / "AppData/Roaming";
  for (const ClientRow& row : roaming_rows) {
    files.push_back({roaming / row.relative, row.client, scope_user, row.is_toml});
  }
  if (folders.program_files) {
    files.push_back({*folders.program_files / managed_row.relative, managed_row.client, scope_managed, false});
  }
  return files;
}

// Hashes all five fields, matching the defaulted operator==, so records that compare equal always
// land in the same bucket.
std::size_t DiscoveredServerList::Hash::operator()(const DiscoveredServer& server) const {
  std::size_t seed = std::hash<std::string>{}(server.name);
  hash_combine(seed, std::hash<std::string>{}(server.client));
  hash_combine(seed, hash_optional(server.command));
  hash_combine(seed, hash_optional(server.url));
  hash_combine(seed, std::hash<std::string>{}(server.scope));
  return seed;
}

bool insert_unique_discovered_server(DiscoveredServerList::SeenSet& seen, const DiscoveredServer& record) {
  return seen.insert(record).second;
}

// Counts the offer before either check, so duplicates and records past the cap still advance
// offered(). Once 500 are kept, later records are not even looked up in the set.
void DiscoveredServerList::add(DiscoveredServer record) {
  ++offered_;
  if (records_.size() >= mcp_scan_max_records) return;
  if (!insert_unique_discovered_server(seen_, record)) return;
  records_.push_back(std::move(record));
}

// Works by code point, not byte. Leading white space is dropped because pending_space stays false
// while `out` is empty, and trailing white space is dropped because a pending space is written
// only before a following character. Example: "  a\tb  " gives "a b", with kept 3. An inner space
// counts toward `maximum`, and the loop stops right after it when it reaches the limit.
std::string sanitize_scanned_text(std::string_view text, std::size_t maximum) {
  std::string out;
  std::size_t kept = 0;
  bool pending_space = false;
  for (std::size_t pos = 0; pos < text.size() && kept < maximum;) {
    const Utf8Step step = decode_utf8_at(text, pos);
    pos += step.length;
    char32_t c = step.code_point;
    if (is_control(c)) c = U' ';
    if (is_unicode_white_space(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out.push_back(' ');
      pending_space = false;
      if (++kept == maximum) break;
    }
    append_utf8(out, c);
    ++kept;
  }
  return out;
}

// The byte limit applies to the trimmed text before any sanitising. Backslashes become slashes so
// windows_file_name sees one separator: "C:\\tools\\npx.cmd" becomes "C:/tools/npx.cmd", giving
// "npx.cmd". A command with no separator is kept whole.
std::optional<std::string> summarize_server_command(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim(*text);
  if (trimmed.empty() || trimmed.size() > mcp_command_max_bytes) return std::nullopt;
  std::string slashed(trimmed);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  auto name = windows_file_name(slashed);
  if (!name) return std::nullopt;
  std::string summary = sanitize_scanned_text(*name, mcp_command_name_max_chars);
  if (summary.empty()) return std::nullopt;
  return summary;
}

// The byte limit is checked on the untrimmed text; only http and https with a non-empty host are
// accepted.
std::optional<std::string> summarize_server_url(std::optional<std::string_view> text) {
  if (!text || text->size() > mcp_url_max_bytes) return std::nullopt;
  auto url = Url::parse(trim(*text));
  if (!url) return std::nullopt;
  if (url->scheme() != "http" && url->scheme() != "https") return std::nullopt;
  if (!url->host() || url->host()->empty()) return std::nullopt;
  // The origin is the URL without credentials, path, query and fragment, and with no "/" at
  // its end.
  return url->origin();
}

// Each of the three keys is searched in the same object, so one file can supply servers under
// several of them. The 250-entry limit applies per key and counts skipped entries too, such as
// those with an empty name or a non-object value.
void collect_json_mcp_servers(const nlohmann::json& value, std::string_view client, std::string_view scope,
                              DiscoveredServerList& records) {
  if (!value.is_object()) return;
  for (std::string_view key : {"mcpServers", "servers", "context_servers"}) {
    auto map = value.find(key);
    if (map == value.end() || !map->is_object()) continue;
    std::size_t visited = 0;
    for (auto it = map->begin(); it != map->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
      std::string name = sanitize_scanned_text(it.key(), mcp_server_name_max_chars);
      const nlohmann::json& entry = it.value();
      if (name.empty() || !entry.is_object()) continue;
      auto command = summarize_server_command(optional_view(json_string_member(entry, "command")));
      // Only the first of the three that holds a string counts, usable or not.
      const std::string* url_source = nullptr;
      // With "url" holding a number and "httpUrl" a string, "httpUrl" is used, because a
      // non-string member is skipped like a missing one.
      for (std::string_view url_key : {"url", "httpUrl", "serverUrl"}) {
        url_source = json_string_member(entry, url_key);
        if (url_source != nullptr) break;
      }
      auto url = summarize_server_url(optional_view(url_source));
      add_server(records, std::move(name), client, std::move(command), std::move(url), scope);
    }
  }
}

// Every record is tagged client "codex" and scope "user", whatever the file's row says. A
// non-string "command" or "url" is treated as absent.
void collect_toml_mcp_servers(const toml::table& document, DiscoveredServerList& records) {
  const toml::table* servers = document.get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return;
  std::size_t visited = 0;
  for (auto it = servers->begin(); it != servers->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
    std::string name = sanitize_scanned_text(it->first.str(), mcp_server_name_max_chars);
    const toml::table* entry = it->second.as_table();
    if (name.empty() || entry == nullptr) continue;
    std::optional<std::string_view> command_text;
    if (const auto* command = entry->get_as<std::string>("command")) command_text = command->get();
    std::optional<std::string_view> url_text;
    if (const auto* url = entry->get_as<std::string>("url")) url_text = url->get();
    add_server(records, std::move(name), codex_client, summarize_server_command(command_text),
               summarize_server_url(url_text), scope_user);
  }
}

// A missing or unreadable file and invalid UTF-8 both give none without a log line; only the
// unsafe-or-oversized case is logged.
std::optional<std::string> check_mcp_config_file_safety(const fs::path& path, platform::FileInfo& files) {
  auto file = read_mcp_config_file(path, 0, files);
  if (!file) {
    if (file.error() == McpConfigReadFailure::unsafe_or_too_large) {
      log_debug(mcp_scanner_log_target, "Skipped unsafe or oversized MCP configuration: " + display_path(path));
    }
    return std::nullopt;
  }
  if (!is_valid_utf8(file->bytes)) return std::nullopt;
  return std::move(file->bytes);
}

std::vector<DiscoveredServer> scan_mcp_client_configs() {
  return scan_mcp_client_configs(system_mcp_client_folders(), platform::system_file_info());
}

// The cap is checked after each whole file, so the file that crosses 500 offers is still read to
// the end; DiscoveredServerList drops its surplus.
std::vector<DiscoveredServer> scan_mcp_client_configs(const McpClientFolders& folders, platform::FileInfo& files) {
  if (!folders.profile) return {};
  DiscoveredServerList records;
  for (const McpClientConfigFile& candidate : list_mcp_client_config_files(folders)) {
    auto text = check_mcp_config_file_safety(candidate.path, files);
    if (text) {
      if (candidate.is_toml) {
        collect_toml_file(*text, records);
      } else {
        collect_json_file(*text, candidate, records);
      }
    }
    if (records.offered() >= mcp_scan_max_records) break;
  }
  // take() is called on an rvalue, so the vector is moved out and `records` is not used
  // afterwards.
  std::vector<DiscoveredServer> servers = std::move(records).take();
  log_info(mcp_scanner_log_target,
           "Discovered " + std::to_string(servers.size()) + " local MCP server(s) across IDEs and coding clients");
  return servers;
}

// ordered_json keeps insertion order, so equal lists always encode to identical text, which
// replace_mcp_inventory relies on.
std::optional<std::string> encode_discovered_servers(std::span<const DiscoveredServer> servers) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const DiscoveredServer& server : servers) {
    nlohmann::ordered_json record = nlohmann::ordered_json::object();
    record["name"] = server.name;
    record["client"] = server.client;
    record["command"] = server.command ? nlohmann::ordered_json(*server.command) : nlohmann::ordered_json(nullptr);
    record["url"] = server.url ? nlohmann::ordered_json(*server.url) : nlohmann::ordered_json(nullptr);
    record["scope"] = server.scope;
    list.push_back(std::move(record));
  }
  auto text = dump_json_checked(list);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<DiscoveredServer> clone_discovered_servers(std::span<const DiscoveredServer> servers) {
  return std::vector<DiscoveredServer>(servers.begin(), servers.end());
}

// If neither list can be encoded, both sides are none and compare equal, so the result is
// "unchanged". The cached time is refreshed in every case.
bool replace_mcp_inventory(std::optional<McpInventoryCache>& cache, std::vector<DiscoveredServer> servers,
                           SteadyTime now) {
  const bool changed = !cache || encode_discovered_servers(cache->servers) != encode_discovered_servers(servers);
  cache = McpInventoryCache{now, std::move(servers)};
  return changed;
}

// `changed` is computed inside cell.with under the lock, and the signal is raised only after
// with() returns and the lock is released.
void update_mcp_inventory_cache(McpInventoryCell& cell, std::vector<DiscoveredServer> servers, SteadyTime now,
                                StatusChangeNotifier& signal) {
  const bool changed = cell.with([&](std::optional<McpInventoryCache>& cache) {
    return replace_mcp_inventory(cache, std::move(servers), now);
  });
  if (changed) notify_status_changed(signal);
}

void update_mcp_inventory_cache(McpInventoryCell& cell, std::vector<DiscoveredServer> servers, SteadyTime now) {
  update_mcp_inventory_cache(cell, std::move(servers), now, init_status_change_notifier());
}

// A std::exception keeps its message; any other exception, or an empty message, is logged as
// "unknown failure".
Task<std::optional<std::vector<DiscoveredServer>>> run_inventory_scan(
    std::function<std::vector<DiscoveredServer>()> scan, std::string target) {
  std::string failure;
  try {
    co_return co_await run_blocking(scan);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
  }
  if (failure.empty()) failure = "unknown failure";
  log_warn(target, "MCP inventory scan did not complete: " + failure);
  co_return std::nullopt;
}

// The task always finishes a scan before it awaits the next tick. Because of the Delay behaviour,
// a slow scan pushes later ticks back instead of causing a burst of catch-up scans.
Task<void> run_mcp_inventory_scanner(McpInventoryScanner scanner) {
  Interval interval(scanner.clock, mcp_inventory_scan_period, MissedTickBehavior::Delay);
  for (;;) {
    co_await interval.tick();
    // Awaited before the next tick, so this task never runs two scans at once.
    auto servers = co_await run_inventory_scan(scanner.scan, std::string(mcp_scanner_log_target));
    if (servers) scanner.store(std::move(*servers));
  }
}

// The store callback holds a copy of `app` and looks up the state cell on every pass instead of
// caching it.
Task<void> run_mcp_inventory_scanner(std::shared_ptr<Shell> app) {
  AsyncClock& clock = app->clock();
  co_await run_mcp_inventory_scanner(McpInventoryScanner{
      .clock = clock,
      .scan = [] { return scan_mcp_client_configs(); },
      .store =
          [app, &clock](std::vector<DiscoveredServer> servers) {
            update_mcp_inventory_cache(*get_app_state(app).mcp_inventory, std::move(servers), clock.steady_now());
          },
  });
}

}  // namespace tessaryn
