#pragma once
// What every real window shell shares, whatever draws its windows: the builder's handlers, the
// task runtime and clock, application-level listeners, deep-link state, the start and exit
// sequences, second launches, and the page bridge (the wire format, the per-window grants of the
// built-in commands, replies and events to the pages).
//
// A platform shell derives from ShellCore, implements the window, tray and facility methods of
// Shell plus the four hooks below, and calls the `on_*` entry points from its event loop.
//
// Threads: the `on_*` entry points run on the main (loop) thread. Every Shell method may be
// called from any thread; the core only ever reaches the page or the loop through
// post_to_main(), so no caller waits for the main thread.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/shell_config.hpp"
#include "base/async_clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"
#include "platform/single_instance.hpp"

namespace tessaryn {

// The exit code of a start whose configured window or setup failed.
inline constexpr int start_failure_exit_code = 101;

// Sentences the bridge answers with.
std::string builtin_not_allowed_sentence(std::string_view window_label, std::string_view command);
inline constexpr std::string_view malformed_command_sentence = "The command message is malformed.";

// The window the configuration declares, as the shell creates it at start.
WindowSpec main_window_spec(const WindowConfig& config);

// The JavaScript that hands one wire text to the page's bridge: a call of
// window.__tessaryn_receive with the text as a string literal (pure ASCII, so no character of
// the text can end the literal or the line).
std::string page_receive_script(std::string_view wire_text);

// A message from a page as the bridge reads it: {"id":N,"cmd":NAME,"args":{...}}.
struct PageMessage {
  enum class Kind {
    not_an_object,  // dropped: nobody to answer
    no_valid_id,    // dropped: nobody to answer
    malformed,      // answered with malformed_command_sentence
    command,
  };
  Kind kind = Kind::not_an_object;
  nlohmann::json id;          // a whole number from 0 to 2^53 - 1, unless dropped
  std::string command;        // non-empty, for a command
  nlohmann::json arguments;   // an object (empty when "args" is absent), for a command
};
PageMessage read_page_message(std::string_view text);

// Wire texts from the shell to a page.
std::string reply_wire_text(const nlohmann::json& id, const InvokeReply& reply);
std::string event_wire_text(std::string_view event, const nlohmann::ordered_json& payload);

// What the single-instance claim means for this launch: true when another instance holds the
// name and this launch ends (logging what of it did not reach that instance); a claim that
// failed outright is logged and the launch runs on.
bool launch_ends_at_claim(const Result<platform::SingleInstanceClaim>& claim);

// How a platform shell starts.
struct ShellOptions {
  // The process's command line, program first (read from the system when empty).
  std::vector<std::string> start_arguments;
  // Claim the per-user single instance (a second process forwards its arguments and ends).
  bool single_instance = true;
  std::string single_instance_name;  // default: the application identifier
};

class ShellCore : public Shell {
 public:
  // The runtime every task runs on: multi-threaded.
  static Result<std::unique_ptr<Runtime>> make_runtime();

  // `start_arguments` is the process's command line (program first): its deep link, if any,
  // becomes the current link.
  ShellCore(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
            std::unique_ptr<Runtime> runtime, AsyncClock& clock = real_async_clock());
  ~ShellCore() override;

  const ShellBuilder& builder() const { return builder_; }
  const AppContext& context() const { return context_; }

  // ---- entry points for the platform's event loop (main thread) ----

  // The loop has started: creates the configured main window, runs setup, then hands Ready to
  // `run_event`. When the window or setup fails, writes the sentence and a line break to
  // standard error and quits the loop with start_failure_exit_code; returns false then.
  bool on_loop_started(RunEventHandler run_event);

  // One message from the page of `window_label` (the label of the web view it arrived on).
  void on_page_message(std::string_view window_label, std::string_view text);
  // The page of the window started loading a new document: its event subscriptions end.
  void on_page_reset(std::string_view window_label);

  // The user or the page asked to close the window: runs the window-event handler and
  // returns true when the window may close (nobody prevented it).
  bool on_close_requested(std::string_view window_label);
  // Other window events (focus, destruction, ...) for the window-event handler. A destroyed
  // window's subscriptions end.
  void on_window_event(std::string_view window_label, WindowEventKind kind);

  // A second launch's arguments (any thread): the second-instance handler runs on the main thread.
  void on_second_instance(std::vector<std::string> arguments, std::string cwd);

  // Runs `task` on the main thread later; callable from any thread, never waits.
  void run_on_main(std::function<void()> task) { post_to_main(std::move(task)); }

  // The exit code the loop ended with (0 until an exit was delivered).
  int exit_code() const { return exit_code_.load(); }
  bool exiting() const { return exiting_.load(); }

  // ---- Shell: the parts every platform shares ----
  Runtime& runtime() override { return *runtime_; }
  AsyncClock& clock() override { return clock_; }
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void listen(std::string_view event, EventListener listener) override;
  bool has_deep_link() override;
  Result<std::optional<std::vector<std::string>>> deep_link_current() override;
  void deep_link_handle_cli_args(const std::vector<std::string>& arguments) override;
  // Posts the exit to the loop: ExitRequested, then Exit, through the run-event handler, then the
  // loop quits with `code`. Later requests are ignored.
  void request_exit(int code) override;
  // The configuration's 32 x 32 icon.
  std::optional<RgbaImage> default_window_icon() override;
  // Launch at login, the URL schemes and the URL opener through the platform's facilities, for
  // the program at executable_path().
  Result<bool> autostart_is_enabled() override;
  Status autostart_enable() override;
  Status deep_link_register_all() override;
  Status open_url(std::string_view url) override;

  // A page's subscriptions, for tests and diagnostics.
  std::size_t page_listener_count(std::string_view window_label) const;

 protected:
  // ---- hooks the platform shell implements ----
  // Runs `task` on the main thread later; callable from any thread, never waits.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Hands one wire text to the page of the window (main thread). A window without a page drops it.
  virtual void deliver_to_page(std::string_view window_label, const std::string& wire_text) = 0;
  // Destroys the window for good (main thread): a close nobody prevented.
  virtual void destroy_window(std::string_view window_label) = 0;
  // Ends the event loop with `code` (main thread).
  virtual void quit_loop(int code) = 0;

  // Stops the runtime's threads: a derived shell calls it first in its destructor, so no task
  // reaches a hook of a half-destroyed shell.
  void shutdown_runtime();

  // The configured deep-link schemes ("tessaryn").
  bool is_configured_scheme(std::string_view scheme) const;

 private:
  struct PageListener {
    std::string window_label;
    std::string event;
  };

  void raise(std::string_view event, const std::string& payload);
  void answer(std::string_view window_label, const nlohmann::json& id, const InvokeReply& reply);
  void run_builtin(std::string_view window_label, const nlohmann::json& id, std::string_view command,
                   const nlohmann::json& arguments);
  void run_exit(int code);
  void drop_page_listeners(std::string_view window_label);
  std::optional<std::string> deep_link_in(const std::vector<std::string>& arguments) const;

  ShellBuilder builder_;
  AppContext context_;
  std::unique_ptr<Runtime> runtime_;
  AsyncClock& clock_;
  RunEventHandler run_event_;  // main thread only

  mutable std::mutex mutex_;
  std::multimap<std::string, EventListener, std::less<>> app_listeners_;
  std::map<std::uint64_t, PageListener> page_listeners_;
  std::uint64_t next_listener_id_ = 1;
  std::optional<std::vector<std::string>> current_links_;

  std::atomic<bool> exiting_ = false;
  std::atomic<int> exit_code_ = 0;
};

}  // namespace tessaryn
