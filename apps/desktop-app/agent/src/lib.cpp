/*
 * Picks the process's mode and runs it: agent_main converts the arguments and sends "--mcp-proxy"
 * invocations to mcp_proxy_main with the switch removed, and everything else to run. run sets up
 * file logging before anything else, answers a credential-reset request on the console, then loads
 * the activity queue and starts the agent shell. Both modes turn failures into one sentence on
 * standard error and exit code 1.
 */
#include "lib.hpp"

#include <cstdio>
#include <system_error>

#include "app/agent_shell.hpp"
#include "base/constants.hpp"
#include "base/file_metadata.hpp"
#include "base/logging.hpp"
#include "base/runtime.hpp"
#include "mcp/mcp_proxy.hpp"
#include "guard/activity_queue.hpp"
#include "trust/credential_vault.hpp"
#include "platform/command_line.hpp"
#include "platform/console.hpp"
#include "platform/file_info.hpp"
#include "platform/known_folders.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view mcp_proxy_switch = "--mcp-proxy";

// Installs the process-wide logger writing to the log file; without one, events are dropped.
void install_file_logger(const fs::path& path) {
  // When the file cannot be opened, the process runs with no logger and no error is raised.
  std::FILE* file = platform::open_file_for_append(path);
  if (file == nullptr) return;
  // The file stays open for the life of the process.
  auto directives = platform::system_environment_variable(constants::log_filter_variable);
  install_logger(std::make_shared<Logger>(LogFilter::parse(directives.value_or("")),
                                          std::make_shared<FileSink>(file)));
}

}  // namespace

bool is_mcp_proxy_mode(std::span<const std::string> arguments) {
  // Only an exact first argument counts: "--mcp-proxy" later in the list, or in another letter
  // case, runs the agent.
  return !arguments.empty() && arguments.front() == mcp_proxy_switch;
}

int run_mcp_proxy_mode(std::vector<std::string> proxy_arguments, const McpProxyEntry& proxy,
                       std::string& error_output) {
  // A proxy that ran gives its own exit code unchanged, which may itself be nonzero.
  auto code = proxy(std::move(proxy_arguments));
  if (!code) {
    error_output = "Tessaryn MCP protection could not start: " + code.error() + "\n";
    return 1;
  }
  return *code;
}

std::optional<fs::path> prepare_log_file(const std::optional<fs::path>& local_app_data) {
  if (!local_app_data) return std::nullopt;
  const fs::path folder = *local_app_data / "Tessaryn" / "logs";
  std::error_code ec;
  // The error-code overload keeps a failure from throwing; an existing folder is not an error.
  fs::create_directories(folder, ec);
  if (ec) return std::nullopt;
  const fs::path file = folder / "tessaryn-desktop.log";
  // The metadata read follows a link here: the size that matters is the file written to.
  auto target = platform::read_followed_metadata(file);
  // A file of 5,000,001 bytes is deleted and one of exactly 5,000,000 kept; a failed removal is
  // ignored and the path is still returned.
  if (target && !is_directory(*target) && target->size > log_file_size_limit) fs::remove(file, ec);
  return file;
}

std::shared_ptr<EventQueue> open_activity_queue(const std::optional<fs::path>& profile) {
  std::error_code ignored;
  // A missing legacy file is not an error; without a profile folder nothing is removed and the
  // queue loads with no folder.
  if (profile) fs::remove(*profile / event_queue_folder_name / "prompt-evidence-queue.json", ignored);
  return load_event_queue(profile);
}

int run(const std::vector<std::string>& arguments, const AgentOperationsPtr& operations, const ShellFactory& factory) {
  // Logging comes first so the later steps can log.
  if (auto log_path =
          prepare_log_file(platform::known_folder(platform::KnownFolder::local_app_data))) {
    install_file_logger(*log_path);
  }
  // A credential reset ends the process with 0 without starting the shell.
  if (wants_credential_reset(arguments)) {
    platform::write_console_line(credential_reset_line(clear_endpoint_credentials()));
    return 0;
  }
  auto ran = run_agent_shell(open_activity_queue(platform::known_folder(platform::KnownFolder::profile)), operations,
                             factory);
  if (!ran) {
    // Whoever started the program sees why nothing appeared, not only the log.
    platform::write_error_output(ran.error() + "\n");
    return 1;
  }
  return 0;
}

int mcp_proxy_main(std::vector<std::string> proxy_arguments, const McpProxyServices& services) {
  std::string error_output;
  int code = 1;
  auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
  if (!runtime) {
    error_output = "Tessaryn MCP protection could not initialize: " + runtime.error() + "\n";
  } else {
    code = run_mcp_proxy_mode(
        std::move(proxy_arguments),
        [&](std::vector<std::string> arguments) {
          // block_on runs the proxy to completion on this thread.
          return (*runtime)->block_on(run_managed_mcp_proxy(std::move(arguments), services));
        },
        error_output);
  }
  // The failure sentence is written once, after the runtime has been used.
  if (!error_output.empty()) platform::write_error_output(error_output);
  return code;
}

int agent_main(int argc, char** argv) { return agent_main(argc, argv, nullptr, platform_shell_factory()); }

int agent_main(int argc, char** argv, AgentOperationsPtr operations, const ShellFactory& factory) {
  std::vector<std::string> arguments = platform::process_arguments(argc, argv);
  if (is_mcp_proxy_mode(arguments)) {
    arguments.erase(arguments.begin());
    return mcp_proxy_main(std::move(arguments), system_mcp_proxy_services(loopback_proof_signer()));
  }
  // A null operations table is replaced by the defaults.
  return run(arguments, operations ? operations : default_agent_operations(), factory);
}

}  // namespace tessaryn
