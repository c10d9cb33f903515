/*
 * Handles the front end's named commands: dispatch_invoke finds the name in a fixed table and
 * either runs it inline on the calling thread or starts a detached task that answers later through
 * the invocation's responder. Every known command is answered exactly once; an exception is caught
 * and replaced by "The command X could not complete." Task commands work on a clone of the managed
 * state taken when the task starts, while inline commands act on the managed state itself, mostly
 * its paste guard. Argument helpers turn malformed JSON arguments into sentences that name the
 * command and the key.
 */
#include "app/commands.hpp"

#include <array>
#include <cstdio>
#include <exception>

#include "core/app_state.hpp"
#include "base/logging.hpp"
#include "base/secret.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view commands_target = "tessaryn_desktop_lib::commands";

// Argument lists per command; "locale" is the only optional key, because browser enrollment works
// without one.
constexpr CommandArgument raw_key_arguments[] = {{"sensorKey"}, {"organizationId"}};
constexpr CommandArgument dlp_arguments[] = {{"text"}};
constexpr CommandArgument locale_arguments[] = {{"locale", true}};
constexpr CommandArgument token_arguments[] = {{"token"}};
constexpr CommandArgument scope_arguments[] = {{"scope"}};

// Fourteen entries: four Inline (legacy check, service management, paste protection, scope), ten
// Task. dispatch_invoke compares names in this order and uses the first match.
constexpr std::array<CommandSpec, 14> commands = {{
    {"check_status", {}, CommandMode::Task},
    {"save_configuration", raw_key_arguments, CommandMode::Task},
    {"remove_configuration", {}, CommandMode::Task},
    {"test_connection", raw_key_arguments, CommandMode::Task},
    {"test_dlp_scan", dlp_arguments, CommandMode::Task},
    {"begin_browser_enrollment", locale_arguments, CommandMode::Task},
    {"enroll_with_token", token_arguments, CommandMode::Task},
    {"legacy_raw_enrollment_available", {}, CommandMode::Inline},
    {"open_service_management", {}, CommandMode::Inline},
    {"enable_paste_protection", {}, CommandMode::Inline},
    {"set_file_observation_scope", scope_arguments, CommandMode::Inline},
    {"sign_out_on_this_device", {}, CommandMode::Task},
    {"enable_mcp_protection", {}, CommandMode::Task},
    {"disable_mcp_protection", {}, CommandMode::Task},
}};

using Reply = Result<nlohmann::ordered_json>;

// Keeps `value` only on success; a failure passes its sentence through and drops the value.
Reply reply_of(Status outcome, nlohmann::ordered_json value) {
  if (!outcome) return fail(outcome.error());
  return value;
}

// A string argument held as a secret: raw keys and tokens are wiped once read.
Result<std::shared_ptr<SecretString>> secret_argument(std::string_view command, const nlohmann::json& arguments,
                                                      std::string_view key) {
  // Absent, null or non-string is reported before anything is wrapped as a secret.
  auto text = string_argument(command, arguments, key);
  if (!text) return fail(text.error());
  // The read string is adopted into the secret rather than copied, so no plain copy of the key or
  // token remains in this function.
  return std::make_shared<SecretString>(SecretString::adopt(std::move(*text)));
}

// The state is cloned once per invocation, so the task sees the state as it was when it began.
Task<Reply> run_task_command(std::string command, nlohmann::json arguments, AppHandle app, AgentOperationsPtr ops) {
  // Named, never a temporary inside co_await: g++ 12 destroys aggregate temporaries of a
  // co_await expression twice, and AppState is an aggregate.
  AppState state = clone_app_state(get_app_state(app));
  if (command == "check_status") {
    auto encoded = co_await ops->check_status(app, state);
    if (!encoded) co_return fail(encoded.error());
    // The status arrives as encoded text; parsing without exceptions yields a discarded value on
    // bad input, which becomes the sentence below instead of a throw.
    auto value = nlohmann::ordered_json::parse(*encoded, nullptr, false);
    if (value.is_discarded()) co_return fail("The Tessaryn status could not be encoded.");
    co_return value;
  }
  if (command == "save_configuration" || command == "test_connection") {
    // The values are read (so a malformed call gets the argument error), never used.
    auto sensor_key = secret_argument(command, arguments, "sensorKey");
    if (!sensor_key) co_return fail(sensor_key.error());
    auto organization_id = secret_argument(command, arguments, "organizationId");
    if (!organization_id) co_return fail(organization_id.error());
    // Every valid call ends here: raw-key enrollment is always refused after both arguments pass.
    co_return fail(std::string(raw_key_enrollment_refusal));
  }
  if (command == "remove_configuration") {
    // Success answers JSON true; sign-out below answers JSON null.
    co_return reply_of(co_await ops->remove_configuration(state), true);
  }
  if (command == "test_dlp_scan") {
    auto text = string_argument(command, arguments, "text");
    if (!text) co_return fail(text.error());
    // The scan's own reply, value or failure, is passed through unchanged.
    co_return co_await ops->test_dlp_scan(std::move(*text));
  }
  if (command == "begin_browser_enrollment") {
    // A missing or null locale is passed on as none; only a non-string value fails.
    auto locale = optional_string_argument(command, arguments, "locale");
    if (!locale) co_return fail(locale.error());
    auto status = co_await ops->begin_browser_enrollment(app, state, std::move(*locale));
    if (!status) co_return fail(status.error());
    // Both enrollment paths answer with the same status JSON.
    co_return browser_enrollment_status_json(*status);
  }
  if (command == "enroll_with_token") {
    auto token = secret_argument(command, arguments, "token");
    if (!token) co_return fail(token.error());
    auto status = co_await ops->enroll_with_token(state, std::move(*token));
    if (!status) co_return fail(status.error());
    co_return browser_enrollment_status_json(*status);
  }
  if (command == "sign_out_on_this_device") {
    co_return reply_of(co_await ops->sign_out_on_this_device(state), nullptr);
  }
  if (command == "enable_mcp_protection" || command == "disable_mcp_protection") {
    // Two statements, not one conditional: g++ 12 mishandles co_await in both arms of ?:.
    Result<McpManagementResult> result = fail(std::string());
    // The result starts as an empty failure and is always overwritten by one of the two branches.
    if (command == "enable_mcp_protection") {
      result = co_await ops->enable_mcp_protection(state);
    } else {
      result = co_await ops->disable_mcp_protection();
    }
    // Enable receives the cloned state; disable takes no state.
    if (!result) co_return fail(result.error());
    co_return mcp_management_result_json(*result);
  }
  // Reached only by a Task-mode name in the table that has no branch above.
  co_return fail(command_not_found_sentence(command));
}

// Runs one task command and answers its invocation, whatever happens inside.
Task<void> answer_task_command(std::string command, nlohmann::json arguments, AppHandle app, AgentOperationsPtr ops,
                               InvokeResponder responder) {
  // Preset to the generic failure, so an exception leaves this sentence as the answer.
  Reply reply = fail("The command " + command + " could not complete.");
  try {
    // `command` is copied, not moved, because the catch block below still logs it.
    reply = co_await run_task_command(command, std::move(arguments), std::move(app), std::move(ops));
  } catch (const std::exception& error) {
    // The exception text goes only to the log; the page gets the generic sentence.
    log_error(commands_target, "A command ended with an unexpected failure",
              {{"command", command}, {"error", error.what()}});
  }
  if (reply) {
    responder.resolve(std::move(*reply));
  } else {
    responder.reject(std::move(reply.error()));
  }
}

// Runs on the calling thread, so each body here must return without awaiting.
Reply run_inline_command(std::string_view command, const nlohmann::json& arguments, const AppHandle& app,
                         const AgentOperationsPtr& ops) {
  // Always answers JSON false.
  if (command == "legacy_raw_enrollment_available") return legacy_raw_enrollment_available();
  // Success answers JSON null.
  if (command == "open_service_management") return reply_of(open_service_management(app, *ops), nullptr);
  if (command == "enable_paste_protection") {
    auto status = enable_paste_protection(app, ops);
    if (!status) return fail(status.error());
    return paste_protection_status_json(*status);
  }
  if (command == "set_file_observation_scope") {
    auto scope = string_argument(command, arguments, "scope");
    if (!scope) return fail(scope.error());
    auto status = set_file_observation_scope_command(app, *scope);
    if (!status) return fail(status.error());
    return paste_protection_status_json(*status);
  }
  // Reached only by an Inline-mode name in the table that has no branch above.
  return fail(command_not_found_sentence(command));
}

}  // namespace

// The same array dispatch_invoke scans, so the order seen by callers matches dispatch.
std::span<const CommandSpec> command_table() { return commands; }

std::string missing_argument_sentence(std::string_view command, std::string_view key) {
  return "The command " + std::string(command) + " is missing its argument " + std::string(key) + ".";
}

std::string invalid_argument_sentence(std::string_view command, std::string_view key) {
  return "The command " + std::string(command) + " received an invalid argument " + std::string(key) +
         ": a string is required.";
}

Result<std::string> string_argument(std::string_view command, const nlohmann::json& arguments, std::string_view key) {
  // Arguments that are not an object count as a missing key, not an invalid one.
  if (!arguments.is_object()) return fail(missing_argument_sentence(command, key));
  auto found = arguments.find(key);
  if (found == arguments.end()) return fail(missing_argument_sentence(command, key));
  // A present key with a null value or a non-string value gets the invalid-argument sentence.
  if (!found->is_string()) return fail(invalid_argument_sentence(command, key));
  return found->get<std::string>();
}

Result<std::optional<std::string>> optional_string_argument(std::string_view command, const nlohmann::json& arguments,
                                                            std::string_view key) {
  // Here, non-object arguments and a missing or null key all mean none; only a present non-string
  // value fails.
  if (!arguments.is_object()) return std::optional<std::string>();
  auto found = arguments.find(key);
  if (found == arguments.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return fail(invalid_argument_sentence(command, key));
  return std::optional<std::string>(found->get<std::string>());
}

std::string quote_string_literal(std::string_view text) {
  // For input a"b followed by a newline the result is "a\"b\n" with its surrounding quotes; a tab
  // becomes \t.
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The C1 controls U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F in UTF-8) are escaped like those
    // below 0x20: some terminals and log viewers act on them.
    if (c == 0xC2 && i + 1 < text.size()) {
      // A 0xC2 that is last in the text, or followed by a byte outside 0x80 to 0x9F, falls through
      // and is copied unchanged.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        char escaped[12];
        std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(next));
        out += escaped;
        // Skips the second byte of the pair, which the escape already covers.
        ++i;
        continue;
      }
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", static_cast<unsigned>(c));
          out += escaped;
        } else {
          // Every other byte, including all other UTF-8 bytes, is copied as it stands.
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string unknown_scope_sentence(std::string_view scope) {
  // For scope all the sentence reads: Unknown file observation scope "all". Use off, metadata or
  // inspect.
  return "Unknown file observation scope " + quote_string_literal(scope) + ". Use off, metadata or inspect.";
}

bool legacy_raw_enrollment_available() { return false; }

Status open_service_management(const AppHandle& app, const AgentOperations& operations) {
  // A failure to get the configured origin is returned as it is, before any browser is opened.
  auto origin = operations.configured_application_url();
  if (!origin) return fail(origin.error());
  // The page opened is the configured origin with "/app" appended; a false return from open_url
  // becomes the fixed sentence.
  if (!app->open_url(*origin + "/app")) return fail(std::string(service_management_open_failed));
  return {};
}

Result<PasteProtectionStatus> enable_paste_protection(const AppHandle& app, const AgentOperationsPtr& operations) {
  // A reference to the managed state, not a clone: the switch below changes the live guard.
  AppState& state = get_app_state(app);
  // The switch stays on even when the guard cannot start below.
  set_paste_protection_enabled(*state.paste_guard, true);

  // Read after the switch is set, so a missing supervisor fails with protection switched on and
  // the guard not started.
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (!supervisor) return fail(std::string(packaged_supervisor_unavailable));

  // The start may leave the guard stopped; the check below decides whether to watch for a retry.
  operations->start_accessibility_guard(*state.paste_guard, app, supervisor);

  // exchange returns the previous flag, so only the call that turns restart_watch_active from
  // false to true spawns a retry; later calls leave the running watch alone.
  if (!state.paste_guard->running.load() && !state.paste_guard->restart_watch_active.exchange(true)) {
    spawn_detached(app->executor(),
                   retry_accessibility_guard_start(state.paste_guard, app, supervisor, operations->start_accessibility_guard));
  }

  // The posture report runs detached on a clone and does not hold up the reply.
  spawn_detached(app->executor(), operations->report_protected_paste_posture(clone_app_state(state)), commands_target);

  // The status is taken straight after the start attempt, so it may show the guard not yet
  // running.
  return build_paste_protection_status(*state.paste_guard);
}

Result<PasteProtectionStatus> set_file_observation_scope_command(const AppHandle& app, std::string_view scope) {
  // Parsing happens before the state is touched, so an unknown scope changes nothing.
  auto parsed = parse_file_observation_scope(scope);
  if (!parsed) return fail(unknown_scope_sentence(scope));
  AppState& state = get_app_state(app);
  // The new scope is set on the live guard; the reply reports the guard's full status.
  set_file_observation_scope(*state.paste_guard, *parsed);
  return build_paste_protection_status(*state.paste_guard);
}

bool dispatch_invoke(const AppHandle& app, Invocation& invocation, const AgentOperationsPtr& operations) {
  const CommandSpec* spec = nullptr;
  // Exact, case-sensitive comparison against the table; the first match wins.
  for (const CommandSpec& candidate : commands) {
    if (candidate.name == invocation.command) {
      spec = &candidate;
      break;
    }
  }
  // Unknown names get no answer here; the false return leaves the rejection to the shell.
  if (spec == nullptr) return false;

  // The command, arguments and responder are copied into the detached task, which answers after
  // the call has returned true.
  if (spec->mode == CommandMode::Task) {
    spawn_detached(app->executor(), answer_task_command(invocation.command, invocation.arguments, app, operations,
                                                        invocation.responder));
    return true;
  }

  // The same preset failure as the task path, so a throwing inline body still answers exactly
  // once.
  Reply reply = fail("The command " + invocation.command + " could not complete.");
  try {
    reply = run_inline_command(spec->name, invocation.arguments, app, operations);
  } catch (const std::exception& error) {
    log_error(commands_target, "A command ended with an unexpected failure",
              {{"command", invocation.command}, {"error", error.what()}});
  }
  // Inline commands answer before dispatch returns; the true below only says the name was known.
  if (reply) {
    invocation.responder.resolve(std::move(*reply));
  } else {
    invocation.responder.reject(std::move(reply.error()));
  }
  return true;
}

}  // namespace tessaryn
