// The real program (its test-hooks build) on the test's display with a home of its own: browser
// enrolment through the authorization's loopback callback and through a link of the agent's
// scheme handed over by a second launch, and token enrolment.
#include <gtest/gtest.h>

#include "agent/tests/app/installed_agent.hpp"

namespace tessaryn {
namespace {

using testing::InstalledAgent;
using testing::patience;

TEST(EndToEnd, BrowserEnrolmentCompletesThroughTheLoopbackCallback) {
  InstalledAgent device;
  testing::enrol_through_loopback_callback(device);
}

TEST(EndToEnd, BrowserEnrolmentCompletesThroughALinkHandedOverBySecondLaunch) {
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

TEST(EndToEnd, TokenEnrolmentRefusesAnUnknownTokenAndEnrolsWithAGoodOne) {
  InstalledAgent device;
  testing::enrol_with_a_refused_then_a_good_token(device);
}

}  // namespace
}  // namespace tessaryn
