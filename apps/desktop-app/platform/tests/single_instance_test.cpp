/*
 * Tests claim_single_instance and the message it sends. The first claim of a name gets a primary
 * hold whose thread hands each later launch to a handler. Each later claim sends its arguments and
 * working folder there and reports itself forwarded. Inbox is such a handler: it queues launches
 * so the test thread can wait for them. For cases across processes, start_role starts this
 * executable again with two environment variables, which make SingleInstanceChild.Role run a claim
 * and print "result=...", and read_result parses that line from the piped stdout. Outside Windows,
 * a global environment first points XDG_RUNTIME_DIR at a scratch folder that the child roles
 * inherit.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <random>
#include <thread>
#ifndef _WIN32
#include <stdlib.h>
#endif

#include "platform/path_utf8.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn::platform {
namespace {

// What the child role forwards: spaces, quotes, backslashes and text beyond ASCII.
const std::vector<std::string> child_arguments = {
    "tessaryn-desktop", "tessaryn://device-authorization?code=a%20b&state=x", "with space",
    "quote \" and \\ back\\", "\xC3\xBCn\xC3\xAF c\xC3\xB6" "d\xC3\xA9", ""};

// If the role variable is set, the process is a child role. PrivateRuntimeFolder then keeps the
// runtime folder the child inherited instead of making a new one.
constexpr const char* role_variable = "TESSARYN_SINGLE_INSTANCE_ROLE";
constexpr const char* name_variable = "TESSARYN_SINGLE_INSTANCE_NAME";

// Two random draws keep names apart between tests and runs, so a hold left from one test cannot
// answer another test's claim.
std::string unique_name() {
  std::random_device random;
  return "com.tessaryn.test." + std::to_string(random()) + std::to_string(random());
}

// Collects forwarded launches from the hold's thread.
class Inbox {
 public:
  // The handler captures this, so the Inbox must outlive every hold that uses it. Each test
  // declares the Inbox before the claim, so the hold is destroyed first.
  ForwardedLaunchHandler handler() {
    return [this](ForwardedLaunch launch) {
      std::lock_guard lock(mutex_);
      launches_.push_back(std::move(launch));
      changed_.notify_all();
    };
  }
  // Returns nullopt after 20 seconds, so a launch that never arrives fails the test instead of
  // hanging it.
  std::optional<ForwardedLaunch> next() {
    std::unique_lock lock(mutex_);
    // The predicate is checked before waiting and after each wake-up, which covers launches pushed
    // earlier and spurious wake-ups.
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return !launches_.empty(); })) {
      return std::nullopt;
    }
    auto launch = std::move(launches_.front());
    launches_.pop_front();
    return launch;
  }
  // Used after a release to show that no stray launch reached the old handler.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return launches_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<ForwardedLaunch> launches_;
};

// This test program started again in one of the roles below.
Result<ChildProcess> start_role(const std::string& role, const std::string& name,
                                const std::filesystem::path& cwd) {
  // The child is this same binary, filtered to the role test. It inherits the parent's
  // environment, so XDG_RUNTIME_DIR reaches it along with the role and name.
  SpawnOptions options;
  options.program = tessaryn::testing::executable_path();
  options.args = {"--gtest_filter=SingleInstanceChild.Role"};
  options.inherit_environment = true;
  options.environment = {{role_variable, role}, {name_variable, name}};
  options.working_directory = cwd;
  options.stdout_mode = StdioMode::Pipe;
  return spawn(options);
}

// Reads the child's output until the line "result=..." and returns its value.
std::string read_result(ChildProcess& child) {
  // Output accumulates across reads because "result=" and its newline may arrive in separate
  // chunks.
  std::string output;
  char buffer[512];
  for (;;) {
    const auto at = output.find("result=");
    if (at != std::string::npos) {
      const auto end = output.find('\n', at);
      if (end != std::string::npos) {
        // 7 is the length of "result=", so the value runs from just after it up to the newline.
        std::string result = output.substr(at + 7, end - at - 7);
        if (result.ends_with('\r')) result.pop_back();  // a text-mode stream on Windows
        return result;
      }
    }
    auto got = child.read_stdout(buffer);
    // End of stream or a read error before a full line returns text that carries the output seen,
    // so it shows in the failed comparison.
    if (!got || *got == 0) return "no result in: " + output;
    output.append(buffer, *got);
  }
}

#ifndef _WIN32
// Sockets go to a runtime folder of this run rather than the fallback under /tmp; the roles
// started by the tests inherit it.
class PrivateRuntimeFolder : public ::testing::Environment {
 public:
  // Skipped in child roles, so they use the parent's folder and find the same sockets.
  void SetUp() override {
    if (std::getenv(role_variable) != nullptr) return;
    const auto folder = tessaryn::testing::scratch_dir("runtime");
    // Owner-only permissions keep the folder private; the Linux tests show a folder open to all is
    // passed over for one under /tmp.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
  }
};
// Registering during static initialisation makes SetUp run before any test.
const auto* const runtime_folder = ::testing::AddGlobalTestEnvironment(new PrivateRuntimeFolder);
#endif

TEST(SingleInstanceChild, Role) {
  const char* role = std::getenv(role_variable);
  const char* name = std::getenv(name_variable);
  // Run directly, without the variables, the test only skips.
  if (role == nullptr || name == nullptr) GTEST_SKIP() << "a role of the process tests, run by them";
  const std::string cwd = path_to_utf8(std::filesystem::current_path()).value();
  // Claims with child_arguments and the process's actual working folder, so the parent can check
  // both.
  auto claim = claim_single_instance(name, child_arguments, cwd, [](ForwardedLaunch) {});
  // "nothing" covers a claim that succeeded but neither forwarded nor got a hold.
  std::string result = !claim ? "failed: " + claim.error()
                       : claim->forwarded ? "forwarded"
                       : claim->primary  ? "primary"
                                         : "nothing";
  std::printf("result=%s\n", result.c_str());
  // The flush lets the parent read the line while a "hold" child sleeps with the name held.
  std::fflush(stdout);
  if (std::string(role) == "hold" && claim && claim->primary) {
    // Held until the parent kills this process.
    std::this_thread::sleep_for(std::chrono::minutes(5));
  }
}

TEST(SingleInstanceMessage, RoundTripsAndRefusesMalformedText) {
  const ForwardedLaunch launch{child_arguments, "C:\\Users\\x y"};
  const std::string text = encode_forwarded_launch(launch);
  // Pins the exact wire text: arguments before cwd, no whitespace.
  EXPECT_EQ(encode_forwarded_launch({{"a"}, "/"}), R"({"arguments":["a"],"cwd":"/"})");
  EXPECT_EQ(decode_forwarded_launch(text), Result<ForwardedLaunch>(launch));

  // Each must be refused: wrong types or missing keys, a null cwd, trailing text, a cwd that
  // pushes the message past single_instance_message_limit, an embedded NUL, duplicate keys, and
  // bytes before the opening brace.
  const std::string malformed[] = {
      "", "[]", "{}", R"({"arguments":["a"]})", R"({"cwd":"/"})", R"({"arguments":"a","cwd":"/"})",
      R"({"arguments":[1],"cwd":"/"})", R"({"arguments":[],"cwd":null})", R"({"arguments":[],"cwd":"/"} x)",
      R"({"arguments":[],"cwd":")" + std::string(single_instance_message_limit, 'a') + "\"}",
      // What the plain parser let through.
      R"({"arguments":[],"cwd":"/"})" + std::string(1, '\0') + "trailing",
      R"({"arguments":["a"],"cwd":"/","arguments":["b"]})",
      R"({"arguments":[],"cwd":"/","cwd":"C:\\"})",
      "\xEF\xBB\xBF" R"({"arguments":[],"cwd":"/"})",
  };
  for (const auto& message : malformed) {
    SCOPED_TRACE(message.substr(0, 60));
    EXPECT_FALSE(decode_forwarded_launch(message));
  }
}

TEST(SingleInstance, TheFirstClaimIsPrimaryAndLaterOnesForwardUntilItIsReleased) {
  const std::string name = unique_name();
  Inbox inbox;
  // Only this first claim's handler, the Inbox, receives launches; the handlers of later claims
  // are never called.
  auto first = claim_single_instance(name, {"first"}, "/", inbox.handler());
  ASSERT_TRUE(first) << first.error();
  ASSERT_NE(first->primary, nullptr);
  EXPECT_FALSE(first->forwarded);

  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> arguments = {"second", std::to_string(i)};
    auto second = claim_single_instance(name, arguments, "/work dir", [](ForwardedLaunch) {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->forwarded);
    EXPECT_EQ(second->primary, nullptr);
    auto received = inbox.next();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, (ForwardedLaunch{arguments, "/work dir"}));
  }

  // Releasing the hold frees the name, so the next claim becomes primary instead of forwarding.
  first->primary.reset();
  auto again = claim_single_instance(name, {"third"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(again) << again.error();
  EXPECT_NE(again->primary, nullptr);
  // Nothing reached the old Inbox after the release.
  EXPECT_EQ(inbox.size(), 0u);
}

TEST(SingleInstance, ASecondProcessHandsItsArgumentsAndFolderToTheFirst) {
  const std::string name = unique_name();
  Inbox inbox;
  auto first = claim_single_instance(name, {"first"}, "/", inbox.handler());
  ASSERT_TRUE(first && first->primary);

  const auto folder = tessaryn::testing::scratch_dir("single-instance cwd");
  // The child runs in a scratch folder whose name has a space; the forwarded cwd must be that
  // folder.
  auto child = start_role("forward", name, folder);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(read_result(*child), "forwarded");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->text();

  auto received = inbox.next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->arguments, child_arguments);
  // Compares the folders themselves rather than the path text.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::u8path(received->cwd), folder)) << received->cwd;
}

TEST(SingleInstance, AnInstanceThatDiedLeavesTheNameFree) {
  const std::string name = unique_name();
  // The "hold" child stays primary, sleeping, until the test kills it.
  auto holder = start_role("hold", name, tessaryn::testing::scratch_dir("single-instance hold"));
  ASSERT_TRUE(holder) << holder.error();
  ASSERT_EQ(read_result(*holder), "primary");

  // While it lives, a claim forwards to it.
  auto forwarded = claim_single_instance(name, {"x"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(forwarded) << forwarded.error();
  EXPECT_TRUE(forwarded->forwarded);

  // Killed without any clean-up: what it left behind does not stand in the way.
  ASSERT_TRUE(holder->kill());
  // Waiting for the exit makes sure the process is gone before the name is claimed again.
  ASSERT_TRUE(holder->wait());
  Inbox inbox;
  // This claim becomes primary despite what the killed process left. The further claim forwarding
  // to it shows the new hold answers.
  auto claim = claim_single_instance(name, {"x"}, "/", inbox.handler());
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_NE(claim->primary, nullptr);
  auto second = claim_single_instance(name, {"y"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(second && second->forwarded);
  auto received = inbox.next();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->arguments, std::vector<std::string>{"y"});
}

TEST(SingleInstance, TheHandlerMayReleaseTheHold) {
  const std::string name = unique_name();
  std::mutex mutex;
  std::unique_ptr<SingleInstance> hold;
  std::promise<void> released;
  // The handler takes the hold out under the mutex and destroys it on the hold's own thread.
  // Releasing from inside the handler therefore must not deadlock.
  auto first = claim_single_instance(name, {}, "/", [&](ForwardedLaunch) {
    std::unique_ptr<SingleInstance> last;
    {
      std::lock_guard lock(mutex);
      last = std::move(hold);
    }
    last.reset();  // on the hold's own thread
    released.set_value();
  });
  ASSERT_TRUE(first && first->primary);
  {
    std::lock_guard lock(mutex);
    // Moved under the same mutex the handler locks, because the handler on the hold's thread reads
    // it once a launch arrives.
    hold = std::move(first->primary);
  }
  auto second = claim_single_instance(name, {"x"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(second && second->forwarded);
  // The 20-second bound turns a deadlock in that release into a failure.
  ASSERT_EQ(released.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The name comes free once that thread has ended.
  auto third = claim_single_instance(name, {"y"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(third) << third.error();
  EXPECT_NE(third->primary, nullptr);
}

TEST(SingleInstance, UnusableNamesFail) {
  // An empty name, either path separator, a parent-folder name and a space are each refused.
  for (const char* name : {"", "a/b", "a\\b", "..", "with space"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(claim_single_instance(name, {}, "/", [](ForwardedLaunch) {}));
  }
}

// A launch too long for one message still ends when an instance runs: that instance gets the
// arguments that fit, whole and from the first, and the launch says what was left out.
TEST(SingleInstance, ALaunchTooLongHandsOverWhatFitsAndEnds) {
  // 22,500 copies of a three-byte sequence give 67,500 bytes: one argument too long for a message.
  std::string cjk;
  for (int i = 0; i < 22'500; ++i) cjk += "\xE4\xB8\xAD";
  const std::string long_link = "tessaryn://device-authorization?code=" + std::string(70'000, 'x');
  const std::string long_folder(70'000, 'd');
  // Each case pairs a launch with what the first instance should receive and the end of
  // handover_problem, which is empty when everything fitted. An argument 64 bytes under the limit
  // still fits beside the others. A cwd too long arrives empty while both arguments arrive.
  struct Case {
    std::vector<std::string> arguments;
    std::string cwd;
    ForwardedLaunch received;
    std::string problem;
  } cases[] = {
      {{"tessaryn-desktop", long_link}, "/", {{"tessaryn-desktop"}, "/"}, "it got the first 1 of 2."},
      {{"tessaryn-desktop", cjk}, "/", {{"tessaryn-desktop"}, "/"}, "it got the first 1 of 2."},
      {{"tessaryn-desktop", "short", long_link, "after"}, "/w", {{"tessaryn-desktop", "short"}, "/w"},
       "it got the first 2 of 4."},
      {{"tessaryn-desktop", std::string(single_instance_message_limit - 64, 'y')}, "/",
       {{"tessaryn-desktop", std::string(single_instance_message_limit - 64, 'y')}, "/"}, ""},
      {{"tessaryn-desktop", "a"}, long_folder, {{"tessaryn-desktop", "a"}, ""}, "it got the first 2 of 2."},
  };
  const std::string name = unique_name();
  Inbox inbox;
  auto first = claim_single_instance(name, {}, "/", inbox.handler());
  ASSERT_TRUE(first && first->primary);
  // Every case forwards to the same primary and takes its launch from the Inbox before the next
  // case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments.size() > 1 ? c.arguments[1].substr(0, 40) : "");
    auto second = claim_single_instance(name, c.arguments, c.cwd, [](ForwardedLaunch) {});
    ASSERT_TRUE(second) << second.error();
    EXPECT_TRUE(second->forwarded);
    EXPECT_EQ(second->primary, nullptr);
    if (c.problem.empty()) {
      EXPECT_EQ(second->handover_problem, "");
    } else {
      // Only the end is pinned; the leading text of the problem is left free.
      EXPECT_TRUE(second->handover_problem.ends_with(c.problem)) << second->handover_problem;
    }
    auto received = inbox.next();
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, c.received);
  }
}

// An instance that holds the name but takes no launch within the wait still ends a later one.
TEST(SingleInstance, ALaunchEndsWhenTheRunningInstanceDoesNotAnswer) {
  const std::string name = unique_name();
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // The handler blocks on the gate, so after one launch the instance's listening thread cannot
  // take another.
  auto first = claim_single_instance(name, {}, "/", [opened](ForwardedLaunch) { opened.wait(); });
  ASSERT_TRUE(first && first->primary);
  // The first launch is taken, then holds the instance's only listening thread.
  auto held = claim_single_instance(name, {"held"}, "/", [](ForwardedLaunch) {});
  ASSERT_TRUE(held && held->forwarded);
  EXPECT_EQ(held->handover_problem, "");

  // The last argument bounds the wait for an answer to 300 ms. Even unanswered, the claim reports
  // forwarded with single_instance_no_answer rather than becoming primary.
  auto unanswered = claim_single_instance(name, {"late"}, "/", [](ForwardedLaunch) {}, std::chrono::milliseconds(300));
  // Opening the gate lets the blocked handler return, so the hold can be destroyed when the test
  // ends.
  gate.set_value();
  ASSERT_TRUE(unanswered) << unanswered.error();
  EXPECT_TRUE(unanswered->forwarded);
  EXPECT_EQ(unanswered->primary, nullptr);
  EXPECT_EQ(unanswered->handover_problem, single_instance_no_answer);
}

}  // namespace
}  // namespace tessaryn::platform
