/*
 * Checks how device-authorization links reach the authorization completion: a table decides which
 * parsed URLs count as a callback, and a harness drives second launches, deep-link events and
 * start links through the real handlers. DeepLinkHarness installs a FakeShell whose
 * second-instance handler and deep-link listener each hold a completion from the same Recorder, so
 * every handed-on URL lands in one pair of shared vectors. spawned() reads the completion's calls
 * at once, while ran() first settles the shell so the returned tasks finish. The tests then
 * compare those lists, the main window's visibility and focus, and the shell's current links.
 */
#include "app/deep_links.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "app/program.hpp"

namespace tessaryn {
namespace {

using testing::FakeShell;

// Used where any accepted callback will do; it has no port, user info, path or fragment, so the
// table below accepts it.
constexpr char callback[] = "tessaryn://device-authorization?code=abc&state=xyz";

// Records every callback URL handed to the completion, and which of the tasks ran.
struct Recorder {
  // Held through shared pointers so every copy of the completion, including those stored inside
  // the shell's handlers, appends to the same vectors the harness reads.
  std::shared_ptr<std::vector<std::string>> spawned = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::vector<std::string>> ran = std::make_shared<std::vector<std::string>>();

  // Each call returns a new callable that shares both vectors: the URL goes into spawned as soon
  // as the completion is called, but into ran only when the returned task is executed, so the two
  // lists separate "handed on" from "actually run".
  AuthorizationCompletion completion() const {
    return [spawned = spawned, ran = ran](AppHandle, std::string url) -> Task<void> {
      spawned->push_back(url);
      return run(ran, std::move(url));
    };
  }
  // Both parameters are taken by value so the coroutine frame owns its copies; the vector and the
  // URL stay valid while the task waits to be run.
  static Task<void> run(std::shared_ptr<std::vector<std::string>> ran, std::string url) {
    ran->push_back(std::move(url));
    co_return;
  }
};

// A shell whose second launches and deep-link events reach the handlers as `run` and setup
// install them.
struct DeepLinkHarness {
  // Created as a shared pointer so the listener below can hold a weak reference to it.
  std::shared_ptr<FakeShell> shell = FakeShell::create();
  Recorder recorder;

  DeepLinkHarness() {
    ShellBuilder builder;
    builder.managed_state = std::make_shared<AppState>(create_app_state("event-queue.json", shell->clock()));
    builder.deep_link = true;
    // The second-instance hook forwards the new process's arguments and working directory,
    // together with its own completion, to the handler under test.
    builder.second_instance = [completion = recorder.completion()](const AppHandle& app,
                                                                   const std::vector<std::string>& arguments,
                                                                   const std::string& cwd) {
      handle_second_instance(app, arguments, cwd, completion);
    };
    shell->install(std::move(builder));
    // The listener holds only a weak pointer so it does not keep the shell alive; once the shell
    // is gone, lock() fails and the payload is dropped.
    std::weak_ptr<Shell> weak = shell;
    shell->listen(deep_link_event, [weak, completion = recorder.completion()](const std::string& payload) {
      if (auto app = weak.lock()) handle_deep_link_urls(app, payload, completion);
    });
    // A visible main window must exist so the second-launch tests can hide or close it and then
    // see what a launch does to it.
    EXPECT_TRUE(shell->create_window(WindowSpec{.label = "main", .url = "index.html", .title = "Tessaryn AI Security"})
                    .has_value());
  }

  // No settling here, so this shows only the completion calls made so far, even if their tasks
  // have not run.
  std::vector<std::string> spawned() const { return *recorder.spawned; }
  // settle() runs pending work first, so every spawned task has had its chance to record its URL.
  std::vector<std::string> ran() {
    shell->settle();
    return *recorder.ran;
  }
};

// Together the cases fix the rule: the scheme is compared case-insensitively, the host exactly, a
// port or user name counts only when non-empty, any fragment (even an empty one) rejects, the path
// may be empty or "/" only, and the query is never inspected.
TEST(DeepLinks, CallbackAcceptanceTable) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"tessaryn://device-authorization?code=abc&state=xyz", true},
      {"tessaryn://device-authorization", true},
      {"tessaryn://device-authorization/?code=abc&state=xyz", true},  // path "/"
      {"TESSARYN://device-authorization?code=abc", true},              // the scheme is lower-cased
      {"tessaryn://device-authorization:?code=abc", true},             // an empty port is no port
      {"tessaryn://@device-authorization?code=abc", true},             // an empty user name
      {"tessaryn://device-authorization?", true},                      // the query is not looked at
      {"tessaryn://device-authorization:8080?code=abc", false},
      {"tessaryn://user@device-authorization?code=abc", false},
      {"tessaryn://:pw@device-authorization?code=abc", false},
      {"tessaryn://user:pw@device-authorization?code=abc", false},
      {"tessaryn://device-authorization?code=abc#frag", false},
      {"tessaryn://device-authorization?code=abc#", false},  // an empty fragment is still one
      {"tessaryn://device-authorization/callback?code=abc", false},
      {"tessaryn://device-authorization//?code=abc", false},
      {"tessaryn://DEVICE-AUTHORIZATION?code=abc", false},  // the host keeps its letter case
      {"tessaryn://Device-Authorization?code=abc", false},
      {"tessaryn://device-authorization.example?code=abc", false},
      {"tessaryn:device-authorization?code=abc", false},  // no host at all
      {"tessaryn:///device-authorization?code=abc", false},
      {"https://device-authorization/?code=abc", false},
      {"tessaryn2://device-authorization?code=abc", false},
      {"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe", false},  // parses, scheme "c"
  };
  for (const Case& c : cases) {
    auto url = Url::parse(c.url);
    // Every string must parse, including the Windows program path, so a rejection below always
    // comes from the callback check and never from the parser.
    ASSERT_TRUE(url.has_value()) << c.url << ": " << url.error();
    EXPECT_EQ(is_device_authorization_callback(*url), c.accepted) << c.url;
  }
}

TEST(DeepLinks, SecondLaunchWithOnlyTheProgramPathBringsTheWindowForward) {
  DeepLinkHarness h;
  // Hiding first means the visible and focused checks prove the second launch brought the window
  // forward.
  ASSERT_TRUE(h.shell->hide_window("main").has_value());
  h.shell->second_launch({"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe"});
  EXPECT_TRUE(h.shell->window("main")->visible);
  EXPECT_TRUE(h.shell->window("main")->focused);
  EXPECT_TRUE(h.spawned().empty());
  EXPECT_TRUE(h.ran().empty());
  // A launch with only the program path raises no deep-link event, so the shell holds no current
  // links.
  EXPECT_FALSE(h.shell->current_links().has_value());
}

// With one link after the program path, the shell raises the deep-link event and the
// second-instance handler also scans the arguments, so the completion sees the same URL twice.
TEST(DeepLinks, SecondLaunchWithOneCallbackHandsItOverTwice) {
  DeepLinkHarness h;
  ASSERT_TRUE(h.shell->hide_window("main").has_value());
  // Windows hands the link over as the one argument after the program path.
  h.shell->second_launch({"tessaryn-desktop.exe", "tessaryn://device-authorization/?state=s%20t&code=c"});
  // The link is already percent-encoded, so its serialization matches the argument exactly.
  const std::string serialized = "tessaryn://device-authorization/?state=s%20t&code=c";
  // Once through the deep-link event, once from the argument list.
  EXPECT_EQ(h.spawned(), (std::vector<std::string>{serialized, serialized}));
  EXPECT_EQ(h.ran(), (std::vector<std::string>{serialized, serialized}));
  // The event carries the link once, even though it was handed on twice.
  EXPECT_EQ(h.shell->current_links(), (std::vector<std::string>{serialized}));
  EXPECT_TRUE(h.shell->window("main")->visible);
  EXPECT_TRUE(h.shell->window("main")->focused);
}

TEST(DeepLinks, SecondLaunchHandsOnTheSerializationOfEachCallbackArgument) {
  DeepLinkHarness h;
  // Three arguments: the facility raises no event; the callback among them is handed on once,
  // as the parser writes it (a space in the query becomes %20).
  h.shell->second_launch({"tessaryn-desktop.exe", "--autostart", "tessaryn://device-authorization?code=a b&state=x"});
  EXPECT_EQ(h.spawned(), std::vector<std::string>{"tessaryn://device-authorization?code=a%20b&state=x"});
  EXPECT_FALSE(h.shell->current_links().has_value());

  // Two callbacks and other arguments: each callback in argument order.
  DeepLinkHarness two;
  // The port-9 link and "not a url" are skipped while the remaining callbacks keep their argument
  // order: code=1, then code=3.
  two.shell->second_launch({"tessaryn-desktop.exe", "tessaryn://device-authorization?code=1",
                            "tessaryn://device-authorization:9?code=2", "not a url", "tessaryn://device-authorization?code=3"});
  EXPECT_EQ(two.spawned(), (std::vector<std::string>{"tessaryn://device-authorization?code=1",
                                                     "tessaryn://device-authorization?code=3"}));

  // Two arguments of which the second is a link of our scheme but no callback: the event is
  // raised, nothing is spawned.
  DeepLinkHarness other;
  // A second argument of the agent's scheme raises the event even when its host is not the
  // callback's, but nothing is spawned.
  other.shell->second_launch({"tessaryn-desktop.exe", "tessaryn://elsewhere?code=1"});
  EXPECT_EQ(other.shell->current_links(), std::vector<std::string>{"tessaryn://elsewhere?code=1"});
  EXPECT_TRUE(other.spawned().empty());
}

TEST(DeepLinks, SecondLaunchWithoutAMainWindowStillHandsOnCallbacks) {
  DeepLinkHarness h;
  // Closing removes the main window, so this checks that callbacks are still handed on and that no
  // window is created again.
  h.shell->request_close("main");
  ASSERT_FALSE(h.shell->window("main").has_value());
  h.shell->second_launch({"tessaryn-desktop.exe", "--x", callback});
  EXPECT_EQ(h.spawned(), std::vector<std::string>{callback});
  EXPECT_FALSE(h.shell->window("main").has_value());
}

// The payload must be one JSON array of strings that all parse as URLs, with only white space
// around it; any other shape, element or trailing text hands on nothing. Parsed URLs that are not
// callbacks are skipped, not fatal: for example, an https link and a callback with "#x" drop out,
// leaving code=2.
TEST(DeepLinks, DeepLinkEventIsAllOrNothing) {
  struct Case {
    const char* name;
    std::string payload;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"two callbacks, in array order",
       R"(["tessaryn://device-authorization?code=1","tessaryn://device-authorization?code=2"])",
       {"tessaryn://device-authorization?code=1", "tessaryn://device-authorization?code=2"}},
      {"other URLs are skipped",
       R"(["https://example.com/","tessaryn://device-authorization?code=1#x","tessaryn://device-authorization?code=2"])",
       {"tessaryn://device-authorization?code=2"}},
      {"white space around the array", " \n[\"tessaryn://device-authorization?code=1\"]\t\r\n ",
       {"tessaryn://device-authorization?code=1"}},
      {"the serialization is handed on", R"(["TESSARYN://device-authorization?code=a b"])",
       {"tessaryn://device-authorization?code=a%20b"}},
      {"an empty array", "[]", {}},
      {"one element is not a URL", R"(["tessaryn://device-authorization?code=1","no url"])", {}},
      {"one element is not a string", R"(["tessaryn://device-authorization?code=1",7])", {}},
      {"a nested array", R"([["tessaryn://device-authorization?code=1"]])", {}},
      {"text after the array", R"(["tessaryn://device-authorization?code=1"] x)", {}},
      {"a second value", R"(["tessaryn://device-authorization?code=1"][])", {}},
      {"not an array", R"({"url":"tessaryn://device-authorization?code=1"})", {}},
      {"a bare string", R"("tessaryn://device-authorization?code=1")", {}},
      {"not JSON", "tessaryn://device-authorization?code=1", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps recordings from earlier cases out of the comparison.
    DeepLinkHarness h;
    handle_deep_link_urls(h.shell, c.payload, h.recorder.completion());
    EXPECT_EQ(h.spawned(), c.expected);
    EXPECT_EQ(h.ran(), c.expected);
  }

  // Nesting beyond 128 levels is refused before anything is looked at.
  DeepLinkHarness deep;
  // 200 opening brackets go past the 128-level limit, so the payload is refused before any element
  // is examined.
  handle_deep_link_urls(deep.shell, std::string(200, '[') + std::string(200, ']'), deep.recorder.completion());
  EXPECT_TRUE(deep.spawned().empty());
}

TEST(DeepLinks, StartLinksHandOnOnlyCallbacks) {
  DeepLinkHarness h;
  // Start links go through the same callback check: the other host, port 443 and the empty string
  // are skipped, the rest keep their order and their "/" path.
  handle_start_links(h.shell,
                     {"tessaryn://device-authorization?code=1&state=2", "tessaryn://other-host?code=1",
                      "tessaryn://device-authorization:443?code=1", "", "tessaryn://device-authorization/?code=3"},
                     h.recorder.completion());
  EXPECT_EQ(h.ran(), (std::vector<std::string>{"tessaryn://device-authorization?code=1&state=2",
                                               "tessaryn://device-authorization/?code=3"}));
}

}  // namespace
}  // namespace tessaryn
