// The joined path inside one agent: token enrolment through the page's command, provisioning
// with the policy checked at the fake ingest, the desktop agent started by the real supervisor
// (the fake sidecar, a real child process) with the device's loopback proof signer in its
// bootstrap, the status the page is shown, and sign-out taking it all down again.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "agent/tests/trust/device_trust_test_support.hpp"
#include "agent/tests/trust/enrollment_fixture.hpp"
#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/trust/signer_client.hpp"
#include "app/agent_shell.hpp"
#include "app/background_tasks.hpp"
#include "app/device_trust_operations.hpp"
#include "app/enrollment_operations.hpp"
#include "app/program.hpp"
#include "app/status_events.hpp"
#include "agent/tests/app/blank_operations.hpp"
#include "mcp/mcp_config_rewrite.hpp"
#include "base/encoding.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "sidecar/sidecar_proof_signer.hpp"
#include "testing/support/test_support.hpp"
#include "trust/data_plane_proof.hpp"

namespace tessaryn {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The program's own state, every cell filled: the joined path reaches the guard's.
AppState program_state(AsyncClock& clock) { return create_app_state("event-queue.json", clock); }

struct JoinedAgent : testing::EnrollmentFixture {
  fs::path dir = testing::scratch_dir("joined-path");
  std::shared_ptr<AgentOperations> ops = std::make_shared<AgentOperations>(testing::blank_agent_operations());
  BackgroundTaskServices tasks;
  std::shared_ptr<DesktopSupervisor> supervisor;
  const std::string token = "tse_" + std::string(60, 'g');
  std::atomic<int> mcp_removals = 0;

  JoinedAgent() : EnrollmentFixture(program_state) {
    std::ofstream(dir / "scenario.json", std::ios::binary)
        << json{{"version", "1.4.2"}, {"record_dir", dir.string()}, {"launches", json::array({json::object()})}}
               .dump();
    SupervisorServices supervision;
    // The sidecar's ready wait and status polls run in real time; the enrolment's clock is the
    // fixture's virtual one.
    supervision.clock = &real_async_clock();
    supervision.start_proof_signer = desktop_agent_proof_signer(ProofSignerOptions{testing::vault_sources(vault)});
    supervisor = std::make_shared<DesktopSupervisor>(
        PackagedDesktopAgent{testing::fake_sidecar_path(), dir / "scenario.json", "1.4.2", false}, std::move(supervision));
    state.desktop_supervisor->write(supervisor);
    state.state_dir->write(dir / "state");

    services->launch_desktop_agent = [](AppState s, std::shared_ptr<DesktopAgentCredentials> c) {
      return launch_desktop_agent(std::move(s), std::move(c), start_desktop_agent);
    };
    bind_enrollment_operations(*ops, tasks, ptr());
    DeviceTrustContext trust;
    trust.vault = &vault;
    trust.clock = &clock;
    trust.identity = services->identity;
    trust.control_plane = services->control_plane;
    trust.policy = testing::fake_policy_target(fake, clock);
    trust.policy.proof_sources.vault = &vault;
    trust.policy.proof_sources.clock = &clock;
    // The real rewrite over the test's own profile folder, where no client has a configuration.
    bind_device_trust_operations(*ops, tasks, std::move(trust), [this]() -> Status {
      McpRewriteSources sources = system_mcp_rewrite_sources();
      sources.folders = McpClientFolders{};
      sources.folders.profile = dir / "home";
      auto removed = disable_mcp_client_protection(sources);
      if (!removed) return fail(std::move(removed.error()));
      ++mcp_removals;
      return {};
    });
    shell->install(make_shell_builder(state, ops));
    routes.accept_tokens({token});
  }
  ~JoinedAgent() {
    if (supervisor) (void)shell->runtime().block_on(stop_desktop_agent(supervisor));
  }

  DesktopServiceStatus desktop() { return shell->runtime().block_on(snapshot_desktop_agent_state(supervisor)); }
  bool wait_for(DesktopServiceState wanted) {
    return shell->wait_until([&] { return desktop().state == wanted; });
  }
  AppStatusResponse app_status() {
    StatusSources sources = system_status_sources(clock, {});
    sources.vault = &vault;
    sources.read_managed_enrollment = services->read_managed_enrollment;
    sources.scan_mcp_client_configs = [] { return std::vector<DiscoveredServer>{}; };
    sources.mcp_client_folders = [this] {
      McpClientFolders folders;
      folders.profile = dir / "home";
      return folders;
    };
    auto credentials = collect_credential_status(sources);
    EXPECT_TRUE(credentials) << credentials.error();
    auto status = shell->runtime().block_on(assemble_app_status(shell, state, *credentials, false, sources));
    EXPECT_TRUE(status) << status.error();
    return status.value_or(AppStatusResponse{});
  }
};

TEST(JoinedPath, TokenEnrolmentStartsTheSidecarWithTheDevicesSignerAndRemovalEndsIt) {
  JoinedAgent f;
  EXPECT_FALSE(f.app_status().is_configured);

  const InvokeReply enrolled = f.shell->invoke_and_wait("enroll_with_token", {{"token", f.token}});
  ASSERT_TRUE(enrolled.ok) << enrolled.value.dump();
  ASSERT_TRUE(f.wait_for(DesktopServiceState::Running)) << static_cast<int>(f.desktop().state);

  // Provisioning checked the organisation's policy with the device's own proof.
  const auto policy = f.data_plane.policy_requests();
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_TRUE(policy[0].proof_valid);

  const AppStatusResponse shown = f.app_status();
  EXPECT_TRUE(shown.is_configured);
  EXPECT_EQ(shown.organization_id, "org-acme-0001");
  EXPECT_EQ(shown.desktop_service.state, DesktopServiceState::Running);

  // The sidecar was handed a signer that proves requests with the enrolled device's key.
  const json bootstrap = json::parse(testing::read_text(f.dir / "launch-0.bootstrap"));
  const auto port = bootstrap["dataPlaneProof"]["port"].get<std::uint16_t>();
  const std::string hash = sha256_hex(std::string_view("null"));
  const std::string token = bootstrap["dataPlaneProof"]["token"].get<std::string>();
  const json headers =
      json::parse(testing::SignerClient(port).exchange(testing::sign_request_json(token, "GET", "/v1/policy", hash)))["headers"];
  const std::string device = headers["x-tessaryn-device-id"].get<std::string>();
  EXPECT_EQ(f.entry(VaultEntry::device_id), device);
  EXPECT_EQ(f.entry(VaultEntry::grant_desktop_agent_id), headers["x-tessaryn-grant-id"].get<std::string>());
  const auto key = f.routes.device_keys()(device);
  ASSERT_TRUE(key);
  EXPECT_TRUE(testing::proof_headers_verify(headers, *key, "DESKTOP_AGENT", "GET", "/v1/policy", hash));

  // Removing the configuration (the sign-out with its self-revoke): the sidecar and its signer stop, the device's credentials go, the page shows it.
  const InvokeReply signed_out = f.shell->invoke_and_wait("remove_configuration", json::object());
  ASSERT_TRUE(signed_out.ok) << signed_out.value.dump();
  ASSERT_EQ(f.data_plane.revokes().size(), 1u);
  EXPECT_EQ(f.mcp_removals.load(), 2) << "before the revocation and in the disconnection";
  EXPECT_TRUE(f.data_plane.revokes()[0].signature_valid);
  EXPECT_NE(f.desktop().state, DesktopServiceState::Running);
  EXPECT_FALSE(f.entry(VaultEntry::device_id));
  EXPECT_FALSE(f.entry(VaultEntry::grant_desktop_agent));
  EXPECT_FALSE(f.app_status().is_configured);
  EXPECT_THROW(testing::SignerClient{port}, boost::system::system_error);
}

}  // namespace
}  // namespace tessaryn
