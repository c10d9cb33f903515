// The real tessaryn-desktop.exe launched while an instance runs: it hands its arguments over
// and ends with 0. This test holds the instance name itself, standing in for the running agent.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "app/app_config.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;

TEST(Win32Launch, ASecondLaunchForwardsItsLinkAndExitsZero) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<platform::ForwardedLaunch> received;
  const AppContext context = build_app_context();
  auto claim = platform::claim_single_instance(context.identity.identifier, {"running.exe"}, "C:\\",
                                               [&](platform::ForwardedLaunch launch) {
                                                 std::lock_guard lock(mutex);
                                                 received = std::move(launch);
                                                 arrived.notify_all();
                                               });
  ASSERT_TRUE(claim) << claim.error();
  if (!claim->primary) GTEST_SKIP() << "Another instance of the agent runs in this session.";

  const std::string link = "tessaryn://device-authorization?code=abc&state=xyz";
  platform::SpawnOptions options;
  options.program = testing::executable_dir() / "tessaryn-desktop.exe";
  options.args = {link};
  options.stdout_mode = platform::StdioMode::Pipe;
  options.stderr_mode = platform::StdioMode::Pipe;
  options.inherit_environment = true;
  auto out = platform::run_and_capture(options, 60s);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->status.code, 0) << out->stderr_text;
  EXPECT_EQ(out->stderr_text, "");

  std::unique_lock lock(mutex);
  // A generous guard against a hang, not a timing check: the message was sent before the exit.
  ASSERT_TRUE(arrived.wait_for(lock, 30s, [&] { return received.has_value(); }));
  ASSERT_EQ(received->arguments.size(), 2u);
  EXPECT_TRUE(received->arguments[0].ends_with("tessaryn-desktop.exe")) << received->arguments[0];
  EXPECT_EQ(received->arguments[1], link);
}

}  // namespace
}  // namespace tessaryn
