#include "platform/signer_check.hpp"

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
  return script;
}

SignerCheckCommand signer_check_command(const std::filesystem::path& powershell,
                                        const std::filesystem::path& runtime,
                                        const std::filesystem::path& application,
                                        const std::filesystem::path& windows_dir) {
  const auto utf8 = [](const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
  };
  SignerCheckCommand command;
  command.program = powershell;
  command.arguments = {"-NoProfile", "-NonInteractive", "-Command",
                       std::string(signer_check_script())};
  command.environment = {
      {"SystemRoot", utf8(windows_dir)},
      {"WINDIR", utf8(windows_dir)},
      {std::string(signer_check_runtime_variable), utf8(runtime)},
      {std::string(signer_check_application_variable), utf8(application)},
  };
  return command;
}

bool run_signer_check_command(const SignerCheckCommand& command,
                              std::chrono::milliseconds timeout) {
  SpawnOptions options;
  options.program = command.program;
  options.args = command.arguments;
  options.environment = command.environment;
  options.inherit_environment = false;
  options.stdin_mode = StdioMode::Null;
  options.stdout_mode = StdioMode::Null;
  options.stderr_mode = StdioMode::Null;
  options.hide_console = true;
  // A child that cannot start, is stopped at the time-out or ends with any other code is
  // simply "no".
  auto outcome = run_and_capture(options, timeout);
  return outcome && outcome->status.success();
}

}  // namespace tessaryn::platform
