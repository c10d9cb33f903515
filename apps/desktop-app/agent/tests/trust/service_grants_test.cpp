// Service grants: the signed PREPARE / ACTIVATE / CANCEL exchange against the fake control plane
// (which verifies every proof against the device key and wants rising counters), the checks of
// the replies, the pending entries, the all-or-nothing commit and the start-up resumption.
#include "trust/service_grants.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "agent/tests/trust/enrollment_fixture.hpp"
#include "trust/self_revoke.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::EnrollmentFixture;
using testing::FakeReply;


// The binding text always carries all four members in alphabetical key order and writes an absent
// value as JSON null, so the first example (expiry 90, prepare id "5d8e", no grant id) still has
// "grantId":null and the second has two nulls.
TEST(ServiceGrantPieces, BindingsNamesAndServiceTexts) {
  EXPECT_EQ(grant_binding_text(90, std::nullopt, std::string("5d8e"), "MCP_AGENT"),
            R"({"expiresInDays":90,"grantId":null,"prepareRequestId":"5d8e","service":"MCP_AGENT"})");
  EXPECT_EQ(grant_binding_text(std::nullopt, std::string("g-1"), std::nullopt, "DESKTOP_AGENT"),
            R"({"expiresInDays":null,"grantId":"g-1","prepareRequestId":null,"service":"DESKTOP_AGENT"})");
  EXPECT_EQ(grant_binding_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The three service names parse and print back unchanged, so parsing and printing are inverses
  // over exactly these values.
  for (std::string_view text : {"DESKTOP_AGENT", "MCP_AGENT", "AI_GATEWAY"}) {
    auto service = parse_endpoint_service(text);
    ASSERT_TRUE(service) << text;
    EXPECT_EQ(endpoint_service_text(*service), text);
  }
  // Parsing is exact: lower case, a trailing space, the empty text and an unknown name all get the
  // same sentence, so nothing is trimmed or case-folded.
  for (std::string_view text : {"desktop_agent", "DESKTOP_AGENT ", "", "OTHER"}) {
    EXPECT_EQ(parse_endpoint_service(text).error(), "Tessaryn returned an unsupported endpoint service.") << text;
  }
  // Names of lower-case letters, hyphens, slash, colon and underscore pass, and so does the empty
  // name; the next line shows that a space, a dot or a newline is refused.
  for (std::string_view name : {"app-status", "endpoint-enrollment-status", "desktop-interception", "", "a/b:c_d"}) {
    EXPECT_TRUE(new_event_name(name)) << name;
  }
  for (std::string_view name : {"a b", "a.b", "a\nb"}) EXPECT_FALSE(new_event_name(name)) << name;
  // Duplicates are encoded as they stand and in their order; the list encoder removes nothing.
  const std::vector<std::string> list{"DESKTOP_AGENT", "MCP_AGENT", "DESKTOP_AGENT"};
  EXPECT_EQ(encode_json_string_list(list).value(), R"(["DESKTOP_AGENT","MCP_AGENT","DESKTOP_AGENT"])");

  // Unlike the binding text, the proof JSON leaves out its unset optional members instead of
  // writing null, and its members follow the aggregate's field order, not alphabetical order.
  GrantProof proof{"d", "7", "t", "n", "s", "MCP_AGENT", std::nullopt, std::string("g"), std::nullopt};
  EXPECT_EQ(dump_json(grant_proof_json(proof)),
            R"({"deviceId":"d","counter":"7","timestamp":"t","nonce":"n","signature":"s","service":"MCP_AGENT","grantId":"g"})");
}

// The fixture starts with only DESKTOP_AGENT approved, which is what the first read returns.
TEST(ServiceGrantPieces, ApprovedServicesAsStored) {
  EnrollmentFixture f;
  EXPECT_EQ(read_approved_services(f.vault).value(), std::vector<std::string>{"DESKTOP_AGENT"});
  const std::string corrupt = "The stored endpoint service approval is corrupt.";
  // An empty list, an unknown service, an object, trailing text after the array and a non-string
  // element are each reported with the one corruption sentence.
  for (std::string_view stored : {"[]", "[\"OTHER\"]", "{}", "[\"MCP_AGENT\"] x", "[1]"}) {
    ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, stored));
    EXPECT_EQ(read_approved_services(f.vault).error(), corrupt) << stored;
  }
  // A repeated service is accepted and returned twice, not collapsed.
  ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, R"(["MCP_AGENT","MCP_AGENT"])"));
  EXPECT_EQ(read_approved_services(f.vault).value(), (std::vector<std::string>{"MCP_AGENT", "MCP_AGENT"}));
  // The grant check looks at each approved service's grant entry, so one stored credential for
  // MCP_AGENT satisfies both listed copies.
  EXPECT_FALSE(all_approved_services_granted(f.vault).value());
  ASSERT_TRUE(f.vault.write(VaultEntry::grant_mcp_agent, "tessaryn_sk_x"));
  EXPECT_TRUE(all_approved_services_granted(f.vault).value());
}

// With two services approved, each service is prepared and then activated before the next begins,
// and all four calls share one rising counter (1 to 4), so the counter belongs to the device
// rather than to a service or operation.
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
  // Only the desktop agent's credential comes back to the caller; the other service's credential
  // and the grant id from its ACTIVATE (the fourth call) are left in the vault, and both pending
  // entries are gone after success.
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
  // Returns the value of the first header with exactly this name, or an empty string when there is
  // none.
  auto header = [](const testing::CheckedPolicyRequest& r, std::string_view name) {
    for (const auto& [n, v] : r.headers) {
      if (n == name) return v;
    }
    return std::string();
  };
  // The policy request is authorised by the desktop agent's issued credential and names the grant
  // id of the desktop agent's ACTIVATE, the second call.
  EXPECT_EQ(header(policy[0], "Authorization"), "Bearer " + issued.at("DESKTOP_AGENT"));
  EXPECT_EQ(header(policy[0], "x-tessaryn-grant-id"), calls[1].grant_id);

  // Everything granted: no grant request, the policy checked again, the credentials again.
  auto again = f.run(provision_service_grant(f.ptr()));
  // A second run finds every service granted, sends no grant call (still four), but fetches and
  // checks the policy again (two requests).
  ASSERT_TRUE(again);
  EXPECT_EQ(f.routes.grant_calls().size(), 4u);
  EXPECT_EQ(f.data_plane.policy_requests().size(), 2u);
}

TEST(ServiceGrants, APolicyThatFailsItsDownloadOrChecksEndsProvisioningWithItsSentence) {
  // Builds a policy serving that answers with only the given HTTP status.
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
  // A 403 gets the key sentence, any other failing status the generic sentence with its code, and
  // a valid bundle for another organisation the organisation mismatch.
  const std::vector<Case> cases{
      {status(403), "This Desktop agent key is invalid, expired, revoked, or assigned to another environment."},
      {status(500), "The protection service returned HTTP 500."},
      {other, "This key belongs to a different organization."},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh fixture so that no grant or counter carries over between cases.
    EnrollmentFixture f;
    f.enrol_directly();
    f.data_plane.set_policy(c.serving);
    Status started = f.run(provision_and_start_desktop_agent(f.ptr(), f.state));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.sentence);
    // A failed policy check stops before any agent is launched.
    EXPECT_TRUE(f.launched.empty());
    // What was granted stays; the next run checks the policy again.
    EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
  }
}

// Each reply breaks one check: another service than the one prepared, a lower-case status, a grant
// id with a dot, issuedOnce false, a null key, a key too short for the credential format, and
// missing members.
TEST(ServiceGrants, APrepareReplyThatFailsItsChecksStoresNothingAndCancelsNothing) {
  struct Case {
    std::string reply;
    std::string sentence;
  };
  // A credential of the required prefix plus 40 characters passes the format check, so only the
  // field each case varies makes it fail.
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
  // A rejected PREPARE reply means nothing was accepted, so there is exactly one grant call, no
  // CANCEL, and neither the pending metadata nor the desktop grant is written.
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
  // An ACTIVATE that answers 200 but lacks the fields the check wants is refused as an invalid
  // activation.
  f.routes.override_grant_reply("ACTIVATE", FakeReply::json(200, R"({"grantId":"x","service":"DESKTOP_AGENT","status":"ACTIVE"})"));
  auto first = f.run(provision_service_grant(f.ptr()));
  EXPECT_EQ(first.error(), "Tessaryn returned an invalid service activation response.");
  // Both pending entries survive the refusal so the next run can resume the same grant instead of
  // preparing a new one.
  ASSERT_TRUE(f.entry(VaultEntry::grant_service_pending_metadata));
  ASSERT_TRUE(f.entry(VaultEntry::grant_service_pending));
  // The second service is not attempted while the first is pending.
  EXPECT_EQ(f.routes.grant_calls().size(), 2u);

  // Clearing the override gives the normal ACTIVATE replies back.
  f.routes.override_grant_reply("ACTIVATE", std::nullopt);
  auto second = f.run(provision_service_grant(f.ptr()));
  ASSERT_TRUE(second) << second.error();
  const auto calls = f.routes.grant_calls();
  // Five calls in all: PREPARE and the refused ACTIVATE, the resumed ACTIVATE, then PREPARE and
  // ACTIVATE for MCP_AGENT.
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls[2].operation, "ACTIVATE");
  // The resumed ACTIVATE reuses the stored grant id and signs with counter 3, one above the two
  // used by the first run, so the counter was persisted rather than restarted.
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
  // The pending metadata could not be kept, so the prepared grant is cancelled with a valid proof
  // and the store's own sentence is appended to the explanation.
  auto result = f.run(provision_service_grant(f.ptr()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "The service credential was not saved and the prepared grant was cancelled: The operating-system "
            "credential store is unavailable.");
  const auto calls = f.routes.grant_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].operation, "CANCEL");
  EXPECT_TRUE(calls[1].proof_valid) << calls[1].refusal;
  // After a cancellation neither pending entry may remain.
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending));

  // The credential write fails after the metadata was written: both are deleted, and without
  // a confirmed cancellation the administrator is asked to revoke.
  f.routes.override_grant_reply("CANCEL", FakeReply::json(500, "{}"));
  // The third save, the pending credential, fails now; with CANCEL answering 500 the entries are
  // still deleted but the sentence asks for revocation instead of claiming cancellation.
  f.faulty.fail_save(3);
  auto unconfirmed = f.run(provision_service_grant(f.ptr()));
  EXPECT_EQ(unconfirmed.error(),
            "The service credential was not saved. Tessaryn could not confirm cancellation of the prepared grant; an "
            "administrator should revoke this endpoint before retrying.");
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending_metadata));
  EXPECT_FALSE(f.entry(VaultEntry::grant_service_pending));
}

TEST(ServiceGrants, CommitIsAllOrNothingAndEndsAPendingBrowserAuthorization) {
  EnrollmentFixture f;
  // The earlier values: MCP_AGENT approved and a pending browser authorisation that a successful
  // commit must end.
  ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, R"(["MCP_AGENT"])"));
  ASSERT_TRUE(f.vault.write(VaultEntry::enrollment_browser_pending, R"({"requestId":"req-1"})"));
  // Saves: the four writes, then the deletion of the pending browser authorization. The third
  // (the thumbprint) or the fifth fails: the four entries get their earlier values back (or
  // go), no device id stays, and the pending authorization is still there.
  for (const int failing : {3, 5}) {
    // Each pass arms one failing save; the checks below show the store is put back as it was
    // before the commit.
    f.faulty.fail_save(failing);
    auto failed = commit_enrollment_credentials(f.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                                std::string(64, 'a'));
    ASSERT_FALSE(failed) << failing;
    EXPECT_EQ(failed.error(), "The operating-system credential store is unavailable.");
    // An entry that had an earlier value gets it back, and entries that had none are removed.
    EXPECT_EQ(f.entry(VaultEntry::device_approved_services), R"(["MCP_AGENT"])") << failing;
    EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id)) << failing;
    EXPECT_FALSE(f.entry(VaultEntry::device_public_key_thumbprint)) << failing;
    EXPECT_FALSE(f.entry(VaultEntry::device_id)) << failing;
    EXPECT_TRUE(f.entry(VaultEntry::enrollment_browser_pending)) << failing;
  }

  // Without a fault the commit writes the device id and deletes the pending browser authorisation.
  ASSERT_TRUE(commit_enrollment_credentials(f.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                            std::string(64, 'a')));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-1");
  EXPECT_FALSE(f.entry(VaultEntry::enrollment_browser_pending));
}

TEST(ServiceGrants, ACommitWhoseEarlierValuesCannotBeReadWritesNothing) {
  // The store answers "locked" for the earlier values, and the device id's write would fail:
  // nothing is written, so no half enrolment is left for later enrolments to trip over.
  EnrollmentFixture f;
  ASSERT_TRUE(f.vault.write(VaultEntry::device_approved_services, R"(["MCP_AGENT"])"));
  // The cache is dropped so that the commit's reads of the earlier values reach the store, whose
  // first four reads are set to answer locked.
  f.vault.reset_cache();
  f.faulty.locked_reads = 4;
  f.faulty.fail_save(4);
  auto locked = commit_enrollment_credentials(f.vault, "device-1", "org-acme-0001", R"(["DESKTOP_AGENT"])",
                                              std::string(64, 'a'));
  // The faults are cleared before the checks so that the checks' own reads and the identity check
  // reach the store normally.
  f.faulty.locked_reads = 0;
  f.faulty.fail_in = 0;
  ASSERT_FALSE(locked);
  // The locked sentence, not the write failure's, is reported, so the commit stopped at reading
  // the earlier values before any write.
  EXPECT_EQ(locked.error(), "The operating-system credential store is locked or access was denied.");
  EXPECT_EQ(f.entry(VaultEntry::device_approved_services), R"(["MCP_AGENT"])");
  EXPECT_FALSE(f.entry(VaultEntry::tenant_organization_id));
  EXPECT_FALSE(f.entry(VaultEntry::device_public_key_thumbprint));
  EXPECT_FALSE(f.entry(VaultEntry::device_id));
  // The identity check answers false rather than an error, since no partial identity was left.
  EXPECT_EQ(check_stored_identity_complete(f.vault), Result<bool>(false));
}

// Holds the agent at ACTIVATE: the control plane has activated the grant and answered, and the
// answer waits here until the test releases it. Later ACTIVATEs pass.
struct ActivationGate {
  std::mutex mutex;
  std::condition_variable changed;
  // Set by the held transport; the test waits on it to know ACTIVATE has been answered.
  bool arrived = false;
  // Once set it stays set, which is why any later ACTIVATE passes the gate without waiting.
  bool released = false;

  // Marks the arrival, wakes the waiting test, then blocks the calling transport until release.
  void hold() {
    std::unique_lock lock(mutex);
    arrived = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  }
  // Gives up after 20 seconds and returns false, so a run that never reaches ACTIVATE fails the
  // test instead of hanging it.
  bool wait_arrived() {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return arrived; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
};

class GatedTransport final : public HttpTransport {
 public:
  GatedTransport(std::unique_ptr<HttpTransport> inner, std::shared_ptr<ActivationGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}
  HttpOutcome send(const HttpRequest& request) override {
    // The request is sent first and the hold comes after the reply, so the control plane has
    // already activated the grant when the agent stalls.
    HttpOutcome outcome = inner_->send(request);
    if (request.url.ends_with("/activate")) gate_->hold();
    return outcome;
  }

 private:
  std::unique_ptr<HttpTransport> inner_;
  std::shared_ptr<ActivationGate> gate_;
};

// A device being provisioned, held at ACTIVATE, while the user removes it or signs out.
struct OverlapFixture : EnrollmentFixture {
  // Shared with every transport the factory makes, so whichever transport sends ACTIVATE is held
  // by the same gate.
  std::shared_ptr<ActivationGate> gate = std::make_shared<ActivationGate>();
  // Set by the stop callback to how many launches had happened when the agent was stopped.
  std::size_t launches_when_stopped = 0;
  std::thread provisioning;

  OverlapFixture() {
    enrol_directly();
    // Wraps the fixture's transport factory; a failure to make the inner transport is returned as
    // it is.
    auto make = services->control_plane.make_transport;
    services->control_plane.make_transport =
        [make, gate = gate](const HttpClientSettings& settings) -> Result<std::unique_ptr<HttpTransport>> {
      auto inner = make(settings);
      if (!inner) return inner;
      return std::unique_ptr<HttpTransport>(std::make_unique<GatedTransport>(std::move(*inner), gate));
    };
  }
  ~OverlapFixture() {
    // Released before the join; otherwise a thread still held at the gate would never end and the
    // join would hang.
    gate->release();
    if (provisioning.joinable()) provisioning.join();
  }

  // The start-up resumption, on its own thread, until it waits at the gate.
  void start_provisioning() {
    // Runs the start-up resumption on its own thread and asserts it got as far as the held
    // ACTIVATE.
    provisioning = std::thread([this] { (void)run(resume_pending_service_activation(ptr(), state)); });
    ASSERT_TRUE(gate->wait_arrived());
  }

  DisconnectionServices disconnection() {
    DisconnectionServices s;
    // Records the launch count under the fixture's mutex, since the provisioning thread may be
    // launching.
    s.stop_desktop_agent = [this]() -> Task<Status> {
      {
        std::lock_guard lock(mutex);
        launches_when_stopped = launched.size();
      }
      co_return Status{};
    };
    // The other disconnection steps succeed without doing anything, and no managed enrollment is
    // reported.
    s.remove_mcp_client_protection = [] { return Status{}; };
    s.switch_paste_guard_off = [] {};
    s.clear_event_queue = [] {};
    s.read_managed_enrollment = [] { return Result<std::optional<ManagedEnrollment>>(std::nullopt); };
    // The same lock the provisioning run holds, which is what makes the disconnection wait for
    // that run.
    s.activation_lock = state.activation_lock;
    s.clock = &clock;
    return s;
  }
  DeviceTrustContext context() {
    DeviceTrustContext c;
    c.vault = &vault;
    c.clock = &clock;
    c.identity = services->identity;
    c.control_plane = services->control_plane;
    return c;
  }
};

TEST(ServiceGrants, RemovalOrSignOutDuringProvisioningWaitsForTheRunAndLeavesNothingOfTheDevice) {
  // The same overlap is checked for removal and for sign-out; sign-out starts with a revocation
  // already requested.
  for (const bool sign_out : {false, true}) {
    SCOPED_TRACE(sign_out ? "sign-out" : "removal");
    OverlapFixture f;
    if (sign_out) {
      ASSERT_TRUE(f.vault.write(VaultEntry::device_revocation_pending, "requested"));
    }
    f.start_provisioning();

    std::atomic<bool> answered{false};
    Status outcome;
    std::thread removing([&] {
      if (sign_out) {
        outcome = f.run(sign_out_on_this_device(f.disconnection(), f.context()));
      } else {
        auto removed = f.run(remove_configuration(f.disconnection(), f.context()));
        outcome = removed ? Status{} : Status(fail(removed.error()));
      }
      answered = true;
    });
    // The removal waits for the run in progress (had it not, it would have answered already).
    EXPECT_TRUE(f.shell->wait_until([&] { return answered || f.state.activation_lock->waiting() > 0; }));
    EXPECT_FALSE(answered);
    // Releasing lets provisioning finish; only then can the disconnection take the lock and run.
    f.gate->release();
    f.provisioning.join();
    removing.join();

    ASSERT_TRUE(outcome) << outcome.error();
    // Every vault entry is gone, including what the finished provisioning run wrote.
    for (VaultEntry entry : all_vault_entries()) {
      EXPECT_FALSE(f.entry(entry)) << vault_entry_name(entry);
    }
    // The desktop agent the run started is stopped by the disconnection that followed it.
    EXPECT_EQ(f.launched.size(), 1u);
    // The stop saw the run's one launch, so the disconnection ran after provisioning had started
    // the agent.
    EXPECT_EQ(f.launches_when_stopped, 1u);
  }
}

TEST(ServiceGrants, ARemovalThatCannotWaitForProvisioningAnswersSoAndChangesNothing) {
  OverlapFixture f;
  f.start_provisioning();
  // The count before the removal starts; the wait below needs the removal both queued on the lock
  // and sleeping on the test clock, so that advancing the clock by the wait limit ends exactly
  // that sleep.
  const std::size_t sleepers = f.clock.sleepers();
  Result<bool> removed = false;
  std::thread removing([&] { removed = f.run(remove_configuration(f.disconnection(), f.context())); });
  ASSERT_TRUE(f.shell->wait_until(
      [&] { return f.state.activation_lock->waiting() > 0 && f.clock.sleepers() > sleepers; }));
  f.clock.advance(activation_wait_limit);
  removing.join();
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Tessaryn is still connecting this device. Try again when the connection has finished.");
  // A removal that gave up writes no pending revocation and sends no revoke.
  EXPECT_FALSE(f.entry(VaultEntry::device_revocation_pending));
  EXPECT_TRUE(f.data_plane.revokes().empty());

  // Once released, the held run completes, leaving the device id and the desktop grant in place.
  f.gate->release();
  f.provisioning.join();
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
}

TEST(ServiceGrants, ResumptionDoesNothingForManagedUnenrolledOrFullyGrantedDevices) {
  EnrollmentFixture f;
  // With a managed enrollment reported the resumption does nothing and answers false.
  f.managed = Result<std::optional<ManagedEnrollment>>(std::nullopt);
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());  // managed
  f.managed.reset();
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());  // not enrolled
  // An organisation id alone is a partial identity, which the resumption reports instead of
  // skipping.
  ASSERT_TRUE(f.vault.write(VaultEntry::tenant_organization_id, "org-acme-0001"));
  EXPECT_EQ(f.run(resume_pending_service_activation(f.ptr(), f.state)).error(),
            "The stored endpoint identity is incomplete. Revoke this endpoint in Tessaryn before enrolling it again.");

  f.enrol_directly();
  // After direct enrolment the resumption grants the desktop agent and launches it for the
  // enrolled organisation.
  EXPECT_TRUE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());
  EXPECT_EQ(f.launched, std::vector<std::string>{"org-acme-0001"});
  // Everything granted now: nothing to do, no lock taken, no request.
  EXPECT_FALSE(f.run(resume_pending_service_activation(f.ptr(), f.state)).value());
  // Still two grant calls: the last run sent nothing because every approved service was granted.
  EXPECT_EQ(f.routes.grant_calls().size(), 2u);
}

}  // namespace
}  // namespace tessaryn
