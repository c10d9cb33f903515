// The sidecar's status records as the agent reads and checks them, and the record it publishes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/status_signal.hpp"
#include "sidecar/sidecar_control.hpp"
#include "sidecar/sidecar_status.hpp"

namespace tessaryn {
namespace {

using nlohmann::json;

// A complete status that parses and validates: its instanceId i-1 and version 1.4.2 match the
// values ValidityRules passes to validate_agent_control_status.
json good_status() {
  return json::parse(R"({"schemaVersion":1,"service":"tessaryn-desktop-agent","instanceId":"i-1","runtimeMode":"sidecar",
    "lifecycle":"ready","version":"1.4.2","protection":"protected",
    "policy":{"bundleVersion":"7","promptEvidenceEnabled":true,"source":"network","lastSuccessfulSyncAt":null,"lastError":null,
      "blockedApplications":[{"appName":"Chat","executableNames":["chat.exe"],"bundleIds":[],"restrictedActions":["PROMPT_INPUT"],
        "blockMessage":null,"sanctionedAlt":null}]},
    "telemetry":{"queued":2,"deadLetters":0,"lastDeliveryError":"down","lastDeliveryAt":null,
      "activity":{"blocked":1,"redacted":2,"coached":3,"approvalRequested":4,"recent":[]}}})");
}

// Serializes first, so each test goes through the text parser with its duplicate and depth checks
// rather than handing over a tree.
Result<AgentControlStatus> parse(const json& value) { return parse_agent_control_status(value.dump()); }

TEST(SidecarStatus, ReadsTheStatusAndItsDefaults) {
  auto status = parse(good_status());
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->policy.blocked_applications[0].executable_names, std::vector<std::string>{"chat.exe"});
  EXPECT_TRUE(status->policy.prompt_evidence_enabled);

  // Strips the policy to its source and the one blocked application to its name, and adds unknown
  // members at the top and inside activity; all of these are accepted.
  json minimal = good_status();
  minimal["policy"] = {{"source", "cache"}};
  minimal["policy"]["blockedApplications"] = json::array({{{"appName", "Only a name"}}});
  minimal["extra"] = {{"nested", true}};
  minimal["telemetry"]["activity"]["future"] = 1;
  status = parse(minimal);
  ASSERT_TRUE(status) << status.error();
  // Missing members read as defaults: prompt evidence off, no bundle version, empty lists and no
  // block message.
  EXPECT_FALSE(status->policy.prompt_evidence_enabled);
  EXPECT_FALSE(status->policy.bundle_version);
  const auto& app = status->policy.blocked_applications.at(0);
  EXPECT_TRUE(app.executable_names.empty() && app.restricted_actions.empty() && !app.block_message);

  // The array form of the policy: five values leave the blocked applications off.
  json array_policy = good_status();
  // Five positional values parse, while the two-value array among the malformed bodies below does
  // not.
  array_policy["policy"] = json::array({"7", false, "none", nullptr, nullptr});
  status = parse(array_policy);
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->policy.blocked_applications.empty());

  json largest = good_status();
  // The queue count takes the full unsigned 64-bit range, while -1 and 1.5 are refused below.
  largest["telemetry"]["queued"] = std::numeric_limits<std::uint64_t>::max();
  EXPECT_TRUE(parse(largest));
}

TEST(SidecarStatus, RefusesMalformedBodies) {
  auto with = [](const std::function<void(json&)>& change) {
    json value = good_status();
    change(value);
    return value.dump();
  };
  // Each body breaks one rule at parse time: a required member missing or null, a count that is
  // negative or fractional, a schema version of 256, a short policy array, trailing text, or 129
  // nested arrays. A schema version of 2 parses and only fails in ValidityRules.
  const std::string cases[] = {
      with([](json& v) { v["policy"].erase("source"); }),
      with([](json& v) { v["policy"]["blockedApplications"][0].erase("appName"); }),
      with([](json& v) { v["policy"]["blockedApplications"][0]["executableNames"] = nullptr; }),
      with([](json& v) { v["telemetry"]["queued"] = -1; }),
      with([](json& v) { v["telemetry"]["queued"] = 1.5; }),
      with([](json& v) { v["schemaVersion"] = 256; }),
      with([](json& v) { v["policy"] = json::array({"7", false}); }),
      with([](json& v) { v["telemetry"]["activity"].erase("recent"); }),
      with([](json& v) { v["service"] = nullptr; }),
      // A member given twice, deep inside.
      R"({"schemaVersion":1,"schemaVersion":1})",
      good_status().dump() + " x",
      std::string(129, '[') + std::string(129, ']'),
  };
  for (const auto& body : cases) {
    SCOPED_TRACE(body.substr(0, 120));
    EXPECT_FALSE(parse_agent_control_status(body));
  }
  std::string duplicate = good_status().dump();
  // "queued":2 is 10 characters, so the replace swaps exactly that member for two queued members
  // inside telemetry.
  duplicate.replace(duplicate.find("\"queued\":2"), 10, "\"queued\":2,\"queued\":3");
  EXPECT_FALSE(parse_agent_control_status(duplicate));
}

TEST(SidecarStatus, AKeyNoRecordListsMayRepeatAListedKeyMayNot) {
  const std::string good = good_status().dump();
  // Each case puts `members` right after the first `after` of the good status.
  struct Case {
    const char* after;
    const char* members;
    const char* refusal;  // null: reads as the good status
  };
  const Case cases[] = {
      {"{", R"("x":1,"x":[2],)", nullptr},
      {R"("policy":{)", R"("x":{"a":1,"a":2},"x":null,"x":"3",)", nullptr},
      {R"("blockedApplications":[{)", R"("x":true,"x":false,)", nullptr},
      {R"("activity":{)", R"("x":1,"x":1,)", nullptr},
      {"{", R"("service":"tessaryn-desktop-agent",)", "The member \"service\" is given twice."},
      {R"("policy":{)", R"("source":"cache",)", "The member \"policy.source\" is given twice."},
      {R"("blockedApplications":[{)", R"("appName":"Chat",)",
       "The member \"policy.blockedApplications[0].appName\" is given twice."},
      {R"("activity":{)", R"("blocked":1,)", "The member \"telemetry.activity.blocked\" is given twice."},
  };
  const auto expected = parse_agent_control_status(good);
  ASSERT_TRUE(expected);
  for (const Case& c : cases) {
    std::string body = good;
    const std::string after = c.after;
    // Inserts right after the first match, which for "{" is the top-level opening brace. The
    // inserted members end in a comma, so the member that follows stays well-formed.
    body.insert(body.find(after) + after.size(), c.members);
    SCOPED_TRACE(body.substr(0, 200));
    auto status = parse_agent_control_status(body);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(status) << status.error();
      // Repeated unknown keys, even with values of different types, leave a status equal to the
      // good one.
      EXPECT_EQ(*status, *expected);
    } else {
      ASSERT_FALSE(status);
      // The refusal names the repeated member by its dotted path, with an index for array
      // elements.
      EXPECT_EQ(status.error(), c.refusal);
    }
  }
  // The drain and shutdown reply lists its keys exhaustively: any repeat spoils it.
  EXPECT_FALSE(parse_accepted_control_response(R"({"accepted":true,"lifecycle":"draining","x":1,"x":2})"));
  EXPECT_FALSE(parse_accepted_control_response(R"({"accepted":true,"accepted":true,"lifecycle":"draining"})"));
}

TEST(SidecarStatus, ValidityRules) {
  struct Case {
    std::function<void(json&)> change;
    bool valid;
  };
  // 253 bytes is the longest third field of a recent entry that validates; one byte more fails.
  const std::string long_253(253, 'd');
  // Every case parses; only validate_agent_control_status tells them apart, checking against
  // instance i-1 and version 1.4.2.
  const Case cases[] = {
      {[](json&) {}, true},
      {[](json& v) { v["schemaVersion"] = 2; }, false},
      {[](json& v) { v["service"] = "other"; }, false},
      {[](json& v) { v["runtimeMode"] = "standalone"; }, false},
      {[](json& v) { v["instanceId"] = "i-0"; }, false},
      {[](json& v) { v["version"] = " 1.4.2"; }, false},
      {[](json& v) { v["lifecycle"] = "Ready"; }, false},
      {[](json& v) { v["protection"] = "draining"; }, true},
      {[](json& v) { v["protection"] = "off"; }, false},
      {[](json& v) { v["policy"]["source"] = "disk"; }, false},
      {[](json& v) {
         // 24 recent entries validate and 25 do not.
         for (int i = 0; i < 24; ++i) v["telemetry"]["activity"]["recent"].push_back({"t", "d", "a", json::array()});
       },
       true},
      {[](json& v) {
         for (int i = 0; i < 25; ++i) v["telemetry"]["activity"]["recent"].push_back({"t", "d", "a", json::array()});
       },
       false},
      {[&](json& v) { v["telemetry"]["activity"]["recent"].push_back({"t", "d", long_253, json::array()}); }, true},
      {[&](json& v) { v["telemetry"]["activity"]["recent"].push_back({"t", "d", long_253 + "d", json::array()}); }, false},
      {[](json& v) { v["telemetry"]["activity"]["recent"].push_back({std::string(65, 't'), "d", "a", json::array()}); }, false},
      {[](json& v) { v["telemetry"]["activity"]["recent"].push_back({"t", std::string(33, 'd'), "a", json::array()}); }, false},
      {[](json& v) {
         // Sixteen tags of 64 bytes each are the most the fourth field allows; 17 tags, or a
         // single tag of 65 bytes, fail.
         v["telemetry"]["activity"]["recent"].push_back({"t", "d", "a", json(std::vector<std::string>(16, std::string(64, 'x')))});
       },
       true},
      {[](json& v) { v["telemetry"]["activity"]["recent"].push_back({"t", "d", "a", json(std::vector<std::string>(17, "x"))}); }, false},
      {[](json& v) { v["telemetry"]["activity"]["recent"].push_back({"t", "d", "a", json::array({std::string(65, 'x')})}); }, false},
      // Lengths are bytes of UTF-8: 32 two-byte letters are 64 bytes.
      {[](json& v) {
         std::string two_byte;
         // 17 two-byte letters make 34 bytes, over the 32-byte limit of the second field, though
         // the text is only 17 characters long.
         for (int i = 0; i < 17; ++i) two_byte += "\xc3\xa9";
         v["telemetry"]["activity"]["recent"].push_back({"t", two_byte, "a", json::array()});
       },
       false},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    json value = good_status();
    cases[i].change(value);
    auto status = parse(value);
    ASSERT_TRUE(status) << status.error();
    // Validation is a separate step after parsing and takes the expected instance and version as
    // arguments.
    EXPECT_EQ(validate_agent_control_status(*status, "i-1", "1.4.2"), cases[i].valid);
  }
}

TEST(SidecarStatus, AcceptedControlResponseIsStrict) {
  EXPECT_TRUE(parse_accepted_control_response(R"({"accepted":true,"lifecycle":"draining"})"));
  // The array form gives accepted and lifecycle by position.
  EXPECT_TRUE(parse_accepted_control_response(R"([true,"stopping"])"));
  // The object form takes exactly the two keys: an extra key or a missing lifecycle fails, and
  // accepted must be a boolean.
  EXPECT_FALSE(parse_accepted_control_response(R"({"accepted":true,"lifecycle":"draining","extra":1})"));
  EXPECT_FALSE(parse_accepted_control_response(R"({"accepted":true})"));
  EXPECT_FALSE(parse_accepted_control_response(R"({"accepted":"yes","lifecycle":"draining"})"));
}

TEST(AgentStatusRecord, PublishesFromTheStatusAlone) {
  auto status = parse(good_status()).value();
  struct Case {
    std::string lifecycle, protection;
    DesktopServiceState state;
  };
  // The state comes from lifecycle and protection alone. Only ready with protected gives Running;
  // a degraded protection or a draining lifecycle gives Degraded.
  for (const Case& c : {Case{"ready", "protected", DesktopServiceState::Running},
                        Case{"ready", "degraded", DesktopServiceState::Degraded},
                        Case{"draining", "protected", DesktopServiceState::Degraded}}) {
    status.lifecycle = c.lifecycle;
    status.protection = c.protection;
    EXPECT_EQ(desktop_status_from_agent(status, 3).state, c.state);
  }
  status.lifecycle = "ready";
  status.protection = "protected";
  auto record = desktop_status_from_agent(status, 3);
  EXPECT_EQ(record.last_error, "down");  // the delivery error when the policy has none
  EXPECT_EQ(record.restart_count, 3u);
  EXPECT_EQ(record.activity.approval_requested, 4u);
  // A policy error takes precedence over the delivery error, and with neither set no error is
  // published.
  status.policy.last_error = "sync";
  EXPECT_EQ(desktop_status_from_agent(status, 0).last_error, "sync");
  status.policy.last_error.reset();
  status.telemetry.last_delivery_error.reset();
  EXPECT_FALSE(desktop_status_from_agent(status, 0).last_error);
  // Of 24 recent entries the record keeps the first 8, with occurred_at 0 through 7.
  for (int i = 0; i < 24; ++i) status.telemetry.activity.recent.push_back({std::to_string(i), "block", "a", {}});
  record = desktop_status_from_agent(status, 0);
  ASSERT_EQ(record.activity.recent.size(), 8u);
  EXPECT_EQ(record.activity.recent.front().occurred_at, "0");
  EXPECT_EQ(record.activity.recent.back().occurred_at, "7");
}

TEST(AgentStatusRecord, EveryAcceptedStatusHandsItsBlockedApplicationsOnBeforeThePublish) {
  auto runtime = Runtime::current_thread(1).value();
  DesktopStatusCell cell;
  cell.status.last_error = "A failure recorded before.";
  std::vector<std::vector<BlockedApplication>> received;
  // The sink sees the list while the cell still holds the earlier error, which shows it runs
  // before the record replaces that error.
  BlockedApplicationsSink sink = [&](const std::vector<BlockedApplication>& applications) {
    EXPECT_TRUE(cell.status.last_error) << "the list goes on before the record is published";
    received.push_back(applications);
  };
  auto status = parse(good_status()).value();
  // Cleared so that the published record carries no error, and the cleared cell then shows the
  // publish happened.
  status.telemetry.last_delivery_error.reset();
  runtime->block_on(apply_agent_control_status(cell, status, 0, sink));
  EXPECT_FALSE(cell.status.last_error);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0], status.policy.blocked_applications);
  cell.status.last_error = "A failure recorded before.";
  // The same list a second time still reaches the sink.
  runtime->block_on(apply_agent_control_status(cell, status, 0, sink));
  EXPECT_EQ(received.size(), 2u) << "the blocker, not the sidecar, decides whether the list changed";
  // Without a sink the status is still published.
  runtime->block_on(apply_agent_control_status(cell, status, 0));
}

TEST(AgentStatusRecord, UnenrolledMessageIsAnExactSubstring) {
  // The match is a case-sensitive substring. Surrounding text is allowed, but changing one letter
  // fails, and so does an empty message.
  const std::string sentence(device_unenrolled_sentence);
  EXPECT_TRUE(is_device_unenrolled_message("error: " + sentence + " (code 7)"));
  std::string changed = sentence;
  changed[5] = 'D';
  EXPECT_FALSE(is_device_unenrolled_message(changed));
  EXPECT_FALSE(is_device_unenrolled_message(""));
}

}  // namespace
}  // namespace tessaryn
