#pragma once
// The desktop agent's process entry and the start-up that runs before the window shell.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "app/program.hpp"
#include "shell/shell_factory.hpp"

namespace tessaryn {

// The process entry: proxy mode when the first argument is exactly --mcp-proxy, else the agent.
int agent_main(int argc, char** argv);
// The same with the agent mode's operations table and window shell given (none: the defaults).
int agent_main(int argc, char** argv, AgentOperationsPtr operations, const ShellFactory& factory);

inline constexpr std::uint64_t log_file_size_limit = 5'000'000;  // larger is deleted

// The proxy mode's entry: runs the proxy on a single-threaded runtime and gives the exit code,
// writing its failure sentence to `error_output`.
using McpProxyEntry = std::function<Result<int>(std::vector<std::string> proxy_arguments)>;
int run_mcp_proxy_mode(std::vector<std::string> proxy_arguments, const McpProxyEntry& proxy,
                       std::string& error_output);

struct McpProxyServices;
// The whole proxy mode after "--mcp-proxy" was removed: the proxy on a single-threaded runtime,
// its failure sentence on standard error ("could not initialize" when the runtime cannot be
// built). Gives the process's exit code.
int mcp_proxy_main(std::vector<std::string> proxy_arguments, const McpProxyServices& services);

// True when the arguments ask for the agent's proxy mode.
bool is_mcp_proxy_mode(std::span<const std::string> arguments);

// The log file's path after the size rule: "Tessaryn/logs/tessaryn-desktop.log" under
// LocalAppData with its folder created, the file deleted first when larger than the limit.
// None when LocalAppData is unknown or the folder cannot be created.
std::optional<std::filesystem::path> prepare_log_file(
    const std::optional<std::filesystem::path>& local_app_data);

struct EventQueue;
// Deletes the legacy queue file of the profile, then loads the activity queue.
std::shared_ptr<EventQueue> open_activity_queue(const std::optional<std::filesystem::path>& profile);

// The desktop-agent mode; gives the process's exit code: 0 after a credential reset or a
// launch handed to the running instance, 1 when the window shell cannot be built (its sentence
// on standard error).
int run(const std::vector<std::string>& arguments, const AgentOperationsPtr& operations = default_agent_operations(),
         const ShellFactory& factory = platform_shell_factory());

}  // namespace tessaryn
