#include "mcp/mcp_config_rewrite.hpp"

#include <optional>
#include <vector>

#include "base/json_writer.hpp"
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

bool is_c0_or_c1_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// ---- numbers that survive a re-print ----

// A decimal number as sign, significant digits and the exponent of the first digit, so that
// two spellings of one value compare equal ("1e2", "100.0", "1.00E+2").
struct DecimalValue {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; empty for zero
  long long exponent = 0;
  bool operator==(const DecimalValue&) const = default;
};

std::optional<DecimalValue> decimal_value(std::string_view text) {
  DecimalValue value;
  std::size_t i = 0;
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
  if (point < 0) point = static_cast<long long>(digits.size());
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size()) return std::nullopt;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
      if (exponent > 100000) return std::nullopt;
      exponent = exponent * 10 + (text[i] - '0');
    }
    if (negative) exponent = -exponent;
  }
  if (i != text.size()) return std::nullopt;
  const std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return DecimalValue{};  // zero, whatever its sign
  const std::size_t last = digits.find_last_not_of('0');
  value.digits = digits.substr(first, last - first + 1);
  value.exponent = point - static_cast<long long>(first) + exponent;
  return value;
}

class NumberCheck : public nlohmann::json_sax<json> {
 public:
  bool survives = true;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t value, const string_t& raw) override {
    const auto before = decimal_value(raw);
    const auto after = decimal_value(json(value).dump());
    if (!before || !after || *before != *after) survives = false;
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
  std::string executable;
  std::string_view client;
  McpManagementResult counters;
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
  if (command.size() > managed_command_max_bytes || trim(command).empty()) return false;
  if (args.size() > managed_max_arguments) return false;
  for (const std::string& arg : args) {
    if (arg.size() > managed_argument_max_bytes) return false;
  }
  return true;
}

std::vector<std::string> managed_arguments(std::string_view client, std::string_view key, const std::string& command,
                                           const std::vector<std::string>& args) {
  std::vector<std::string> out{std::string(mcp_proxy_argument),
                               std::string(mcp_server_name_argument_prefix) + format_managed_server_name(client, key),
                               std::string(mcp_upstream_separator), command};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// The upstream command and its arguments of a managed list.
std::pair<std::string, std::vector<std::string>> upstream_of(const std::vector<std::string>& args) {
  std::size_t i = 2;
  while (args[i] != mcp_upstream_separator) ++i;
  return {args[i + 1], std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 2, args.end())};
}

}  // namespace

void rewrite_json_mcp_server(RewritePass& pass, std::string_view key, json& entry) {
  const bool managed = is_managed_json_entry(entry);
  bool touched = false;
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
      entry["args"] = managed_arguments(pass.client, key, command->get<std::string>(), *args);
      entry["command"] = pass.executable;
      touched = true;
    }
  } else if (managed) {
    auto [command, rest] = upstream_of(*string_list(entry["args"]));
    entry["command"] = command;
    if (rest.empty()) {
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
  for (auto it = map->begin(); it != map->end() && visited < mcp_scan_max_map_entries; ++it, ++visited) {
    if (it.value().is_object()) rewrite_json_mcp_server(pass, it.key(), it.value());
  }
}

void rewrite_json_document(RewritePass& pass, json& document) {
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
  if (args_node != nullptr) {
    auto strings = toml_strings(args_node);
    if (!strings) {
      ++pass.counters.servers_skipped;
      return {};
    }
    args = std::move(*strings);
  }
  const bool managed = is_managed_toml_entry(command, args);

  if (pass.enable && managed) {
    if (*command == pass.executable) return {};
    editor.replace_value(*command_node, toml_plain_string(pass.executable));
    expected.push_back({std::string(key), pass.executable, args});
  } else if (pass.enable) {
    if (!command || trim(*command).empty()) return {};
    if (!within_managed_limits(*command, args)) {
      ++pass.counters.servers_skipped;
      return {};
    }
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
    editor.replace_value(*command_node, toml_basic_string(upstream));
    if (rest.empty()) {
      if (auto removed = editor.remove_key_value(*args_node); !removed) return removed;
      expected.push_back({std::string(key), upstream, std::nullopt});
    } else {
      editor.replace_value(*args_node, toml_string_array(rest));
      expected.push_back({std::string(key), upstream, rest});
    }
  } else {
    return {};
  }
  ++pass.counters.servers_managed;
  pass.changed = true;
  return {};
}

namespace {

// The edited text must read back as intended: the entries changed as planned.
bool codex_edit_reads_back(std::string_view text, const std::vector<CodexExpectation>& expected) {
  auto table = parse_codex_toml(text);
  if (!table) return false;
  const toml::table* servers = table->get_as<toml::table>("mcp_servers");
  if (servers == nullptr) return false;
  for (const CodexExpectation& entry : expected) {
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
  for (std::size_t at = 0; at < text.size() && kept < managed_server_name_max_chars;) {
    const Utf8Step step = decode_utf8_at(text, at);
    const std::string_view piece(text.data() + at, step.length);
    at += step.length;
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
  if (!json::sax_parse(body.begin(), body.end(), &check)) return false;
  return check.survives;
}

Result<std::string> resolved_executable_text(platform::FileInfo& files) {
  auto executable = platform::current_executable_path();
  if (!executable) return fail("The Tessaryn executable path is unavailable.");
  auto resolved = files.resolve_final_path(*executable);
  if (!resolved) return fail("The Tessaryn executable path is unavailable.");
  auto text = platform::path_to_utf8(*resolved);
  if (!text) return fail("The Tessaryn executable path cannot be represented safely.");
  return std::move(*text);
}

McpRewriteSources system_mcp_rewrite_sources() {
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
  const toml::table* servers = table.get_as<toml::table>("mcp_servers");
  // An inline "mcp_servers" is left alone whole: a line added inside its braces would break it.
  if (servers == nullptr || servers->is_inline()) return std::optional<std::string>();
  CodexTextEditor editor(source, table);
  std::vector<CodexExpectation> expected;
  pass.changed = false;
  for (const CodexServerEntry& entry : codex_mcp_server_entries(table)) {
    const toml::table* server = entry.value->as_table();
    if (server == nullptr || server->is_inline()) continue;
    if (auto rewritten = rewrite_toml_mcp_server(pass, entry.key, *server, editor, expected); !rewritten) {
      return fail(rewritten.error());
    }
  }
  if (!pass.changed) return std::optional<std::string>();
  std::string text = editor.render();
  if (!codex_edit_reads_back(text, expected)) return fail(std::string(encode_failed));
  return std::optional<std::string>(std::move(text));
}

Result<McpManagementResult> write_pass(bool enable, std::string executable, const McpRewriteSources& sources,
                                       McpConfigInstallBatch& batch) {
  RewritePass pass;
  pass.enable = enable;
  pass.executable = std::move(executable);

  for (const McpUserConfigFile& file : list_user_mcp_config_files(sources.folders)) {
    if (!path_exists(file.path)) continue;
    auto config = read_json_mcp_client_config(file.path, *sources.files);
    if (!config) {
      ++pass.counters.servers_skipped;
      continue;
    }
    // A file whose numbers would change when printed again is left as it is.
    if (!json_numbers_survive_rewrite(config->text)) {
      ++pass.counters.servers_skipped;
      continue;
    }
    pass.client = file.client;
    pass.changed = false;
    rewrite_json_document(pass, config->object);
    if (!pass.changed) continue;
    std::string bytes;
    try {
      bytes = dump_json_pretty_sorted(config->object);
    } catch (const std::exception&) {
      return fail(std::string(encode_failed));
    }
    if (auto added = batch.add(file.path, bytes, {config->attributes, config->posix_mode}); !added) {
      return fail(added.error());
    }
  }

  auto codex_path = resolve_codex_config_path(sources.folders);
  if (!codex_path || !path_exists(*codex_path)) return pass.counters;
  auto document = read_codex_config_document(*codex_path, *sources.files);
  if (!document) {
    ++pass.counters.servers_skipped;
    return pass.counters;
  }
  auto rewritten = rewrite_codex_config_text(document->text, document->table, pass);
  if (!rewritten) return fail(rewritten.error());
  if (!*rewritten) return pass.counters;
  const std::string& text = **rewritten;
  if (auto added = batch.add(*codex_path, text, {document->attributes, document->posix_mode}); !added) {
    return fail(added.error());
  }
  return pass.counters;
}

// The files of a pass are written first and installed together at its end, so that their
// flushes overlap; each is still on disk before its rename. The files written before a failure
// are installed as if each had been installed at once.
Result<McpManagementResult> run_pass(bool enable, std::string executable, const McpRewriteSources& sources) {
  McpConfigInstallBatch batch(*sources.replace);
  auto written = write_pass(enable, std::move(executable), sources, batch);
  auto installed = batch.install();
  if (!installed) return fail(installed.error());
  if (!written) return written;
  written->files_updated += batch.installed();
  return written;
}

}  // namespace

Result<CodexTextRewrite> rewrite_codex_config_text(std::string_view text, bool enable, std::string_view executable) {
  auto table = parse_codex_toml(text);
  if (!table) return fail("The Codex MCP configuration is not valid TOML.");
  RewritePass pass;
  pass.enable = enable;
  pass.executable = std::string(executable);
  auto rewritten = rewrite_codex_config_text(text, *table, pass);
  if (!rewritten) return fail(rewritten.error());
  return CodexTextRewrite{std::move(*rewritten), pass.counters};
}

Result<McpManagementResult> apply_mcp_client_protection(bool enable, const McpRewriteSources& sources) {
  std::lock_guard pass_lock(rewrite_mutex());
  auto executable = sources.executable_path();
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
  if (!has_mcp_credential()) return fail("This device does not have an active MCP service credential.");
  auto result = apply_mcp_client_protection(true, sources);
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
    co_return co_await run_blocking(work);
  } catch (...) {
  }
  co_return fail(std::move(incomplete));
}

}  // namespace

Task<Result<McpManagementResult>> enable_mcp_protection(AppState state) {
  if (!state.desktop_supervisor->read()) co_return fail(std::string(no_supervisor));
  co_return co_await run_rewrite([] { return enable_mcp_client_protection(); },
                                 "MCP client protection could not be enabled.");
}

Task<Result<McpManagementResult>> disable_mcp_protection() {
  co_return co_await run_rewrite([] { return disable_mcp_client_protection(); },
                                 "MCP client protection could not be removed.");
}

Status remove_mcp_client_protection() {
  auto result = disable_mcp_client_protection();
  if (!result) return fail(std::move(result.error()));
  return {};
}

}  // namespace tessaryn
