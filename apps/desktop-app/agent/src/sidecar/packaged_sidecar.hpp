#pragma once
// The check of the packaged desktop-agent sidecar: before the supervisor may ever start the
// sidecar, the runtime, the script and the manifest installed beside the program are found,
// the manifest is held against the launch contract this agent speaks, and the runtime and the
// script are verified against the manifest's artifact records.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn::platform {
class FileInfo;
}

namespace tessaryn {

inline constexpr std::string_view packaged_runtime_base_name = "tessaryn-desktop-runtime";
inline constexpr std::string_view packaged_runtime_file_name = "tessaryn-desktop-runtime.exe";
inline constexpr std::string_view packaged_sidecar_script_name = "tessaryn-desktop-agent-sidecar.cjs";
inline constexpr std::string_view sidecar_manifest_file_name = "sidecar-manifest.json";
inline constexpr std::size_t sidecar_manifest_max_bytes = 262144;

// What the packaging build writes and this agent expects.
inline constexpr std::string_view sidecar_product_label = "Tessaryn Desktop Agent Tauri Sidecar";
inline constexpr std::string_view sidecar_target_triple = "x86_64-pc-windows-msvc";
inline constexpr std::string_view sidecar_bootstrap_protocol = "stdin-json-v1";
inline constexpr std::string_view sidecar_control_protocol = "loopback-http-token-v1";
inline constexpr std::string_view sidecar_bundle_external_bin = "binaries/tessaryn-desktop-runtime";

struct ManifestLaunch {
  std::string external_binary_base_name;
  std::string external_binary_source;
  std::vector<std::string> arguments;
  std::string bootstrap_protocol;
  std::string control_protocol;
};

struct ManifestTauriBundleContract {
  std::vector<std::string> external_bin;
  std::vector<std::string> resources;
  std::string resource_relative_name;
};

struct ManifestArtifact {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

// The content of "sidecar-manifest.json".
struct SidecarManifest {
  std::uint8_t schema_version = 0;
  std::string product;
  std::string agent_version;
  std::string target_triple;
  std::string node_version;
  ManifestLaunch launch;
  ManifestTauriBundleContract tauri_bundle_contract;
  std::vector<ManifestArtifact> artifacts;
};

// The verified packaged sidecar, from which setup builds the desktop supervisor.
struct PackagedDesktopAgent {
  std::filesystem::path runtime_path;
  std::filesystem::path script_path;
  std::string agent_version;  // exactly as written in the manifest, untrimmed
  bool use_system_ca = false;
};

// Whether `file` carries a valid code signature by the same signer certificate as the running
// program. Any failure to decide (no own path, no comparer, time-out) is false.
using SignerComparison = std::function<bool(const std::filesystem::path& file)>;

// The comparison of this platform: the signature check by the system's PowerShell on Windows
// (bounded wait), never a match elsewhere.
SignerComparison platform_signer_comparison();

// The final path of the regular file `name` directly inside `base_dir`, links followed, in its
// plain form (no extended-length prefix).
Result<std::filesystem::path> resolve_packaged_resource(const std::filesystem::path& base_dir,
                                                        std::string_view name);
// The same over another file system view (tests: paths this machine cannot make).
Result<std::filesystem::path> resolve_packaged_resource(const std::filesystem::path& base_dir,
                                                        std::string_view name,
                                                        platform::FileInfo& files);

// Reads the manifest text (no byte-order mark, strict members); the one sentence on failure.
Result<SidecarManifest> parse_sidecar_manifest(std::string_view text);

// The launch contract, tested in its fixed order.
Status check_sidecar_manifest_contract(const SidecarManifest& manifest);

// Size and lower-case SHA-256 of `file` against the artifact record `record_name`; only the
// runtime's record may fall back on `same_signer`.
Status verify_sidecar_artifact(const std::filesystem::path& file, const SidecarManifest& manifest,
                               std::string_view record_name, const SignerComparison& same_signer);

// "tessaryn-desktop-runtime-<triple>", with ".exe" when the triple contains "windows".
std::string expected_runtime_source_name(std::string_view target_triple);

// Whether the runtime of this version takes "--use-system-ca".
bool runtime_supports_system_ca(std::string_view node_version);

// Blocking: reads files and may start and wait for one child process (the signer comparison).
Result<PackagedDesktopAgent> load_packaged_desktop_agent(
    const std::filesystem::path& executable_dir, const std::filesystem::path& resource_dir,
    const SignerComparison& same_signer = platform_signer_comparison());

}  // namespace tessaryn
