#pragma once
// The window shell as the agent sees it: windows by label, events to the pages, the tray, the
// facilities (launch at login, deep links, URL opener, notifications), the program's paths,
// the asynchronous runtime and the exit request. The agent's logic is written against this
// interface only, so it runs the same on a real window system and in tests.
//
// Threads: the shell calls every handler (invocations, window events, run events, tray and
// menu events, setup) on its main thread. Every method here may be called from any thread and
// never waits for the main thread; a real shell posts window, tray and emit work to its loop.
#include <cstdint>
#include <filesystem>
#include <functional>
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

namespace tessaryn {

class Shell;

// An application handle: cheap to copy; tasks keep their own.
using AppHandle = std::shared_ptr<Shell>;

inline constexpr std::string_view deep_link_event = "deep-link://new-url";

// An 8-bit RGBA image, rows top to bottom.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes

  bool operator==(const RgbaImage&) const = default;
};

struct WindowSpec {
  std::string label;
  std::string url;  // page address relative to the embedded front end, e.g. "index.html"
  std::string title{};
  double width = 0;  // inner size, logical pixels
  double height = 0;
  bool resizable = true;
  bool centered = false;
  bool visible = true;
  bool focused = true;
};

// ---- invocations from the pages ----

// One answer to one invocation: the value, or the failure sentence (as a JSON string).
struct InvokeReply {
  bool ok = false;
  nlohmann::ordered_json value;  // the success value, or the sentence as a JSON string

  static InvokeReply success(nlohmann::ordered_json value) { return {true, std::move(value)}; }
  static InvokeReply failure(std::string sentence) { return {false, nlohmann::ordered_json(std::move(sentence))}; }
  bool operator==(const InvokeReply&) const = default;
};

// Answers an invocation. Copies share one slot: the first answer is delivered, any later one is
// dropped (and counted, so tests can tell).
class InvokeResponder {
 public:
  using Deliver = std::function<void(InvokeReply)>;
  InvokeResponder() = default;
  explicit InvokeResponder(Deliver deliver);

  // True when this call delivered the answer, false when one had been given already.
  bool respond(InvokeReply reply);
  bool resolve(nlohmann::ordered_json value) { return respond(InvokeReply::success(std::move(value))); }
  bool reject(std::string sentence) { return respond(InvokeReply::failure(std::move(sentence))); }

  bool answered() const;
  std::size_t extra_answers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  nlohmann::json arguments = nlohmann::json::object();  // the page's argument object
  std::string window_label;                             // the window whose page called
  InvokeResponder responder;
};

// The shell's own rejection of a name no handler took.
std::string command_not_found_sentence(std::string_view command);

// ---- window and run events ----

enum class WindowEventKind : std::uint8_t {
  CloseRequested,
  Destroyed,
  Focused,
  Moved,
  Resized,
  ScaleFactorChanged,
  ThemeChanged,
  DragDrop,
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  WindowEventKind kind() const { return kind_; }
  // On a close request: keep the window.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
};

enum class RunEventKind : std::uint8_t { Ready, ExitRequested, Exit, WindowEvent, WebviewEvent, TrayEvent, MenuEvent, LoopIteration };

struct RunEvent {
  RunEventKind kind = RunEventKind::Ready;
  int exit_code = 0;  // Exit and ExitRequested
};

// ---- tray ----

struct MenuItemSpec {
  std::string id;
  std::string text;
  bool enabled = true;
  std::optional<std::string> accelerator;

  bool operator==(const MenuItemSpec&) const = default;
};

struct MenuEvent {
  std::string id;
};

enum class TrayEventKind : std::uint8_t { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton : std::uint8_t { Left, Right, Middle };
enum class MouseButtonState : std::uint8_t { Up, Down };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  MouseButtonState button_state = MouseButtonState::Up;
};

using TrayMenuHandler = std::function<void(const AppHandle&, const MenuEvent&)>;
using TrayIconHandler = std::function<void(const AppHandle&, const TrayIconEvent&)>;

struct TraySpec {
  std::string id;
  std::optional<RgbaImage> icon;
  bool icon_as_template = false;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = false;
  std::optional<std::string> tooltip;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

// ---- the shell ----

class Shell : public std::enable_shared_from_this<Shell> {
 public:
  Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;
  virtual ~Shell();

  AppHandle handle() { return shared_from_this(); }

  // The application's own state, held for it and handed back untouched: the shell does not know
  // its type.
  void manage(std::shared_ptr<void> state);
  void* managed_state();

  // The asynchronous runtime every task runs on, and the clock tasks wait on.
  virtual Runtime& runtime() = 0;
  virtual AsyncClock& clock() = 0;
  Executor executor() { return runtime().executor(); }

  // Windows by label. An unknown label is a failure (or false).
  virtual bool has_window(std::string_view label) = 0;
  virtual Status create_window(const WindowSpec& spec) = 0;
  virtual Status show_window(std::string_view label) = 0;
  virtual Status hide_window(std::string_view label) = 0;
  virtual Status focus_window(std::string_view label) = 0;
  virtual Result<bool> is_window_visible(std::string_view label) = 0;
  virtual Status navigate_window(std::string_view label, std::string_view url) = 0;

  // An event to every window's page.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;

  // Application-level event listeners (the deep-link facility raises "deep-link://new-url"
  // with the JSON text of an array of URLs). Listeners stay for the life of the process.
  using EventListener = std::function<void(const std::string& payload)>;
  virtual void listen(std::string_view event, EventListener listener) = 0;

  // Tray.
  virtual Status create_tray(TraySpec spec) = 0;
  virtual bool has_tray(std::string_view id) = 0;
  virtual Status set_tray_image(std::string_view id, std::optional<RgbaImage> image) = 0;
  virtual std::optional<RgbaImage> default_window_icon() = 0;

  // Launch at login (configured with the argument "--autostart").
  virtual Result<bool> autostart_is_enabled() = 0;
  virtual Status autostart_enable() = 0;

  // Deep links.
  virtual bool has_deep_link() = 0;
  // Registers every configured scheme for the current user; stops at the first failure.
  virtual Status deep_link_register_all() = 0;
  // The links the process was started with (or last forwarded), none when there are none.
  virtual Result<std::optional<std::vector<std::string>>> deep_link_current() = 0;
  // A second launch's arguments: with exactly two (program and one URL of a configured scheme)
  // the URL becomes the current link and "deep-link://new-url" is raised; else nothing.
  virtual void deep_link_handle_cli_args(const std::vector<std::string>& arguments) = 0;

  // The system's default handler for a web address.
  virtual Status open_url(std::string_view url) = 0;
  // A desktop notification.
  virtual Status notify(std::string_view title, std::string_view body) = 0;

  // Paths.
  virtual Result<std::filesystem::path> executable_path() = 0;
  virtual Result<std::filesystem::path> resource_dir() = 0;
  // The per-user application-data folder: roaming application data joined with the
  // application identifier.
  virtual Result<std::filesystem::path> app_data_dir() = 0;

  // Ends the application with `code`: the loop delivers the exit event, then the process ends.
  virtual void request_exit(int code) = 0;

 protected:
  // Drops the application's state. A shell calls it once its runtime has stopped and before the
  // runtime is destroyed: the state may hold executors and strands of that runtime, which must
  // not outlive it.
  void release_managed_state();

 private:
  std::mutex managed_mutex_;
  std::shared_ptr<void> managed_;
};

// ---- building the shell ----

using SecondInstanceHandler =
    std::function<void(const AppHandle&, const std::vector<std::string>& arguments, const std::string& cwd)>;
using WindowEventHandler = std::function<void(const AppHandle&, std::string_view window_label, WindowEvent&)>;
using InvokeHandler = std::function<bool(const AppHandle&, Invocation&)>;
using SetupHandler = std::function<Status(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

// What `run` hands the shell, in the order the facilities are registered and initialised.
struct ShellBuilder {
  SecondInstanceHandler second_instance;
  bool deep_link = false;
  bool url_opener = false;
  std::vector<std::string> autostart_arguments;
  bool notifications = false;
  std::shared_ptr<void> managed_state;
  WindowEventHandler window_event;
  InvokeHandler invoke;
  SetupHandler setup;
};

}  // namespace tessaryn
