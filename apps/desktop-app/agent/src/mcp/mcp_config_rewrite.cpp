/*
 * Switches the server entries of MCP client files between their direct form and the proxy-managed
 * form. Enable wraps the command and args into the proxy executable with "--mcp-proxy",
 * "--server-name=client:key" and "--", followed by the original command and args; disable unwraps
 * them. apply_mcp_client_protection holds one mutex over a pass that resolves the executable,
 * walks the user JSON files and then the Codex file, and marks the count cache stale. Each file is
 * read, rewritten, fingerprinted and installed only if still unchanged, with up to three attempts.
 * JSON files are printed afresh when their floats survive; Codex text is edited in place and
 * parsed back.
 */
#include "mcp/mcp_config_rewrite.hpp"

#include <fstream>
#include <optional>
#include <vector>

#include "base/crypto.hpp"
#include "base/json_writer.hpp"
#include "base/logging.hpp"
#include "base/text.hpp"
#include "core/status_signal.hpp"
#include "mcp/codex_editor.hpp"
#include "mcp/mcp_safe_replace.hpp"
#include "platform/executable.hpp"
#include "platform/file_info.hpp"
#include "platform/path_utf8.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view encode_failed = "An MCP client configuration could not be encoded.";
constexpr std::string_view no_supervisor = "The packaged desktop-agent supervisor is unavailable.";

// Matches code points 0–31 and 127–159; these are dropped from a server name.
bool is_c0_or_c1_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ---- numbers that survive a re-print ----

// A decimal number as sign, significant digits and the exponent of the first digit, so that
// two spellings of one value compare equal ("1e2", "100.0", "1.00E+2").
struct DecimalValue {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  // The position of the decimal point counted from the first significant digit, so value =
  // 0.digits × 10^exponent; "100" has digits "1" and exponent 3.
  long long exponent = 0;
  bool operator==(const DecimalValue&) const = default;
};

std::optional<DecimalValue> decimal_value(std::string_view text) {
  DecimalValue value;
  std::size_t i = 0;
  // A leading '+' or '-' is taken once; the sign of a zero value is dropped later.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) value.negative = text[i++] == '-';
  std::string digits;
  long long point = -1;
  for (; i < text.size() && (std::isdigit(static_cast<unsigned char>(text[i])) || text[i] == '.'); ++i) {
    if (text[i] == '.') {
      point = static_cast<long long>(digits.size());
    } else {
      digits += text[i];
    }
  }
  if (digits.empty()) return std::nullopt;
  // With no point in the text, the point follows the last digit, so "100" has point 3.
  if (point < 0) point = static_cast<long long>(digits.size());
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // An 'e' with nothing after it, or with only a sign after it, refuses the text ("1e", "1e-").
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      // The exponent is refused once it passes 100000 before another digit, which keeps the
      // arithmetic far from long long overflow.
      if (exponent > 100000) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  // Anything left over, such as letters or a second sign, refuses the text.
  if (i != text.size()) return std::nullopt;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalValue{};  // zero, whatever its sign
  const std::size_t last = digits.find_last_not_of('0');
  value.digits = digits.substr(first, last - first + 1);
  // Worked examples. "100.0" gives digits "1000" and point 3, trimmed to "1" with exponent 3.
  // "1e2" gives "1" with point 1, plus 2, so exponent 3. "0.05" gives "005" with point 1 and first
  // at 2, so "5" with exponent −1.
  value.exponent = point - static_cast<long long>(first) + exponent;
  return value;
}

// A SAX handler that accepts every event except floats, which it checks against their re-printed
// form; a parse error makes the parse fail.
class NumberCheck : public nlohmann::json_sax<json> {
 public:
  bool survives = true;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& raw) override {
    // `raw` is the number as written in the file, and it is compared with how nlohmann::json
    // prints the parsed double. A written "1.00" and a printed "1.0" both reduce to digits "1" and
    // exponent 1, while a literal with more significant digits than the double keeps does not
    // match.
    const auto before = decimal_value(raw);
    const auto after = decimal_value(json(value).dump());
    if (!before || !after || *before != *after) survives = false;
    // Returning false stops the SAX parse at the first float that would change.
    return survives;
  }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// ---- one pass ----

struct RewritePass {
  bool enable = false;
  // The proxy executable path written as the command of every managed entry.
  std::string executable;
  // The client name used in "--server-name=client:key"; the Codex walk uses "codex" whatever this
  // holds.
  std::string_view client;
  McpManagementResult counters;
  // Set when any entry was edited, and decides whether the file is written at all.
  bool changed = false;
};

std::optional<std::vector<std::string>> string_list(const json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& element : value) {
    if (!element.is_string()) return std::nullopt;
    out.push_back(element.get<std::string>());
  }
  return out;
}

bool within_managed_limits(std::string_view command, const std::vector<std::string>& args) {
  // A command that is blank after trimming or longer than managed_command_max_bytes is not
  // wrapped. Neither are argument lists over managed_max_arguments or with any argument over
  // managed_argument_max_bytes.
  if (command.size() > managed_command_max_bytes || trim(command).empty()) return false;
  if (args.size() > managed_max_arguments) return false;
  for (const std::string& arg : args) {
    if (arg.size() > managed_argument_max_bytes) return false;
  }
  return true;
}

std::vector<std::string> managed_arguments(std::string_view client, std::string_view key, const std::string& command,
                                           const std::vector<std::string>& args) {
  // For client "app", key "fs", command "npx" and args ["-y", "srv"], the result is
  // ["--mcp-proxy", "--server-name=app:fs", "--", "npx", "-y", "srv"], provided the name fits the
  // name limits.
  std::vector<std::string> out{std::string(mcp_proxy_argument),
                               std::string(mcp_server_name_argument_prefix) + format_managed_server_name(client, key),
                               std::string(mcp_upstream_separator), command};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The upstream command and its arguments of a managed list.
std::pair<std::string, std::vector<std::string>> upstream_of(const std::vector<std::string>& args) {
  // Precondition: args is in managed form, so a "--" stands at index 2 or later with an element
  // after it. The scan starts at 2, as managed_form does, and stops at the same first "--".
  std::size_t i = 2;
  while (args[i] != mcp_upstream_separator) ++i;
  // For ["--mcp-proxy", "--server-name=app:fs", "--", "npx", "-y"] the separator is at 2, so the
  // command is "npx" and the rest is ["-y"].
  return {args[i + 1], std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end())};
}

}  // namespace

// Applies the enable or disable rule to one JSON server entry in place. It counts the entry as
// managed when it was edited, or as skipped when it holds an unmanaged command that was left as it
// is.
void rewrite_json_mcp_server(RewritePass& pass, std::string_view key, json& entry) {
  const bool managed = is_managed_json_entry(entry);
  bool touched = false;
  // On enable, an entry already in managed form gets only its command set to the current
  // executable; its wrapped args stay as they are.
  if (pass.enable && managed) {
    if (entry["command"].get_ref<const std::string&>() != pass.executable) {
      entry["command"] = pass.executable;
      touched = true;
    }
  } else if (pass.enable) {
    auto command = entry.find("command");
    auto args_member = entry.find("args");
    std::optional<std::vector<std::string>> args =
        args_member == entry.end() ? std::optional(std::vector<std::string>{}) : string_list(*args_member);
    if (command != entry.end() && command->is_string() && args &&
        within_managed_limits(command->get_ref<const std::string&>(), *args)) {
      // The upstream command is copied into the new args before "command" is overwritten with the
      // executable.
      entry["args"] = managed_arguments(pass.client, key, command->get<std::string>(), *args);
      entry["command"] = pass.executable;
      touched = true;
    }
  } else if (managed) {
    // The managed form already guarantees that "args" is an array of strings, so the optional here
    // is never empty.
    auto [command, rest] = upstream_of(*string_list(entry["args"]));
    entry["command"] = command;
    if (rest.empty()) {
      // When nothing follows the upstream command, the key is removed instead of being left as an
      // empty array.
      entry.erase("args");
    } else {
      entry["args"] = rest;
    }
    touched = true;
  }
  if (touched) {
    ++pass.counters.servers_managed;
    pass.changed = true;
  } else if (!managed && entry.contains("command")) {
    ++pass.counters.servers_skipped;
  }
}

namespace {

void rewrite_json_map(RewritePass& pass, json& document, std::string_view member) {
  auto map = document.find(member);
  if (map == document.end() || !map->is_object()) return;
  std::size_t visited = 0;
  // Only the first mcp_scan_max_map_entries members in key order are visited, the same ones the
  // count reads. Non-object values use up a slot but are left alone.
  for (auto it = map->begin(); it != map->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
    if (it.value().is_object()) rewrite_json_mcp_server(pass, it.key(), it.value());
  }
}

void rewrite_json_document(RewritePass& pass, json& document) {
  // Uses the same maps, order and limits as count_managed_json_servers, so a disable reaches the
  // entries the status counted.
  for (std::string_view member : {"mcpServers", "servers", "context_servers"}) rewrite_json_map(pass, document, member);
  auto projects = document.find("projects");
  if (projects == document.end() || !projects->is_object()) return;
  std::size_t visited = 0;
  for (auto it = projects->begin(); it != projects->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
    if (it.value().is_object()) rewrite_json_map(pass, it.value(), "mcpServers");
  }
}

std::optional<std::vector<std::string>> toml_strings(const toml::node* node) {
  const toml::array* array = node ? node->as_array() : nullptr;
  if (array == nullptr) return std::nullopt;
  std::vector<std::string> out;
  for (const toml::node& element : *array) {
    const auto* text = element.as_string();
    if (text == nullptr) return std::nullopt;
    out.push_back(text->get());
  }
  return out;
}

// What one Codex entry should read after the pass, to check the edited text against.
struct CodexExpectation {
  std::string key;
  std::string command;
  std::optional<std::vector<std::string>> args;  // none: no "args" key
};

}  // namespace

// The Codex entry rule for one table entry; edits go to `editor`.
Status rewrite_toml_mcp_server(RewritePass& pass, std::string_view key, const toml::table& entry,
                               CodexTextEditor& editor, std::vector<CodexExpectation>& expected) {
  const toml::node* command_node = entry.get("command");
  std::optional<std::string> command;
  if (const auto* text = command_node ? command_node->as_string() : nullptr) command = text->get();
  const toml::node* args_node = entry.get("args");
  std::vector<std::string> args;
  // An "args" that is present but not an array of strings counts as skipped, whichever way the
  // pass goes.
  if (args_node != nullptr) {
    auto strings = toml_strings(args_node);
    if (!strings) {
      ++pass.counters.servers_skipped;
      return {};
    }
    args = std::move(*strings);
  }
  // An absent "args" is judged as an empty list, which is never managed.
  const bool managed = is_managed_toml_entry(command, args);

  if (pass.enable && managed) {
    // When the command already names the current executable, there is nothing to edit and nothing
    // is counted.
    if (*command == pass.executable) return {};
    // command_node exists here, because the managed form requires a string command.
    editor.replace_value(*command_node, toml_plain_string(pass.executable));
    expected.push_back({std::string(key), pass.executable, args});
  } else if (pass.enable) {
    // A missing, non-string or blank command is left alone and is not counted as skipped.
    if (!command || trim(*command).empty()) return {};
    if (!within_managed_limits(*command, args)) {
      ++pass.counters.servers_skipped;
      return {};
    }
    // The server name always uses "codex", whatever pass.client holds.
    const auto managed_list = managed_arguments("codex", key, *command, args);
    const std::string array = toml_string_array(managed_list);
    if (args_node != nullptr) {
      editor.replace_value(*args_node, array);
    } else if (auto added = editor.append_key_value(entry, *command_node, "command", "args", array); !added) {
      return added;
    }
    editor.replace_value(*command_node, toml_plain_string(pass.executable));
    expected.push_back({std::string(key), pass.executable, managed_list});
  } else if (managed) {
    auto [upstream, rest] = upstream_of(args);
    // The upstream command goes back as a basic string, while enable writes the executable through
    // toml_plain_string, which uses a literal string where it can.
    editor.replace_value(*command_node, toml_basic_string(upstream));
    if (rest.empty()) {
      // args_node is non-null here, because the managed form needs at least two arguments and
      // those can only come from an "args" node.
      if (auto removed = editor.remove_key_value(*args_node); !removed) return removed;
      expected.push_back({std::string(key), upstream, std::nullopt});
    } else {
      editor.replace_value(*args_node, toml_string_array(rest));
      expected.push_back({std::string(key), upstream, rest});
    }
  } else {
    // On disable, an unmanaged entry is left alone and, unlike in the JSON rule, is not counted as
    // skipped.
    return {};
  }
  ++pass.counters.servers_managed;
  pass.changed = true;
  return {};
}

namespace {

// The edited text must read back as intended: the entries changed as planned.
bool codex_edit_reads_back(std::string_view text, const std::vector<CodexExpectation>& expected) {
  // The rendered text is parsed afresh, so the check sees what a later read of the file will see.
  auto table = parse_codex_toml(text);
  if (!table) return false;
  const toml::table* servers = table->get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return false;
  for (const CodexExpectation& entry : expected) {
    // Each changed entry must still be a table under its key, with the planned command and exactly
    // the planned "args" or none. Entries not listed in `expected` are not checked.
    const toml::table* server = servers->get_as<toml::table>(entry.key);
    if (server == nullptr) return false;
    const auto* command = server->get_as<std::string>("command");
    if (command == nullptr || command->get() != entry.command) return false;
    const toml::node* args = server->get("args");
    if (!entry.args) {
      if (args != nullptr) return false;
    } else if (toml_strings(args) != entry.args) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string format_managed_server_name(std::string_view client, std::string_view key) {
  const std::string text = std::string(client) + ":" + std::string(key);
  std::string out;
  std::size_t kept = 0;
  // Stops after managed_server_name_max_chars kept code points, or before a piece that would pass
  // managed_server_name_max_bytes, so a multi-byte character is never cut.
  for (std::size_t at = 0; at < text.size() && kept < managed_server_name_max_chars;) {
    const Utf8Step step = decode_utf8_at(text, at);
    const std::string_view piece(text.data() + at, step.length);
    at += step.length;
    // Only valid control code points are dropped, and they do not count toward the limit; invalid
    // UTF-8 steps are kept as they are. Client "app" with key "a\tb" gives "app:ab".
    if (step.valid && is_c0_or_c1_control(step.code_point)) continue;
    if (out.size() + piece.size() > managed_server_name_max_bytes) break;
    out += piece;
    ++kept;
  }
  return out;
}

bool json_numbers_survive_rewrite(std::string_view text) {
  NumberCheck check;
  const std::string_view body = strip_utf8_bom(text);
  // A SAX parse error fails the check, just as a changing float does; the byte-order mark is
  // stripped as the JSON reader strips it.
  if (!json::sax_parse(body.begin(), body.end(), &check)) return false;
  return check.survives;
}

Result<std::string> resolved_executable_text(platform::FileInfo& files) {
  auto executable = platform::current_executable_path();
  if (!executable) return fail("The Tessaryn executable path is unavailable.");
  // The path is resolved to its final form and must convert to UTF-8, because it is written into
  // client files as text.
  auto resolved = files.resolve_final_path(*executable);
  if (!resolved) return fail("The Tessaryn executable path is unavailable.");
  auto text = platform::path_to_utf8(*resolved);
  if (!text) return fail("The Tessaryn executable path cannot be represented safely.");
  return std::move(*text);
}

McpRewriteSources system_mcp_rewrite_sources() {
  // executable_path is a lambda, so the executable is resolved when a pass starts, not when the
  // sources are built.
  return McpRewriteSources{
      .folders = system_mcp_client_folders(),
      .files = &platform::system_file_info(),
      .replace = &platform::system_replace_file_ops(),
      .executable_path = [] { return resolved_executable_text(platform::system_file_info()); },
      .count_cache = &init_mcp_config_lock(),
  };
}

namespace {

// Serialises whole passes: an enable racing a disable would otherwise leave files of both.
std::mutex& rewrite_mutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

bool path_exists(const fs::path& path) {
  std::error_code error;
  return fs::exists(path, error);  // links followed: a dangling link counts as nothing
}

// The Codex walk over one document: the edited text, or none when no entry changed.
Result<std::optional<std::string>> rewrite_codex_config_text(std::string_view source, const toml::table& table,
                                                             RewritePass& pass) {
  // A missing or non-table "mcp_servers" means there is nothing to rewrite. The empty optional
  // means "unchanged", not failure.
  const toml::table* servers = table.get_as<toml::table>("mcp_servers");
  // An inline "mcp_servers" is left alone whole: a line added inside its braces would break it.
  if (servers == nullptr || servers->is_inline()) return std::optional<std::string>();
  CodexTextEditor editor(source, table);
  std::vector<CodexExpectation> expected;
  // changed is reset, so the result reflects only this document.
  pass.changed = false;
  for (const CodexServerEntry& entry : codex_mcp_server_entries(table)) {
    const toml::table* server = entry.value->as_table();
    // Non-table entries and entries written as inline tables are passed over; these are what
    // count_managed_codex_servers counts as passed_over.
    if (server == nullptr || server->is_inline()) continue;
    if (auto rewritten = rewrite_toml_mcp_server(pass, entry.key, *server, editor, expected); !rewritten) {
      return fail(rewritten.error());
    }
  }
  // When nothing changed, the text is not rendered and the caller writes nothing.
  if (!pass.changed) return std::optional<std::string>();
  std::string text = editor.render();
  // A render that does not read back as planned gives the encode failure, and nothing is written.
  if (!codex_edit_reads_back(text, expected)) return fail(std::string(encode_failed));
  return std::optional<std::string>(std::move(text));
}

// How often a client file that another program keeps changing is read and rewritten again.
constexpr int rewrite_attempts = 3;

// Whether a file the readers refuse (a comment added, grown past the limit, not parsable) may still
// hold entries in managed form: its bytes hold the proxy's option as a quoted string. Links and
// special files are not looked into.
bool may_hold_managed_entries(const fs::path& path, platform::FileInfo& files) {
  auto metadata = files.read_symlink_metadata(path);
  // Anything without metadata, or not a plain file, is taken to hold no managed entries.
  if (!metadata || !is_plain_file(*metadata)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  const std::string needle(mcp_proxy_argument);
  std::string window;
  char chunk[65536];
  // The last short read fails but still yields gcount bytes, which this condition processes before
  // the loop ends.
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    window.append(chunk, static_cast<std::size_t>(in.gcount()));
    // A marker counts only between matching quotes, as in "--mcp-proxy" or '--mcp-proxy'; an
    // unquoted mention or --mcp-proxy-x does not count.
    for (std::size_t at = window.find(needle); at != std::string::npos; at = window.find(needle, at + 1)) {
      const std::size_t after = at + needle.size();
      // A marker at the window's first byte has no quote left to check. A marker whose closing
      // quote lies in the next chunk is retried there: the trim keeps 12 bytes, which is the
      // opening quote plus the 11-byte marker.
      if (at == 0 || after >= window.size()) continue;
      const char quote = window[at - 1];
      if ((quote == '"' || quote == '\'') && window[after] == quote) return true;
    }
    // Keep enough for a marker cut between two chunks.
    if (window.size() > needle.size() + 1) window.erase(0, window.size() - (needle.size() + 1));
  }
  return false;
}

void add_counts(McpManagementResult& total, const McpManagementResult& file) {
  total.files_updated += file.files_updated;
  total.servers_managed += file.servers_managed;
  total.servers_skipped += file.servers_skipped;
}

// One read and rewrite of one client file.
struct FileRewrite {
  McpManagementResult counters;       // this file's entries
  std::optional<std::string> bytes;   // the new content; none when nothing changed
  platform::PreservedAttributes attributes;
  platform::FileFingerprint read_as;  // the version the new content was made from
  bool changed_while_read = false;    // the file is no longer what was read: read it again
  bool managed_remain = false;        // disable: managed entries remain that it cannot restore
};

// The fingerprint of the version whose bytes were read; none when the file changed since.
std::optional<platform::FileFingerprint> version_read(const fs::path& path, std::string_view bytes,
                                                      platform::ReplaceFileOps& files) {
  // The fingerprint reads at most mcp_scan_max_file_bytes. The file must match the bytes read in
  // both size and SHA-256; otherwise it changed since, and the rewrite must start over.
  auto print = files.fingerprint(path, mcp_scan_max_file_bytes);
  if (!print || print->size != bytes.size() || print->digest != sha256(bytes)) return std::nullopt;
  return *print;
}

// Marks an attempt that only asks run_pass to read the file again; its counters are never added.
FileRewrite read_again() {
  FileRewrite again;
  again.changed_while_read = true;
  return again;
}

Result<FileRewrite> rewrite_json_file(const McpUserConfigFile& file, const RewritePass& settings,
                                      const McpRewriteSources& sources) {
  FileRewrite out;
  auto config = read_json_mcp_client_config(file.path, *sources.files);
  if (!config) {
    // A file the reader refuses counts as one skipped server, whatever it holds; on disable it is
    // also scanned for managed markers.
    ++out.counters.servers_skipped;
    out.managed_remain = !settings.enable && may_hold_managed_entries(file.path, *sources.files);
    return out;
  }
  // A file whose numbers would change when printed again is left as it is.
  if (!json_numbers_survive_rewrite(config->text)) {
    ++out.counters.servers_skipped;
    // On disable, such a file still blocks success when it holds managed entries, which stay in
    // place.
    out.managed_remain = !settings.enable && count_managed_json_servers(config->object) > 0;
    return out;
  }
  // The per-file pass carries this file's client name into the server names it writes.
  RewritePass pass{.enable = settings.enable, .executable = settings.executable, .client = file.client,
                   .counters = {}, .changed = false};
  rewrite_json_document(pass, config->object);
  out.counters = pass.counters;
  // An unchanged file is not written and needs no fingerprint.
  if (!pass.changed) return out;
  try {
    // The file is replaced by a fresh print of the edited object, not by edits to its text.
    out.bytes = dump_json_pretty_sorted(config->object);
  } catch (const std::exception&) {
    return fail(std::string(encode_failed));
  }
  // The fingerprint is taken after the new bytes are built; a mismatch drops them and asks for
  // another read.
  auto read_as = version_read(file.path, config->text, *sources.replace);
  if (!read_as) return read_again();
  out.read_as = *read_as;
  // The attribute and permission bits read with the file are handed on to its replacement.
  out.attributes = {config->attributes, config->posix_mode};
  return out;
}

Result<FileRewrite> rewrite_codex_file(const fs::path& path, const RewritePass& settings,
                                       const McpRewriteSources& sources) {
  FileRewrite out;
  auto document = read_codex_config_document(path, *sources.files);
  if (!document) {
    ++out.counters.servers_skipped;
    out.managed_remain = !settings.enable && may_hold_managed_entries(path, *sources.files);
    return out;
  }
  RewritePass pass{.enable = settings.enable, .executable = settings.executable, .client = "codex",
                   .counters = {}, .changed = false};
  auto rewritten = rewrite_codex_config_text(document->text, document->table, pass);
  if (!rewritten) return fail(rewritten.error());
  out.counters = pass.counters;
  // On disable, managed entries that the walk passes over (inline ones) mean the disable cannot
  // finish. They are counted from the document as read, which the walk never edits in those
  // places.
  out.managed_remain =
      !settings.enable && count_managed_codex_servers(document->table, CodexEntries::passed_over) > 0;
  // When there is no edit, nothing is installed, but the counters and managed_remain are still
  // returned.
  if (!*rewritten) return out;
  auto read_as = version_read(path, document->text, *sources.replace);
  if (!read_as) return read_again();
  out.bytes = std::move(**rewritten);
  out.read_as = *read_as;
  out.attributes = {document->attributes, document->posix_mode};
  return out;
}

// The files of a disable that still hold managed entries it could not restore.
std::string managed_entries_remain(const std::vector<fs::path>& files) {
  std::string list;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Joins with commas and a final "and": three files read "a, b and c", and two read "a and b".
    if (i > 0) list += i + 1 == files.size() ? " and " : ", ";
    list += platform::path_to_utf8_lossy(files[i]);
  }
  return "Managed MCP servers remain in " + list + " and could not be restored safely.";
}

// The pass, one file after the other: each is read, rewritten and installed before the next is
// read, and just before its rename compared with the version read. When another program saved it
// meanwhile (in place, or through a file of its own and a rename), the rewrite starts again from
// that program's content; a file that keeps changing is left as that program wrote it and counted
// as skipped.
Result<McpManagementResult> run_pass(bool enable, std::string executable, const McpRewriteSources& sources) {
  // settings carries only the direction and the executable; each file builds its own pass from it.
  const RewritePass settings{.enable = enable, .executable = std::move(executable), .client = {}, .counters = {},
                             .changed = false};
  McpManagementResult total;
  std::vector<fs::path> remain;

  auto one_file = [&](const fs::path& path, const std::function<Result<FileRewrite>()>& rewrite) -> Status {
    // Leftovers from an earlier replacement of this path are removed before the first read.
    remove_mcp_config_leftovers(path, *sources.replace);
    for (int attempt = 0; attempt < rewrite_attempts; ++attempt) {
      auto file = rewrite();
      // An error result aborts the whole pass, and files already installed stay as they are.
      if (!file) return fail(std::move(file.error()));
      // The file changed between the read and the fingerprint, so the next attempt uses its new
      // content.
      if (file->changed_while_read) continue;
      if (file->bytes) {
        auto installed = install_mcp_client_config_if_unchanged(path, *file->bytes, file->attributes, file->read_as,
                                                                *sources.replace);
        if (!installed) return fail(std::move(installed.error()));
        // false means the file changed just before the rename and nothing was installed, so the
        // file is tried again.
        if (!*installed) continue;
        ++total.files_updated;
      }
      // Counters are added only for the attempt that completed, so retried attempts are never
      // counted twice.
      add_counts(total, file->counters);
      if (file->managed_remain) remain.push_back(path);
      return {};
    }
    // After three attempts the file counts as one skipped server, and on disable it is scanned for
    // managed markers.
    ++total.servers_skipped;
    if (!enable && may_hold_managed_entries(path, *sources.files)) remain.push_back(path);
    log_warn(mcp_protection_log_target,
             "An MCP client configuration kept changing while it was being managed and was left as it is.",
             {{"path", platform::path_to_utf8_lossy(path)}});
    return {};
  };

  // The JSON files come first in table order, then the Codex file. A file that does not exist is
  // passed over without any count.
  for (const McpUserConfigFile& file : list_user_mcp_config_files(sources.folders)) {
    if (!path_exists(file.path)) continue;
    if (auto done = one_file(file.path, [&] { return rewrite_json_file(file, settings, sources); }); !done) {
      return fail(std::move(done.error()));
    }
  }
  auto codex_path = resolve_codex_config_path(sources.folders);
  if (codex_path && path_exists(*codex_path)) {
    if (auto done = one_file(*codex_path, [&] { return rewrite_codex_file(*codex_path, settings, sources); });
        !done) {
      return fail(std::move(done.error()));
    }
  }
  // A disable that left managed entries fails with the list of files. The files it did update stay
  // updated, but its totals are not returned.
  if (!remain.empty()) return fail(managed_entries_remain(remain));
  return total;
}

}  // namespace

// Rewrites Codex text in memory only: no file access, fingerprint, retry or lock is involved.
Result<CodexTextRewrite> rewrite_codex_config_text(std::string_view text, bool enable, std::string_view executable) {
  auto table = parse_codex_toml(text);
  if (!table) return fail("The Codex MCP configuration is not valid TOML.");
  // The pass's client stays empty, since the Codex walk names servers "codex" anyway.
  RewritePass pass;
  pass.enable = enable;
  pass.executable = std::string(executable);
  auto rewritten = rewrite_codex_config_text(text, *table, pass);
  if (!rewritten) return fail(rewritten.error());
  return CodexTextRewrite{std::move(*rewritten), pass.counters};
}

Result<McpManagementResult> apply_mcp_client_protection(bool enable, const McpRewriteSources& sources) {
  // The rewrite mutex is held for the whole pass, executable resolution included, so an enable and
  // a disable never overlap.
  std::lock_guard pass_lock(rewrite_mutex());
  auto executable = sources.executable_path();
  // The executable is resolved once per pass; if that fails, the pass ends before any file is
  // touched.
  if (!executable) return fail(executable.error());
  auto result = run_pass(enable, std::move(*executable), sources);
  // Also after a pass that ended early: files before the failure may have changed, and the
  // next count reads them again.
  sources.count_cache->mark_stale();
  return result;
}

Result<McpManagementResult> apply_mcp_client_protection(bool enable) {
  return apply_mcp_client_protection(enable, system_mcp_rewrite_sources());
}

Result<McpManagementResult> enable_mcp_client_protection(const McpRewriteSources& sources,
                                                         const std::function<bool()>& has_mcp_credential) {
  // The credential is checked before the lock is taken and before any file is read; without one,
  // nothing changes.
  if (!has_mcp_credential()) return fail("This device does not have an active MCP service credential.");
  auto result = apply_mcp_client_protection(true, sources);
  // Listeners are notified after the pass, whether it succeeded or failed.
  notify_credentials_changed();
  return result;
}

Result<McpManagementResult> enable_mcp_client_protection() {
  return enable_mcp_client_protection(system_mcp_rewrite_sources(), [] {
    // The value itself is not used; it is wiped as it goes out of scope.
    return read_vault_entry(VaultEntry::grant_mcp_agent).has_value();
  });
}

Result<McpManagementResult> disable_mcp_client_protection(const McpRewriteSources& sources) {
  // A disable needs no credential, unlike an enable.
  auto result = apply_mcp_client_protection(false, sources);
  notify_credentials_changed();
  return result;
}

Result<McpManagementResult> disable_mcp_client_protection() {
  return disable_mcp_client_protection(system_mcp_rewrite_sources());
}

namespace {

// A rewrite on the blocking pool; `incomplete` when the blocking task does not complete.
Task<Result<McpManagementResult>> run_rewrite(std::function<Result<McpManagementResult>()> work,
                                              std::string incomplete) {
  try {
    // Any exception from the blocking task, or from awaiting it, is swallowed and replaced by
    // `incomplete`.
    co_return co_await run_blocking(work);
  } catch (...) {
  }
  co_return fail(std::move(incomplete));
}

}  // namespace

Task<Result<McpManagementResult>> enable_mcp_protection(AppState state) {
  // Without a supervisor reading, enabling fails before any work is queued.
  if (!state.desktop_supervisor->read()) co_return fail(std::string(no_supervisor));
  co_return co_await run_rewrite([] { return enable_mcp_client_protection(); },
                                 "MCP client protection could not be enabled.");
}

Task<Result<McpManagementResult>> disable_mcp_protection() {
  co_return co_await run_rewrite([] { return disable_mcp_client_protection(); },
                                 "MCP client protection could not be removed.");
}

Status remove_mcp_client_protection() {
  // The counts of a successful disable are dropped; only a failure is reported.
  auto result = disable_mcp_client_protection();
  if (!result) return fail(std::move(result.error()));
  return {};
}

}  // namespace tessaryn
