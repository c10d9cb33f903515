#pragma once
// A window shell without windows, for tests: it records what the agent does to windows, pages,
// the tray and the facilities, lets a test script each facility's outcome, and delivers
// invocations, window events, run events, tray clicks and second launches as a real shell
// would, on the calling thread standing in for the main thread.
//
// By default the runtime is single-threaded and runs only when the test lets it (settle(),
// or the virtual clock's advance()); the multi-threaded form runs tasks on worker threads.
#include <cstddef>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_state.hpp"
#include "testing/support/virtual_clock.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace tessaryn::testing {

// The answers one invocation received (exactly one is expected).
class PendingReply {
 public:
  bool answered() const;
  std::size_t answer_count() const;  // delivered plus dropped repeats
  // The one reply; fails the calling test when there is none.
  InvokeReply reply() const;

 private:
  friend class FakeShell;
  struct State {
    mutable std::mutex mutex;
    std::vector<InvokeReply> replies;
    InvokeResponder responder;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct FakeWindow {
  WindowSpec spec;
  std::string url;
  bool visible = true;
  bool focused = false;
  std::size_t loads = 1;  // page loads: creation and each navigation
};

struct FakeTray {
  TraySpec spec;
  std::vector<std::optional<RgbaImage>> images;  // every image set after creation
};

struct EmittedEvent {
  std::string event;
  nlohmann::ordered_json payload;
};

struct Notification {
  std::string title;
  std::string body;
};

class FakeShell final : public Shell {
 public:
  struct Options {
    bool multi_thread = false;
  };

  static std::shared_ptr<FakeShell> create();
  static std::shared_ptr<FakeShell> create(Options options);
  ~FakeShell() override;

  // The handlers and managed state a real shell takes from its builder.
  void install(ShellBuilder builder);
  const ShellBuilder& builder() const { return builder_; }

  // The ready event: creates the main window, runs setup, then hands Ready to the run-event
  // handler. Gives setup's result.
  Status start(RunEventHandler run_event_handler = {});

  // Delivers an invocation from the page in `window`, as the page's bridge would.
  PendingReply invoke(std::string command, nlohmann::json arguments = nlohmann::json::object(),
                      std::string window = "main");
  // invoke(), then lets the runtime run until the reply arrived (or nothing is left to run).
  InvokeReply invoke_and_wait(std::string command, nlohmann::json arguments = nlohmann::json::object(),
                              std::string window = "main");
  // Runs ready work until nothing is left (single-threaded form) or waits until `done` holds
  // (multi-threaded form; a hang guard fails the test after a generous real-time limit).
  void settle();
  bool wait_until(const std::function<bool()>& done);

  // Events as the window system would raise them.
  void request_close(std::string_view label);
  void deliver_run_event(const RunEvent& event);
  // The loop's answer to the last exit request: ExitRequested, then Exit with its code, on
  // the calling thread. False when nothing asked to exit.
  bool deliver_exit();
  void second_launch(const std::vector<std::string>& arguments, const std::string& cwd = ".");
  void click_tray(const TrayIconEvent& event);
  void choose_menu_item(std::string_view id);

  // Records.
  std::map<std::string, FakeWindow> windows() const;
  std::optional<FakeWindow> window(std::string_view label) const;
  std::vector<EmittedEvent> emitted() const;
  std::optional<FakeTray> tray() const;
  std::vector<Notification> notifications() const;
  // Drops the emitted events and notifications recorded so far (long runs that only count them).
  void forget_records();
  std::vector<std::string> opened_urls() const;
  std::vector<int> exit_requests() const;
  std::size_t scheme_registrations() const;
  std::size_t autostart_enable_calls() const;
  std::size_t listener_count(std::string_view event) const;
  std::optional<std::vector<std::string>> current_links() const;

  // Scripted outcomes of the facilities (defaults: everything works).
  void set_autostart(Result<bool> state);
  void set_autostart_enable_result(Status result);
  void set_deep_link_register_result(Status result);
  void set_deep_link_current(Result<std::optional<std::vector<std::string>>> links);
  void set_open_url_result(Status result);
  void set_hide_result(Status result);
  void set_tray_result(Status result);
  void set_default_window_icon(std::optional<RgbaImage> icon);
  void set_executable_path(Result<std::filesystem::path> path);
  void set_resource_dir(Result<std::filesystem::path> path);
  void set_app_data_dir(Result<std::filesystem::path> path);
  void set_deep_link_available(bool available);

  VirtualClock& virtual_clock() { return *clock_; }

  // Shell.
  Runtime& runtime() override { return *runtime_; }
  AsyncClock& clock() override { return *clock_; }
  bool has_window(std::string_view label) override;
  Status create_window(const WindowSpec& spec) override;
  Status show_window(std::string_view label) override;
  Status hide_window(std::string_view label) override;
  Status focus_window(std::string_view label) override;
  Result<bool> is_window_visible(std::string_view label) override;
  Status navigate_window(std::string_view label, std::string_view url) override;
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  void listen(std::string_view event, EventListener listener) override;
  Status create_tray(TraySpec spec) override;
  bool has_tray(std::string_view id) override;
  Status set_tray_image(std::string_view id, std::optional<RgbaImage> image) override;
  std::optional<RgbaImage> default_window_icon() override;
  Result<bool> autostart_is_enabled() override;
  Status autostart_enable() override;
  bool has_deep_link() override;
  Status deep_link_register_all() override;
  Result<std::optional<std::vector<std::string>>> deep_link_current() override;
  void deep_link_handle_cli_args(const std::vector<std::string>& arguments) override;
  Status open_url(std::string_view url) override;
  Status notify(std::string_view title, std::string_view body) override;
  Result<std::filesystem::path> executable_path() override;
  Result<std::filesystem::path> resource_dir() override;
  Result<std::filesystem::path> app_data_dir() override;
  void request_exit(int code) override;

  explicit FakeShell(Options options);

 private:
  void raise(std::string_view event, const std::string& payload);

  Options options_;
  std::unique_ptr<VirtualClock> clock_;
  std::unique_ptr<Runtime> runtime_;
  ShellBuilder builder_;
  RunEventHandler run_event_;

  mutable std::mutex mutex_;
  std::map<std::string, FakeWindow, std::less<>> windows_;
  std::vector<EmittedEvent> emitted_;
  std::multimap<std::string, EventListener, std::less<>> listeners_;
  std::optional<FakeTray> tray_;
  std::vector<Notification> notifications_;
  std::vector<std::string> opened_urls_;
  std::vector<int> exit_requests_;
  std::size_t scheme_registrations_ = 0;
  std::size_t autostart_enable_calls_ = 0;

  Result<bool> autostart_state_ = true;
  Status autostart_enable_result_;
  Status deep_link_register_result_;
  std::optional<Result<std::optional<std::vector<std::string>>>> deep_link_current_override_;
  std::optional<std::vector<std::string>> current_links_;
  Status open_url_result_;
  Status hide_result_;
  Status tray_result_;
  std::optional<RgbaImage> default_icon_ = RgbaImage{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 0)};
  Result<std::filesystem::path> executable_path_ = std::filesystem::path("/opt/tessaryn/tessaryn-desktop.exe");
  Result<std::filesystem::path> resource_dir_ = std::filesystem::path("/opt/tessaryn");
  Result<std::filesystem::path> app_data_dir_ = std::filesystem::path("/home/user/.config/com.tessaryn.desktop");
  bool deep_link_available_ = true;
};

// The status tasks never end, and a FakeShell destroyed while one is parked on its virtual clock
// hands the task back to a runtime it has already destroyed. Shells with such tasks are kept
// until the process ends instead (reachable, so not a leak).
inline void keep_until_exit(std::shared_ptr<FakeShell> shell) {
  static auto* kept = new std::vector<std::shared_ptr<FakeShell>>();
  kept->push_back(std::move(shell));
}

}  // namespace tessaryn::testing
