#pragma once
// Whether two programs carry valid code signatures by the same signer certificate.
// Windows: the system's Windows PowerShell, started by its absolute path under the system
// folder, compares the two Authenticode signers; the paths reach the script only through the
// child's environment, never through its command text. Linux: no such signatures exist, so the
// answer is always "no".
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {

// Setup waits for the comparison on the main thread: a comparer that has not answered by then
// is ended and counts as "no".
inline constexpr std::chrono::milliseconds signer_check_timeout{30000};

// The child's environment variables that carry the two paths.
inline constexpr std::string_view signer_check_runtime_variable = "TESSARYN_SIGNER_RUNTIME";
inline constexpr std::string_view signer_check_application_variable = "TESSARYN_SIGNER_APPLICATION";

// The PowerShell script, given after "-Command". It exits 0 only when both files' signatures
// are valid and their signer certificates have the same thumbprint.
std::string_view signer_check_script();

struct SignerCheckCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;  // after the program name
  std::vector<std::pair<std::string, std::string>> environment;  // the whole environment
};

// The command that compares `runtime` with `application`. `windows_dir` fills SystemRoot and
// WINDIR, without which PowerShell may not start. A path that is not valid Unicode cannot be
// handed over, and there is no command.
Result<SignerCheckCommand> signer_check_command(const std::filesystem::path& powershell,
                                        const std::filesystem::path& runtime,
                                        const std::filesystem::path& application,
                                        const std::filesystem::path& windows_dir);

// Runs the command with no standard input, output or error and no console window. True only
// when it ends by itself within `timeout` with exit code 0; a child still running then is
// killed.
bool run_signer_check_command(const SignerCheckCommand& command,
                              std::chrono::milliseconds timeout);

// "<system folder>\WindowsPowerShell\v1.0\powershell.exe"; empty where there is none (Linux).
std::filesystem::path system_powershell_path();

// Whether `file` and the running program share a valid signer. Linux: always false, without
// starting anything.
bool shares_signer_with_running_program(
    const std::filesystem::path& file,
    std::chrono::milliseconds timeout = signer_check_timeout);

}  // namespace tessaryn::platform
