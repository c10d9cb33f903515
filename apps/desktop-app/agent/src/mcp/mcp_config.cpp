/*
 * Locates and strictly reads the MCP client configuration files (the JSON ones and the Codex TOML
 * one) and decides which server entries are in the proxy-managed form. Both readers go through
 * read_mcp_config_file, which checks the no-follow metadata before reading and the byte count
 * again after. Each reader then maps its three failure kinds to its own sentences. The counters
 * walk at most mcp_scan_max_map_entries members of each server map, JSON maps in key order and
 * Codex entries in text order, and apply the one shared rule in managed_form. The count cache they
 * feed lives in a single process-wide McpConfigLock that is never destroyed.
 */
#include "mcp/mcp_config.hpp"

#include <algorithm>
#include <utility>

#include "base/file_metadata.hpp"
#include "base/file_read.hpp"
#include "base/json_reader.hpp"
#include "base/text.hpp"
#include "platform/file_info.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

std::vector<McpUserConfigFile> list_user_mcp_config_files() {
  return list_user_mcp_config_files(system_mcp_client_folders());
}

std::vector<McpUserConfigFile> list_user_mcp_config_files(const McpClientFolders& folders) {
  std::vector<McpUserConfigFile> files;
  // Each row belongs to the returned temporary vector, so its path can be moved out. TOML rows and
  // rows whose scope is not "user" are dropped, and table order is kept.
  for (McpClientConfigFile& row : list_mcp_client_config_files(folders)) {
    if (row.is_toml || row.scope != "user") continue;
    files.push_back({row.client, std::move(row.path)});
  }
  return files;
}

std::optional<fs::path> resolve_codex_config_path() { return resolve_codex_config_path(system_mcp_client_folders()); }

std::optional<fs::path> resolve_codex_config_path(const McpClientFolders& folders) {
  if (!folders.profile) return std::nullopt;
  // With no profile folder there is no Codex path at all, and run_pass then skips the Codex file.
  return *folders.profile / ".codex/config.toml";
}

std::expected<McpConfigFileBytes, McpConfigReadFailure> read_mcp_config_file(const fs::path& path,
                                                                           std::uint64_t min_bytes,
                                                                           platform::FileInfo& files) {
  // The metadata is read without following links, so a link is judged as itself and not by its
  // target.
  auto metadata = files.read_symlink_metadata(path);
  if (!metadata) return std::unexpected(McpConfigReadFailure::not_inspectable);
  // Special files count as unsafe too: reading a pipe could block the scan for good.
  if (!is_plain_file(*metadata) || metadata->size < min_bytes || metadata->size > mcp_scan_max_file_bytes) {
    return std::unexpected(McpConfigReadFailure::unsafe_or_too_large);
  }

  // Sized by what the file holds: scanning many small files must not take 2 MiB each.
  auto bytes = read_file_bounded(path, static_cast<std::size_t>(mcp_scan_max_file_bytes) + 1,
                                 static_cast<std::size_t>(metadata->size));
  if (!bytes) return std::unexpected(McpConfigReadFailure::unreadable);
  McpConfigFileBytes file;
  file.attributes = metadata->attributes;
  file.posix_mode = metadata->posix_mode;
  file.bytes = std::move(*bytes);
  // The bytes actually read are checked again. For example, a 10-byte file that grew to 3 MiB
  // after the metadata read yields 2 MiB + 1 bytes, which fails here as unsafe_or_too_large.
  if (file.bytes.size() < min_bytes || file.bytes.size() > mcp_scan_max_file_bytes) {
    return std::unexpected(McpConfigReadFailure::unsafe_or_too_large);
  }
  return file;
}

std::string_view strip_utf8_bom(std::string_view text) {
  // Only the exact three-byte UTF-8 mark at the very start is removed, and only once; a mark later
  // in the text stays.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}

Result<nlohmann::json> parse_mcp_client_json(std::string_view text) {
  // Nesting deeper than 128 levels or malformed input makes the Result fail. With keep_last,
  // {"a":1,"a":2} reads as {"a":2}.
  return parse_json_strict(strip_utf8_bom(text), JsonLimits{.max_depth = 128, .duplicates = DuplicateMembers::keep_last});
}

Result<McpJsonClientConfig> read_json_mcp_client_config(const fs::path& path) {
  return read_json_mcp_client_config(path, platform::system_file_info());
}

Result<McpJsonClientConfig> read_json_mcp_client_config(const fs::path& path, platform::FileInfo& files) {
  // min_bytes is 1, so an empty file is refused as unsafe_or_too_large rather than parsed.
  auto file = read_mcp_config_file(path, 1, files);
  if (!file) {
    switch (file.error()) {
      case McpConfigReadFailure::not_inspectable:
        return fail("An MCP client configuration could not be inspected.");
      case McpConfigReadFailure::unsafe_or_too_large:
        return fail("An MCP client configuration is unsafe or too large.");
      case McpConfigReadFailure::unreadable:
        // unreadable falls out of the switch to the shared sentence below it.
        break;
    }
    return fail("An MCP client configuration could not be read.");
  }
  auto parsed = parse_mcp_client_json(file->bytes);
  if (!parsed) return fail("An MCP client configuration is not valid JSON.");
  // Valid JSON that is an array, string or number is refused as well; the server maps are looked
  // up only as members of an object.
  if (!parsed->is_object()) return fail("An MCP client configuration must contain a JSON object.");
  // The original text is kept beside the parsed object, because json_numbers_survive_rewrite and
  // version_read work on those exact bytes.
  return McpJsonClientConfig{std::move(*parsed), file->attributes, file->posix_mode, std::move(file->bytes)};
}

Result<CodexConfigDocument> read_codex_config_document(const fs::path& path) {
  return read_codex_config_document(path, platform::system_file_info());
}

Result<CodexConfigDocument> read_codex_config_document(const fs::path& path, platform::FileInfo& files) {
  auto file = read_mcp_config_file(path, 1, files);
  if (!file) {
    switch (file.error()) {
      case McpConfigReadFailure::not_inspectable:
        return fail("The Codex MCP configuration could not be inspected.");
      case McpConfigReadFailure::unsafe_or_too_large:
        return fail("The Codex MCP configuration is unsafe or too large.");
      case McpConfigReadFailure::unreadable:
        break;
    }
    return fail("The Codex MCP configuration could not be read.");
  }
  // UTF-8 is checked before parsing, and invalid bytes get the read-failure sentence, not the TOML
  // one.
  if (!is_valid_utf8(file->bytes)) return fail("The Codex MCP configuration could not be read.");
  auto table = parse_codex_toml(file->bytes);
  if (!table) return fail("The Codex MCP configuration is not valid TOML.");
  CodexConfigDocument document;
  document.table = std::move(*table);
  // The text is kept next to the table because the table's nodes carry line and column positions
  // into this exact text, which the CodexTextEditor splices at.
  document.text = std::move(file->bytes);
  document.attributes = file->attributes;
  document.posix_mode = file->posix_mode;
  return document;
}

std::optional<toml::table> parse_codex_toml(std::string_view text) {
  try {
    // Invalid TOML arrives as a toml::parse_error exception, which is turned into no table.
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
}

std::vector<CodexServerEntry> codex_mcp_server_entries(const toml::table& document, std::size_t limit) {
  // Only a top-level "mcp_servers" that is a table (standard or inline) counts; a value of any
  // other type gives an empty list.
  const toml::table* servers = document.get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return {};
  std::vector<CodexServerEntry> entries;
  entries.reserve(servers->size());
  // Each entry holds a pointer into `document` and a view of its key, so the list is valid only
  // while `document` lives unchanged.
  for (const auto& [key, value] : *servers) entries.push_back({key.str(), &value});
  // Key order breaks ties, which only entries without a place in the text could have.
  std::stable_sort(entries.begin(), entries.end(), [](const CodexServerEntry& a, const CodexServerEntry& b) {
    const toml::source_position& pa = a.value->source().begin;
    const toml::source_position& pb = b.value->source().begin;
    return std::pair(pa.line, pa.column) < std::pair(pb.line, pb.column);
  });
  // Truncation comes after sorting, so the limit keeps the entries that come first in the text,
  // not the smallest keys.
  if (entries.size() > limit) entries.resize(limit);
  return entries;
}

namespace {

// The rule over a command (none when it is not a text) and the arguments.
template <class Args>
bool managed_form(const std::string* command, const Args& args) {
  // A null or empty command rules out the managed form at once, whatever the arguments.
  if (command == nullptr || command->empty()) return false;
  if (args.size() < 2) return false;
  if (std::string_view(args[0]) != mcp_proxy_argument) return false;
  if (!std::string_view(args[1]).starts_with(mcp_server_name_argument_prefix)) return false;
  // Neither of the first two elements can be "--", so the first one found stands at 2 or later.
  for (std::size_t i = 2; i < args.size(); ++i) {
    // The first "--" decides. ["--mcp-proxy", "--server-name=x", "--", "node", "a.js"] is managed
    // because element 3 is non-empty. A list ending in "--", or with "" right after its first
    // "--", is not managed, even if a later "--" is followed by text.
    if (std::string_view(args[i]) == mcp_upstream_separator) return i + 1 < args.size() && !std::string_view(args[i + 1]).empty();
  }
  return false;
}

// The strings of a JSON array, or none when it is not an array of strings only.
std::optional<std::vector<std::string>> json_string_array(const nlohmann::json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.size());
  for (const auto& element : value) {
    // A single non-string element makes the whole array count as absent; the array is not
    // filtered.
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get_ref<const std::string&>());
  }
  return out;
}

// The same for a TOML array.
std::optional<std::vector<std::string>> toml_string_array(const toml::node* value) {
  // A null node and a node that is not an array are treated alike.
  const toml::array* array = value ? value->as_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(array->size());
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return std::nullopt;
    out.push_back(text->get());
  }
  return out;
}

// The first `limit` members of a JSON object in its (ascending byte) order.
template <class F>
void for_first_members(const nlohmann::json& object, std::size_t limit, F&& fn) {
  std::size_t visited = 0;
  // nlohmann::json keeps object members in a sorted map, so these are the smallest keys by byte
  // comparison. Members of any type use up a visited slot.
  for (auto it = object.begin(); it != object.end() && visited < limit; ++it, ++visited) fn(it.value());
}

std::uint64_t count_managed_in_map(const nlohmann::json& config, std::string_view key) {
  std::uint64_t count = 0;
  auto map = config.find(key);
  // A missing key or a non-object value counts zero and is not an error.
  if (map == config.end() || !map->is_object()) return 0;
  for_first_members(*map, mcp_scan_max_map_entries, [&](const nlohmann::json& entry) { count_managed_entry(count, entry); });
  return count;
}

}  // namespace

bool is_managed_toml_entry(const std::optional<std::string>& command, std::span<const std::string> args) {
  // A missing command becomes a null pointer, which managed_form rejects.
  return managed_form(command ? &*command : nullptr, args);
}

bool is_managed_json_entry(const nlohmann::json& entry) {
  if (!entry.is_object()) return false;
  auto command = entry.find("command");
  if (command == entry.end() || !command->is_string()) return false;
  auto args_member = entry.find("args");
  // A missing "args" is not treated as empty here, so an entry without it is never managed.
  if (args_member == entry.end()) return false;
  auto args = json_string_array(*args_member);
  if (!args) return false;
  return managed_form(&command->get_ref<const std::string&>(), *args);
}

void count_managed_entry(std::uint64_t& counter, const nlohmann::json& entry) {
  if (is_managed_json_entry(entry)) ++counter;
}

std::uint64_t count_managed_json_servers(const nlohmann::json& config) {
  if (!config.is_object()) return 0;
  std::uint64_t count = 0;
  // The three maps are counted independently, so one name that is managed in two maps counts
  // twice.
  for (std::string_view key : {"mcpServers", "servers", "context_servers"}) count += count_managed_in_map(config, key);
  auto projects = config.find("projects");
  if (projects != config.end() && projects->is_object()) {
    for_first_members(*projects, mcp_scan_max_map_entries, [&](const nlohmann::json& project) {
      // Non-object projects are passed over, but they still use up one of the visited slots.
      if (project.is_object()) count += count_managed_in_map(project, "mcpServers");
    });
  }
  return count;
}

std::uint64_t count_managed_codex_servers(const toml::table& document, CodexEntries which) {
  const toml::table* servers = document.get_as<toml::table>("mcp_servers");
  // When "mcp_servers" itself is inline, every entry counts as passed over, whatever its own form.
  const bool all_inline = servers != nullptr && servers->is_inline();
  std::uint64_t count = 0;
  for (const CodexServerEntry& entry : codex_mcp_server_entries(document)) {
    const toml::table* server = entry.value->as_table();
    // Entries whose value is not a table, such as a string, are counted under neither kind.
    if (server == nullptr) continue;
    const bool passed_over = all_inline || server->is_inline();
    // Keeps only entries of the kind asked for. With rewritten, an inline entry is dropped; with
    // passed_over, a standard-table entry is dropped.
    if (passed_over != (which == CodexEntries::passed_over)) continue;
    auto args = toml_string_array(server->get("args"));
    // Unlike the Codex rewrite, this count skips an entry with no "args"; such an entry has no
    // arguments and so cannot be managed.
    if (!args) continue;
    std::optional<std::string> command;
    // A "command" that is not a string is treated as missing.
    if (const auto* text = server->get_as<std::string>("command")) command = text->get();
    if (is_managed_toml_entry(command, *args)) ++count;
  }
  return count;
}

std::optional<std::uint64_t> reusable_managed_count(const ManagedServerCountCache& cache, SteadyTime now) {
  // No time means no count has been stored since the last mark_stale, so the caller must count
  // again.
  if (!cache.counted_at) return std::nullopt;
  // Whole seconds: 29.9 s still counts as 29.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(now - *cache.counted_at);
  // A count taken 29.9 s ago truncates to 29 s, which is not above 29, so it is reused. At 30.0 s
  // the age is 30, and the count is refused.
  if (age > managed_count_max_age) return std::nullopt;
  return cache.count;
}

McpConfigLock& init_mcp_config_lock() {
  // Never destroyed: a blocking count may still run while the process ends.
  static McpConfigLock* const lock = new McpConfigLock();
  return *lock;
}

// The returned Guard holds the mutex until it is destroyed and gives access to the cache while it
// lives.
McpConfigLock::Guard lock_mcp_config_files() { return init_mcp_config_lock().lock(); }

}  // namespace tessaryn
