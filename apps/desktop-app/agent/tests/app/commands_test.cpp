/*
 * Tests the app's command layer through a WiredShell whose recording operations log each call. The
 * tests cover the command table's names, argument keys and modes; that every command answers
 * exactly once; exact name matching; argument checks that run before any work; failure sentences;
 * the refusal of raw-key commands; and the paste-protection and file-observation-scope commands.
 * The ExpectedCommand rows, in dispatch order, feed both the table test and the dispatch tests.
 * Inline commands answer during invoke, while task commands answer only after the shell settles
 * its runtime.
 */
#include "app/commands.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "agent/tests/app/wired_shell.hpp"
#include "mcp/mcp_scanner.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/program.hpp"

namespace tessaryn {
namespace {

using testing::FakeShell;
using testing::WiredShell;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ExpectedCommand {
  std::string name;
  // The argument keys in the order the command table declares them.
  std::vector<std::string> keys;
  CommandMode mode;
  // The base arguments. The error tests remove or retype one key at a time.
  Json valid_arguments;
  OrderedJson value;        // the reply with the recording operations
  std::string operation;    // what the recording operations log ("" for none)
};

// The rows must follow command_table's order, because the table test compares the two by index.
std::vector<ExpectedCommand> expected_commands() {
  // Both raw-key commands get these values, and both answer the refusal whatever the values are.
  const Json raw_key = {{"sensorKey", "sk_live_123"}, {"organizationId", "org_1"}};
  const std::string refusal(raw_key_enrollment_refusal);
  return {
      {"check_status", {}, CommandMode::Task, Json::object(), OrderedJson{{"is_configured", false}}, "check_status"},
      {"save_configuration", {"sensorKey", "organizationId"}, CommandMode::Task, raw_key, OrderedJson(refusal), ""},
      {"remove_configuration", {}, CommandMode::Task, Json::object(), true, "remove_configuration"},
      {"test_connection", {"sensorKey", "organizationId"}, CommandMode::Task, raw_key, OrderedJson(refusal), ""},
      {"test_dlp_scan",
       {"text"},
       CommandMode::Task,
       {{"text", "hello"}},
       OrderedJson{{"has_violations", false}, {"redacted_text", "hello"}, {"findings", OrderedJson::array()}},
       "test_dlp_scan:hello"},
      {"begin_browser_enrollment",
       {"locale"},
       CommandMode::Task,
       {{"locale", "de"}},
       OrderedJson{{"phase", "AWAITING_BROWSER"}, {"message", "Continue in your browser."}},
       "begin_browser_enrollment:de"},
      {"enroll_with_token",
       {"token"},
       CommandMode::Task,
       {{"token", "tok_1"}},
       OrderedJson{{"phase", "ACTIVE"}, {"message", "Enrolled."}},
       "enroll_with_token:tok_1"},
      {"legacy_raw_enrollment_available", {}, CommandMode::Inline, Json::object(), false, ""},
      {"open_service_management", {}, CommandMode::Inline, Json::object(), nullptr, "configured_application_url"},
      {"enable_paste_protection", {}, CommandMode::Inline, Json::object(), OrderedJson(), ""},
      {"set_file_observation_scope", {"scope"}, CommandMode::Inline, {{"scope", "off"}}, OrderedJson(), ""},
      {"sign_out_on_this_device", {}, CommandMode::Task, Json::object(), nullptr, "sign_out_on_this_device"},
      {"enable_mcp_protection",
       {},
       CommandMode::Task,
       Json::object(),
       OrderedJson{{"filesUpdated", 2}, {"serversManaged", 3}, {"serversSkipped", 1}},
       "enable_mcp_protection"},
      {"disable_mcp_protection",
       {},
       CommandMode::Task,
       Json::object(),
       OrderedJson{{"filesUpdated", 1}, {"serversManaged", 0}, {"serversSkipped", 0}},
       "disable_mcp_protection"},
  };
}

TEST(CommandTable, NamesArgumentsAndModesInDispatchOrder) {
  const auto expected = expected_commands();
  const auto table = command_table();
  ASSERT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(table[i].name, expected[i].name);
    EXPECT_EQ(table[i].mode, expected[i].mode);
    std::vector<std::string> keys;
    for (const auto& argument : table[i].arguments) {
      keys.emplace_back(argument.key);
      // locale is the only optional argument anywhere in the table.
      EXPECT_EQ(argument.optional, argument.key == "locale");
    }
    EXPECT_EQ(keys, expected[i].keys);
  }
}

// Each command answers exactly once with its value; inline ones before the runtime runs at all.
TEST(Dispatch, EveryCommandAnswersOnceWithItsValue) {
  WiredShell wired;
  // A supervisor is written so that enable_paste_protection succeeds instead of refusing with the
  // supervisor-unavailable sentence.
  wired.state.desktop_supervisor->write(std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", false}, wired.shell->virtual_clock()));
  for (const auto& command : expected_commands()) {
    SCOPED_TRACE(command.name);
    // The log is cleared per command, so each count below refers to this command alone.
    wired.log->clear();
    auto pending = wired.shell->invoke(command.name, command.valid_arguments);
    // An inline command is answered inside invoke. A task command waits for settle.
    EXPECT_EQ(pending.answered(), command.mode == CommandMode::Inline);
    wired.shell->settle();
    ASSERT_EQ(pending.answer_count(), 1u);
    const InvokeReply reply = pending.reply();
    const bool refused = command.name == "save_configuration" || command.name == "test_connection";
    EXPECT_EQ(reply.ok, !refused);
    // These two replies report the guard's state at the moment of the reply, so they are compared
    // with a status built from that state.
    if (command.name == "enable_paste_protection" || command.name == "set_file_observation_scope") {
      EXPECT_EQ(reply.value, paste_protection_status_json(build_paste_protection_status(*wired.state.paste_guard)));
    } else {
      EXPECT_EQ(reply.value, command.value);
    }
    if (!command.operation.empty()) {
      EXPECT_EQ(wired.log->count(command.operation), 1u);
    }
  }
}

TEST(Dispatch, NamesMatchExactly) {
  WiredShell wired;
  // The list covers case, surrounding spaces, camel case, the empty name and a shell-scoped name.
  // None of them may match.
  for (const std::string name : {"Check_Status", "check_status ", " check_status", "checkStatus", "", "shell:listen"}) {
    SCOPED_TRACE(name);
    Invocation invocation{name, Json::object(), "main", InvokeResponder([](InvokeReply) {})};
    // A name that does not match returns false and leaves the responder unanswered. The not-found
    // reply then comes from the shell, as the next lines show.
    EXPECT_FALSE(dispatch_invoke(wired.shell, invocation, wired.ops));
    EXPECT_FALSE(invocation.responder.answered());
    const InvokeReply reply = wired.shell->invoke_and_wait(name);
    EXPECT_EQ(reply, InvokeReply::failure(command_not_found_sentence(name)));
  }
  EXPECT_EQ(wired.log->count("check_status"), 0u);
}

// A missing or mistyped argument is answered once with the argument error, and the command's
// work never runs.
TEST(Dispatch, ArgumentErrorsAnswerOnceBeforeTheWork) {
  WiredShell wired;
  for (const auto& command : expected_commands()) {
    for (const auto& key : command.keys) {
      // locale is optional, so dropping it is not an error.
      if (key == "locale") continue;
      for (const bool missing : {true, false}) {
        SCOPED_TRACE(command.name + " " + key + (missing ? " missing" : " mistyped"));
        Json arguments = command.valid_arguments;
        if (missing) {
          arguments.erase(key);
        } else {
          // 42 is the wrong type for every key tested here, since each of them takes a string.
          arguments[key] = 42;
        }
        wired.log->clear();
        auto pending = wired.shell->invoke(command.name, arguments);
        wired.shell->settle();
        ASSERT_EQ(pending.answer_count(), 1u);
        EXPECT_EQ(pending.reply(), InvokeReply::failure(missing ? missing_argument_sentence(command.name, key)
                                                                : invalid_argument_sentence(command.name, key)));
        // No operation was logged, so the argument check ran before any work.
        EXPECT_TRUE(wired.log->calls().empty());
      }
    }
  }
  // A null counts as missing, except for the one optional argument.
  auto reply = wired.shell->invoke_and_wait("enroll_with_token", {{"token", nullptr}});
  EXPECT_EQ(reply, InvokeReply::failure(invalid_argument_sentence("enroll_with_token", "token")));
}

TEST(Dispatch, LocaleMayBeMissingOrNull) {
  WiredShell wired;
  EXPECT_TRUE(wired.shell->invoke_and_wait("begin_browser_enrollment").ok);
  EXPECT_TRUE(wired.shell->invoke_and_wait("begin_browser_enrollment", {{"locale", nullptr}}).ok);
  // A missing locale and a null locale both reach the operation without one, which it logs as
  // "(none)".
  EXPECT_EQ(wired.log->count("begin_browser_enrollment:(none)"), 2u);
  EXPECT_EQ(wired.shell->invoke_and_wait("begin_browser_enrollment", {{"locale", 7}}),
            InvokeReply::failure(invalid_argument_sentence("begin_browser_enrollment", "locale")));
}

TEST(Dispatch, FailuresAnswerWithTheirSentence) {
  WiredShell wired;
  wired.ops->sign_out_on_this_device = [](AppState) { return testing::ready(Status(fail("Sign-out failed."))); };
  // The co_return makes the lambda a coroutine, so the throw happens while the task runs and not
  // when it is created.
  wired.ops->check_status = [](AppHandle, AppState) -> Task<Result<std::string>> {
    throw std::runtime_error("boom");
    co_return std::string();
  };
  wired.ops->configured_application_url = []() -> Result<std::string> { return fail("No origin."); };
  EXPECT_EQ(wired.shell->invoke_and_wait("sign_out_on_this_device"), InvokeReply::failure("Sign-out failed."));
  // A command whose work breaks unexpectedly still answers, once.
  auto pending = wired.shell->invoke("check_status");
  wired.shell->settle();
  EXPECT_EQ(pending.answer_count(), 1u);
  // An exception becomes a fixed sentence naming the command, not the exception's own text.
  EXPECT_EQ(pending.reply(), InvokeReply::failure("The command check_status could not complete."));
  EXPECT_EQ(wired.shell->invoke_and_wait("open_service_management"), InvokeReply::failure("No origin."));
}

TEST(Dispatch, RawKeyCommandsRefuseEveryValueAndTouchNothing) {
  WiredShell wired;
  for (const std::string command : {"save_configuration", "test_connection"}) {
    for (const auto& [key, org] : std::vector<std::pair<std::string, std::string>>{
             {"sk_live_abc", "org_1"}, {"", ""}, {std::string(5000, 'x'), "\n\"\\"}}) {
      auto reply = wired.shell->invoke_and_wait(command, {{"sensorKey", key}, {"organizationId", org}});
      EXPECT_EQ(reply, InvokeReply::failure(std::string(raw_key_enrollment_refusal)));
    }
  }
  EXPECT_TRUE(wired.log->calls().empty());
  // The supervisor stays empty, so the refusal also left the state untouched.
  EXPECT_EQ(wired.state.desktop_supervisor->read(), nullptr);
}

TEST(OpenServiceManagement, OpensTheApplicationPageOrSaysItCouldNot) {
  WiredShell wired;
  EXPECT_EQ(wired.shell->invoke_and_wait("open_service_management"), InvokeReply::success(nullptr));
  EXPECT_EQ(wired.shell->opened_urls(), std::vector<std::string>{"https://app.tessaryn.com/app"});

  // A failure to open is answered with a fixed sentence. The platform's error text is not passed
  // on.
  wired.shell->set_open_url_result(fail("xdg-open is missing"));
  EXPECT_EQ(wired.shell->invoke_and_wait("open_service_management"),
            InvokeReply::failure(std::string(service_management_open_failed)));
}

TEST(EnablePasteProtection, WithoutSupervisorTheSwitchStaysOn) {
  WiredShell wired;
  auto reply = wired.shell->invoke_and_wait("enable_paste_protection");
  EXPECT_EQ(reply, InvokeReply::failure(std::string(packaged_supervisor_unavailable)));
  // The reply fails, yet the switch stays on, and neither the start nor the report runs.
  EXPECT_TRUE(wired.state.paste_guard->enabled.load());
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 0u);
  EXPECT_EQ(wired.log->count("report_protected_paste_posture"), 0u);
}

// The guard cannot start: each call starts it once, and at most one restart watch runs; a
// call after that watch has ended may start another.
TEST(EnablePasteProtection, OneRestartWatchAtATime) {
  WiredShell wired;
  wired.state.desktop_supervisor->write(std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", false}, wired.shell->virtual_clock()));
  PasteGuardState& guard = *wired.state.paste_guard;

  // Both calls are inline and answer at once. Each starts the guard once, which gives the count of
  // 2.
  auto first = wired.shell->invoke("enable_paste_protection");
  auto second = wired.shell->invoke("enable_paste_protection");
  ASSERT_TRUE(first.answered());
  ASSERT_TRUE(second.answered());
  EXPECT_TRUE(first.reply().ok);
  EXPECT_EQ(first.reply().value["enabled"], true);
  EXPECT_EQ(first.reply().value["active"], false);
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 2u);
  EXPECT_TRUE(guard.restart_watch_active.load());
  wired.shell->settle();
  // The settle runs one posture report per call.
  EXPECT_EQ(wired.log->count("report_protected_paste_posture"), 2u);

  // One watch: one more start per second, not two.
  wired.shell->virtual_clock().advance(std::chrono::seconds(1));
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 3u);
  wired.shell->virtual_clock().advance(std::chrono::seconds(59));
  // A total of 62 starts is the 2 initial starts plus 60 retries, one per second. After that the
  // watch ends on its own and clears its flag.
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 62u);
  EXPECT_FALSE(guard.restart_watch_active.load());
  wired.shell->virtual_clock().advance(std::chrono::seconds(5));
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 62u);

  // The watch ended: the next call starts a new one, which stops once the guard runs.
  wired.shell->invoke_and_wait("enable_paste_protection");
  EXPECT_TRUE(guard.restart_watch_active.load());
  guard.running.store(true);
  wired.shell->virtual_clock().advance(std::chrono::seconds(1));
  EXPECT_FALSE(guard.restart_watch_active.load());
  // 63 is the 62 starts from before plus the third call's own start. The watch saw the guard
  // running and stopped without starting it again.
  EXPECT_EQ(wired.log->count("start_accessibility_guard"), 63u);
}

TEST(EnablePasteProtection, RunningGuardStartsNoWatch) {
  WiredShell wired;
  wired.state.desktop_supervisor->write(std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", false}, wired.shell->virtual_clock()));
  // The start marks the guard as running, so the reply reports it active and no watch is needed.
  wired.ops->start_accessibility_guard = [](PasteGuardState& guard, AppHandle, std::shared_ptr<DesktopSupervisor>) {
    guard.running.store(true);
  };
  auto reply = wired.shell->invoke_and_wait("enable_paste_protection");
  EXPECT_EQ(reply.value["active"], true);
  EXPECT_FALSE(wired.state.paste_guard->restart_watch_active.load());
}

TEST(SetFileObservationScope, StoresKnownScopesAndWakesThePublisher) {
  WiredShell wired;
  // Any pending wakeup is drained first, so the check below sees only the one this command causes.
  testing::take_status_wakeup(*wired.shell);
  auto reply = wired.shell->invoke_and_wait("set_file_observation_scope", {{"scope", "metadata"}});
  ASSERT_TRUE(reply.ok);
  EXPECT_EQ(reply.value["file_observation"]["scope"], "metadata");
  EXPECT_TRUE(testing::take_status_wakeup(*wired.shell));

  // The refusal quotes the given text with escapes: quotes, backslashes, common controls, NUL,
  // other C0 controls and C1 controls are escaped, while other non-ASCII characters are kept as
  // they are.
  for (const auto& [text, quoted] : std::vector<std::pair<std::string, std::string>>{
           {"METADATA", "\"METADATA\""},
           {"", "\"\""},
           {"a\"b\\c", "\"a\\\"b\\\\c\""},
           {"line\nfeed\ttab\r\x01", "\"line\\nfeed\\ttab\\r\\u{1}\""},
           {std::string("nul\0x", 5), "\"nul\\0x\""},
           {"inspect ", "\"inspect \""},
           {"c1\u0080\u0085\u009b\u009f", "\"c1\\u{80}\\u{85}\\u{9b}\\u{9f}\""},
           {"\u00a0\u00e9", "\"\u00a0\u00e9\""},  // not C1 controls: as they are
       }) {
    SCOPED_TRACE(text);
    auto refused = wired.shell->invoke_and_wait("set_file_observation_scope", {{"scope", text}});
    EXPECT_EQ(refused,
              InvokeReply::failure("Unknown file observation scope " + quoted + ". Use off, metadata or inspect."));
  }
  // None of the refused values changed the scope stored earlier.
  EXPECT_EQ(wired.state.paste_guard->scope(), FileObservationScope::Metadata);
}

TEST(TaskCommands, AFailedOperationReachesThePageAsItsSentenceAlone) {
  auto shell = FakeShell::create();
  AppState state = create_app_state(testing::scratch_dir("failing-commands") / "event-queue.json", shell->virtual_clock());
  // A blank table makes any operation these commands reach, other than the eight set below, fail
  // the test.
  auto ops = std::make_shared<AgentOperations>(testing::blank_agent_operations());
  const auto failing = [](std::string command) { return "The " + command + " operation failed."; };
  ops->check_status = [failing](AppHandle, AppState) { return testing::ready(Result<std::string>(fail(failing("check_status")))); };
  ops->remove_configuration = [failing](AppState) { return testing::ready(Status(fail(failing("remove_configuration")))); };
  ops->test_dlp_scan = [failing](std::string) {
    return testing::ready(Result<OrderedJson>(fail(failing("test_dlp_scan"))));
  };
  ops->begin_browser_enrollment = [failing](AppHandle, AppState, std::optional<std::string>) {
    return testing::ready(Result<BrowserEnrollmentStatus>(fail(failing("begin_browser_enrollment"))));
  };
  ops->enroll_with_token = [failing](AppState, std::shared_ptr<SecretString>) {
    return testing::ready(Result<BrowserEnrollmentStatus>(fail(failing("enroll_with_token"))));
  };
  ops->sign_out_on_this_device = [failing](AppState) {
    return testing::ready(Status(fail(failing("sign_out_on_this_device"))));
  };
  ops->enable_mcp_protection = [failing](AppState) {
    return testing::ready(Result<McpManagementResult>(fail(failing("enable_mcp_protection"))));
  };
  ops->disable_mcp_protection = [failing] {
    return testing::ready(Result<McpManagementResult>(fail(failing("disable_mcp_protection"))));
  };
  shell->install(make_shell_builder(state, ops));
  const std::vector<std::pair<std::string, Json>> calls = {
      {"check_status", Json::object()},
      {"remove_configuration", Json::object()},
      {"test_dlp_scan", {{"text", "x"}}},
      {"begin_browser_enrollment", Json::object()},
      {"enroll_with_token", {{"token", "t"}}},
      {"sign_out_on_this_device", Json::object()},
      {"enable_mcp_protection", Json::object()},
      {"disable_mcp_protection", Json::object()},
  };
  for (const auto& [name, arguments] : calls) {
    SCOPED_TRACE(name);
    // The operation's sentence reaches the reply unchanged, with no prefix and no command name
    // added.
    EXPECT_EQ(shell->invoke_and_wait(name, arguments), InvokeReply::failure(failing(name)));
  }
}

}  // namespace
}  // namespace tessaryn
