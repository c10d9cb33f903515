/*
 * Runs this program's managed MCP proxy mode, which sits between an AI client and one stdio
 * server. The arguments must have the form "--server-name=NAME -- upstream command...". The code
 * finds the packaged JavaScript runtime and MCP agent script, checks the script against its JSON
 * manifest by size and SHA-256, and locates the synchronized policy bundle. It then reads the MCP
 * credential and starts a loopback proof signer, and spawns the runtime with the script, the
 * policy and the upstream command. Secrets go to the child through its environment. The proxy
 * waits for the child and returns its exit code, then stops the signer. Every outside effect goes
 * through McpProxyServices, so callers can substitute the executable path, files, credential,
 * signer and launcher.
 */
#include "mcp/mcp_proxy.hpp"

#include <fstream>
#include <system_error>

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_record.hpp"
#include "base/text.hpp"
#include "platform/executable.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_utf8.hpp"
#include "trust/credential_vault.hpp"

namespace tessaryn {

namespace fs = std::filesystem;

// The manifest's five members map by their JSON names, and a manifest with any other member is
// refused.
const JsonRecord<McpBundleManifest>& json_record(std::type_identity<McpBundleManifest>) {
  static const JsonRecord<McpBundleManifest> record{
      {
          field("schemaVersion", &McpBundleManifest::schema_version),
          field("product", &McpBundleManifest::product),
          field("file", &McpBundleManifest::file),
          field("size", &McpBundleManifest::size),
          field("sha256", &McpBundleManifest::sha256),
      },
      JsonRecordOptions{UnknownMembers::refuse, ArrayForm::none}};
  return record;
}

namespace {

// At most `limit` bytes of the file; none when it cannot be read.
std::optional<std::string> read_prefix(const fs::path& path, std::uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(limit), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (in.bad()) return std::nullopt;
  // A file shorter than the limit sets eof, not bad, so it still succeeds and is trimmed to the
  // bytes actually read.
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

// Lets the caller await a stop on a signer pointer without checking for null first; a null signer
// makes the stop do nothing.
class SignerStop {
 public:
  explicit SignerStop(McpProofSigner* signer) : signer_(signer) {}
  Task<void> run() {
    if (signer_ != nullptr) co_await signer_->stop();
  }

 private:
  McpProofSigner* signer_;
};

// Copies the port and clones the token at construction, so both stay readable without reaching
// into the wrapped signer.
class LoopbackProofSigner final : public McpProofSigner {
 public:
  explicit LoopbackProofSigner(std::unique_ptr<DataPlaneProofSigner> signer)
      : signer_(std::move(signer)), port_(signer_->port()), token_(signer_->bootstrap().token.clone()) {}
  std::uint16_t port() const override { return port_; }
  const SecretString& token() const override { return token_; }
  Task<void> stop() override {
    // Ownership of the wrapped signer moves into the shutdown; the cloned token is cleared only
    // after that completes.
    co_await shutdown_proof_signer(std::move(signer_));
    token_.clear();
  }

 private:
  std::unique_ptr<DataPlaneProofSigner> signer_;
  std::uint16_t port_;
  SecretString token_;
};

Task<Result<std::unique_ptr<McpProofSigner>>> start_loopback_proof_signer(ProofSignerOptions options,
                                                                           std::string service) {
  const Executor executor = co_await asio::this_coro::executor;
  auto started = start_proof_signer(executor, service, options);
  // A start that succeeds with no signer gives an empty pointer rather than an error; the proxy
  // reports that as an unavailable signer.
  if (!started) co_return fail(std::move(started.error()));
  if (!*started) co_return std::unique_ptr<McpProofSigner>();
  co_return std::make_unique<LoopbackProofSigner>(std::move(*started));
}

}  // namespace

StartMcpProofSigner loopback_proof_signer(ProofSignerOptions options) {
  // The options are captured by value, so each call starts a fresh signer for the service name it
  // is given.
  return [options = std::move(options)](std::string service) {
    return start_loopback_proof_signer(options, std::move(service));
  };
}

McpProxyServices system_mcp_proxy_services(StartMcpProofSigner start_proof_signer) {
  return McpProxyServices{
      .executable_path = [] { return platform::current_executable_path(); },
      .files = &platform::system_file_info(),
      .roaming_app_data = [] { return platform::known_folder(platform::KnownFolder::roaming_app_data); },
      .read_mcp_credential = []() -> Result<SecretString> {
        auto entry = read_vault_entry(VaultEntry::grant_mcp_agent);
        if (!entry) return fail("This device does not have an active MCP service credential.");
        return std::move(*entry);
      },
      .start_proof_signer = std::move(start_proof_signer),
      .launcher = &platform::system_process_launcher(),
      .ingest_origin = std::string(constants::ingest_origin),
  };
}

Result<McpBundleManifest> parse_mcp_bundle_manifest(std::string_view text) {
  return parse_json_as<McpBundleManifest>(text);
}

Status check_mcp_proxy_arguments(std::span<const std::string> arguments) {
  // Sizes are checked first, so later scans only touch a bounded amount of text.
  if (arguments.size() > mcp_proxy_max_arguments) return fail("The managed MCP proxy command is too large.");
  for (const std::string& argument : arguments) {
    if (argument.size() > mcp_proxy_max_argument_bytes) return fail("The managed MCP proxy command is too large.");
  }
  std::size_t separator = 0;
  while (separator < arguments.size() && arguments[separator] != "--") ++separator;
  // Needs a non-blank upstream program after the first "--". For example, ["--server-name=a",
  // "--"] stops here, because separator + 1 equals the size.
  if (separator + 1 >= arguments.size() || trim(arguments[separator + 1]).empty()) {
    return fail("The managed MCP proxy requires an upstream command after --.");
  }
  constexpr std::string_view prefix = "--server-name=";
  // The first "--" must sit at index 1, so only the name option can come before it. ["--", "npx"]
  // has its separator at 0 and is refused here.
  if (separator != 1 || !arguments[0].starts_with(prefix)) return fail("The managed MCP proxy options are invalid.");
  const std::string_view name = std::string_view(arguments[0]).substr(prefix.size());
  if (name.size() > mcp_proxy_max_name_bytes || trim(name).empty()) {
    return fail("The managed MCP proxy options are invalid.");
  }
  return {};
}

bool test_regular_file(const fs::path& path, platform::FileInfo& files) {
  auto metadata = files.read_symlink_metadata(path);
  // The metadata is read without following links, so a symbolic link, a directory or an unreadable
  // path all count as not a regular file.
  return metadata && !is_directory(*metadata) && !is_symbolic_link(*metadata);
}

std::optional<fs::path> find_mcp_resource_dir(const fs::path& executable_dir, platform::FileInfo& files) {
  std::vector<fs::path> candidates{executable_dir, executable_dir / "resources"};
  // A root path is its own parent; this test keeps the three parent-based candidates away from a
  // root directory.
  if (executable_dir.has_parent_path() && executable_dir.parent_path() != executable_dir) {
    const fs::path parent = executable_dir.parent_path();
    candidates.push_back(parent / "Resources");
    candidates.push_back(parent / "lib" / "Tessaryn");
    candidates.push_back(parent / "lib" / "tessaryn");
  }
  // Candidates are tried in order, and the first folder holding both the script and the manifest
  // as regular files wins.
  for (const fs::path& dir : candidates) {
    if (test_regular_file(dir / mcp_agent_script_file, files) && test_regular_file(dir / mcp_agent_manifest_file, files)) {
      return dir;
    }
  }
  return std::nullopt;
}

std::vector<std::string> mcp_agent_arguments(const std::string& script_path, const std::string& policy_path,
                                             std::span<const std::string> proxy_arguments) {
  // Needs arguments that passed check_mcp_proxy_arguments: index 1 is the "--", which is replaced.
  // ["--server-name=a:b", "--", "npx", "x"] becomes [script, "proxy", "--server-name=a:b",
  // "--desktop-policy=P", "--", "npx", "x"].
  std::vector<std::string> out{script_path, "proxy", proxy_arguments[0], "--desktop-policy=" + policy_path, "--"};
  out.insert(out.end(), proxy_arguments.begin() + 2, proxy_arguments.end());
  return out;
}

Task<Result<int>> run_managed_mcp_proxy(std::vector<std::string> arguments, McpProxyServices services) {
  // Every failure up to the spawn returns before the child exists, so nothing is left to clean up
  // on those paths.
  if (auto checked = check_mcp_proxy_arguments(arguments); !checked) co_return fail(checked.error());
  platform::FileInfo& files = *services.files;

  auto executable = services.executable_path();
  if (!executable) co_return fail(std::string("The Tessaryn executable path is unavailable."));
  const fs::path executable_dir = executable->parent_path();
  if (executable_dir.empty()) co_return fail(std::string("The Tessaryn executable directory is unavailable."));

  // The runtime must sit directly beside the executable, while the script may be in any resource
  // candidate folder.
  const fs::path runtime = executable_dir / mcp_runtime_file;
  if (!test_regular_file(runtime, files)) co_return fail(std::string("The packaged JavaScript runtime is unavailable."));

  auto resources = find_mcp_resource_dir(executable_dir, files);
  if (!resources) co_return fail(std::string("The packaged MCP runtime is unavailable."));

  // One byte past the limit is enough to refuse a larger manifest.
  auto manifest_text = read_prefix(*resources / mcp_agent_manifest_file, mcp_manifest_max_bytes + 1);
  if (!manifest_text) co_return fail(std::string("The packaged MCP manifest could not be read."));
  // An empty manifest or one that reached the extra byte is refused before it is parsed.
  if (manifest_text->empty() || manifest_text->size() > mcp_manifest_max_bytes) {
    co_return fail(std::string("The packaged MCP manifest size is invalid."));
  }
  auto manifest = parse_mcp_bundle_manifest(*manifest_text);
  if (!manifest) co_return fail(std::string("The packaged MCP manifest is invalid."));

  const fs::path script = *resources / mcp_agent_script_file;
  std::error_code error;
  const std::uintmax_t script_size = fs::file_size(script, error);  // links followed
  if (error) co_return fail(std::string("The packaged MCP runtime is unavailable."));
  std::ifstream script_in(script, std::ios::binary);
  if (!script_in) co_return fail(std::string("The packaged MCP runtime could not be read."));
  Sha256 digest;
  std::vector<char> buffer(1 << 16);
  // Reads in 64 KiB chunks; the last, partial read is hashed through gcount, and eof ends the
  // loop.
  while (script_in) {
    script_in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(script_in.gcount())));
  }
  if (script_in.bad()) co_return fail(std::string("The packaged MCP runtime could not be read."));
  const Sha256Digest sum = digest.finish();
  const std::string script_sha256 = hex_encode(std::span<const std::uint8_t>(sum));

  // Each manifest member must match. A negative size is refused before the unsigned cast, so -1
  // cannot wrap to a huge value. The digest is compared as exact text against the hex_encode
  // output.
  if (manifest->schema_version != 1 || manifest->product != mcp_agent_product ||
      manifest->file != mcp_agent_script_file || manifest->size < 0 ||
      static_cast<std::uintmax_t>(manifest->size) != script_size || manifest->sha256.size() != 64 ||
      manifest->sha256 != script_sha256) {
    co_return fail(std::string("The packaged MCP runtime failed its integrity check."));
  }

  // The resolved final path of the checked script is what the child receives as its script
  // argument.
  auto script_path = files.resolve_final_path(script);
  if (!script_path) co_return fail(std::string("The packaged MCP runtime path is unavailable."));

  auto roaming = services.roaming_app_data();
  if (!roaming) co_return fail(std::string("The Tessaryn state directory is unavailable."));
  // The policy bundle lives under the roaming application-data folder; without it the proxy
  // refuses to run rather than start unenforced.
  const fs::path policy = *roaming / std::string(constants::application_identifier) / "desktop-agent" / "policy-bundle.json";
  if (!test_regular_file(policy, files)) {
    co_return fail(std::string("No synchronized organization policy is available for MCP enforcement."));
  }
  auto policy_path = files.resolve_final_path(policy);
  if (!policy_path) co_return fail(std::string("The synchronized MCP policy path is unavailable."));

  auto credential = services.read_mcp_credential();
  if (!credential) co_return fail(std::string("This device does not have an active MCP service credential."));

  // "MCP_AGENT" names the service the signer is started for.
  auto signer = co_await services.start_proof_signer("MCP_AGENT");
  if (!signer) co_return fail(signer.error());
  if (!*signer) co_return fail(std::string("The device-bound MCP proof signer is unavailable."));

  // The environment of the MCP agent carries two secrets: TESSARYN_SENSOR_KEY (the MCP service
  // credential) and TESSARYN_DATA_PLANE_PROOF_TOKEN (the signer's token). The agent script
  // must not hand them on to the upstream server it starts. The other two are not secret.
  platform::SpawnOptions options;
  options.program = runtime;
  // The runtime must not outlive a proxy that is killed (its client ends it that way).
  options.kill_with_parent = true;
  options.args = mcp_agent_arguments(platform::path_to_utf8_lossy(*script_path),
                                     platform::path_to_utf8_lossy(*policy_path), arguments);
  options.inherit_environment = true;
  // Built in place: a braced list would be copied into the vector and leave its own copies of
  // the two secrets behind unwiped.
  options.environment.reserve(4);
  options.environment.emplace_back("TESSARYN_SENSOR_KEY", credential->expose());
  options.environment.emplace_back("TESSARYN_INGEST_URL", services.ingest_origin);
  // The port is passed as decimal text.
  options.environment.emplace_back("TESSARYN_DATA_PLANE_PROOF_PORT", std::to_string((*signer)->port()));
  options.environment.emplace_back("TESSARYN_DATA_PLANE_PROOF_TOKEN", (*signer)->token().expose());
  options.stdin_mode = platform::StdioMode::Inherit;
  options.stdout_mode = platform::StdioMode::Inherit;
  options.stderr_mode = platform::StdioMode::Inherit;
  // This program is a GUI program: a console child would get a window of its own. Without one,
  // the child still speaks MCP on the client's pipes, handed on as its standard handles.
  options.hide_console = true;

  auto child = services.launcher->spawn(options);
  // Only the values are wiped, and that happens whether or not the spawn succeeded; the credential
  // is cleared right after.
  for (auto& [name, value] : options.environment) wipe(value);
  credential->clear();

  // The outcome stays a failure unless the wait yields a status, whose code becomes the result.
  Result<int> outcome = fail(std::string("The managed MCP runtime could not be started."));
  if (child) {
    auto wait = [&child]() { return child->wait(); };
    // An exception from the blocking wait is swallowed so that control still reaches the signer
    // stop below.
    try {
      auto status = co_await run_blocking(wait);
      if (status) outcome = status->code;
    } catch (const std::exception&) {
    }
  }
  // Every path past the signer check ends here, so the signer is stopped once the child has
  // finished or failed to start.
  SignerStop stop(signer->get());
  co_await stop.run();
  co_return outcome;
}

}  // namespace tessaryn
