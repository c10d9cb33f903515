#pragma once
// The MCP client configuration scan: which MCP servers the AI clients on this device are set up
// to start or reach. It reads a fixed table of client configuration files below the user's
// profile, the roaming application data and the Program Files folder, never changes one, and
// never fails. Beside it: the inventory cache that keeps the last scan for the status, and the
// background task that refreshes that cache every minute.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/async_clock.hpp"

namespace toml {
inline namespace v3 {
class table;
}
}  // namespace toml

namespace tessaryn::platform {
class FileInfo;
class KnownFolders;
}  // namespace tessaryn::platform

namespace tessaryn {

class Shell;
template <class T>
class Locked;  // app_state.hpp
struct StatusChangeNotifier;  // status_signal.hpp

inline constexpr std::string_view mcp_scanner_log_target = "tessaryn_desktop_lib::services::mcp_scanner";

// Bounds of one scan.
inline constexpr std::uint64_t mcp_scan_max_file_bytes = 2'097'152;
inline constexpr std::size_t mcp_scan_max_map_entries = 250;
inline constexpr std::size_t mcp_scan_max_records = 500;
inline constexpr std::size_t mcp_server_name_max_chars = 128;
inline constexpr std::size_t mcp_command_name_max_chars = 256;
inline constexpr std::size_t mcp_command_max_bytes = 1024;
inline constexpr std::size_t mcp_url_max_bytes = 4096;

// One server found in a client configuration. `name` is never empty, and at least one of
// `command` (a local server, started by the client) and `url` (a remote one) is present.
struct DiscoveredServer {
  std::string name;                    // the server's key, sanitised, 1 to 128 characters
  std::string client;                  // the client identifier of the file's row
  std::optional<std::string> command;  // the launch command's file name, at most 256 characters
  std::optional<std::string> url;      // the origin of the server's http(s) URL
  std::string scope;                   // "user", "managed" or "project"

  bool operator==(const DiscoveredServer&) const = default;
};

// The last scan, as the application state keeps it.
struct McpInventoryCache {
  SteadyTime scanned_at;  // when the list was stored (monotonic)
  std::vector<DiscoveredServer> servers;
};

// ---- where the client files lie ----

// The three bases of the client table.
struct McpClientFolders {
  std::optional<std::filesystem::path> profile;        // the user's profile folder
  std::optional<std::filesystem::path> appdata;        // the variable APPDATA, as set
  std::optional<std::filesystem::path> program_files;  // the variable ProgramFiles, as set
};

// The known folder Profile and the variables APPDATA and ProgramFiles. A variable that is
// empty or not an absolute path counts as unset, so that no row ever names a path relative
// to the working folder.
McpClientFolders mcp_client_folders(const platform::KnownFolders& folders,
                                    const std::function<std::optional<std::string>(std::string_view)>& environment);
// The same from this process's system.
McpClientFolders system_mcp_client_folders();

// One candidate file of the client table.
struct McpClientConfigFile {
  std::filesystem::path path;
  std::string_view client;  // fixed text from the table
  std::string_view scope;   // "user" or "managed"
  bool is_toml = false;     // the one Codex file

  bool operator==(const McpClientConfigFile&) const = default;
};

// The client table in its order: eleven rows below the profile, three below the roaming
// folder (APPDATA, else the profile's "AppData/Roaming"), and the managed file below
// ProgramFiles when that is set. Empty without a profile folder.
std::vector<McpClientConfigFile> list_mcp_client_config_files(const McpClientFolders& folders);

// ---- the scan ----

// The records of one scan in scan order: duplicates (all five fields equal) are dropped as
// they come, and no more than 500 are kept. Every record offered is counted, duplicates
// included, because the scan stops reading files on that count. Keeping only the first 500
// unique records while collecting gives the same list as collecting everything and then
// removing duplicates and cutting, without holding every record of a large file.
class DiscoveredServerList {
 public:
  void add(DiscoveredServer record);

  std::size_t offered() const { return offered_; }
  const std::vector<DiscoveredServer>& records() const { return records_; }
  std::vector<DiscoveredServer> take() && { return std::move(records_); }

  struct Hash {
    std::size_t operator()(const DiscoveredServer& server) const;
  };
  using SeenSet = std::unordered_set<DiscoveredServer, Hash>;

 private:
  std::vector<DiscoveredServer> records_;
  SeenSet seen_;
  std::size_t offered_ = 0;
};

// True when the record was not yet in the set (and now is); false for a duplicate.
bool insert_unique_discovered_server(DiscoveredServerList::SeenSet& seen, const DiscoveredServer& record);

// Scans every candidate of the table. Blocking; run it on the blocking pool.
std::vector<DiscoveredServer> scan_mcp_client_configs();
std::vector<DiscoveredServer> scan_mcp_client_configs(const McpClientFolders& folders, platform::FileInfo& files);

// A candidate's text when it is a plain file (no link, junction, directory or special file)
// of at most 2 MiB holding valid UTF-8; nothing otherwise. Only the unsafe or oversized case
// is logged (debug).
std::optional<std::string> check_mcp_config_file_safety(const std::filesystem::path& path, platform::FileInfo& files);

// Appends the servers under "mcpServers", "servers" and "context_servers" of one JSON object
// (the 250 smallest keys of each).
void collect_json_mcp_servers(const nlohmann::json& value, std::string_view client, std::string_view scope,
                              DiscoveredServerList& records);

// Appends the servers of the Codex document's "mcp_servers" table (the 250 smallest keys).
void collect_toml_mcp_servers(const toml::table& document, DiscoveredServerList& records);

// Control characters become spaces, runs of white space one space, both ends trimmed, then
// the first `maximum` characters are kept.
std::string sanitize_scanned_text(std::string_view text, std::size_t maximum);

// The file name of a launch command read as a Windows path ("C:\\tools\\npx.cmd" -> "npx.cmd").
std::optional<std::string> summarize_server_command(std::optional<std::string_view> text);

// The origin of an http or https URL ("https://host:8443"), without credentials or path.
std::optional<std::string> summarize_server_url(std::optional<std::string_view> text);

// ---- the inventory cache ----

// The list as a compact JSON array of objects with "name", "client", "command", "url" and
// "scope" in this order, absent values as null. Nothing when a text cannot be encoded.
std::optional<std::string> encode_discovered_servers(std::span<const DiscoveredServer> servers);

// An independent copy, for readers that must not work under the cache's lock.
std::vector<DiscoveredServer> clone_discovered_servers(std::span<const DiscoveredServer> servers);

// Stores a fresh scan into the cache (call it under the cache's lock): the list and `now`
// replace what was there, also when nothing changed. True when the list changed, byte for
// byte in its JSON form, or when nothing was cached.
bool replace_mcp_inventory(std::optional<McpInventoryCache>& cache, std::vector<DiscoveredServer> servers,
                           SteadyTime now);

// The application state's cell `mcp_inventory`: empty until the first scan is stored.
using McpInventoryCell = Locked<std::optional<McpInventoryCache>>;

// Stores a fresh scan with the time `now` and, once the cell's lock is released, raises the
// status-change signal when the list changed. Used by the scanner task and the inventory
// reporter; the status assembly stores into the cell directly, without a signal.
void update_mcp_inventory_cache(McpInventoryCell& cell, std::vector<DiscoveredServer> servers, SteadyTime now,
                                StatusChangeNotifier& signal);
// The same with the process's status-change signal.
void update_mcp_inventory_cache(McpInventoryCell& cell, std::vector<DiscoveredServer> servers, SteadyTime now);

// ---- the scanner task ----

// What the scanner task needs: a blocking scan, and where a finished scan goes.
struct McpInventoryScanner {
  AsyncClock& clock;
  std::function<std::vector<DiscoveredServer>()> scan;
  std::function<void(std::vector<DiscoveredServer>)> store;
};

inline constexpr Clock::Duration mcp_inventory_scan_period = std::chrono::seconds(60);

// Runs a scan on the blocking pool and waits for it; a scan that throws is logged as the
// warning "MCP inventory scan did not complete: {e}" under `target` and gives none.
Task<std::optional<std::vector<DiscoveredServer>>> run_inventory_scan(
    std::function<std::vector<DiscoveredServer>()> scan, std::string target);

// Every 60 s (the first pass at once; a late tick fires at once and the next one is a full
// period later) runs the scan on the blocking pool, waits for it and hands the list to
// `store`. A scan that throws is logged as a warning and the cache is left as it was. Never
// returns.
Task<void> run_mcp_inventory_scanner(McpInventoryScanner scanner);

// The task as setup spawns it: the system's scan, the shell's clock, and the application
// state's cell (looked up on every pass) with the process's status-change signal.
Task<void> run_mcp_inventory_scanner(std::shared_ptr<Shell> app);

}  // namespace tessaryn
