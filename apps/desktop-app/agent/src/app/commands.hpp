#pragma once
// The fourteen commands the front end calls, and the dispatch that finds them by name. Four
// run at once on the calling (main) thread; ten run as tasks on the shell's runtime. Every
// invocation of a known name is answered exactly once: a JSON value, or one sentence.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "guard/accessibility_guard.hpp"
#include "core/agent_operations.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

enum class CommandMode : std::uint8_t { Inline, Task };

struct CommandArgument {
  std::string_view key;
  bool optional = false;  // may be missing or null
};

struct CommandSpec {
  std::string_view name;
  std::span<const CommandArgument> arguments;
  CommandMode mode;
};

// The table in the order dispatch compares names.
std::span<const CommandSpec> command_table();

// The shell's argument errors: they name the command and the key.
std::string missing_argument_sentence(std::string_view command, std::string_view key);
std::string invalid_argument_sentence(std::string_view command, std::string_view key);

// The page's string argument `key`; absent, null or another type is the argument error.
Result<std::string> string_argument(std::string_view command, const nlohmann::json& arguments, std::string_view key);
// The same, but a missing or null value is none.
Result<std::optional<std::string>> optional_string_argument(std::string_view command, const nlohmann::json& arguments,
                                                            std::string_view key);

inline constexpr std::string_view raw_key_enrollment_refusal =
    "Raw-key enrollment is disabled. Connect this endpoint through browser authorization.";
inline constexpr std::string_view service_management_open_failed =
    "Tessaryn could not open service management in your browser.";
inline constexpr std::string_view packaged_supervisor_unavailable =
    "The packaged desktop-agent supervisor is unavailable.";

// `text` as a quoted string literal: double quotes around it, and quotes, backslashes and
// control characters escaped.
std::string quote_string_literal(std::string_view text);
std::string unknown_scope_sentence(std::string_view scope);

// Finds the command by exact name. Unknown: false, nothing answered (the shell rejects it).
// Known: true; an inline command has answered, a task command has been started and answers
// when it ends.
bool dispatch_invoke(const AppHandle& app, Invocation& invocation, const AgentOperationsPtr& operations);

// The inline bodies.
bool legacy_raw_enrollment_available();
Status open_service_management(const AppHandle& app, const AgentOperations& operations);
Result<PasteProtectionStatus> enable_paste_protection(const AppHandle& app, const AgentOperationsPtr& operations);
Result<PasteProtectionStatus> set_file_observation_scope_command(const AppHandle& app, std::string_view scope);

}  // namespace tessaryn
