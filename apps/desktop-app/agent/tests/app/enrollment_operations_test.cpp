// The enrolment operations as the agent shell wires them: the commands through the page's
// invocation path, a link of the agent's scheme handed over by a second launch, and the
// start-up resumption, against the fake control plane.
#include "app/enrollment_operations.hpp"

#include <gtest/gtest.h>

#include "agent/tests/app/blank_operations.hpp"
#include "agent/tests/trust/enrollment_fixture.hpp"
#include "app/agent_shell.hpp"
#include "app/program.hpp"

namespace tessaryn {
namespace {

using testing::BrowserFixture;

struct WiredEnrollment : BrowserFixture {
  std::shared_ptr<AgentOperations> ops = std::make_shared<AgentOperations>(testing::blank_agent_operations());
  BackgroundTaskServices tasks;
  WiredEnrollment() : BrowserFixture([](AsyncClock& clock) { return create_app_state("event-queue.json", clock); }) {
    bind_enrollment_operations(*ops, tasks, ptr());
    shell->install(make_shell_builder(state, ops));
  }
};

TEST(EnrollmentOperations, TheEnrolCommandOpensTheBrowserAndASecondLaunchsLinkCompletesIt) {
  WiredEnrollment f;
  const InvokeReply reply = f.shell->invoke_and_wait("begin_browser_enrollment", {{"locale", "fr"}});
  ASSERT_TRUE(reply.ok) << reply.value.dump();
  EXPECT_EQ(reply.value.dump(), R"({"phase":"AWAITING_BROWSER","message":"Complete endpoint authorization in your browser."})");
  ASSERT_EQ(f.shell->opened_urls().size(), 1u);

  // The browser hands the link to a second start of the program.
  f.shell->second_launch({"tessaryn-desktop", f.routes.approve(true)});
  ASSERT_TRUE(f.shell->wait_until([&] {
    for (const auto& e : f.enrolment_events()) {
      if (e.payload["phase"] == "ACTIVE") return true;
    }
    return false;
  }));
  EXPECT_EQ(f.entry(VaultEntry::device_id), "device-7f3a");
  EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
  EXPECT_EQ(f.routes.exchanges(), 1u);
  EXPECT_TRUE(f.shell->window("main")->visible);
}

TEST(EnrollmentOperations, TokenEnrolmentThroughTheCommandAndTheStartUpResumption) {
  WiredEnrollment f;
  f.routes.accept_tokens({"tse_" + std::string(60, 'g')});
  const InvokeReply refused = f.shell->invoke_and_wait("enroll_with_token", {{"token", "tse_" + std::string(60, 'b')}});
  EXPECT_EQ(refused, InvokeReply::failure("This endpoint authorization is invalid, expired, or already used."));

  // Enrolled, but the desktop agent's start failed: the start-up resumption has nothing left to
  // provision, while an enrolled device without its credential is provisioned.
  f.launch_result = fail("The packaged desktop-agent supervisor is unavailable.");
  const InvokeReply good = f.shell->invoke_and_wait("enroll_with_token", {{"token", "tse_" + std::string(60, 'g')}});
  EXPECT_EQ(good, InvokeReply::failure("The packaged desktop-agent supervisor is unavailable."));
  EXPECT_FALSE(f.run(f.tasks.resume_pending_service_activation(f.state)).value());

  ASSERT_TRUE(f.vault.remove(VaultEntry::grant_desktop_agent));
  f.launch_result = Status{};
  EXPECT_TRUE(f.run(f.tasks.resume_pending_service_activation(f.state)).value());
  EXPECT_TRUE(f.entry(VaultEntry::grant_desktop_agent));
  EXPECT_EQ(f.launched.size(), 2u);
}

}  // namespace
}  // namespace tessaryn
