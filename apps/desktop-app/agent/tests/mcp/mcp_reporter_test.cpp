#include "mcp/mcp_reporter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp_test_support.hpp"

#include <atomic>
#include <thread>

#include "base/crypto.hpp"
#include "base/encoding.hpp"
#include "base/json_reader.hpp"
#include "testing/fake_control_plane/fake_control_plane.hpp"
#include "testing/fake_control_plane/fake_ingest.hpp"
#include "agent/tests/trust/device_trust_test_support.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"
#include "testing/support/virtual_clock.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using tessaryn::testing::server;

TEST(McpReportBody, SentInDeclarationOrderAndHashedSorted) {
  struct Case {
    std::vector<DiscoveredServer> servers;
    std::string body;
    std::string canonical;
  };
  const std::vector<Case> cases{
      {{}, R"({"servers":[]})", R"({"servers":[]})"},
      {{server("github", "cursor", "npx", std::nullopt)},
       R"({"servers":[{"name":"cursor: github","command":"npx","tools":[]}]})",
       R"({"servers":[{"command":"npx","name":"cursor: github","tools":[]}]})"},
      {{server("both", "vscode", "node", "https://h:8443")},
       R"({"servers":[{"name":"vscode: both","command":"node","url":"https://h:8443","tools":[]}]})",
       R"({"servers":[{"command":"node","name":"vscode: both","tools":[],"url":"https://h:8443"}]})"},
      {{server(" \t", "\x01", std::nullopt, "https://r")},
       R"({"servers":[{"name":"desktop: unnamed server","url":"https://r","tools":[]}]})",
       R"({"servers":[{"name":"desktop: unnamed server","tools":[],"url":"https://r"}]})"},
  };
  for (const Case& c : cases) {
    const auto report = build_mcp_report(c.servers);
    EXPECT_EQ(report.dump(), c.body);
    EXPECT_EQ(encode_canonical_inventory_json(report), Result<std::string>(c.canonical));
  }
  const auto long_name = build_mcp_report(std::vector{server(std::string(300, 'n'), "cursor", "x", std::nullopt)});
  EXPECT_EQ(long_name["servers"][0]["name"].get<std::string>().size(), 193u);
  EXPECT_EQ(sanitize_inventory_text("  a\x01\x02 b\n\tc  "), "a b c");
  const auto bad = build_mcp_report(std::vector{server("a", "b", std::string("\xFF"), std::nullopt)});
  EXPECT_EQ(encode_canonical_inventory_json(bad), Result<std::string>(fail("The MCP inventory body could not be encoded.")));
}

#ifndef _WIN32
// An enrolled device whose key the fake ingest knows; reports are signed by the device itself.
struct IngestHarness {
  testing::FakeControlPlane fake{testing::FakeControlPlane::Options{.tls = true}};
  std::optional<std::string> credential = "tessaryn_sk_mcp";
  platform::FakeCredentialStore store;
  StatusChangeNotifier signal;
  CredentialVault vault{store, nullptr, signal};
  Ed25519PublicKey device_key = testing::enroll_test_device(vault);

  testing::DeviceKeyLookup device_keys() const {
    return [key = device_key](const std::string& id) -> std::optional<Ed25519PublicKey> {
      if (id != testing::test_device_id) return std::nullopt;
      return key;
    };
  }

  // The fake's certificate names localhost; the origin is the only thing a test changes.
  std::string origin() const { return "https://localhost:" + std::to_string(fake.port()); }
  McpReportServices services() { return services(origin()); }
  McpReportServices services(std::string origin) {
    return McpReportServices{
        .read_mcp_credential = [this]() -> Result<SecretString> {
          if (!credential) return fail("missing");
          return SecretString(*credential);
        },
        .sign_data_plane_request = device_data_plane_signing(testing::vault_sources(vault)),
        .make_transport = [](const HttpClientSettings& settings) {
          HttpTransportTestOptions options;
          options.ca_file = testing::test_certificates().ca_file;
          EXPECT_EQ(settings.user_agent, "Tessaryn-Desktop/0.4.1");
          return make_http_transport(settings, options);
        },
        .ingest_origin = std::move(origin),
    };
  }
};

TEST(McpReportSend, ReachesTheIngestWithItsHeadersAndAVerifiableProof) {
  IngestHarness h;
  testing::FakeInventoryIngest ingest(h.fake, h.device_keys());
  const std::vector servers{server("github", "cursor", "npx", std::nullopt), server("r", "vscode", std::nullopt, "https://r")};
  ASSERT_EQ(send_mcp_inventory_report(servers, h.services()), Status());
  const auto reports = ingest.reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].proof_verified);
  EXPECT_EQ(reports[0].proof.grant_id, testing::test_mcp_grant_id);
  const auto& request = reports[0].request;
  EXPECT_EQ(request.target, "/v1/mcp");
  EXPECT_EQ(request.body, build_mcp_report(servers).dump());
  std::vector<std::string> names;
  for (const auto& [name, value] : request.headers) names.push_back(name);
  const std::vector<std::string> ours{"Authorization",
                                      "x-tessaryn-client-name",
                                      "x-tessaryn-client-version",
                                      "x-tessaryn-device-id",
                                      "x-tessaryn-grant-id",
                                      "x-tessaryn-proof-counter",
                                      "x-tessaryn-proof-nonce",
                                      "x-tessaryn-proof-signature",
                                      "x-tessaryn-proof-timestamp",
                                      "Content-Type"};
  std::vector<std::string> seen;
  for (const auto& name : names) {
    if (std::find(ours.begin(), ours.end(), name) != ours.end()) seen.push_back(name);
  }
  EXPECT_EQ(seen, ours);
  EXPECT_EQ(request.header("Authorization"), "Bearer tessaryn_sk_mcp");
  EXPECT_EQ(request.header("x-tessaryn-client-name"), "Tessaryn Desktop MCP inventory");
  EXPECT_EQ(request.header("x-tessaryn-client-version"), "0.4.1");
}

// The MCP credential travels in the Authorization header: none of our copies of it is left in
// freed memory (the HTTP stack's own buffers are its own).
TEST(McpReportSend, TheCredentialLeavesNoCopyInFreedMemory) {
  IngestHarness h;
  testing::FakeInventoryIngest ingest(h.fake, h.device_keys());
  const std::vector servers{server("github", "cursor", "npx", std::nullopt)};
  auto services = h.services();
  Status sent;
  {
    testing::FreedMemoryCheck check({"tessaryn_sk_mcp"});
    sent = send_mcp_inventory_report(servers, services);
    EXPECT_THAT(check.finish(), ::testing::IsEmpty());
  }
  EXPECT_EQ(sent, Status());
  EXPECT_EQ(ingest.reports().size(), 1u);
}

TEST(McpReportSend, FailureSentences) {
  {
    IngestHarness h;
    testing::FakeInventoryIngest ingest(h.fake, h.device_keys(), 503);
    EXPECT_EQ(send_mcp_inventory_report({}, h.services()), Status(fail("MCP inventory reporting returned HTTP 503.")));
  }
  {
    // Signed by a device the ingest does not know.
    IngestHarness h;
    testing::FakeInventoryIngest ingest(h.fake, [](const std::string&) { return std::optional<Ed25519PublicKey>(); });
    EXPECT_EQ(send_mcp_inventory_report({}, h.services()), Status(fail("MCP inventory reporting returned HTTP 401.")));
    ASSERT_EQ(ingest.reports().size(), 1u);
    EXPECT_TRUE(ingest.reports()[0].proof.present);
  }
  {
    // A device that was signed out signs nothing.
    IngestHarness h;
    testing::FakeInventoryIngest ingest(h.fake, h.device_keys());
    ASSERT_TRUE(h.vault.remove(VaultEntry::device_id));
    EXPECT_FALSE(send_mcp_inventory_report({}, h.services()));
    EXPECT_EQ(h.fake.request_count(), 0u);
  }
  {
    IngestHarness h;
    h.fake.reply_next(testing::FakeReply::redirect(302, "https://elsewhere.example/v1/mcp"));
    EXPECT_EQ(send_mcp_inventory_report({}, h.services()), Status(fail("MCP inventory reporting returned HTTP 302.")));
    EXPECT_EQ(h.fake.request_count(), 1u);
  }
  {
    IngestHarness h;
    h.credential.reset();
    EXPECT_EQ(send_mcp_inventory_report({}, h.services()), Status(fail("The MCP inventory credential is unavailable.")));
    EXPECT_EQ(h.fake.request_count(), 0u);
  }
  {
    IngestHarness h;
    EXPECT_EQ(send_mcp_inventory_report({}, h.services("http://localhost:" + std::to_string(h.fake.port()))),
              Status(fail("MCP inventory must use the configured secure ingest origin.")));
    h.fake.stop_listening();
    EXPECT_EQ(send_mcp_inventory_report({}, h.services()), Status(fail("MCP inventory could not reach Tessaryn.")));
  }
}
#endif

// ---- the schedule on the virtual clock ----

struct ReporterHarness {
  std::unique_ptr<Runtime> rt = Runtime::current_thread(1).value();
  VirtualClock clock;
  SteadyTime start = clock.steady_now();
  std::shared_ptr<Locked<std::optional<SteadyTime>>> last = std::make_shared<Locked<std::optional<SteadyTime>>>();
  std::atomic<bool> supervisor{true};
  std::atomic<bool> credential{true};
  std::atomic<int> scans{0};
  std::atomic<int> stores{0};
  std::atomic<int> sends{0};
  std::vector<Status> answers;  // answer of each send, then success

  ReporterHarness() { clock.set_settle([this] { rt->run_until_idle(); }); }

  void spawn() {
    spawn_detached(*rt, run_mcp_inventory_reporter(McpInventoryReporter{
                            .clock = clock,
                            .has_supervisor = [this] { return supervisor.load(); },
                            .last_success = last,
                            .check_mcp_service_credential = [this] { return credential.load(); },
                            .scan = [this] { ++scans; return std::vector<DiscoveredServer>{}; },
                            .store = [this](std::vector<DiscoveredServer>) { ++stores; },
                            .send = [this](std::vector<DiscoveredServer>) -> Status {
                              const int n = sends++;
                              return n < static_cast<int>(answers.size()) ? answers[static_cast<std::size_t>(n)] : Status();
                            },
                        }));
  }
  void pump_until(const std::function<bool()>& done) { ASSERT_TRUE(testing::pump_until(*rt, done)); }
  void settle() {
    for (int i = 0; i < 50; ++i) {
      rt->run_until_idle();
      std::this_thread::sleep_for(1ms);
    }
  }
};

TEST(McpInventoryReporter, ReportsAtOnceThenAfter900sAndRetriesFailuresEveryTick) {
  ReporterHarness h;
  h.answers = {Status(), Status(fail("MCP inventory reporting returned HTTP 503."))};
  h.spawn();
  h.pump_until([&] { return h.sends == 1 && h.last->get().has_value(); });
  EXPECT_EQ(h.stores, 1);
  // Ticks up to 899 s after the success do nothing.
  for (int i = 0; i < 14; ++i) h.clock.advance(60s);  // 840 s
  h.settle();
  EXPECT_EQ(h.sends, 1);
  h.clock.advance(60s);  // 900 s: reports, and fails
  h.pump_until([&] { return h.sends == 2; });
  h.settle();
  h.clock.advance(60s);  // the failure is tried again on the next tick
  h.pump_until([&] { return h.sends == 3; });
  EXPECT_EQ(h.scans, 3);
}

TEST(McpInventoryReporter, WithoutSupervisorOrCredentialNothingIsScannedOrSent) {
  ReporterHarness h;
  h.supervisor = false;
  h.spawn();
  h.settle();
  h.supervisor = true;
  h.credential = false;
  h.clock.advance(60s);
  h.settle();
  EXPECT_EQ(h.scans, 0);
  EXPECT_EQ(h.sends, 0);
  h.credential = true;
  h.clock.advance(60s);
  h.pump_until([&] { return h.sends == 1; });
}

}  // namespace
}  // namespace tessaryn
