// The policy download against a fake protection service on loopback: the request as sent, the
// statuses, the limits, and the verified bundle.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"
#include "trust/policy_download.hpp"
#include "device_trust_test_support.hpp"
#include "fake_policy_target.hpp"
#include "testing/support/freed_memory/freed_memory_check.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using namespace std::chrono_literals;

namespace {

// Exercises download_signed_policy and fetch_policy_with_proof against a fake service on loopback,
// through an enrolled-device fixture whose routes object decides how the policy endpoint answers
// and whose fake records every request. The constructor serves an enveloped minimal bundle for the
// test organization, so each test starts from a download that succeeds with version 42. serve
// swaps the bundle or drops the envelope. download and outcome wrap the blocking call, and outcome
// flattens a result into one string a test can compare.
struct DownloadFixture : tt::EnrolledDeviceFixture {
  DownloadFixture() { serve(tt::minimal_policy_bundle(tt::test_organization_id).dump(), true); }

  // Builds a fresh PolicyServing on each call, so any field not set here has its default value
  // rather than one left by an earlier call.
  void serve(std::string bundle, bool enveloped) {
    tt::PolicyServing serving;
    serving.bundle = std::move(bundle);
    serving.enveloped = enveloped;
    routes.set_policy(serving);
  }

  PolicyDownloadTarget target(std::map<std::string, std::string> environment = {}) {
    return policy_target(std::move(environment));
  }

  // The defaults are the test origin and organization, so a caller overrides only the input under
  // test, as InputsAreCheckedBeforeAnythingIsSent does with the URL and the organization.
  PolicyDownloadResult download(PolicyDownloadTarget t, std::string url = std::string(tt::test_ingest_origin),
                                std::string_view organization = tt::test_organization_id) {
    // block_on runs the task to completion on the fixture's runtime, so the caller gets the
    // finished result.
    return runtime->block_on(download_signed_policy(url, SecretString(tt::test_service_credential),
                                                    SecretString(organization), {}, std::move(t)));
  }

  std::string outcome(PolicyDownloadTarget t) {
    auto result = download(std::move(t));
    // A success renders as, for example, "bundle 42". A failure renders as its sentence, with "
    // [refused]" appended only when credential_refused is set, so a string comparison also checks
    // that flag.
    if (result) return "bundle " + result->bundle_version;
    return result.error().sentence + (result.error().credential_refused ? " [refused]" : "");
  }
};

}  // namespace

TEST_F(DownloadFixture, TheRequestCarriesItsHeadersInOrderAndAProofThatVerifies) {
  // The origin carries surrounding spaces, an upper-case host and a trailing slash, yet the
  // download still reaches the fake and succeeds.
  auto result = runtime->block_on(fetch_policy_with_proof(" https://INGEST.example.com/ ",
                                                          SecretString(tt::test_service_credential),
                                                          SecretString(tt::test_organization_id), target()));
  ASSERT_TRUE(result) << result.error().sentence;
  EXPECT_EQ(result->bundle_version, "42");

  const auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/v1/policy");
  std::vector<std::string> ours;
  // Keeps only the authorization header and the prefixed client headers, with names lower-cased
  // and in the order sent, so headers added by the HTTP stack do not disturb the count of ten or
  // the positions checked below.
  for (const auto& [name, value] : requests[0].headers) {
    const std::string lower = ascii_lower(name);
    if (lower == "authorization" || lower.starts_with("x-tessaryn-")) ours.push_back(lower + ": " + value);
  }
  ASSERT_EQ(ours.size(), 10u);
  EXPECT_EQ(ours[0], "authorization: Bearer " + std::string(tt::test_service_credential));
  EXPECT_EQ(ours[1], "x-tessaryn-client-name: Tessaryn Desktop");
  EXPECT_EQ(ours[2], "x-tessaryn-client-version: 0.4.1");
  EXPECT_EQ(ours[3], "x-tessaryn-policy-format: signed-v1");
  // Positions 4 to 9 hold per-device and per-proof values, so only the first and last names are
  // checked here. The fake control plane verifies the proof itself, as recorded in
  // policy_requests.
  EXPECT_TRUE(ours[4].starts_with("x-tessaryn-device-id: "));
  EXPECT_TRUE(ours[9].starts_with("x-tessaryn-proof-timestamp: "));
  const auto checked = routes.policy_requests();
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(checked[0].proof_valid);
  // Pins sha256_hex to a fixed digest of the text null, independent of the download above.
  EXPECT_EQ(sha256_hex(std::string_view("null")), "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
}

// The service credential travels in the Authorization header: none of our copies of it is
// left in freed memory (the HTTP stack's own buffers are its own).
TEST_F(DownloadFixture, TheCredentialLeavesNoCopyInFreedMemory) {
  SecretString credential(tt::test_service_credential);
  SecretString organization(tt::test_organization_id);
  auto t = target();
  const std::string url(tt::test_ingest_origin);
  std::optional<PolicyDownloadResult> result;
  {
    // finish runs inside this scope, right after the download, so the check covers only that call.
    // It is expected to report no freed copy of the credential text.
    tt::FreedMemoryCheck check({tt::test_service_credential});
    // Credential and organization are moved in, so the download owns these copies. result is an
    // optional so that it outlives the check's scope.
    result.emplace(runtime->block_on(
        download_signed_policy(url, std::move(credential), std::move(organization), {}, std::move(t))));
    EXPECT_THAT(check.finish(), ::testing::IsEmpty());
  }
  ASSERT_TRUE(*result) << (*result).error().sentence;
  EXPECT_EQ(routes.policy_requests().size(), 1u);
}

TEST_F(DownloadFixture, StatusesHaveTheirSentencesAndOnlyARefusedCredentialIsTyped) {
  struct Case {
    int status;
    std::string expected;
  };
  const std::string refused =
      "This Desktop agent key is invalid, expired, revoked, or assigned to another environment. [refused]";
  // 401 and 403 both map to the refused sentence with its flag. 429 has its own sentence. Other
  // statuses, such as 404 and 500, fall back to a sentence naming the code.
  const Case cases[] = {
      {401, refused},
      {403, refused},
      {429, "Too many enrollment attempts. Wait before trying again."},
      {404, "The protection service returned HTTP 404."},
      {500, "The protection service returned HTTP 500."},
  };
  for (const Case& c : cases) {
    // Each case replaces the serving configuration, so a status from an earlier case does not
    // carry over.
    tt::PolicyServing serving;
    serving.status = c.status;
    routes.set_policy(serving);
    EXPECT_EQ(outcome(target()), c.expected) << c.status;
  }
}

TEST_F(DownloadFixture, ARedirectIsNotFollowed) {
  // The 302 is reported as a plain status failure, and the fake sees exactly one request, so the
  // redirect target is never fetched.
  fake.reply_next(tt::FakeReply::redirect(302, "https://ingest.example.com/elsewhere"));
  EXPECT_EQ(outcome(target()), "The protection service returned HTTP 302.");
  EXPECT_EQ(fake.request_count(), 1u);
}

TEST_F(DownloadFixture, ReplyLimitsTimeAndReach) {
  tt::FakeReply oversized = tt::FakeReply::json(200, "{}");
  // An announced length one byte over policy_reply_limit, and a body cut short of its announced
  // length, both end in the same invalid-bundle sentence.
  oversized.announced_length = policy_reply_limit + 1;
  fake.reply_next(oversized);
  EXPECT_EQ(outcome(target()), "The protection service returned an invalid policy bundle.");

  tt::FakeReply cut = tt::FakeReply::json(200, std::string(100, ' '));
  cut.announced_length = 1000;
  fake.reply_next(cut);
  EXPECT_EQ(outcome(target()), "The protection service returned an invalid policy bundle.");

  tt::FakeReply stalled = tt::FakeReply::fault(tt::FakeReply::Mode::stall_before_headers);
  // The fake stalls 5000 ms before sending headers while total_timeout is 300 ms, so the timeout
  // sentence must come from the client's own limit.
  stalled.stall = 5000ms;
  fake.reply_next(stalled);
  PolicyDownloadTarget short_wait = target();
  short_wait.total_timeout = 300ms;
  EXPECT_EQ(outcome(std::move(short_wait)), "The protection service did not respond in time.");

  // With nothing listening, the connection fails outright, and that failure has a sentence
  // distinct from the timeout.
  fake.stop_listening();
  EXPECT_EQ(outcome(target()), "Tessaryn could not reach the protection service.");
}

TEST_F(DownloadFixture, TheVerifiedBundleMustPassItsChecksForTheExpectedOrganisation) {
  // A correctly enveloped bundle for another organization is rejected after verification, with its
  // own sentence.
  serve(tt::minimal_policy_bundle("org_other_99").dump(), true);
  EXPECT_EQ(outcome(target()), "This key belongs to a different organization.");

  // The same bundle served bare is accepted by default. The environment switch, even with spaces
  // and upper case, turns it into the unsigned-rejected failure.
  serve(tt::minimal_policy_bundle(tt::test_organization_id).dump(), false);
  EXPECT_EQ(outcome(target()), "bundle 42");
  EXPECT_EQ(outcome(target({{"TESSARYN_REQUIRE_POLICY_SIGNATURES", " TRUE "}})),
            "Signed policy is required, and the service returned an unsigned bundle (unsigned-rejected).");

  // Only expires_at is set, and it lies 65 minutes before the fixture clock's now, so verification
  // reports expired.
  tt::PolicyServing expired;
  expired.bundle = tt::minimal_policy_bundle(tt::test_organization_id).dump();
  expired.expires_at = "2026-01-31T08:00:00Z";
  routes.set_policy(expired);
  EXPECT_EQ(outcome(target()), "The policy bundle signature has expired (expired).");
}

TEST_F(DownloadFixture, InputsAreCheckedBeforeAnythingIsSent) {
  // Each bad input fails with its own sentence and request_count stays zero. Checks of the URL
  // scheme, the organization ID form (a dot is refused) and the credential shape therefore run
  // before any connection.
  auto bad_url = download(target(), "http://ingest.example.com");
  EXPECT_EQ(bad_url.error().sentence, "The protection service must use HTTPS. HTTP is allowed only on this device.");
  auto bad_org = download(target(), std::string(tt::test_ingest_origin), "org.1");
  EXPECT_EQ(bad_org.error().sentence, "Enter the organization ID shown with the Desktop agent key.");
  auto bad_key = runtime->block_on(download_signed_policy(std::string(tt::test_ingest_origin), SecretString("sk_123"),
                                                          SecretString(tt::test_organization_id), {}, target()));
  EXPECT_EQ(bad_key.error().sentence, "Enter an Tessaryn service credential provisioned for this environment.");
  EXPECT_EQ(fake.request_count(), 0u);
}
