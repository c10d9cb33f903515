#pragma once
// Putting the stdio MCP servers of the user's AI clients under the agent's control and taking
// them out again: each eligible server entry of the user-scope client files (thirteen JSON
// files and the Codex TOML file) is rewritten to start this program in its proxy mode with the
// server's own command behind "--", and restored from that form.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/agent_operations.hpp"
#include "core/app_state.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp/mcp_scanner.hpp"
#include "platform/replace_file.hpp"

namespace tessaryn::platform {
class FileInfo;
}

namespace tessaryn {

inline constexpr std::string_view mcp_protection_log_target = "tessaryn_desktop_lib::services::mcp_protection";

// Bounds of an entry that is put into the managed form (JSON and Codex alike).
inline constexpr std::size_t managed_command_max_bytes = 1024;
inline constexpr std::size_t managed_max_arguments = 256;
inline constexpr std::size_t managed_argument_max_bytes = 8192;
// The proxy refuses a name over 220 bytes, so the name is cut to fit both limits.
inline constexpr std::size_t managed_server_name_max_chars = 200;
inline constexpr std::size_t managed_server_name_max_bytes = 220;

// The client identifier, ":" and the entry's key, without control characters (U+0000 to
// U+001F, U+007F to U+009F), cut to 200 characters and to 220 bytes on a character boundary.
std::string format_managed_server_name(std::string_view client, std::string_view key);

// Whether re-printing the JSON text would keep the value of every number in it: a 30-digit
// integer or a fraction with more digits than a double holds would change.
bool json_numbers_survive_rewrite(std::string_view text);

// What a rewrite pass reads and writes.
struct McpRewriteSources {
  McpClientFolders folders;
  platform::FileInfo* files = nullptr;
  platform::ReplaceFileOps* replace = nullptr;
  // The resolved executable path as text, or one of the two sentences.
  std::function<Result<std::string>()> executable_path;
  McpConfigLock* count_cache = nullptr;
};

// This process's folders, file system and executable.
McpRewriteSources system_mcp_rewrite_sources();

// The final path of the running executable ("\\?\..." on Windows) as UTF-8 text.
Result<std::string> resolved_executable_text(platform::FileInfo& files);

// The Codex rule over a configuration text alone: the edited text (none when nothing
// changed) and the counts (files_updated stays 0).
struct CodexTextRewrite {
  std::optional<std::string> text;
  McpManagementResult counters;
};
Result<CodexTextRewrite> rewrite_codex_config_text(std::string_view text, bool enable, std::string_view executable);

// One pass over every client file: enable puts eligible entries into the managed form (and
// re-points managed ones to this executable), disable restores them. Only one pass runs at a
// time in the process. Blocking.
Result<McpManagementResult> apply_mcp_client_protection(bool enable, const McpRewriteSources& sources);
Result<McpManagementResult> apply_mcp_client_protection(bool enable);

// Requires the MCP service credential, then enables; raises the credentials-changed signal
// after the pass. Blocking.
Result<McpManagementResult> enable_mcp_client_protection(const McpRewriteSources& sources,
                                                         const std::function<bool()>& has_mcp_credential);
Result<McpManagementResult> enable_mcp_client_protection();
// Disables, then raises the credentials-changed signal. Blocking.
Result<McpManagementResult> disable_mcp_client_protection(const McpRewriteSources& sources);
Result<McpManagementResult> disable_mcp_client_protection();

// The two commands: enable needs a verified packaged desktop agent (a supervisor) in the state.
Task<Result<McpManagementResult>> enable_mcp_protection(AppState state);
Task<Result<McpManagementResult>> disable_mcp_protection();

// What sign-out and the removal of the endpoint configuration run: disable, with only its
// outcome kept. Blocking.
Status remove_mcp_client_protection();

}  // namespace tessaryn
