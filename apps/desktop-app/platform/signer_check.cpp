/*
 * Builds and runs the PowerShell comparison of two signers. signer_check_command turns the paths
 * into UTF-8 environment values for a fixed script, and run_signer_check_command starts it with no
 * inherited environment or standard streams. It reduces the outcome to a single boolean.
 */
#include "platform/signer_check.hpp"

#include "platform/path_utf8.hpp"
#include "platform/process.hpp"

namespace tessaryn::platform {

std::string_view signer_check_script() {
  // The paths arrive as environment variables so that neither can ever be read as code.
  static constexpr std::string_view script =
      "\n"
      "$runtime = Get-AuthenticodeSignature -LiteralPath $env:TESSARYN_SIGNER_RUNTIME\n"
      "$application = Get-AuthenticodeSignature -LiteralPath $env:TESSARYN_SIGNER_APPLICATION\n"
      "if ($runtime.Status -ne 'Valid' -or $application.Status -ne 'Valid') { exit 1 }\n"
      "if ($null -eq $runtime.SignerCertificate -or $null -eq $application.SignerCertificate) "
      "{ exit 1 }\n"
      "if ($runtime.SignerCertificate.Thumbprint -ne "
      "$application.SignerCertificate.Thumbprint) { exit 1 }\n"
      "exit 0\n";
  // The view refers to static storage, so it stays valid after the call returns.
  return script;
}

Result<SignerCheckCommand> signer_check_command(const std::filesystem::path& powershell,
                                                const std::filesystem::path& runtime,
                                                const std::filesystem::path& application,
                                                const std::filesystem::path& windows_dir) {
  auto windows = path_to_utf8(windows_dir);
  auto runtime_text = path_to_utf8(runtime);
  auto application_text = path_to_utf8(application);
  // All three conversions are checked together, so a single bad path gives no command at all.
  if (!windows || !runtime_text || !application_text) {
    return fail("A path for the signer comparison is not valid Unicode text.");
  }
  SignerCheckCommand command;
  command.program = powershell;
  // -NoProfile keeps profile scripts from running before the command, and -NonInteractive keeps it
  // from waiting on prompts.
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command",
                       std::string(signer_check_script())};
  // This is the child's whole environment, since nothing is inherited.
  command.environment = {
      {"SystemRoot", *windows},
      {"WINDIR", *windows},
      {std::string(signer_check_runtime_variable), *runtime_text},
      {std::string(signer_check_application_variable), *application_text},
  };
  return command;
}

bool run_signer_check_command(const SignerCheckCommand& command,
                              std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.program = command.program;
  options.args = command.arguments;
  options.environment = command.environment;
  // Only the four variables above reach the child.
  options.inherit_environment = false;
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  options.hide_console = true;
  // A child that cannot start, is stopped at the time-out or ends with any other code is
  // simply "no".
  auto outcome = run_and_capture(options, timeout);
  // False when the spawn fails or times out, or when the exit status is not success.
  return outcome && outcome->status.success();
}

}  // namespace tessaryn::platform
