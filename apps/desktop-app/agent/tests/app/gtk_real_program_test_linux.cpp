// The real program (its test-hooks build) on the test's display with a home of its own: browser
// enrolment through the authorization's loopback callback and through a link of the agent's
// scheme handed over by a second launch, token enrolment, and the paste guard deciding on texts
// another X client copies, with notifications on the test's own session bus.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "agent/tests/app/installed_agent.hpp"
#include "platform/clipboard.hpp"
#include "agent/tests/app/gui_test_support_linux.hpp"

namespace tessaryn {
namespace {

using nlohmann::json;
using testing::InstalledAgent;
using testing::patience;

// Real time, bounded: the clipboard and the program are real.
bool eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + patience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::optional<std::string> clipboard_text() {
  auto text = platform::system_clipboard()->read_unicode_text();
  if (!text) return std::nullopt;
  return std::string(text->text.expose());
}

TEST(RealProgram, BrowserEnrolmentCompletesThroughTheLoopbackCallback) {
  InstalledAgent device;
  testing::enrol_through_loopback_callback(device);
}

TEST(RealProgram, BrowserEnrolmentCompletesThroughALinkHandedOverBySecondLaunch) {
  InstalledAgent device;
  ASSERT_NO_FATAL_FAILURE(device.start());
  (void)device.begin_browser_enrollment();

  // The browser hands the approval to the program's scheme: the system starts the program again
  // with the link, and that second process passes it to the running one and ends.
  const std::string link = device.routes.approve(/*custom_scheme=*/true);
  ASSERT_TRUE(link.starts_with("tessaryn:")) << link;
  auto second = platform::run_and_capture(device.launch({link}), patience);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->status.code, 0);

  device.expect_enrolled_with_desktop_grant(device.enrolled_status());
  // One authorization, one exchange of its code.
  EXPECT_EQ(device.routes.exchanges(), 1u);
}

TEST(RealProgram, TokenEnrolmentRefusesAnUnknownTokenAndEnrolsWithAGoodOne) {
  InstalledAgent device;
  testing::enrol_with_a_refused_then_a_good_token(device);
}

TEST(RealProgram, CopiedTextsAreDecidedAndTheStatusListsTheDecisions) {
  ASSERT_TRUE(testing::display_ready) << "no display and no xvfb-run";
  testing::use_private_session_bus();
  testing::FakeNotificationService notifications;
  ASSERT_TRUE(eventually([&] { return notifications.ready(); }));
  InstalledAgent device(json{
      {"marked_decisions",
       json::array({json{{"marker", "MARK-REDACT"},
                         {"decision", {{"action", "redact"}, {"redactedContent", "Call me at [PHONE]"}}}},
                    json{{"marker", "MARK-BLOCK"}, {"decision", {{"action", "block"}}}},
                    json{{"marker", "MARK-COACH"}, {"decision", {{"action", "coach"}}}}})}});
  // The program's own session bus is the test's, where the notifications are recorded.
  device.session_bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string token = "tse_" + std::string(60, 'g');
  device.routes.accept_tokens({token});
  ASSERT_NO_FATAL_FAILURE(device.start());
  const json enrolled = device.bridge->invoke("enroll_with_token", json{{"token", token}});
  ASSERT_TRUE(enrolled.value("ok", false)) << enrolled.dump();

  // Enrolment switched paste protection on: copies are decided once the clipboard guard and the
  // local policy service are healthy (a copy before that is cleared, as it cannot be inspected).
  json status;
  const auto healthy = [&](std::string_view id) {
    const json components = status.value("paste_protection", json::object()).value("components", json::array());
    return std::any_of(components.begin(), components.end(), [&](const json& component) {
      return component.value("id", "") == id && component.value("state", "") == "HEALTHY";
    });
  };
  ASSERT_TRUE(eventually([&] {
    status = device.status();
    return healthy("clipboard-guard") && healthy("policy-service");
  })) << status.dump();

  auto other = platform::open_clipboard_connection();
  const auto copy = [&](const std::string& text) {
    auto copied = other->replace_text(other->sequence_number(), text);
    ASSERT_TRUE(copied && *copied) << text;
  };
  ASSERT_NO_FATAL_FAILURE(copy("MARK-REDACT Call me at 555-0100"));
  EXPECT_TRUE(eventually([] { return clipboard_text() == "Call me at [PHONE]"; })) << clipboard_text().value_or("(none)");
  ASSERT_NO_FATAL_FAILURE(copy("MARK-BLOCK AKIA0000"));
  EXPECT_TRUE(eventually([] { return !platform::system_clipboard()->has_unicode_text(); }));
  const std::size_t shown_before = notifications.seen().size();
  ASSERT_NO_FATAL_FAILURE(copy("MARK-COACH me@example.com"));
  EXPECT_TRUE(eventually([&] { return notifications.seen().size() > shown_before; }));
  EXPECT_EQ(clipboard_text(), "MARK-COACH me@example.com");

  // The page's recent activity lists the three decisions.
  std::vector<std::string> actions;
  EXPECT_TRUE(eventually([&] {
    actions.clear();
    status = device.status();
    for (const auto& event : status.value("paste_protection", json::object()).value("recent", json::array())) {
      if (event.value("action", "") != "allow") actions.push_back(event.value("action", ""));
    }
    std::sort(actions.begin(), actions.end());
    return actions == std::vector<std::string>{"block", "coach", "redact"};
  })) << status.dump();
}

}  // namespace
}  // namespace tessaryn
