/*
 * Turns page messages into invocations and answers, routes events to page and application
 * listeners, and drives the start and exit sequence shared by platform shells. A page's JSON text
 * goes through read_page_message, then either run_builtin or the application's invoke handler.
 * Every answer becomes wire text through reply_wire_text and is posted to the main thread for
 * deliver_to_page. Page subscriptions and application listeners share mutex_, and posted tasks
 * hold the shell weakly, doing nothing once it is gone. The concrete shell supplies post_to_main,
 * deliver_to_page, destroy_window and quit_loop.
 */
#include "shell_core.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <exception>
#include <limits>

#include "base/json_reader.hpp"
#include "base/logging.hpp"
#include "base/url.hpp"
#include "platform/autostart.hpp"
#include "platform/url_opener.hpp"
#include "platform/url_scheme.hpp"

namespace tessaryn {
namespace {

constexpr std::string_view log_target = "tessaryn_shell";

// Ids the page's bridge counts up from 1; JavaScript numbers stay exact up to 2^53 - 1.
constexpr std::uint64_t max_message_id = (std::uint64_t{1} << 53) - 1;

constexpr std::string_view builtin_prefix = "shell:";
constexpr std::array known_builtins{builtin_listen, builtin_unlisten, builtin_autostart_is_enabled,
                                    builtin_autostart_enable, builtin_close_window};

// A value from the agent may carry bytes that are not UTF-8 (a path, a file's text): they are
// replaced rather than make the whole reply fail.
template <class Json>
std::string dump_wire(const Json& value) {
  // The output is compact (indent -1) and keeps non-ASCII as UTF-8. Invalid bytes become
  // replacement characters instead of throwing.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Accepts a non-negative integer only. An unsigned value above max_message_id is refused:
// 9007199254740992 (2^53) gives nullopt, and so do negative numbers, floats such as 1.5, strings
// and null.
std::optional<std::uint64_t> message_id(const nlohmann::json& id) {
  if (id.is_number_unsigned()) {
    const auto value = id.get<std::uint64_t>();
    if (value <= max_message_id) return value;
    return std::nullopt;
  }
  if (id.is_number_integer()) {
    const auto value = id.get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

// Reads the unlisten argument's "listener" field under the same rules as a message id. A missing
// field gives nullopt.
std::optional<std::uint64_t> listener_id(const nlohmann::json& arguments) {
  auto found = arguments.find("listener");
  if (found == arguments.end()) return std::nullopt;
  return message_id(*found);
}

}  // namespace

std::string builtin_not_allowed_sentence(std::string_view window_label, std::string_view command) {
  return "The window " + std::string(window_label) + " may not call " + std::string(command) + ".";
}

// True only when the claim succeeded and this launch's arguments were forwarded to the running
// instance. A handover problem is logged but does not change the answer.
bool launch_ends_at_claim(const Result<platform::SingleInstanceClaim>& claim) {
  if (!claim) {
    // No instance holds the name and none could be claimed: this one runs without the claim.
    log_warn(log_target, "The single-instance check failed: " + claim.error());
    return false;
  }
  if (!claim->handover_problem.empty()) log_error(log_target, claim->handover_problem);
  return claim->forwarded;
}

// Only the fields WindowSpec has are carried over. The integer sizes become doubles, so 800 by 600
// gives 800.0 by 600.0.
WindowSpec main_window_spec(const WindowConfig& config) {
  return WindowSpec{.label = std::string(config.label),
                    .url = std::string(config.page),
                    .title = std::string(config.title),
                    .width = static_cast<double>(config.width),
                    .height = static_cast<double>(config.height),
                    .resizable = config.resizable,
                    .centered = config.centered,
                    .visible = config.visible,
                    .focused = config.focused};
}

// The whole wire text is passed as one JavaScript string literal, so the page parses the JSON
// itself and nothing in the text can end the call early.
std::string page_receive_script(std::string_view wire_text) {
  // ensure_ascii: U+2028 and U+2029 and every other non-ASCII character become \u escapes.
  const std::string literal =
      nlohmann::json(std::string(wire_text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
  return "window.__tessaryn_receive(" + literal + ");";
}

// Only a JSON object with an acceptable id can be answered. Once the id is valid, a missing or
// empty "cmd" or a non-object "args" still gets a malformed answer under that id. An absent "args"
// becomes an empty object.
PageMessage read_page_message(std::string_view text) {
  PageMessage message;
  auto parsed = parse_json_strict(text);
  // Without a usable id there is nobody to answer: the message is dropped.
  if (!parsed || !parsed->is_object()) return message;
  auto id_field = parsed->find("id");
  if (id_field == parsed->end() || !message_id(*id_field)) {
    message.kind = PageMessage::Kind::no_valid_id;
    return message;
  }
  // The id is kept exactly as the page sent it, so the reply echoes the same JSON value.
  message.id = *id_field;
  auto command_field = parsed->find("cmd");
  auto arguments_field = parsed->find("args");
  if (command_field == parsed->end() || !command_field->is_string() || command_field->get_ref<const std::string&>().empty() ||
      (arguments_field != parsed->end() && !arguments_field->is_object())) {
    message.kind = PageMessage::Kind::malformed;
    return message;
  }
  message.kind = PageMessage::Kind::command;
  message.command = std::move(command_field->get_ref<std::string&>());
  message.arguments = arguments_field != parsed->end() ? std::move(*arguments_field) : nlohmann::json::object();
  return message;
}

// A failure whose value is not a string is sent as that value's JSON text, so the error field is
// always a string. For example, a value {"a":1} becomes "{\"a\":1}".
std::string reply_wire_text(const nlohmann::json& id, const InvokeReply& reply) {
  nlohmann::ordered_json message;
  message["id"] = id;
  message["ok"] = reply.ok;
  if (reply.ok) {
    message["value"] = reply.value;
  } else {
    message["error"] = reply.value.is_string() ? reply.value : nlohmann::ordered_json(dump_wire(reply.value));
  }
  return dump_wire(message);
}

std::string event_wire_text(std::string_view event, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message;
  message["event"] = std::string(event);
  message["payload"] = payload;
  return dump_wire(message);
}

Result<std::unique_ptr<Runtime>> ShellCore::make_runtime() { return Runtime::multi_thread(2, 4); }

ShellCore::ShellCore(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
                     std::unique_ptr<Runtime> runtime, AsyncClock& clock)
    : builder_(std::move(builder)), context_(context), runtime_(std::move(runtime)), clock_(clock) {
  if (builder_.managed_state) manage(builder_.managed_state);
  // A start link is read only when deep links are enabled, and it becomes the current link until a
  // second launch replaces it.
  if (builder_.deep_link) {
    if (auto link = deep_link_in(start_arguments)) current_links_ = std::vector<std::string>{*link};
  }
}

ShellCore::~ShellCore() {
  // The runtime stops before the state goes, so no task still uses the state when it is dropped.
  shutdown_runtime();
  // The builder holds the state too; both go while the stopped runtime still exists.
  builder_ = ShellBuilder{};
  release_managed_state();
}

void ShellCore::shutdown_runtime() {
  if (runtime_) runtime_->shutdown();
}

// Creates the main window, then runs setup only if that succeeded; a thrown exception counts as a
// failure. On failure the sentence goes to stderr and exiting_ is set, so a later request_exit
// does nothing. The loop is told to quit with start_failure_exit_code, and no Ready event is sent.
bool ShellCore::on_loop_started(RunEventHandler run_event) {
  run_event_ = std::move(run_event);
  Status outcome;
  try {
    outcome = create_window(main_window_spec(context_.main_window));
    if (outcome && builder_.setup) outcome = builder_.setup(handle());
  } catch (const std::exception& error) {
    outcome = fail(error.what());
  }
  if (!outcome) {
    const std::string line = outcome.error() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    exiting_ = true;
    exit_code_ = start_failure_exit_code;
    quit_loop(start_failure_exit_code);
    return false;
  }
  if (run_event_) run_event_(handle(), RunEvent{RunEventKind::Ready, 0});
  return true;
}

void ShellCore::on_page_message(std::string_view window_label, std::string_view text) {
  PageMessage message = read_page_message(text);
  switch (message.kind) {
    case PageMessage::Kind::not_an_object:
      log_warn(log_target, "A page message that is not a JSON object was dropped.");
      return;
    case PageMessage::Kind::no_valid_id:
      log_warn(log_target, "A page message without a valid id was dropped.");
      return;
    case PageMessage::Kind::malformed:
      // The id was valid, so the page still gets a failure answer.
      answer(window_label, message.id, InvokeReply::failure(std::string(malformed_command_sentence)));
      return;
    case PageMessage::Kind::command:
      break;
  }
  const nlohmann::json id = std::move(message.id);
  std::string command = std::move(message.command);
  nlohmann::json arguments = std::move(message.arguments);

  // Any name with this prefix is handled by the shell and never reaches the application's invoke
  // handler, even an unknown one.
  if (command.starts_with(builtin_prefix)) {
    run_builtin(window_label, id, command, arguments);
    return;
  }

  std::weak_ptr<Shell> weak = weak_from_this();
  // The responder holds the shell only weakly, so an answer given after the shell is gone is
  // dropped. It may answer from any thread, since answer posts the delivery to the main thread.
  InvokeResponder responder([weak, label = std::string(window_label), id](InvokeReply reply) {
    auto app = weak.lock();
    if (!app) return;
    static_cast<ShellCore&>(*app).answer(label, id, reply);
  });
  Invocation invocation{std::move(command), std::move(arguments), std::string(window_label), responder};
  // If the handler answered before throwing or returning false, the reject below is dropped by the
  // responder and counted as an extra answer.
  bool handled = false;
  try {
    handled = builder_.invoke && builder_.invoke(handle(), invocation);
  } catch (const std::exception& error) {
    log_error(log_target, std::string("A command handler failed: ") + error.what());
    responder.reject("The command " + invocation.command + " failed.");
    return;
  }
  if (!handled) responder.reject(command_not_found_sentence(invocation.command));
}

void ShellCore::run_builtin(std::string_view window_label, const nlohmann::json& id, std::string_view command,
                            const nlohmann::json& arguments) {
  // Checked before the grant, so an unknown name gets the not-found sentence whichever window
  // calls it.
  if (std::find(known_builtins.begin(), known_builtins.end(), command) == known_builtins.end()) {
    answer(window_label, id, InvokeReply::failure(command_not_found_sentence(command)));
    return;
  }
  if (!window_may_call(window_label, command)) {
    answer(window_label, id, InvokeReply::failure(builtin_not_allowed_sentence(window_label, command)));
    return;
  }

  if (command == builtin_listen) {
    auto event = arguments.find("event");
    if (event == arguments.end() || !event->is_string() || event->get_ref<const std::string&>().empty()) {
      answer(window_label, id, InvokeReply::failure(std::string(malformed_command_sentence)));
      return;
    }
    std::uint64_t listener = 0;
    {
      std::lock_guard lock(mutex_);
      // Listener ids come from one counter shared by all windows. The id is the success value the
      // page later passes to unlisten.
      listener = next_listener_id_++;
      page_listeners_.emplace(listener, PageListener{std::string(window_label), event->get<std::string>()});
    }
    answer(window_label, id, InvokeReply::success(listener));
  } else if (command == builtin_unlisten) {
    auto listener = listener_id(arguments);
    if (!listener) {
      answer(window_label, id, InvokeReply::failure(std::string(malformed_command_sentence)));
      return;
    }
    {
      // A page ends only its own subscriptions; an unknown id is already gone.
      std::lock_guard lock(mutex_);
      auto found = page_listeners_.find(*listener);
      if (found != page_listeners_.end() && found->second.window_label == window_label) page_listeners_.erase(found);
    }
    // Answers success whether or not a subscription was removed.
    answer(window_label, id, InvokeReply::success(nullptr));
  } else if (command == builtin_autostart_is_enabled) {
    auto enabled = autostart_is_enabled();
    answer(window_label, id, enabled ? InvokeReply::success(*enabled) : InvokeReply::failure(enabled.error()));
  } else if (command == builtin_autostart_enable) {
    auto enabled = autostart_enable();
    answer(window_label, id, enabled ? InvokeReply::success(nullptr) : InvokeReply::failure(enabled.error()));
  } else if (command == builtin_close_window) {
    // The reply is posted before the close is attempted. The window-event handler may still
    // prevent the close; the window then stays, and the page has already been told success.
    answer(window_label, id, InvokeReply::success(nullptr));
    if (on_close_requested(window_label)) destroy_window(window_label);
  }
}

// The wire text is built on the calling thread; only the delivery runs on the main thread, and
// nothing is delivered once the shell is gone.
void ShellCore::answer(std::string_view window_label, const nlohmann::json& id, const InvokeReply& reply) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, label = std::string(window_label), text = reply_wire_text(id, reply)] {
    if (auto app = weak.lock()) static_cast<ShellCore&>(*app).deliver_to_page(label, text);
  });
}

// Drops every subscription made by this window's page, as the window's destruction does.
void ShellCore::on_page_reset(std::string_view window_label) { drop_page_listeners(window_label); }

void ShellCore::drop_page_listeners(std::string_view window_label) {
  std::lock_guard lock(mutex_);
  std::erase_if(page_listeners_, [&](const auto& entry) { return entry.second.window_label == window_label; });
}

// Counts subscriptions, not events: two listens to one event count as two.
std::size_t ShellCore::page_listener_count(std::string_view window_label) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(page_listeners_.begin(), page_listeners_.end(), [&](const auto& entry) {
    return entry.second.window_label == window_label;
  }));
}

// True when the window may close, that is, when there is no handler or the handler did not call
// prevent_close.
bool ShellCore::on_close_requested(std::string_view window_label) {
  WindowEvent event(WindowEventKind::CloseRequested);
  if (builder_.window_event) builder_.window_event(handle(), window_label, event);
  return !event.close_prevented();
}

void ShellCore::on_window_event(std::string_view window_label, WindowEventKind kind) {
  // Subscriptions go before the handler runs, so an emit from the handler no longer reaches this
  // window's page.
  if (kind == WindowEventKind::Destroyed) drop_page_listeners(window_label);
  WindowEvent event(kind);
  if (builder_.window_event) builder_.window_event(handle(), window_label, event);
}

// May be called off the main thread. The handler runs on the main thread, and only if the shell
// still exists.
void ShellCore::on_second_instance(std::vector<std::string> arguments, std::string cwd) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, arguments = std::move(arguments), cwd = std::move(cwd)] {
    auto app = weak.lock();
    if (!app) return;
    auto& core = static_cast<ShellCore&>(*app);
    if (core.builder_.second_instance) core.builder_.second_instance(app, arguments, cwd);
  });
}

// Application listeners run at once on the calling thread with the payload's JSON text; pages get
// theirs later on the main thread. A window gets the message once however many subscriptions it
// holds, so two listeners for "x" in main give one delivery. The method always returns success.
Status ShellCore::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  raise(event, dump_wire(payload));
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, event = std::string(event), text = event_wire_text(event, payload)] {
    auto app = weak.lock();
    if (!app) return;
    auto& core = static_cast<ShellCore&>(*app);
    std::vector<std::string> windows;
    {
      std::lock_guard lock(core.mutex_);
      for (const auto& [id, listener] : core.page_listeners_) {
        if (listener.event == event &&
            std::find(windows.begin(), windows.end(), listener.window_label) == windows.end()) {
          windows.push_back(listener.window_label);
        }
      }
    }
    for (const auto& window : windows) core.deliver_to_page(window, text);
  });
  return {};
}

void ShellCore::listen(std::string_view event, EventListener listener) {
  std::lock_guard lock(mutex_);
  app_listeners_.emplace(std::string(event), std::move(listener));
}

// Matching listeners are copied under the lock and called after it is released, so a listener that
// calls listen or emit does not wait on the mutex_ this call took.
void ShellCore::raise(std::string_view event, const std::string& payload) {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = app_listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  for (auto& listener : targets) listener(payload);
}

bool ShellCore::has_deep_link() { return builder_.deep_link; }

bool ShellCore::is_configured_scheme(std::string_view scheme) const {
  return std::find(context_.url_schemes.begin(), context_.url_schemes.end(), scheme) != context_.url_schemes.end();
}

// Index 0 is the program. The result is the parsed URL's href, and only for a configured scheme. A
// program plus one such URL gives that URL; a third argument gives nullopt.
std::optional<std::string> ShellCore::deep_link_in(const std::vector<std::string>& arguments) const {
  // Only a launch with one argument can be a link: the browser starts us with the URL alone.
  if (arguments.size() != 2) return std::nullopt;
  auto url = Url::parse(arguments[1]);
  if (!url || !is_configured_scheme(url->scheme())) return std::nullopt;
  return url->href();
}

// Fails when deep links are off. Otherwise it returns a copy of the current links, taken under the
// lock.
Result<std::optional<std::vector<std::string>>> ShellCore::deep_link_current() {
  if (!builder_.deep_link) return fail("Deep links are not set up in this application.");
  std::lock_guard lock(mutex_);
  return current_links_;
}

// The new link replaces the current one before the event is raised, so a listener calling
// deep_link_current already sees it.
void ShellCore::deep_link_handle_cli_args(const std::vector<std::string>& arguments) {
  if (!builder_.deep_link) return;
  auto link = deep_link_in(arguments);
  if (!link) return;
  {
    std::lock_guard lock(mutex_);
    current_links_ = std::vector<std::string>{*link};
  }
  (void)emit(deep_link_event, nlohmann::ordered_json::array({*link}));
}

void ShellCore::request_exit(int code) {
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, code] {
    if (auto app = weak.lock()) static_cast<ShellCore&>(*app).run_exit(code);
  });
}

// The exchange lets only the first exit run, including after a start failure has set exiting_.
// ExitRequested and Exit go out back to back, then the loop is told to quit with the same code.
void ShellCore::run_exit(int code) {
  if (exiting_.exchange(true)) return;
  exit_code_ = code;
  if (run_event_) {
    run_event_(handle(), RunEvent{RunEventKind::ExitRequested, code});
    run_event_(handle(), RunEvent{RunEventKind::Exit, code});
  }
  quit_loop(code);
}

// ---- facilities every platform reaches the same way ----

std::optional<RgbaImage> ShellCore::default_window_icon() {
  const auto& pixels = context().default_window_icon;
  // The icon is used only at exactly 32 by 32 RGBA (4096 bytes); any other size gives no icon.
  if (pixels.size() != 32 * 32 * 4) return std::nullopt;
  return RgbaImage{32, 32, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
}

// The entry names the product, the current executable and the builder's autostart arguments.
// Without an executable path the check fails.
Result<bool> ShellCore::autostart_is_enabled() {
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  return platform::autostart_is_enabled(
      platform::AutostartEntry{std::string(context().identity.product_name), *executable, builder().autostart_arguments});
}

// Built the same way as in autostart_is_enabled, so enabling and checking refer to the same entry.
Status ShellCore::autostart_enable() {
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  return platform::autostart_enable(
      platform::AutostartEntry{std::string(context().identity.product_name), *executable, builder().autostart_arguments});
}

Status ShellCore::deep_link_register_all() {
  if (!has_deep_link()) return fail("Deep links are not set up in this application.");
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  // Registration stops at the first failure, and schemes registered before it are not undone here.
  for (std::string_view scheme : context().url_schemes) {
    auto outcome = platform::register_url_scheme(scheme, *executable, context().identity.product_name);
    if (!outcome) return outcome;
  }
  return {};
}

Status ShellCore::open_url(std::string_view url) {
  // Fails unless the builder enabled the URL opener.
  if (!builder().url_opener) return fail("The URL opener is not set up in this application.");
  return platform::open_url(url);
}

}  // namespace tessaryn
