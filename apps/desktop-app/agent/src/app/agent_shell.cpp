/*
 * Builds the shell's handlers around one shared operations object, then builds the shell through
 * an injected factory and hands the thread to its event loop.
 */
#include "app/agent_shell.hpp"

#include "core/app_state.hpp"
#include "base/logging.hpp"
#include "app/commands.hpp"
#include "app/deep_links.hpp"
#include "app/setup.hpp"
#include "app/window_events.hpp"

namespace tessaryn {

ShellBuilder make_shell_builder(const AppState& state, const AgentOperationsPtr& operations) {
  ShellBuilder builder;
  // Each handler captures its own copy of the operations pointer, so it never refers back to this
  // function's argument after the builder is returned.
  builder.second_instance = [operations](const AppHandle& app, const std::vector<std::string>& arguments,
                                         const std::string& cwd) {
    handle_second_instance(app, arguments, cwd, operations->authorization_completion);
  };
  builder.deep_link = true;
  builder.url_opener = true;
  builder.autostart_arguments = {"--autostart"};
  builder.notifications = true;
  // The shell manages a copy of `state` in a new shared object; the caller's value stays separate.
  builder.managed_state = std::make_shared<AppState>(state);
  builder.window_event = handle_window_event;
  builder.invoke = [operations](const AppHandle& app, Invocation& invocation) {
    return dispatch_invoke(app, invocation, operations);
  };
  builder.setup = [operations](const AppHandle& app) { return setup_app(app, operations); };
  return builder;
}

Status run_agent_shell(std::shared_ptr<EventQueue> event_queue, const AgentOperationsPtr& operations,
                       const ShellFactory& factory) {
  const AppState state = create_app_state(std::move(event_queue));
  // The configuration is a compiled-in record: building it needs no thread of its own.
  const AppContext context = build_app_context();
  auto built = factory(make_shell_builder(state, operations), context);
  if (!built) {
    // The factory's error text is appended here, so the logged line and the returned failure are
    // the same sentence.
    const std::string sentence = "Tessaryn could not start: " + built.error();
    log_error("tessaryn_desktop_lib", sentence);
    return fail(sentence);
  }
  // Blocks in the event loop; reaching the empty success status below means the loop itself
  // returned.
  built->run(handle_run_event);
  return {};
}

}  // namespace tessaryn
