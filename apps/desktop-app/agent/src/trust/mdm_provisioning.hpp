#pragma once
// The endpoint configuration: from the device-management file when one is present and valid,
// else from the vault with the built-in ingest origin. A file that is present but rejected
// leaves the device unconfigured; the vault is then not consulted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "base/secret.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace platform {
class FileInfo;
}

inline constexpr std::uint64_t managed_enrollment_max_bytes = 65'536;

// The device-management file's content, its texts checked and normalised.
struct ManagedEnrollment {
  bool legacy_raw_key_enrollment = false;
  SecretString organization_id;
  SecretString sensor_key;
  std::string ingest_url;
  bool enable_paste_guard = false;
};

// The endpoint configuration the rest of the agent runs with.
struct DesktopAgentCredentials {
  SecretString service_credential;
  SecretString organization_id;
  std::string ingest_origin;
};

// Windows: "Tessaryn\managed.json" under ProgramData (only there: folders at the root of a drive
// can be made by any user). Linux: "/etc/tessaryn/managed.json".
std::filesystem::path managed_enrollment_path();

// None when there is no file; the checked content; or "Managed endpoint configuration is
// invalid: {reason}" (logged as a warning each time). The file is never changed.
Result<std::optional<ManagedEnrollment>> read_managed_enrollment();
Result<std::optional<ManagedEnrollment>> read_managed_enrollment(
    const std::filesystem::path& path, platform::FileInfo& files);

// The desktop agent's service credential and the organisation identifier from the vault, with
// the built-in ingest origin; the first failed read otherwise.
// The checks of the file's content: one JSON object with exactly the declared members, its texts
// validated and normalised. The error is the reason alone (no path, no prefix, never a secret).
Result<ManagedEnrollment> parse_managed_enrollment(std::string_view text);
inline constexpr std::string_view managed_schema_reason = "the managed configuration schema is invalid";

VaultResult<DesktopAgentCredentials> load_desktop_agent_credentials();
VaultResult<DesktopAgentCredentials> load_desktop_agent_credentials(CredentialVault& vault);

std::optional<DesktopAgentCredentials> desktop_agent_credentials_or_none(
    VaultResult<DesktopAgentCredentials> loaded);

}  // namespace tessaryn
