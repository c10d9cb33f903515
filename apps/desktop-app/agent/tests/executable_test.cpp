// The real tessaryn-desktop executable, started as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tests/run_agent.hpp"
#include "agent/tests/trust/device_trust_test_support.hpp"
#include "agent/tests/trust/signer_client.hpp"
#include "platform/credential_store.hpp"
#include "platform/process.hpp"
#include "testing/support/test_files.hpp"
#include "testing/support/test_support.hpp"

using namespace tessaryn;
using namespace std::chrono_literals;

namespace {

using tessaryn::testing::agent_executable;
using tessaryn::testing::run_agent;

}  // namespace

TEST(AgentExecutable, FailingProxyWritesItsSentenceAndExitsWithOne) {
  auto out = run_agent({"--mcp-proxy", "--server-name=x", "--", "cmd", "--reset"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text,
            "Tessaryn MCP protection could not start: The packaged JavaScript runtime is unavailable.\n");
}

// The shipped program reads none of the end-to-end tests' settings; the test-hooks copy does.
TEST(AgentExecutable, OnlyTheTestHooksBuildCarriesTheHooks) {
  // Read in pieces: the program image of an unoptimised build is hundreds of megabytes.
  const auto holds_hook_setting = [](const std::filesystem::path& program) {
    const std::string_view setting = "TESSARYN_TEST_HOOKS_DIR";
    std::ifstream in(program, std::ios::binary);
    EXPECT_TRUE(in) << program;
    std::string window;
    std::vector<char> piece(1 << 20);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
      window.append(piece.data(), static_cast<std::size_t>(in.gcount()));
      if (window.find(setting) != std::string::npos) return true;
      window.erase(0, window.size() - std::min(window.size(), setting.size() - 1));
    }
    return false;
  };
  EXPECT_FALSE(holds_hook_setting(agent_executable()));
  auto hooks = agent_executable();
  hooks.replace_filename("tessaryn-desktop-test-hooks" + hooks.extension().string());
  if (!std::filesystem::exists(hooks)) GTEST_SKIP() << "This build has no test-hooks program.";
  EXPECT_TRUE(holds_hook_setting(hooks));
}

#ifndef _WIN32
// A start that cannot build its window shell says why on standard error and fails, and still
// leaves its line in the log.
TEST(AgentExecutable, AStartWithoutADisplayFailsLoudly) {
  namespace fs = std::filesystem;
  const fs::path root = tessaryn::testing::scratch_dir("executable-no-display");
  auto out = run_agent({}, {{"DISPLAY", ""},
                            {"WAYLAND_DISPLAY", ""},
                            {"GDK_BACKEND", "x11"},
                            {"HOME", (root / "home").string()},
                            {"XDG_DATA_HOME", (root / "data").string()},
                            {"XDG_CONFIG_HOME", (root / "config").string()},
                            {"XDG_RUNTIME_DIR", (root / "run").string()},
                            {"TESSARYN_LOG", ""}});
  ASSERT_TRUE(out) << out.error();
  const std::string sentence = "Tessaryn could not start: The display could not be opened.";
  EXPECT_EQ(out->status.code, 1);
  EXPECT_EQ(out->stdout_text, "");
  EXPECT_EQ(out->stderr_text, sentence + "\n");
  const std::string log = tessaryn::testing::read_file(root / "data" / "Tessaryn" / "logs" / "tessaryn-desktop.log");
  EXPECT_NE(log.find(" ERROR tessaryn_desktop_lib: " + sentence + "\n"), std::string::npos) << log;
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
#endif

#ifndef _WIN32
static void write_text(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The shipped program in proxy mode, beside the fake runtime, with an enrolled device in the
// user's credential store: the runtime reaches the program's own loopback signer and gets a
// proof the device key made. (Linux: the store is a file under the data folder the child is
// pointed at; under Wine it would be the prefix's Credential Manager, shared with other tests.)
TEST(AgentExecutable, ProxyModeHandsTheRuntimeTheDevicesSigner) {
  namespace fs = std::filesystem;
  const fs::path root = tessaryn::testing::scratch_dir("executable-proxy");
  const fs::path app = root / "app";
  const fs::path data = root / "data";
  const fs::path config = root / "config";
  fs::create_directories(app);
  // A link, not a copy: the program looks for its runtime beside its own path.
  fs::create_hard_link(agent_executable(), app / "tessaryn-desktop");
  fs::copy_file(tessaryn::testing::executable_dir() / "tessaryn-fake-mcp-runtime", app / "tessaryn-desktop-runtime.exe");
  const std::string script = "// the MCP agent\n";
  write_text(app / "tessaryn-mcp-agent.cjs", script);
  const nlohmann::json manifest{{"schemaVersion", 1},
                                {"product", "Tessaryn Managed MCP Runtime"},
                                {"file", "tessaryn-mcp-agent.cjs"},
                                {"size", script.size()},
                                {"sha256", sha256_hex(script)}};
  write_text(app / "mcp-agent-manifest.json", manifest.dump());
  write_text(config / "com.tessaryn.desktop" / "desktop-agent" / "policy-bundle.json", "{}");

  auto store = platform::make_file_credential_store(data / "com.tessaryn.desktop" / "credentials");
  StatusChangeNotifier signal;
  CredentialVault vault{*store, nullptr, signal};
  const Ed25519PublicKey key = tessaryn::testing::enroll_test_device(vault);
  ASSERT_TRUE(vault.write(VaultEntry::grant_mcp_agent, "tessaryn_sk_" + std::string(40, 'm')));

  const std::string hash = sha256_hex(std::string_view("{}"));
  platform::SpawnOptions options;
  options.program = app / "tessaryn-desktop";
  options.args = {"--mcp-proxy", "--server-name=cursor:fs", "--", "npx", "fs"};
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  options.inherit_environment = true;
  options.environment = {{"XDG_DATA_HOME", data.string()},
                         {"XDG_CONFIG_HOME", config.string()},
                         {"FAKE_MCP_RUNTIME_RECORD", (root / "record.json").string()},
                         {"FAKE_MCP_RUNTIME_SIGN", hash},
                         {"FAKE_MCP_RUNTIME_EXIT", "4"}};
  auto out = platform::run_and_capture(options, 60s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 4) << out->stderr_text;
  EXPECT_EQ(out->stdout_text, "");

  std::ifstream record_file(root / "record.json", std::ios::binary);
  const auto record = nlohmann::json::parse(record_file);
  const auto reply = nlohmann::json::parse(record["signed"].get<std::string>());
  EXPECT_EQ(reply["headers"]["x-tessaryn-grant-id"], tessaryn::testing::test_mcp_grant_id);
  EXPECT_TRUE(tessaryn::testing::proof_headers_verify(reply["headers"], key, "MCP_AGENT", "POST", "/v1/mcp", hash));
  // The counter the child's proof used was stored by the program, in the shared vault (read
  // afresh: a vault keeps what it last read).
  CredentialVault reread{*store, nullptr, signal};
  auto counter = reread.read(VaultEntry::grant_desktop_agent_data_plane_counter);
  ASSERT_TRUE(counter);
  EXPECT_EQ(counter->expose(), reply["headers"]["x-tessaryn-proof-counter"].get<std::string>());
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
#endif
