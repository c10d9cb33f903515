// The posture heartbeat: its canonical document, the report schedule on a virtual clock, the
// counter, and what the fake control plane checks of each heartbeat it gets.
#include <gtest/gtest.h>

#include <set>

#include "base/json_writer.hpp"
#include "core/status_signal.hpp"
#include "platform/fakes/fake_credential_store.hpp"
#include "trust/credential_vault.hpp"
#include "trust/posture_heartbeat.hpp"
#include "testing/fake_control_plane/device_trust_routes.hpp"
#include "testing/fake_control_plane/fake_target.hpp"
#include "device_trust_test_support.hpp"

using namespace tessaryn;
namespace tt = tessaryn::testing;
using namespace std::chrono_literals;

namespace {

// Builds the canonical posture document from supervisor and guard states, and drives
// report_endpoint_posture through an enrolled-device fixture whose virtual clock, vault and fake
// routes persist across calls. The fixture keeps one PostureReportState across reports, and that
// state holds the schedule's failure count and retry time. sources() hands each report the current
// supervisor and guard fields, so a test changes posture by editing them. Each report either sends
// a signed heartbeat, which the fake control plane records and checks, or returns without sending.
// sent() counts the recorded heartbeats.
SupervisorPosture running_protected() {
  SupervisorPosture s;
  s.running = true;
  s.protection = "protected";
  s.policy_bundle_version = "12";
  return s;
}

GuardPosture guard_on() {
  GuardPosture g;
  g.enabled = true;
  g.active = true;
  return g;
}

struct HeartbeatFixture : tt::EnrolledDeviceFixture {
  // Shared and lock-wrapped, so successive reports and the concurrent threads below all read and
  // update one schedule state.
  std::shared_ptr<Locked<PostureReportState>> state = std::make_shared<Locked<PostureReportState>>();
  SupervisorPosture supervisor = running_protected();
  GuardPosture guard = guard_on();

  PostureSources sources() {
    PostureSources s;
    // The lambdas capture this and read the fields at call time, so edits made between reports
    // change the next posture.
    s.supervisor = [this]() -> Task<Result<SupervisorPosture>> { co_return supervisor; };
    s.guard = [this] { return guard; };
    return s;
  }
  Status report() { return runtime->block_on(report_endpoint_posture(state, sources(), context())); }
  std::size_t sent() { return routes.heartbeats().size(); }
};

}  // namespace

TEST(PostureDocument, TheCanonicalTextOfARunningProtectedDeviceByteForByte) {
  // Keys are sorted by bytes at every level, the bundle version text 12 becomes the number 12, and
  // osVersion and policySyncedAt are null.
  EXPECT_EQ(build_posture_report(running_protected(), guard_on()).text,
            R"({"agentVersion":"0.4.1","capabilities":{"domainDiscovery":true,"networkSteering":"EXPLICIT_PROXY",)"
            R"("offlineEnforcement":true,"protectedPaste":true,"requestInspection":true,"responseInspection":true,)"
            R"("supportedClients":["OpenAI-compatible clients","Anthropic-compatible clients","Managed MCP stdio clients"]},)"
            R"("coverageMode":"INSPECTED","osVersion":null,"posture":{"bypassDetected":false,"nativeAdapterStatus":"ACTIVE",)"
            R"("policySyncedAt":null,"policyVersion":12,"protectedPaste":"ACTIVE","protectionHealthy":true,"queuedEvents":0}})");
}

TEST(PostureDocument, WithoutASupervisorAndOtherGuardStates) {
  // A default supervisor gives NOT_REPORTING coverage, false inspection capabilities,
  // policyVersion 0, a DEGRADED adapter and DISABLED paste.
  const PostureReport none = build_posture_report(SupervisorPosture{}, GuardPosture{});
  EXPECT_EQ(none.agent_version, "0.4.1");
  EXPECT_EQ(none.coverage_mode, "NOT_REPORTING");
  EXPECT_EQ(none.capabilities["requestInspection"], false);
  EXPECT_EQ(none.capabilities["offlineEnforcement"], false);
  EXPECT_EQ(none.posture["nativeAdapterStatus"], "DEGRADED");
  EXPECT_EQ(none.posture["protectionHealthy"], false);
  EXPECT_EQ(none.posture["policyVersion"], 0);
  EXPECT_EQ(none.posture["protectedPaste"], "DISABLED");

  struct Case {
    GuardPosture guard;
    std::string_view paste;
    bool healthy;
  };
  // With a false first field, paste is UNSUPPORTED. Otherwise, a true third field gives ACTIVE. A
  // false third field with a true second field gives PERMISSION_REQUIRED under REQUIRED and
  // DEGRADED under GRANTED, and both are unhealthy. A false second field gives DISABLED and stays
  // healthy.
  const Case cases[] = {
      {{false, true, true, "GRANTED"}, "UNSUPPORTED", true},
      {{true, true, true, "REQUIRED"}, "ACTIVE", true},
      {{true, true, false, "REQUIRED"}, "PERMISSION_REQUIRED", false},
      {{true, true, false, "GRANTED"}, "DEGRADED", false},
      {{true, false, false, "GRANTED"}, "DISABLED", true},
  };
  for (const Case& c : cases) {
    const PostureReport report = build_posture_report(running_protected(), c.guard);
    EXPECT_EQ(report.posture["protectedPaste"], c.paste);
    EXPECT_EQ(report.posture["protectionHealthy"], c.healthy) << c.paste;
  }
  // A supervisor version replaces the agent version. A bundle version that is not plain digits
  // gives policyVersion 0. Protection must read protected exactly, since Protected gives
  // NOT_REPORTING.
  SupervisorPosture odd = running_protected();
  odd.version = "1.9.0";
  odd.policy_bundle_version = "v12";
  odd.protection = "Protected";
  const PostureReport other = build_posture_report(odd, guard_on());
  EXPECT_EQ(other.agent_version, "1.9.0");
  EXPECT_EQ(other.posture["policyVersion"], 0);
  EXPECT_EQ(other.coverage_mode, "NOT_REPORTING");
}

TEST(CanonicalJson, KeysSortByBytesAndStringsEscapeOnlyWhatTheyMust) {
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["b"] = 1;
  value["a"] = "q\"u\\o/t\xc3\xa9\x1f\b\f\n\r\t";
  // 18446744073709551615 is the largest unsigned 64-bit value and must print in full.
  value["\xc3\xa9"] = nlohmann::ordered_json::array({-3, 18446744073709551615ULL, true, nullptr});
  value["B"] = nlohmann::ordered_json::object();
  EXPECT_EQ(encode_canonical_json(value),
            "{\"B\":{},\"a\":\"q\\\"u\\\\o/t\xc3\xa9\\u001f\\b\\f\\n\\r\\t\",\"b\":1,\"\xc3\xa9\":[-3,18446744073709551615,true,null]}");
  struct Float {
    double value;
    std::string_view text;
  };
  // Floats always show a fraction or an exponent: 1 prints as 1.0, 1e15 still prints as digits
  // while 1e16 uses an exponent, 0.00001 prints plainly while 0.000001 becomes 1e-6, and -0.0
  // keeps its sign.
  const Float floats[] = {{1.0, "1.0"},      {0.1, "0.1"},         {-0.0, "-0.0"},    {1.5e-7, "1.5e-7"},
                          {1e21, "1e21"},    {1e16, "1e16"},       {1e15, "1000000000000000.0"},
                          {123456.789, "123456.789"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
                          {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e308"}};
  for (const Float& f : floats) EXPECT_EQ(encode_canonical_json(nlohmann::json(f.value)), f.text) << f.text;
}

TEST_F(HeartbeatFixture, AHeartbeatIsSignedOverThePostureDigestAndVerifiedByTheControlPlane) {
  ASSERT_TRUE(report());
  const auto heartbeats = routes.heartbeats();
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_TRUE(heartbeats[0].well_formed);
  EXPECT_TRUE(heartbeats[0].signature_valid);
  EXPECT_EQ(heartbeats[0].device_id, tt::test_device_id);
  // The first heartbeat from an empty vault uses counter 1 and stores it back in the vault.
  EXPECT_EQ(heartbeats[0].counter, "1");
  EXPECT_EQ(heartbeats[0].posture_text, build_posture_report(supervisor, guard).text);
  // The timestamp comes from the virtual clock at millisecond precision, and the nonce is 32
  // characters long.
  EXPECT_EQ(heartbeats[0].body["timestamp"], "2026-01-31T09:05:01.000Z");
  EXPECT_EQ(std::string(heartbeats[0].body["nonce"]).size(), 32u);
  EXPECT_EQ(tt::stored_text(vault, VaultEntry::device_heartbeat_counter), "1");
}

TEST_F(HeartbeatFixture, TheScheduleSendsOnChangeOrAfter900SecondsAndBacksOffAfterFailures) {
  ASSERT_TRUE(report());
  EXPECT_EQ(sent(), 1u);
  // With an unchanged posture nothing is sent at 899 s, and a report at exactly 900 s sends again.
  clock.advance(899s);
  ASSERT_TRUE(report());
  EXPECT_EQ(sent(), 1u) << "same posture within 900 s";
  clock.advance(1s);
  ASSERT_TRUE(report());
  EXPECT_EQ(sent(), 2u) << "same posture at 900 s";
  // A changed queued-event count is a new posture and is sent at once.
  supervisor.queued_events = 3;
  ASSERT_TRUE(report());
  EXPECT_EQ(sent(), 3u) << "a changed queue count";

  // Failures: 30, 60, 120, 240, 480, 900, 900 s, and a pending wait holds even a new posture.
  routes.set_heartbeat_reply(tt::FakeReply::json(500, "{}"));
  // The wait starts at 30 s, doubles after each failure and stops at 900 s.
  const std::chrono::seconds waits[] = {30s, 60s, 120s, 240s, 480s, 900s, 900s};
  for (std::size_t i = 0; i < std::size(waits); ++i) {
    supervisor.queued_events += 1;
    const Status failed = report();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Tessaryn returned HTTP 500 Internal Server Error during enrollment.");
    const std::size_t after_failure = sent();
    supervisor.queued_events += 1;
    // One second short of the wait, a changed posture still sends nothing and the report returns
    // success, so a pending retry time outranks a change.
    clock.advance(waits[i] - 1s);
    ASSERT_TRUE(report());
    EXPECT_EQ(sent(), after_failure) << "wait " << i;
    clock.advance(1s);
  }
  // A success clears the failure count and retry time, so the next failure waits 30 s again.
  routes.set_heartbeat_reply(std::nullopt);
  ASSERT_TRUE(report());
  EXPECT_EQ(state->get().consecutive_failures, 0u);
  EXPECT_FALSE(state->get().retry_after);
  routes.set_heartbeat_reply(tt::FakeReply::json(500, "{}"));
  supervisor.queued_events += 1;
  ASSERT_FALSE(report());
  EXPECT_EQ(state->get().retry_after, clock.steady_now() + 30s) << "a success resets the back-off";
}

TEST_F(HeartbeatFixture, RepliesWithoutAJsonBodyFailAndFailuresBeforeSendingLeaveTheScheduleAlone) {
  tt::FakeReply no_content;
  // A 204 with no body counts as a failed send and raises consecutive_failures to 1.
  no_content.status = 204;
  routes.set_heartbeat_reply(no_content);
  const Status empty = report();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "Tessaryn returned an invalid enrollment response.");
  EXPECT_EQ(state->get().consecutive_failures, 1u);

  state->set(PostureReportState{});
  struct Case {
    std::string_view stored;
    std::string_view outcome;
  };
  // A stored 41 yields heartbeat 42. A trailing space makes the stored counter corrupt, and the
  // largest 64-bit value cannot be incremented.
  const Case cases[] = {
      {"41", ""},
      {"41 ", "The endpoint heartbeat counter is corrupt."},
      {"18446744073709551615", "The endpoint heartbeat counter is exhausted."},
  };
  routes.set_heartbeat_reply(std::nullopt);
  for (const Case& c : cases) {
    state->set(PostureReportState{});
    ASSERT_TRUE(vault.write(VaultEntry::device_heartbeat_counter, c.stored));
    const Status outcome = report();
    if (c.outcome.empty()) {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(routes.heartbeats().back().counter, "42");
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.outcome);
      // Counter errors stop the report before sending, so the failure count and retry time are
      // left untouched.
      EXPECT_EQ(state->get().consecutive_failures, 0u);
      EXPECT_FALSE(state->get().retry_after);
    }
  }
}

TEST_F(HeartbeatFixture, AFailedSendStillUsesItsCounterAndConcurrentReportsNeverShareOne) {
  fake.stop_listening();
  ASSERT_FALSE(report());
  // The counter is stored even though the send failed, so that value is never reused.
  EXPECT_EQ(tt::stored_text(vault, VaultEntry::device_heartbeat_counter), "1");
  fake.resume_listening();
  state->set(PostureReportState{});

  std::vector<std::thread> threads;
  // Four threads report at once against the same state. How many heartbeats go out is not
  // asserted, but each recorded one must carry a valid signature and a counter no other carries.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { (void)report(); });
  for (auto& t : threads) t.join();
  std::set<std::string> counters;
  for (const auto& h : routes.heartbeats()) {
    EXPECT_TRUE(h.signature_valid);
    counters.insert(h.counter);
  }
  EXPECT_EQ(counters.size(), routes.heartbeats().size());
}

TEST_F(HeartbeatFixture, AnUnenrolledDeviceSendsNothing) {
  // Without a device ID, the report succeeds without asking the supervisor source or sending any
  // request.
  ASSERT_TRUE(vault.remove(VaultEntry::device_id));
  bool asked = false;
  PostureSources s = sources();
  s.supervisor = [&]() -> Task<Result<SupervisorPosture>> {
    asked = true;
    co_return supervisor;
  };
  ASSERT_TRUE(runtime->block_on(report_endpoint_posture(state, s, context())));
  EXPECT_FALSE(asked);
  EXPECT_EQ(fake.request_count(), 0u);
}
