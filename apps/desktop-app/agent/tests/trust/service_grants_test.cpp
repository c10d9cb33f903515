// Service grants: the signed PREPARE / ACTIVATE / CANCEL exchange against the fake control plane
// (which verifies every proof against the device key and wants rising counters), the checks of
// the replies, the pending entries, the all-or-nothing commit and the start-up resumption.
#include "trust/service_grants.hpp"

#include <gtest/gtest.h>

#include "agent/tests/trust/enrollment_fixture.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::EnrollmentFixture;
using testing::FakeReply;


TEST(ServiceGrantPieces, BindingsNamesAndServiceTexts) {
  EXPECT_EQ(grant_binding_text(90, std::nullopt, std::string("5d8e"), "MCP_AGENT"),
            R"({"expiresInDays":90,"grantId":null,"prepareRequestId":"5d8e","service":"MCP_AGENT"})");
  EXPECT_EQ(grant_binding_text(std::nullopt, std::string("g-1"), std::nullopt, "DESKTOP_AGENT"),
            R"({"expiresInDays":null,"grantId":"g-1","prepareRequestId":null,"service":"DESKTOP_AGENT"})");
  EXPECT_EQ(grant_binding_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  for (std::string_view text : {"DESKTOP_AGENT", "MCP_AGENT", "AI_GATEWAY"}) {
    auto service = parse_endpoint_service(text);
    ASSERT_TRUE(service) << text;
    EXPECT_EQ(endpoint_service_text(*service), text);
  }
  for (std::string_view text : {"desktop_agent", "DESKTOP_AGENT ", "", "OTHER"}) {
    EXPECT_EQ(parse_endpoint_service(text).error(), "Tessaryn returned an unsupported endpoint service.") << text;
  }
  for (std::string_view name : {"app-status", "endpoint-enrollment-status", "desktop-interception", "", "a/b:c_d"}) {
    EXPECT_TRUE(new_event_name(name)) << name;
  }
  for (std::string_view name : {"a b", "a.b", "a\nb"}) EXPECT_FALSE(new_event_name(name)) << name;
  const std::vector<std::string> list{"DESKTOP_AGENT", "MCP_AGENT", "DESKTOP_AGENT"};
  EXPECT_EQ(encode_json_string_list(list).value(), R"(["DESKTOP_AGENT","MCP_AGENT","DESKTOP_AGENT"])");

  GrantProof proof{"d", "7", "t", "n", "s", "MCP_AGENT", std::nullopt, std::string("g"), std::nullopt};
  EXPECT_EQ(dump_json(grant_proof_json(proof)),
            R"({"deviceId":"d","counter":"7","timestamp":"t","nonce":"n","signature":"s","service":"MCP_AGENT","grantId":"g"})");
}

TEST(ServiceGrantPieces, ApprovedServicesAsStored) {
  EnrollmentFixture f;
  EXPECT_EQ(read_approved_services(f.vault).value(), std::vector<std::string>{"DESKTOP_AGENT"});
  const std::string corrupt = "The stored endpoint service approval is corrupt.";
  for (std::string_view stored : {"[]", "[\"OTHER\"]", "{}", "[\"MCP_AGENT\"] x", "[1]"}) {
    ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, stored));
    EXPECT_EQ(read_approved_services(f.vault).error(), corrupt) << stored;
  }
  ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, R"(["MCP_AGENT","MCP_AGENT"])"));
  EXPECT_EQ(read_approved_services(f.vault).value(), (std::vector<std::string>{"MCP_AGENT", "MCP_AGENT"}));
  EXPECT_FALSE(all_approved_services_granted(f.vault).value());
  ASSERT_TRUE(f.vault.write(VaultEntry::grant_mcp_agent, "tessaryn_sk_x"));
  EXPECT_TRUE(all_approved_services_granted(f.vault).value());
}

TEST(ServiceGrants, PreparesAndActivatesEachApprovedServiceInTurnWithVerifiedProofs) {
  EnrollmentFixture f;
  f.enrol_directly(R"(["DESKTOP_AGENT","MCP_AGENT"])");
  auto provisioned = f.run(provision_service_grant(f.ptr()));
  ASSERT_TRUE(provisioned) << provisioned.error();

  const auto calls = f.routes.grant_calls();
  ASSERT_EQ(calls.size(), 4u);
  const std::vector<std::pair<std::string, std::string>> expected{
      {"PREPARE", "DESKTOP_AGENT"}, {"ACTIVATE", "DESKTOP_AGENT"}, {"PREPARE", "MCP_AGENT"}, {"ACTIVATE", "MCP_AGENT"}};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].operation, expected[i].first);
    EXPECT_EQ(calls[i].service, expected[i].second);
    EXPECT_TRUE(calls[i].proof_valid) << calls[i].refusal;
    EXPECT_EQ(calls[i].refusal, "");
    EXPECT_EQ(calls[i].counter, std::to_string(i + 1));
  }
  const auto issued = f.routes.issued_credentials();
  EXPECT_EQ(provisioned->service_credential.expose(), issued.at("DESKTOP_AGENT"));
  EXPECT_EQ(provisioned->organization_id.expose(), "org-acme-0001");
  EXPECT_EQ(provisioned->ingest_origin, "https://ingest.tessaryn.com");
  EXPECT_EQ(f.entry(VaultEntry::grant_mcp_agent), issued.at("MCP_AGENT"));
  EXPECT_EQ(f.entry(VaultEntry::grant_mcp_agent_id), calls[3].grant_id);
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending));
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
  // The policy was fetched once with the desktop agent's credential and the device's proof.
  auto policy = f.data_plane.policy_requests();
  ASSERT_EQ(policy.size(), 1u);
  EXPECT_TRUE(policy[0].proof_valid);
  auto header = [](const testing::CheckedPolicyRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  EXPECT_EQ(header(policy[0], "Authorization"), "Bearer " + issued.at("DESKTOP_AGENT"));
  EXPECT_EQ(header(policy[0], "x-tessaryn-grant-id"), calls[1].grant_id);

  // Everything granted: no grant request, the policy checked again, the credentials again.
  auto again = f.run(provision_service_grant(f.ptr()));
  ASSERT_TRUE(again);
  EXPECT_EQ(f.routes.grant_calls().size(), 4u);
  EXPECT_EQ(f.data_plane.policy_requests().size(), 2u);
}

TEST(ServiceGrants, APolicyThatFailsItsDownloadOrChecksEndsProvisioningWithItsSentence) {
  auto status = [](int code) {
    testing::PolicyServing serving;
    serving.status = code;
    return serving;
  };
  // Signed by the test anchor, but for another organisation.
  testing::PolicyServing other;
  other.bundle = testing::minimal_policy_bundle("org-other-0002").dump();
  struct Case {
    testing::PolicyServing serving;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {status(403), "This Desktop agent key is invalid, expired, revoked, or assigned to another environment."},
      {status(500), "The protection service returned HTTP 500."},
      {other, "This key belongs to a different organization."},
  };
  for (const Case& c : cases) {
    EnrollmentFixture f;
    f.enrol_directly();
    f.data_plane.set_policy(c.serving);
    Status started = f.run(provision_and_start_desktop_agent(f.ptr(), f.state));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.sentence);
    EXPECT_TRUE(f.launched.empty());
    // What was granted stays; the next run checks the policy again.
    EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
  }
}

TEST(ServiceGrants, APrepareReplyThatFailsItsChecksStoresNothingAndCancelsNothing) {
  struct Case {
    std::string reply;
    std::string sentence;
  };
  const std::string key = "tessaryn_sk_" + std::string(40, 'a');
  const std::vector<Case> cases{
      {R"({"grantId":"g1","service":"MCP_AGENT","status":"PREPARED","rawKey":")" + key + R"(","issuedOnce":true})",
       "Tessaryn returned an invalid service grant response."},
      {R"({"grantId":"g1","service":"DESKTOP_AGENT","status":"prepared","rawKey":")" + key + R"(","issuedOnce":true})",
       "Tessaryn returned an invalid service grant response."},
      {R"({"grantId":"g.1","service":"DESKTOP_AGENT","status":"PREPARED","rawKey":")" + key + R"(","issuedOnce":true})",
       "Tessaryn returned an invalid endpoint identifier."},
      {R"({"grantId":"g1","service":"DESKTOP_AGENT","status":"PREPARED","rawKey":")" + key + R"(","issuedOnce":false})",
       "The prepared service credential was not returned. Start enrollment again after the pending grant expires."},
      {R"({"grantId":"g1","service":"DESKTOP_AGENT","status":"PREPARED","rawKey":null,"issuedOnce":true})",
       "The prepared service credential was not returned. Start enrollment again after the pending grant expires."},
      {R"({"grantId":"g1","service":"DESKTOP_AGENT","status":"PREPARED","rawKey":"tessaryn_sk_short","issuedOnce":true})",
       "The Tessaryn service credential format is invalid."},
      {R"({"grantId":"g1","service":"DESKTOP_AGENT","status":"PREPARED"})",
       "Tessaryn returned an invalid enrollment response."},
  };
  for (const Case& c : cases) {
    EnrollmentFixture f;
    f.enrol_directly();
    f.routes.override_grant_reply("PREPARE", FakeReply::json(200, c.reply));
    auto provisioned = f.run(provision_service_grant(f.ptr()));
    ASSERT_FALSE(provisioned) << c.reply;
    EXPECT_EQ(provisioned.error(), c.sentence) << c.reply;
    EXPECT_EQ(f.routes.grant_calls().size(), 1u) << c.reply;
    EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
    EXPECT_FALSE(f.entry(VaultEntry::grant_desktop_agent));
  }
}

TEST(ServiceGrants, AFailedActivationKeepsThePendingGrantForTheNextRunWithAHigherCounter) {
  EnrollmentFixture f;
  f.enrol_directly(R"(["DESKTOP_AGENT","MCP_AGENT"])");
  f.routes.override_grant_reply("ACTIVATE", FakeReply::json(200, R"({"grantId":"x","service":"DESKTOP_AGENT","status":"ACTIVE"})"));
  auto first = f.run(provision_service_grant(f.ptr()));
  EXPECT_EQ(first.error(), "Tessaryn returned an invalid service activation response.");
  ASSERT_TRUE(f.entry(VaultEntry::grant_service_pending_metadata));
  ASSERT_TRUE(f.entry(VaultEntry::grant_service_pending));
  // The second service is not attempted while the first is pending.
  EXPECT_EQ(f.routes.grant_calls().size(), 2u);

  f.routes.override_grant_reply("ACTIVATE", std::nullopt);
  auto second = f.run(provision_service_grant(f.ptr()));
  ASSERT_TRUE(second) << second.error();
  const auto calls = f.routes.grant_calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].operation, "ACTIVATE");
  EXPECT_EQ(calls[2].grant_id, calls[1].grant_id);
  EXPECT_EQ(calls[2].counter, "3");
  EXPECT_TRUE(calls[2].proof_valid);
  EXPECT_EQ(calls[3].operation, "PREPARE");
  EXPECT_EQ(calls[3].service, "MCP_AGENT");
}

TEST(ServiceGrants, APendingCredentialThatCannotBeKeptIsDeletedAndItsGrantCancelled) {
  EnrollmentFixture f;
  f.enrol_directly();
  // Saves: the PREPARE counter, then the pending metadata, which fails.
  f.faulty.fail_save(2);
  auto result = f.run(provision_service_grant(f.ptr()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The service credential was not saved and the prepared grant was cancelled: The operating-system "
            "credential store is unavailable.");
  const auto calls = f.routes.grant_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].operation, "CANCEL");
  EXPECT_TRUE(calls[1].proof_valid) << calls[1].refusal;
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending));

  // The credential write fails after the metadata was written: both are deleted, and without
  // a confirmed cancellation the administrator is asked to revoke.
  f.routes.override_grant_reply("CANCEL", FakeReply::json(500, "{}"));
  f.faulty.fail_save(3);
  auto unconfirmed = f.run(provision_service_grant(f.ptr()));
  EXPECT_EQ(unconfirmed.error(),
            "The service credential was not saved. Tessaryn could not confirm cancellation of the prepared grant; an "
            "administrator should revoke this endpoint before retrying.");
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending));
}

TEST(ServiceGrants, CommitIsAllOrNothingAndLeavesEntriesItCouldNotReadAlone) {
  EnrollmentFixture f;
  ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, R"(["MCP_AGENT"])"));
  // The third write (the thumbprint) fails: the first two get their earlier values back (or
  // go), and no device id is written.
  f.faulty.fail_save(3);
  auto failed = commit_enrollment_credentials(f.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                              std::string(64, 'a'));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "The operating-system credential store is unavailable.");
  EXPECT_EQ(f.entry(VaultEntry::device_approved_services), R"(["MCP_AGENT"])");
  EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id));
  EXPECT_FALSE(f.entry(VaultEntry::device_public_key_thumbprint));
  EXPECT_FALSE(f.entry(VaultEntry::device_id));

  ASSERT_TRUE(commit_enrollment_credentials(f.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                            std::string(64, 'a')));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-1");

  // Earlier values the store would not give (locked) are left alone rather than deleted.
  EnrollmentFixture g;
  g.vault.reset_cache();
  g.faulty.locked_reads = 4;
  g.faulty.fail_save(2);
  auto unknown = commit_enrollment_credentials(g.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                               std::string(64, 'a'));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("These entries were left as they are because their earlier values could not be "
                                 "read: device.approved-services, tenant.organization-id, "
                                 "device.public-key-thumbprint, device.id."),
            std::string::npos)
      << unknown.error();
  EXPECT_EQ(g.entry(VaultEntry::device_approved_services), R"(["DESKTOP_AGENT"])");
  EXPECT_FALSE(g.entry(VaultEntry::device_id));
}

TEST(ServiceGrants, ResumptionDoesNothingForManagedUnenrolledOrFullyGrantedDevices) {
  EnrollmentFixture f;
  f.managed = Result<std::optional<ManagedEnrollment>>(std::nullopt);
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());  // managed
  f.managed.reset();
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());  // not enrolled
  ASSERT_TRUE(f.vault.write(VaultEntry::tenant_organization_id, "org-acme-0001"));
  EXPECT_EQ(f.run(resume_pending_service_activation(f.ptr(), f.state)).error(),
            "The stored endpoint identity is incomplete. Revoke this endpoint in Tessaryn before enrolling it again.");

  f.enrol_directly();
  EXPECT_TRUE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());
  EXPECT_EQ(f.launched, std::vector<std::string>{"org-acme-0001"});
  // Everything granted now: nothing to do, no lock taken, no request.
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());
  EXPECT_EQ(f.routes.grant_calls().size(), 2u);
}

}  // namespace
}  // namespace tessaryn
