// Removing the device: the self-revoke and its receipt, the confirmations that count, the local
// disconnection and the local sign-out, over the fake control plane and a recording agent.
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/logging.hpp"
#include "trust/data_plane_proof.hpp"
#include "trust/self_revoke.hpp"
#include "device_trust_test_support.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;

namespace {

// Drives device removal over the fake control plane: remove_configuration, self_revoke_endpoint
// and sign_out_on_this_device get DisconnectionServices whose callbacks record their names in
// calls, can fail or throw, and report a managed enrollment when managed_file is set. Tests check
// the order of those calls, which vault entries remain (device id, key, revocation-pending mark),
// which requests reached the fake server and what was logged. A receipt is accepted only when
// every rule in it holds. While a revocation is pending, a 410 or 404 reply or a refused
// desktop-agent credential also confirms removal, and any other failure keeps the credentials.
constexpr std::string_view invalid_receipt =
    "Tessaryn returned an invalid endpoint revocation receipt. Local credentials were retained.";
// The same refusal text is expected from both removal and sign-out.
constexpr std::string_view managed =
    "This endpoint is managed. Remove its Tessaryn configuration through device management.";

struct RevokeFixture : tt::EnrolledDeviceFixture {
  // Names of the service callbacks in the order they ran; the tests compare the whole sequence.
  std::vector<std::string> calls;
  // When set, the MCP removal returns this message as its failure.
  std::optional<std::string> mcp_failure;
  bool mcp_throws = false;
  bool managed_file = false;
  // Captures the log text so the tests can search it for exact lines.
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();

  // Routes logging at info level into log for this test; the destructor removes the logger again.
  RevokeFixture() { install_logger(std::make_shared<Logger>(LogFilter::parse("info"), log)); }
  ~RevokeFixture() override { install_logger(nullptr); }

  DisconnectionServices services() {
    DisconnectionServices s;
    s.stop_desktop_agent = [this]() -> Task<Status> {
      calls.push_back("stop");
      co_return Status{};
    };
    // Throwing here lets a test check that an exception from the callback becomes an error instead
    // of escaping.
    s.remove_mcp_client_protection = [this]() -> Status {
      calls.push_back("mcp");
      if (mcp_throws) throw std::runtime_error("rewrite crashed");
      if (mcp_failure) return fail(*mcp_failure);
      return {};
    };
    s.switch_paste_guard_off = [this] { calls.push_back("guard-off"); };
    s.clear_event_queue = [this] { calls.push_back("queue"); };
    // No managed enrollment unless managed_file is set, and then a default ManagedEnrollment.
    s.read_managed_enrollment = [this]() -> Result<std::optional<ManagedEnrollment>> {
      if (!managed_file) return std::optional<ManagedEnrollment>();
      return std::optional<ManagedEnrollment>(ManagedEnrollment{});
    };
    return s;
  }

  Result<bool> remove() { return runtime->block_on(remove_configuration(services(), context())); }
  Result<bool> revoke() { return runtime->block_on(self_revoke_endpoint(services(), context())); }
  Status sign_out() { return runtime->block_on(sign_out_on_this_device(services(), context())); }
  // An in-process proof, after which the process keeps the device key until the identity goes.
  void sign_a_proof() {
    // Signs with a body hash of 64 zeros; the assertion after it shows the process now holds the
    // device key.
    auto headers = sign_data_plane_request(desktop_agent_service, "GET", "/v1/policy", std::string(64, '0'),
                                           tt::vault_sources(vault));
    ASSERT_TRUE(headers) << headers.error();
    ASSERT_TRUE(device_key_held());
  }

  bool enrolled() { return vault.read(VaultEntry::device_id).has_value(); }
  // Reads "requested" while a revocation is pending and the missing-credential text otherwise.
  std::string pending() { return tt::stored_text(vault, VaultEntry::device_revocation_pending); }
  // Any status with body "{}" turns the self-revoke into a failure with that status.
  void refuse_revocation(int status) { routes.set_self_revoke_reply(tt::FakeReply::json(status, "{}")); }
  // With no status the bundle is served normally; the tests treat that as the credential still
  // being accepted.
  void serve_policy_status(std::optional<int> status) {
    tt::PolicyServing serving;
    serving.status = status;
    serving.bundle = tt::minimal_policy_bundle(tt::test_organization_id).dump();
    routes.set_policy(serving);
  }
};

}  // namespace

TEST_F(RevokeFixture, AValidReceiptDisconnectsAfterASignedRequest) {
  sign_a_proof();
  auto removed = remove();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(*removed);
  const auto revokes = routes.revokes();
  ASSERT_EQ(revokes.size(), 1u);
  EXPECT_TRUE(revokes[0].well_formed);
  EXPECT_TRUE(revokes[0].signature_valid);
  // The revoke request carries counter "1" even though a data-plane proof was signed before it.
  EXPECT_EQ(revokes[0].counter, "1");
  // MCP removal runs twice: before the request, and again after the desktop agent stops.
  EXPECT_EQ(calls, (std::vector<std::string>{"mcp", "stop", "mcp", "guard-off", "queue"}));
  EXPECT_FALSE(enrolled());
  EXPECT_EQ(pending(), "<Missing credential: device.revocation-pending>");
  // After the revocation the process no longer holds the device key it cached in sign_a_proof.
  EXPECT_FALSE(device_key_held());
}

TEST_F(RevokeFixture, AReceiptThatBreaksARuleKeepsEverything) {
  ASSERT_TRUE(vault.write(VaultEntry::device_revocation_pending, "requested"));
  struct Case {
    const char* what;
    std::string body;
  };
  const Case cases[] = {
      {"not revoked", R"({"revoked":false,"deviceId":"dev_7f3a2c","revokedAt":"2026-01-31T09:05:02Z","revocationReceiptId":"r1"})"},
      {"another device", R"({"revoked":true,"deviceId":"dev_7f3a2d","revokedAt":"2026-01-31T09:05:02Z","revocationReceiptId":"r1"})"},
      {"no time", R"({"revoked":true,"deviceId":"dev_7f3a2c","revokedAt":"yesterday","revocationReceiptId":"r1"})"},
      {"receipt id", R"({"revoked":true,"deviceId":"dev_7f3a2c","revokedAt":"2026-01-31T09:05:02Z","revocationReceiptId":"r/1"})"},
      {"empty receipt id", R"({"revoked":true,"deviceId":"dev_7f3a2c","revokedAt":"2026-01-31T09:05:02Z","revocationReceiptId":""})"},
  };
  // Each body breaks one rule of the receipt; each gets the same error, and the pending mark and
  // enrolment stay.
  for (const Case& c : cases) {
    routes.set_self_revoke_reply(tt::FakeReply::json(200, c.body));
    auto revoked = revoke();
    ASSERT_FALSE(revoked) << c.what;
    EXPECT_EQ(revoked.error(), invalid_receipt) << c.what;
    EXPECT_TRUE(enrolled());
    EXPECT_EQ(pending(), "requested");
  }
  // A rejected receipt runs no callback and doesn't probe the credential.
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(routes.policy_requests().size(), 0u);
}

TEST_F(RevokeFixture, ADeviceTheControlPlaneNoLongerKnowsDisconnects) {
  for (int status : {410, 404}) {
    // Enrolled again on each pass, because the previous pass removed the device.
    tt::enroll_test_device(vault);
    ASSERT_TRUE(vault.write(VaultEntry::device_revocation_pending, "requested"));
    refuse_revocation(status);
    auto revoked = revoke();
    ASSERT_TRUE(revoked) << status << ": " << revoked.error();
    EXPECT_FALSE(enrolled());
  }
  EXPECT_NE(log->text().find(" INFO tessaryn_desktop_lib::services::enrollment: The control plane reports this device "
                             "is already removed; completing disconnection locally.\n"),
            std::string::npos)
      << log->text();
}

TEST_F(RevokeFixture, AnotherFailureIsConfirmedOnlyByARefusedDesktopAgentCredential) {
  ASSERT_TRUE(vault.write(VaultEntry::device_revocation_pending, "requested"));
  refuse_revocation(500);
  serve_policy_status(std::nullopt);
  // A 500 with a pending mark probes the policy download with a signed proof; the served bundle
  // shows the credential still works, so nothing is removed.
  auto retained = revoke();
  ASSERT_FALSE(retained);
  EXPECT_EQ(retained.error(),
            "Tessaryn returned HTTP 500 Internal Server Error during enrollment. Local credentials were retained and "
            "revocation will be retried.");
  EXPECT_EQ(pending(), "requested");
  EXPECT_TRUE(enrolled());
  ASSERT_EQ(routes.policy_requests().size(), 1u);
  EXPECT_TRUE(routes.policy_requests()[0].proof_valid);

  // Any failure of the download other than a refusal proves nothing either.
  serve_policy_status(500);
  EXPECT_FALSE(revoke());
  EXPECT_TRUE(enrolled());

  // A 401 on the probe is the refusal that confirms the device is gone, so disconnection
  // completes.
  serve_policy_status(401);
  auto confirmed = revoke();
  ASSERT_TRUE(confirmed) << confirmed.error();
  EXPECT_FALSE(enrolled());
}

TEST_F(RevokeFixture, WithoutAPendingMarkTheCredentialIsNotProbed) {
  refuse_revocation(503);
  serve_policy_status(401);
  // Without the pending mark the 401 is never reached: no policy request is made and the device
  // stays.
  EXPECT_FALSE(revoke());
  EXPECT_EQ(routes.policy_requests().size(), 0u);
  EXPECT_TRUE(enrolled());
}

TEST_F(RevokeFixture, AnUnenrolledDeviceIsClearedWithoutARequest) {
  ASSERT_TRUE(vault.remove(VaultEntry::device_id));
  auto removed = remove();
  ASSERT_TRUE(removed) << removed.error();
  // With no device id, no request is sent, MCP removal runs only once, and the leftover private
  // key is removed.
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_EQ(calls, (std::vector<std::string>{"mcp", "stop", "guard-off", "queue"}));
  EXPECT_EQ(tt::stored_text(vault, VaultEntry::device_private_key), "<Missing credential: device.private-key>");
}

TEST_F(RevokeFixture, AManagedDeviceIsRefusedBeforeAnythingHappens) {
  // The managed check runs before anything else, and sign-out gets the same refusal even with a
  // pending mark.
  managed_file = true;
  auto removed = remove();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), managed);
  ASSERT_TRUE(vault.write(VaultEntry::device_revocation_pending, "requested"));
  const Status signed_out = sign_out();
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), managed);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(fake.request_count(), 0u);
  EXPECT_TRUE(enrolled());
}

TEST_F(RevokeFixture, SigningOutNeedsAPendingRevocationAndThenNeedsNoServer) {
  // Sign-out without a pending mark is refused before any callback runs.
  const Status refused = sign_out();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "There is no disconnection in progress on this device. Use Sign out first.");
  EXPECT_TRUE(calls.empty());
  EXPECT_TRUE(enrolled());

  refuse_revocation(500);
  serve_policy_status(503);
  // Revocation fails and the probe gets 503, so the pending mark stays; the server then stops
  // listening.
  auto pending_now = remove();
  ASSERT_FALSE(pending_now);
  EXPECT_EQ(pending(), "requested");
  fake.stop_listening();
  calls.clear();
  sign_a_proof();
  const Status signed_out = sign_out();
  ASSERT_TRUE(signed_out) << signed_out.error();
  EXPECT_FALSE(enrolled());
  EXPECT_FALSE(device_key_held());
  // Local sign-out stops first and runs MCP removal once, then clears the device, its key and the
  // key held in the process, and logs a warning.
  EXPECT_EQ(calls, (std::vector<std::string>{"stop", "mcp", "guard-off", "queue"}));
  EXPECT_NE(log->text().find(" WARN tessaryn_desktop_lib::services::enrollment: Completing sign-out locally without a "
                             "server receipt; the endpoint record may still exist.\n"),
            std::string::npos);
}

TEST_F(RevokeFixture, AnMcpRemovalThatFailsOrDoesNotCompleteKeepsTheCredentials) {
  // A throwing MCP removal gives a generic error and sends no request to the server.
  mcp_throws = true;
  auto crashed = remove();
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error(), "MCP client protection could not be removed safely.");
  EXPECT_EQ(fake.request_count(), 0u);

  mcp_throws = false;
  mcp_failure = "MCP client protection could not be removed.";
  ASSERT_TRUE(vault.write(VaultEntry::device_revocation_pending, "requested"));
  const Status signed_out = sign_out();
  ASSERT_FALSE(signed_out);
  // A returned MCP failure is passed through unchanged, and the device and pending mark are kept.
  EXPECT_EQ(signed_out.error(), *mcp_failure);
  EXPECT_TRUE(enrolled());
  EXPECT_EQ(pending(), "requested");
}
