/*
 * Tests the managed MCP proxy: its argument checks, the manifest integrity check, where it finds
 * the packaged agent, its policy and credential checks, and how it starts the agent runtime.
 * ProxyBundle builds a scratch install: the tessaryn-fake-mcp-runtime program copied under the
 * runtime's name, the agent script, its manifest and an empty policy. Its services make the proxy
 * treat that folder as its install and roaming locations. Tests run run_managed_mcp_proxy on a
 * current-thread Runtime, or spawn a host program, then read the JSON record the runtime writes to
 * the path in FAKE_MCP_RUNTIME_RECORD. Environment variables stay set for the whole test process,
 * so tests that change FAKE_MCP_RUNTIME_EXIT or similar set them back afterwards.
 */
#include "mcp/mcp_proxy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/constants.hpp"
#include "base/crypto.hpp"
#include "base/text.hpp"
#include "platform/path_utf8.hpp"
#include "platform/process.hpp"
#include "platform/process_fake.hpp"
#include "testing/fake_mcp_runtime/loopback_test_signer.hpp"
#include "mcp_test_support.hpp"
#include "agent/tests/trust/device_trust_test_support.hpp"
#include "agent/tests/trust/signer_client.hpp"
#include "base/encoding.hpp"
#include "testing/support/freed_memory/disk_trail.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using tessaryn::testing::write_file;
using tessaryn::testing::read_file;

namespace fs = std::filesystem;
using nlohmann::json;

#ifdef _WIN32
constexpr std::string_view exe_suffix = ".exe";
#else
constexpr std::string_view exe_suffix = "";
#endif

// Sets a variable for the whole process, replacing any earlier value. Later tests and every child
// process started afterwards see it, and that is how the runtime program and host program get
// their instructions.
void set_env(const std::string& name, const std::string& value) {
#ifdef _WIN32
  // The narrow form would read the bytes in the ANSI code page.
  const std::u16string wide_name = utf8_to_utf16_lossy(name);
  const std::u16string wide_value = utf8_to_utf16_lossy(value);
  _wputenv_s(reinterpret_cast<const wchar_t*>(wide_name.c_str()), reinterpret_cast<const wchar_t*>(wide_value.c_str()));
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

// Gives the UTF-8 text of a path, so it can be compared with the strings in the runtime's JSON
// record.
std::string text_of(const fs::path& path) { return platform::path_to_utf8(path).value(); }

// Resolves the path to its final form first, so the expected text matches the canonical paths the
// proxy hands to the runtime.
std::string canonical_text(const fs::path& path) { return text_of(platform::resolve_final_path(path).value()); }

// The agent script's content. good_manifest computes its size and hash from this text, so editing
// it keeps the default manifest valid.
constexpr std::string_view script_text = "// the MCP agent\nprocess.exit(0);\n";

// The manifest the proxy accepts. It has exactly five keys, and ManifestTable shows that one extra
// key or one missing key makes it invalid.
json good_manifest() {
  return json{{"schemaVersion", 1},
              {"product", "Tessaryn Managed MCP Runtime"},
              {"file", "tessaryn-mcp-agent.cjs"},
              {"size", script_text.size()},
              {"sha256", sha256_hex(script_text)}};
}

// A packaged agent beside a stand-in executable, with a policy file in the roaming folder.
struct ProxyBundle {
  explicit ProxyBundle(std::string_view name) : root(testing::scratch_dir(name)) {
    fs::create_directories(app());
    // The runtime is copied under a name ending in ".exe" on every platform. The "no runtime" case
    // removes exactly this file.
    fs::copy_file(testing::executable_dir() / ("tessaryn-fake-mcp-runtime" + std::string(exe_suffix)),
                  app() / "tessaryn-desktop-runtime.exe", fs::copy_options::overwrite_existing);
    write_file(app() / "tessaryn-mcp-agent.cjs", script_text);
    write_file(app() / "mcp-agent-manifest.json", good_manifest().dump());
    write_file(policy(), "{}");
  }
  fs::path app() const { return root / "app"; }
  fs::path roaming() const { return root / "roaming"; }
  fs::path policy() const {
    // The policy sits under roaming/<application identifier>/desktop-agent. The proxy passes its
    // canonical path to the agent as --desktop-policy.
    return roaming() / std::string(constants::application_identifier) / "desktop-agent" / "policy-bundle.json";
  }
  // The runtime writes its arguments, its environment and its connection results here. Tests take
  // a missing record to mean the runtime was never started.
  fs::path record() const { return root / "record.json"; }

  // Starts from the system services with the loopback test signer, then overrides three of them.
  // The executable path points into app(), so the proxy looks for its bundle there. The lambdas
  // capture this, so the services must not outlive the bundle. The credential is read when the
  // proxy asks for it, so resetting `credential` after this call still takes effect.
  McpProxyServices services() {
    McpProxyServices s = system_mcp_proxy_services(testing::start_loopback_test_signer);
    s.executable_path = [this]() -> platform::FileResult<fs::path> { return app() / "tessaryn-desktop.exe"; };
    s.roaming_app_data = [this]() -> std::optional<fs::path> { return roaming(); };
    s.read_mcp_credential = [this]() -> Result<SecretString> {
      if (!credential) return fail("This device does not have an active MCP service credential.");
      return SecretString(*credential);
    };
    return s;
  }

  Result<int> run(std::vector<std::string> arguments) {
    // Set on every run because other tests point this variable at their own bundles.
    set_env("FAKE_MCP_RUNTIME_RECORD", text_of(record()));
    auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
    return (*runtime)->block_on(run_managed_mcp_proxy(std::move(arguments), services()));
  }

  // The host program as the agent's executable beside the bundle, started as the MCP client starts
  // it, with its standard output and error captured.
  Result<platform::CapturedOutput> run_process(std::string_view host_name, std::vector<std::string> arguments) {
    // The host is copied under the desktop program's name so that its own folder is app(), where
    // the bundle lies.
    const fs::path host = app() / ("tessaryn-desktop" + std::string(exe_suffix));
    fs::copy_file(testing::executable_dir() / (std::string(host_name) + std::string(exe_suffix)), host,
                  fs::copy_options::overwrite_existing);
    // Set before the spawn. inherit_environment passes these, and the record path, on to the host.
    set_env("TESSARYN_TEST_MCP_CREDENTIAL", "tessaryn_sk_test");
    set_env("TESSARYN_TEST_ROAMING", text_of(roaming()));
    set_env("FAKE_MCP_RUNTIME_RECORD", text_of(record()));
    platform::SpawnOptions options;
    options.program = host;
    options.args = std::move(arguments);
    options.inherit_environment = true;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    // Waits up to sixty seconds for the host to end, capturing both output pipes.
    return platform::run_and_capture(options, std::chrono::seconds(60));
  }

  fs::path root;
  // Reset it to make the credential lookup fail.
  std::optional<std::string> credential = "tessaryn_sk_test";
};

// The smallest accepted call: a single --server-name option, "--", then the upstream command and
// its arguments.
const std::vector<std::string> plain_call{"--server-name=cursor:fs", "--", "npx", "-y", "fs"};

TEST(McpProxyArguments, Table) {
  const std::string big(8192, 'a');
  std::vector<std::string> most{"--server-name=n", "--", "c"};
  // The vector becomes 260 arguments: the three given plus 257 copies of an 8192-byte string. That
  // is accepted, while one more argument, or a single argument of 8193 bytes, is too large.
  most.resize(260, big);
  std::vector<std::string> too_many = most;
  too_many.push_back("x");
  const std::string name220 = "--server-name=" + std::string(220, 'n');
  std::string name_multibyte = "--server-name=";
  // This name is rejected, but the table cannot say whether that comes from the byte count passing
  // the 220 bytes name220 shows accepted, or from the non-ASCII letters.
  for (int i = 0; i < 111; ++i) name_multibyte += "é";  // 222 bytes
  struct Case {
    std::vector<std::string> arguments;
    std::string sentence;  // empty: accepted
  };
  // A command made only of whitespace counts as missing. Anything before "--" other than one
  // non-blank --server-name is invalid. A second "--" after the command is accepted as an ordinary
  // upstream argument.
  const std::vector<Case> cases{
      {most, ""},
      {too_many, "The managed MCP proxy command is too large."},
      {{"--server-name=n", "--", "c", std::string(8193, 'a')}, "The managed MCP proxy command is too large."},
      {{"--server-name=n", "c"}, "The managed MCP proxy requires an upstream command after --."},
      {{"--server-name=n", "--"}, "The managed MCP proxy requires an upstream command after --."},
      {{"--server-name=n", "--", " \t"}, "The managed MCP proxy requires an upstream command after --."},
      {{"--server-name=n", "--extra", "--", "c"}, "The managed MCP proxy options are invalid."},
      {{"--name=n", "--", "c"}, "The managed MCP proxy options are invalid."},
      {{"--server-name=  ", "--", "c"}, "The managed MCP proxy options are invalid."},
      {{"--server-name=", "--", "c"}, "The managed MCP proxy options are invalid."},
      {{name220, "--", "c"}, ""},
      {{name220 + "n", "--", "c"}, "The managed MCP proxy options are invalid."},
      {{name_multibyte, "--", "c"}, "The managed MCP proxy options are invalid."},
      {{"--server-name=n", "--", "c", "--", "x"}, ""},
  };
  for (const Case& c : cases) {
    auto checked = check_mcp_proxy_arguments(c.arguments);
    // An empty string means accepted. The trace prints only the count and the first argument,
    // because the arguments can run to megabytes.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.sentence) << c.arguments.size() << " " << c.arguments[0];
  }
}

TEST(McpProxyBundle, ManifestTable) {
  auto with = [](const std::string& key, json value) {
    json m = good_manifest();
    m[key] = std::move(value);
    return m.dump();
  };
  json sixth = good_manifest();
  sixth["extra"] = 1;
  json no_sha = good_manifest();
  no_sha.erase("sha256");
  const std::string integrity = "The packaged MCP runtime failed its integrity check.";
  const std::string invalid = "The packaged MCP manifest is invalid.";
  std::string upper = sha256_hex(script_text);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Parsable manifests with wrong values fail the integrity check, such as a version of 2, an
  // uppercase hash, a short hash, a wrong size or a wrong product. A changed structure is invalid
  // instead: an extra or missing key, a version of 256, a size given as a string, a duplicated key
  // or a non-object. An empty file and one of 16385 bytes fail on size before parsing.
  const std::vector<std::pair<std::string, std::string>> cases{
      {with("schemaVersion", 2), integrity},
      {with("sha256", upper), integrity},
      {with("sha256", sha256_hex(script_text).substr(1)), integrity},
      {with("size", script_text.size() + 1), integrity},
      {with("size", -1), integrity},
      {with("product", "Other"), integrity},
      {sixth.dump(), invalid},
      {no_sha.dump(), invalid},
      {with("schemaVersion", 256), invalid},
      {with("size", std::to_string(script_text.size())), invalid},
      {R"({"schemaVersion":1,"schemaVersion":1,"product":"Tessaryn Managed MCP Runtime","file":"tessaryn-mcp-agent.cjs","size":35,"sha256":"x"})", invalid},
      {"[1]", invalid},
      {"", "The packaged MCP manifest size is invalid."},
      {std::string(16'385, ' '), "The packaged MCP manifest size is invalid."},
  };
  for (const auto& [manifest, sentence] : cases) {
    SCOPED_TRACE(manifest.substr(0, 120));
    // Each case gets a fresh bundle, so one case's manifest cannot leak into the next.
    ProxyBundle bundle("proxy-manifest");
    write_file(bundle.app() / "mcp-agent-manifest.json", manifest);
    auto result = bundle.run(plain_call);
    EXPECT_EQ(result ? std::string("ran") : result.error(), sentence);
    // No record means that no failing manifest ever got as far as starting the runtime.
    EXPECT_FALSE(fs::exists(bundle.record()));
  }
}

TEST(McpProxyBundle, ResourceFolderPolicyAndCredential) {
  {
    // Only the script beside the executable: the "resources" folder holding both is used.
    ProxyBundle bundle("proxy-resources");
    fs::create_directories(bundle.app() / "resources");
    // The manifest is moved but the script is only copied, so a script is still beside the
    // executable. The record shows that the copy in "resources" is the one started.
    fs::rename(bundle.app() / "mcp-agent-manifest.json", bundle.app() / "resources" / "mcp-agent-manifest.json");
    fs::copy_file(bundle.app() / "tessaryn-mcp-agent.cjs", bundle.app() / "resources" / "tessaryn-mcp-agent.cjs");
    ASSERT_EQ(bundle.run(plain_call), Result<int>(0));
    const json record = json::parse(read_file(bundle.record()));
    EXPECT_EQ(record["args"][0], canonical_text(bundle.app() / "resources" / "tessaryn-mcp-agent.cjs"));
  }
  struct Case {
    std::string name;
    std::function<void(ProxyBundle&)> change;
    std::string sentence;
  };
  // Each change breaks one input and maps to its own sentence. A folder where the policy file
  // should be counts as having no policy.
  const std::vector<Case> cases{
      {"no runtime", [](ProxyBundle& b) { fs::remove(b.app() / "tessaryn-desktop-runtime.exe"); },
       "The packaged JavaScript runtime is unavailable."},
      {"no manifest", [](ProxyBundle& b) { fs::remove(b.app() / "mcp-agent-manifest.json"); },
       "The packaged MCP runtime is unavailable."},
      {"no policy", [](ProxyBundle& b) { fs::remove(b.policy()); },
       "No synchronized organization policy is available for MCP enforcement."},
      {"policy is a folder", [](ProxyBundle& b) { fs::remove(b.policy()); fs::create_directory(b.policy()); },
       "No synchronized organization policy is available for MCP enforcement."},
      {"no credential", [](ProxyBundle& b) { b.credential.reset(); },
       "This device does not have an active MCP service credential."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyBundle bundle("proxy-missing");
    c.change(bundle);
    auto result = bundle.run(plain_call);
    EXPECT_EQ(result ? std::string("ran") : result.error(), c.sentence);
  }
}

TEST(McpProxyBundle, WithoutADeviceTheSignerIsUnavailable) {
  ProxyBundle bundle("proxy-signer");
  McpProxyServices services = bundle.services();
  auto runtime = Runtime::current_thread(1);
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  // The vault has no enrolled device, so starting the signer fails and the runtime is never
  // launched.
  CredentialVault vault{store, nullptr, signal};
  services.start_proof_signer = loopback_proof_signer(ProofSignerOptions{testing::vault_sources(vault)});
  EXPECT_EQ((*runtime)->block_on(run_managed_mcp_proxy(plain_call, services)),
            Result<int>(fail("The device-bound MCP proof signer is unavailable.")));
  EXPECT_FALSE(fs::exists(bundle.record()));
}

TEST(McpProxyRun, TheRuntimeSignsThroughTheDevicesLoopbackSigner) {
  ProxyBundle bundle("proxy-real-signer");
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  // Enrolls a device whose public key is used below to verify the proof headers.
  const Ed25519PublicKey key = testing::enroll_test_device(vault);
  const std::string hash = sha256_hex(std::string_view("{}"));
  // Makes the runtime ask the signer to sign this body hash, the SHA-256 of "{}". The reply lands
  // in the record's "signed" field.
  set_env("FAKE_MCP_RUNTIME_SIGN", hash);
  set_env("FAKE_MCP_RUNTIME_EXIT", "0");
  McpProxyServices services = bundle.services();
  services.start_proof_signer = loopback_proof_signer(ProofSignerOptions{testing::vault_sources(vault)});
  set_env("FAKE_MCP_RUNTIME_RECORD", text_of(bundle.record()));
  auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
  EXPECT_EQ((*runtime)->block_on(run_managed_mcp_proxy(plain_call, services)), Result<int>(0));
  // Cleared so later tests do not ask for a signature.
  set_env("FAKE_MCP_RUNTIME_SIGN", "");

  const json record = json::parse(read_file(bundle.record()));
  EXPECT_TRUE(record["connected"].get<bool>());
  const json reply = json::parse(record["signed"].get<std::string>());
  ASSERT_EQ(reply["schemaVersion"], 1);
  const json& headers = reply["headers"];
  EXPECT_EQ(headers["x-tessaryn-device-id"], testing::test_device_id);
  EXPECT_EQ(headers["x-tessaryn-grant-id"], testing::test_mcp_grant_id);
  // The proof must verify under the enrolled key for an MCP_AGENT POST to /v1/mcp carrying the
  // same body hash.
  EXPECT_TRUE(testing::proof_headers_verify(headers, key, "MCP_AGENT", "POST", "/v1/mcp", hash));
  // The signer stopped with the proxy: its port takes no connection.
  const auto port = static_cast<std::uint16_t>(std::stoi(record["env"]["TESSARYN_DATA_PLANE_PROOF_PORT"].get<std::string>()));
  EXPECT_THROW(testing::SignerClient{port}, boost::system::system_error);
}

// The MCP credential and the signer's token reach the MCP agent through its environment: none of
// our copies of them is left in freed memory once the proxy has started it and ended, and neither
// is on disk: in the log (every event written), the temporary folder or the application's state.
TEST(McpProxyRun, TheCredentialAndTheSignerTokenLeaveNoCopyInFreedMemory) {
  ProxyBundle bundle("proxy-freed-memory");
  constexpr std::string_view credential = "tessaryn_sk_proxy-marker-Wq81";
  bundle.credential = std::string(credential);
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  testing::enroll_test_device(vault);
  // The signer's token is the base64url text of its random bytes: these bytes, over and over.
  static constexpr std::string_view token_bytes = "proof-token-marker-bytes";
  ProofSources sources = testing::vault_sources(vault);
  // Fills the signer's random bytes with the marker repeated, so every copy of the token can be
  // found by looking for these bytes.
  sources.random = [](std::span<std::uint8_t> out) -> Status {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(token_bytes[i % token_bytes.size()]);
    return {};
  };
  McpProxyServices services = bundle.services();
  services.start_proof_signer = loopback_proof_signer(ProofSignerOptions{sources});
  set_env("FAKE_MCP_RUNTIME_EXIT", "0");
  set_env("FAKE_MCP_RUNTIME_RECORD", text_of(bundle.record()));
  testing::DiskTrail trail("proxy-freed-memory");
  auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
  // Starts as a failure, so a run that never assigns it fails the check below.
  Result<int> outcome = fail(std::string("not run"));
  {
    // The check covers only the run. finish() returns the markers it found in freed memory, and
    // that list must be empty.
    testing::FreedMemoryCheck check({credential, token_bytes});
    outcome = (*runtime)->block_on(run_managed_mcp_proxy(plain_call, services));
    EXPECT_THAT(check.finish(), ::testing::IsEmpty());
  }
  EXPECT_EQ(outcome, Result<int>(0));
  const json record = json::parse(read_file(bundle.record()));
  // Shows the credential really did reach the agent, so its absence from memory and disk is not
  // because it was never sent.
  EXPECT_EQ(record["env"]["TESSARYN_SENSOR_KEY"], credential);
  EXPECT_THAT(trail.holding({credential, token_bytes}, {bundle.roaming()}), ::testing::IsEmpty());
}

TEST(McpProxyRun, StartsTheAgentWithItsExactArgumentsAndEnvironment) {
  ProxyBundle bundle("proxy-run");
  // A nonzero exit code shows the proxy returns the runtime's code unchanged.
  set_env("FAKE_MCP_RUNTIME_EXIT", "3");
  set_env("PROXY_TEST_MARK", "kept \xE2\x9C\x93 as it was");
  // The upstream part mixes quotes, backslashes, spaces, non-ASCII text, a second "--" and an
  // empty argument, to check that each one reaches the agent exactly as given.
  const std::vector<std::string> call{"--server-name=codex:\xC3\xBCn\xC3\xAF",
                                      "--",
                                      "C:\\Tools\\srv \"q\".exe",
                                      "an argument with spaces",
                                      "\xE6\x97\xA5\xE6\x9C\xAC",
                                      "--",
                                      "trailing\\\\",
                                      "a\\\"b",
                                      ""};
  EXPECT_EQ(bundle.run(call), Result<int>(3));
  set_env("FAKE_MCP_RUNTIME_EXIT", "0");
  const json record = json::parse(read_file(bundle.record()));
  // The agent's command line is the canonical script, then "proxy", the server-name option, the
  // policy option, "--", and finally everything from the upstream command onward.
  std::vector<std::string> expected{canonical_text(bundle.app() / "tessaryn-mcp-agent.cjs"), "proxy", call[0],
                                    "--desktop-policy=" + canonical_text(bundle.policy()), "--"};
  expected.insert(expected.end(), call.begin() + 2, call.end());
  EXPECT_EQ(record["args"].get<std::vector<std::string>>(), expected);
  const json& env = record["env"];
  EXPECT_EQ(env["TESSARYN_SENSOR_KEY"], "tessaryn_sk_test");
  EXPECT_EQ(env["TESSARYN_INGEST_URL"], "https://ingest.tessaryn.com");
  // "test-proof-token" comes from the loopback test signer. An inherited variable with non-ASCII
  // text must also survive unchanged.
  EXPECT_EQ(env["TESSARYN_DATA_PLANE_PROOF_TOKEN"], "test-proof-token");
  EXPECT_TRUE(env.contains("TESSARYN_DATA_PLANE_PROOF_PORT"));
  EXPECT_EQ(env["PROXY_TEST_MARK"], "kept \xE2\x9C\x93 as it was");
  EXPECT_TRUE(record["connected"].get<bool>());
}

// The program is a GUI program on Windows: the runtime, a console program, is started without a
// console window of its own, its standard streams still the client's.
TEST(McpProxyRun, StartsTheAgentWithoutAConsoleWindowOnTheClientsStreams) {
  ProxyBundle bundle("proxy-no-window");
  platform::FakeProcessLauncher launcher;
  McpProxyServices services = bundle.services();
  // The fake launcher records each spawn instead of starting a process, so the test can inspect
  // the spawn options.
  services.launcher = &launcher;
  auto runtime = Runtime::current_thread(mcp_proxy_blocking_threads);
  EXPECT_EQ((*runtime)->block_on(run_managed_mcp_proxy(plain_call, services)), Result<int>(0));
  const auto spawned = launcher.spawned();
  // Exactly one process is started, with no console of its own and all three standard streams
  // inherited.
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_TRUE(spawned[0].hide_console);
  for (platform::StdioMode mode : {spawned[0].stdin_mode, spawned[0].stdout_mode, spawned[0].stderr_mode}) {
    EXPECT_EQ(mode, platform::StdioMode::Inherit);
  }
}

// The real proxy process: the runtime's code passes through, nothing reaches standard output,
// and a failure is one line on standard error with code 1.
TEST(McpProxyProcess, PassesTheExitCodeAndWritesNothingToStandardOutput) {
  ProxyBundle bundle("proxy-process");
  // Exit code 7 must come back as the host process's own exit code, with nothing written to either
  // stream.
  set_env("FAKE_MCP_RUNTIME_EXIT", "7");
  auto output =
      bundle.run_process("tessaryn-mcp-proxy-host", {"--mcp-proxy", "--server-name=vscode:a b", "--", "node", "server.js"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status.code, 7);
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_EQ(output->stderr_text, "");
  // The server name containing a space stays one argument through the host's command line.
  EXPECT_EQ(json::parse(read_file(bundle.record()))["args"][2], "--server-name=vscode:a b");

  // Without "--" the call is refused. The host exits with 1 and writes one prefixed line to
  // standard error, still with nothing on standard output.
  output = bundle.run_process("tessaryn-mcp-proxy-host", {"--mcp-proxy", "--server-name=x", "node"});
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status.code, 1);
  EXPECT_EQ(output->stdout_text, "");
  EXPECT_EQ(output->stderr_text,
            "Tessaryn MCP protection could not start: The managed MCP proxy requires an upstream command after --.\n");
  set_env("FAKE_MCP_RUNTIME_EXIT", "0");
}

#ifdef _WIN32
// As the program ships, a GUI program: the runtime it starts has no console window, and what the
// runtime writes reaches the client's pipe. (Wine's null display gives a console program no window
// either way; Windows shows one unless the start says otherwise.)
TEST(McpProxyProcess, AGuiProgramStartsTheRuntimeWithoutAConsoleWindow) {
  ProxyBundle bundle("proxy-gui");
  // Makes the runtime write this text to its standard output. It must come through the GUI host
  // onto the captured pipe unchanged.
  set_env("FAKE_MCP_RUNTIME_SAY", "{\"jsonrpc\":\"2.0\"}");
  auto output = bundle.run_process("tessaryn-mcp-proxy-host-gui", {"--mcp-proxy", "--server-name=cursor:fs", "--", "npx", "fs"});
  set_env("FAKE_MCP_RUNTIME_SAY", "");
  ASSERT_TRUE(output) << output.error();
  EXPECT_EQ(output->status.code, 0) << output->stderr_text;
  EXPECT_EQ(output->stdout_text, "{\"jsonrpc\":\"2.0\"}");
  // The runtime records whether it had a console window, and here it must not.
  EXPECT_FALSE(json::parse(read_file(bundle.record()))["console_window"].get<bool>());
}
#endif

}  // namespace
}  // namespace tessaryn
