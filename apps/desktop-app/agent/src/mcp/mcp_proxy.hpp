#pragma once
// The proxy mode (`--mcp-proxy`): an MCP client starts this program in front of one managed
// server; the proxy checks its arguments and the packaged MCP agent, starts a loopback proof
// signer in its own process and runs the packaged JavaScript runtime with the MCP agent script
// in front of the server's own command, on the client's standard streams. It ends with the
// runtime's exit code and never writes to standard output, which carries the MCP messages.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "base/secret.hpp"
#include "platform/file_info.hpp"
#include "platform/process.hpp"
#include "trust/proof_signer.hpp"

namespace tessaryn {

inline constexpr std::size_t mcp_proxy_max_arguments = 260;
inline constexpr std::size_t mcp_proxy_max_argument_bytes = 8192;
inline constexpr std::size_t mcp_proxy_max_name_bytes = 220;
inline constexpr std::uint64_t mcp_manifest_max_bytes = 16'384;
inline constexpr std::string_view mcp_runtime_file = "tessaryn-desktop-runtime.exe";
inline constexpr std::string_view mcp_agent_script_file = "tessaryn-mcp-agent.cjs";
inline constexpr std::string_view mcp_agent_manifest_file = "mcp-agent-manifest.json";
inline constexpr std::string_view mcp_agent_product = "Tessaryn Managed MCP Runtime";

// A loopback proof signer running on the proxy's runtime for the MCP agent.
class McpProofSigner {
 public:
  virtual ~McpProofSigner() = default;
  virtual std::uint16_t port() const = 0;
  virtual const SecretString& token() const = 0;
  // Signals the signer to stop, waits at most 2 s for its task (then aborts it) and wipes the
  // token. Never fails.
  virtual Task<void> stop() = 0;
};

// The proxy's single-threaded runtime needs two blocking threads: one waits for the child for
// its whole life, the other makes the proofs the child asks the signer for.
inline constexpr std::size_t mcp_proxy_blocking_threads = 2;

// Starts a signer for a data-plane service on the calling task's runtime. Null (no error): the
// vault holds no device identifier.
using StartMcpProofSigner = std::function<Task<Result<std::unique_ptr<McpProofSigner>>>(std::string service)>;

// The trust subsystem's loopback signer (trust/proof_signer.hpp) on the calling task's runtime,
// drawing on `options` for its vault, clock and randomness.
StartMcpProofSigner loopback_proof_signer(ProofSignerOptions options = {});

// What the proxy reads and starts; tests inject their own.
struct McpProxyServices {
  std::function<platform::FileResult<std::filesystem::path>()> executable_path;
  platform::FileInfo* files = nullptr;
  std::function<std::optional<std::filesystem::path>()> roaming_app_data;
  // The MCP service credential (vault entry "grant.mcp-agent"); any failure is an error.
  std::function<Result<SecretString>()> read_mcp_credential;
  StartMcpProofSigner start_proof_signer;
  platform::ProcessLauncher* launcher = nullptr;
  std::string ingest_origin;
};

// The system's services with the given signer starter.
McpProxyServices system_mcp_proxy_services(StartMcpProofSigner start_proof_signer);

// `McpBundleManifest`: exactly the five members, each once, objects only.
struct McpBundleManifest {
  std::uint8_t schema_version = 0;
  std::string product;
  std::string file;
  std::int64_t size = 0;
  std::string sha256;
};
Result<McpBundleManifest> parse_mcp_bundle_manifest(std::string_view text);

// Checks the arguments after "--mcp-proxy" (steps 1 to 3); nothing else is touched.
Status check_mcp_proxy_arguments(std::span<const std::string> arguments);

// A plain file: its own metadata (links not followed) is neither a directory nor a name
// surrogate. Any failure to read the metadata is false.
bool test_regular_file(const std::filesystem::path& path, platform::FileInfo& files);

// The first candidate folder holding both the script and its manifest as plain files.
std::optional<std::filesystem::path> find_mcp_resource_dir(const std::filesystem::path& executable_dir,
                                                           platform::FileInfo& files);

// The MCP agent's command line after the runtime's own name.
std::vector<std::string> mcp_agent_arguments(const std::string& script_path, const std::string& policy_path,
                                             std::span<const std::string> proxy_arguments);

// The whole proxy run: the runtime's exit code, or the sentence of the step that failed.
Task<Result<int>> run_managed_mcp_proxy(std::vector<std::string> arguments, McpProxyServices services);

}  // namespace tessaryn
