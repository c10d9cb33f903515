#pragma once
// Reading the MCP client configurations that the status counts and the managed rewriting
// changes: the user-scope client files, the strict readers of a JSON client file and of the
// Codex TOML file, the managed form of a server entry, and the process-wide MCP configuration
// lock that guards the cached count of managed entries.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include "base/toml.hpp"

#include "base/clock.hpp"
#include "base/result.hpp"
#include "mcp/mcp_scanner.hpp"

namespace tessaryn::platform {
class FileInfo;
}

namespace tessaryn {

// ---- the files ----

// A JSON client file of scope "user": every row of the client table but the Codex file and the
// managed file, in table order.
struct McpUserConfigFile {
  std::string_view client;
  std::filesystem::path path;

  bool operator==(const McpUserConfigFile&) const = default;
};

// Empty when there is no profile folder.
std::vector<McpUserConfigFile> list_user_mcp_config_files();
std::vector<McpUserConfigFile> list_user_mcp_config_files(const McpClientFolders& folders);

// The profile folder joined with ".codex/config.toml"; none without a profile folder.
std::optional<std::filesystem::path> resolve_codex_config_path();
std::optional<std::filesystem::path> resolve_codex_config_path(const McpClientFolders& folders);

// ---- reading one file ----

// Why a client file was not read. The scan and the two readers turn these into their own
// outcomes (nothing, or their sentences).
enum class McpConfigReadFailure {
  not_inspectable,      // its metadata cannot be read (absent, access denied)
  unsafe_or_too_large,  // a directory, link, junction or special file, or outside the size range
  unreadable,           // the read failed
};

struct McpConfigFileBytes {
  std::string bytes;
  std::uint32_t attributes = 0;  // file attribute bits from the no-follow metadata
  std::uint32_t posix_mode = 0;  // Linux permission bits; 0 on Windows
};

// The whole file, when its own entry (links and junctions not followed) is a plain file of
// `min_bytes` to 2 MiB. At most one byte beyond the limit is read, so a file that grew after
// the check is refused, not read whole.
std::expected<McpConfigFileBytes, McpConfigReadFailure> read_mcp_config_file(const std::filesystem::path& path,
                                                                           std::uint64_t min_bytes,
                                                                           platform::FileInfo& files);

// The text without a leading UTF-8 byte-order mark, which some Windows editors write.
std::string_view strip_utf8_bom(std::string_view text);

// Strict JSON as client files are read: no comments or trailing commas, 128 levels of nesting
// at most, a leading byte-order mark ignored, a member given twice keeping its last value.
Result<nlohmann::json> parse_mcp_client_json(std::string_view text);

struct McpJsonClientConfig {
  nlohmann::json object;         // members in ascending byte order of their names
  std::uint32_t attributes = 0;  // file attribute bits, handed on when the file is replaced
  std::uint32_t posix_mode = 0;  // Linux permission bits, handed on the same way
  std::string text;              // the file as read
};

// A JSON client file of 1 byte to 2 MiB holding one JSON object, or one sentence.
Result<McpJsonClientConfig> read_json_mcp_client_config(const std::filesystem::path& path);
Result<McpJsonClientConfig> read_json_mcp_client_config(const std::filesystem::path& path,
                                                        platform::FileInfo& files);

// The Codex configuration as read: its text, which a rewrite edits in place so that comments
// and layout stay, and the parsed tables, whose nodes know where they stand in that text.
struct CodexConfigDocument {
  std::string text;
  toml::table table;
  std::uint32_t attributes = 0;
  std::uint32_t posix_mode = 0;
};

// The Codex text parsed as TOML; none when it is not valid TOML.
std::optional<toml::table> parse_codex_toml(std::string_view text);

// The Codex file: 1 byte to 2 MiB of UTF-8 that parses as TOML, or one sentence.
Result<CodexConfigDocument> read_codex_config_document(const std::filesystem::path& path);
Result<CodexConfigDocument> read_codex_config_document(const std::filesystem::path& path,
                                                       platform::FileInfo& files);

// One entry of the Codex "mcp_servers" table.
struct CodexServerEntry {
  std::string_view key;
  const toml::node* value = nullptr;
};

// The first `limit` entries of the top-level "mcp_servers" table (or inline table) in the
// order they stand in the text, not in key order; empty when there is no such table. An
// entry's place is where its value begins: a [mcp_servers.NAME] header, its first dotted key,
// or its inline table.
std::vector<CodexServerEntry> codex_mcp_server_entries(const toml::table& document,
                                                       std::size_t limit = mcp_scan_max_map_entries);

// ---- the managed form ----

inline constexpr std::string_view mcp_proxy_argument = "--mcp-proxy";
inline constexpr std::string_view mcp_server_name_argument_prefix = "--server-name=";
inline constexpr std::string_view mcp_upstream_separator = "--";

// An entry starts through the proxy: `command` is a non-empty text (any path), and `args` are
// "--mcp-proxy", "--server-name=..." (the name may be empty), then, at index 2 or later, a
// first "--" followed by a non-empty element.
bool is_managed_toml_entry(const std::optional<std::string>& command, std::span<const std::string> args);

// The same for a JSON entry; its "command" must be a string and its "args" an array of strings.
bool is_managed_json_entry(const nlohmann::json& entry);

// Adds one to `counter` when the JSON entry is an object in the managed form.
void count_managed_entry(std::uint64_t& counter, const nlohmann::json& entry);

// The managed entries of one JSON client file: the 250 smallest keys under "mcpServers",
// "servers" and "context_servers", then those under "mcpServers" of each of the 250 smallest
// "projects".
std::uint64_t count_managed_json_servers(const nlohmann::json& config);

// Which Codex entries a count takes: those a rewrite acts on (tables of a "mcp_servers" table),
// or those it passes over (entries written as inline tables, and every entry of an inline
// "mcp_servers").
enum class CodexEntries { rewritten, passed_over };

// The managed entries among the first 250 of the Codex "mcp_servers" in document order, of the
// given kind, whose "args" is an array of strings only. The status counts only what a disable
// can restore, so that the switch it shows can always be turned off.
std::uint64_t count_managed_codex_servers(const toml::table& document, CodexEntries which = CodexEntries::rewritten);

// ---- the MCP configuration lock ----

// The last count of managed entries and when it was taken; no time after a rewrite ended.
struct ManagedServerCountCache {
  std::optional<SteadyTime> counted_at;
  std::uint64_t count = 0;
};

// A count at most 29 whole seconds old (younger than 30 s) is used again.
inline constexpr std::chrono::seconds managed_count_max_age{29};
std::optional<std::uint64_t> reusable_managed_count(const ManagedServerCountCache& cache, SteadyTime now);

// A mutex over the count cache. Hold it only to read, store or empty the record, never while a
// client file is read or written.
class McpConfigLock {
 public:
  class Guard {
   public:
    ManagedServerCountCache& operator*() const { return *cache_; }
    ManagedServerCountCache* operator->() const { return cache_; }

   private:
    friend class McpConfigLock;
    Guard(std::mutex& mutex, ManagedServerCountCache& cache) : lock_(mutex), cache_(&cache) {}
    std::unique_lock<std::mutex> lock_;
    ManagedServerCountCache* cache_;
  };

  McpConfigLock() = default;
  McpConfigLock(const McpConfigLock&) = delete;
  McpConfigLock& operator=(const McpConfigLock&) = delete;

  Guard lock() { return Guard(mutex_, cache_); }

  // A rewrite pass that ended: the next count reads the files again.
  void mark_stale() { lock()->counted_at.reset(); }

 private:
  std::mutex mutex_;
  ManagedServerCountCache cache_;
};

// The process's lock, created on first use (thread-safe) and never destroyed.
McpConfigLock& init_mcp_config_lock();

// Takes the process's lock.
McpConfigLock::Guard lock_mcp_config_files();

}  // namespace tessaryn
