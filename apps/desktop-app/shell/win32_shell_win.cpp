/*
 * Implements the shell on Win32. create first tries the single-instance claim, then builds the
 * message loop and runtime and constructs a Win32Shell. State that any thread may read, such as
 * window labels, visibility, URLs, the tray id and the last errors, sits under state_mutex_.
 * Native windows, web views and tray icons sit in native_ and are built through on_main, which
 * runs on the loop thread. Public calls update the shared state first and then schedule the native
 * step. Native callbacks hold only a weak pointer, so they do nothing once the shell is gone.
 */
#include "shell/win32_shell_win.hpp"

#include <shellapi.h>

#include "app_pages.hpp"
#include "base/logging.hpp"
#include "platform/known_folders.hpp"
#include "platform/path_utf8.hpp"
#include "platform/wide_string_win.hpp"

namespace tessaryn {
namespace {

constexpr std::string_view log_target = "tessaryn_shell";

Status unknown_window(std::string_view label) { return fail("The window " + std::string(label) + " does not exist."); }

// Handlers run inside window procedures: an exception must not unwind through the system's frames.
void guarded(std::string_view what, const std::function<void()>& work) {
  // Only std::exception is caught and logged; any other exception still propagates.
  try {
    work();
  } catch (const std::exception& error) {
    log_error(log_target, std::string(what) + " failed: " + error.what());
  }
}

// When CommandLineToArgvW fails, the result is an empty list. On success the whole array is one
// allocation, freed with LocalFree.
std::vector<std::string> own_command_line() {
  std::vector<std::string> arguments;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return arguments;
  for (int i = 0; i < count; ++i) arguments.push_back(platform::to_utf8(wide[i]));
  LocalFree(wide);
  return arguments;
}

}  // namespace

// When the claim ends this launch, nothing else is built, and the caller gets Created with no
// shell and the flag set.
Result<Win32Shell::Created> Win32Shell::create(ShellBuilder builder, const AppContext& context,
                                               Win32ShellOptions options) {
  // Falling back to the process command line means the claim and the shell both get the same
  // argument list.
  if (options.start_arguments.empty()) options.start_arguments = own_command_line();
  const std::vector<std::string> arguments = options.start_arguments;

  // The claim comes first: a second launch hands over its arguments before it builds anything.
  // Launches forwarded before the shell exists wait for it.
  struct Target {
    std::mutex mutex;
    std::weak_ptr<Win32Shell> shell;
    bool ready = false;
    std::vector<platform::ForwardedLaunch> early;
  };
  // Target is shared between the forwarding callback and this function. Its weak_ptr does not keep
  // the shell alive, and ready plus early hold any launches that arrive before the shell exists.
  auto target = std::make_shared<Target>();
  std::optional<platform::SingleInstanceClaim> claim;
  if (options.single_instance) {
    // The launch the user just started holds the foreground; the running instance may take it
    // to bring its window forward.
    AllowSetForegroundWindow(ASFW_ANY);
    std::error_code error;
    // A folder whose name is not valid Unicode is forwarded as none, as when it cannot be read.
    const std::string cwd = platform::path_to_utf8(std::filesystem::current_path(error)).value_or("");
    const std::string name =
        options.single_instance_name.empty() ? std::string(context.identity.identifier) : options.single_instance_name;
    // The callback takes a strong reference under the lock but calls on_second_instance after
    // releasing it.
    auto claimed = platform::claim_single_instance(name, arguments, cwd, [target](platform::ForwardedLaunch launch) {
      std::shared_ptr<Win32Shell> alive;
      {
        std::lock_guard lock(target->mutex);
        if (!target->ready) {
          target->early.push_back(std::move(launch));
          return;
        }
        alive = target->shell.lock();
      }
      if (alive) alive->on_second_instance(std::move(launch.arguments), std::move(launch.cwd));
    });
    if (launch_ends_at_claim(claimed)) return Created{nullptr, true};
    // A claim that failed without ending the launch leaves claim empty, so the shell runs without
    // single-instance handling.
    if (claimed) claim = std::move(*claimed);
  }

  auto loop = win32::MessageLoop::create();
  if (!loop) return fail(loop.error());
  auto runtime = make_runtime();
  if (!runtime) return fail(runtime.error());
  auto shell = std::make_shared<Win32Shell>(std::move(builder), context, arguments, std::move(*runtime),
                                            std::move(*loop));
  // The destructor takes single_instance_ under the same mutex, so it is stored under it here too.
  if (claim) {
    std::lock_guard lock(shell->state_mutex_);
    shell->single_instance_ = std::move(claim->primary);
  }
  // Launches that arrived early are swapped out while ready is set, then delivered outside the
  // lock. Later ones go straight to the shell through the callback.
  std::vector<platform::ForwardedLaunch> early;
  {
    std::lock_guard lock(target->mutex);
    target->shell = shell;
    target->ready = true;
    early.swap(target->early);
  }
  for (auto& launch : early) shell->on_second_instance(std::move(launch.arguments), std::move(launch.cwd));
  return Created{std::move(shell), false};
}

// If the default icon is missing or cannot be converted, window_icon stays empty, and windows are
// created with a null icon.
Win32Shell::Win32Shell(ShellBuilder builder, const AppContext& context, std::vector<std::string> start_arguments,
                       std::unique_ptr<Runtime> runtime, std::unique_ptr<win32::MessageLoop> loop)
    : ShellCore(std::move(builder), context, std::move(start_arguments), std::move(runtime)), loop_(std::move(loop)) {
  if (auto icon = default_window_icon()) {
    if (auto made = win32::make_icon(*icon)) native_.window_icon = std::move(*made);
  }
}

// The single-instance object is moved out under the lock but destroyed outside it. The runtime is
// then shut down before the native objects are released.
Win32Shell::~Win32Shell() {
  std::unique_ptr<platform::SingleInstance> hold;
  {
    std::lock_guard lock(state_mutex_);
    hold = std::move(single_instance_);
  }
  hold.reset();
  shutdown_runtime();
  native_.windows.clear();
  native_.web_views.reset();
  native_.tray.reset();
  native_.notifier.reset();
}

// If on_loop_started fails, or an exit is already requested, the loop never runs and the result is
// exit_code().
int Win32Shell::run(RunEventHandler run_event) {
  const bool started = on_loop_started(std::move(run_event));
  int code = exit_code();
  if (started && !exiting()) {
    const int loop_code = loop_->run();
    // A loop that ended without an exit request (WM_QUIT from elsewhere) still gives its code.
    code = exiting() ? exit_code() : loop_code;
  }
  // The process ends right after: an icon not removed now would stay in the notification area
  // until the pointer passes over it.
  native_.tray.reset();
  native_.notifier.reset();
  native_.windows.clear();
  return code;
}

// Exceptions from the task are logged instead of escaping into the wake message's window
// procedure. If the loop has ended, post refuses the closure and the task never runs.
void Win32Shell::post_to_main(std::function<void()> task) {
  loop_->post([task = std::move(task)] {
    try {
      task();
    } catch (const std::exception& error) {
      log_error(log_target, std::string("Work on the main thread failed: ") + error.what());
    }
  });
}

// On the loop thread the task runs now and its status is returned. From any other thread it is
// queued and success is returned at once, and a later failure is only logged. The weak pointer
// makes the queued task skip itself if the shell is gone.
Status Win32Shell::on_main(std::function<Status(Win32Shell&)> task) {
  if (loop_->on_loop_thread()) return task(*this);
  std::weak_ptr<Shell> weak = weak_from_this();
  post_to_main([weak, task = std::move(task)] {
    if (auto app = weak.lock()) {
      auto outcome = task(static_cast<Win32Shell&>(*app));
      if (!outcome) log_warn(log_target, outcome.error());
    }
  });
  return {};
}

void Win32Shell::quit_loop(int code) { loop_->quit(code); }

// A message for an unknown label, or for a window without a web view, is dropped.
void Win32Shell::deliver_to_page(std::string_view window_label, const std::string& wire_text) {
  auto found = native_.windows.find(window_label);
  if (found == native_.windows.end()) return;
  if (win32::WebView* view = found->second->web_view()) view->post(wire_text);
}

// ---- windows ----

bool Win32Shell::has_window(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  return windows_.find(label) != windows_.end();
}

// change runs while state_mutex_ is held, so it must not call anything that locks the mutex again.
Status Win32Shell::with_window(std::string_view label, const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(state_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  change(found->second);
  return {};
}

// The label is reserved in windows_ before any native work, so a duplicate fails at once. The
// reservation is removed if on_main reports failure, which happens only when it ran synchronously;
// a queued failure is cleaned up inside make_native_window.
Status Win32Shell::create_window(const WindowSpec& spec) {
  auto url = app_page_url(spec.url);
  if (!url) return fail(url.error());
  {
    std::lock_guard lock(state_mutex_);
    if (windows_.find(spec.label) != windows_.end()) return fail("A window labelled " + spec.label + " already exists.");
    windows_.emplace(spec.label, WindowState{spec.visible, spec.url});
  }
  auto outcome = on_main([spec](Win32Shell& shell) { return shell.make_native_window(spec); });
  if (!outcome) {
    std::lock_guard lock(state_mutex_);
    windows_.erase(spec.label);
  }
  return outcome;
}

// The first callback handles a close request and the second forwards other window events, both
// guarded and both skipped once the shell is gone.
Status Win32Shell::make_native_window(const WindowSpec& spec) {
  std::weak_ptr<Shell> weak = weak_from_this();
  const std::string label = spec.label;
  win32::WindowCallbacks callbacks{
      [weak, label] {
        auto app = weak.lock();
        if (!app) return;
        auto& shell = static_cast<Win32Shell&>(*app);
        guarded("The window-event handler", [&] {
          // The window is destroyed later, outside its own window procedure.
          if (shell.on_close_requested(label)) {
            shell.post_to_main([weak, label] {
              if (auto alive = weak.lock()) static_cast<Win32Shell&>(*alive).destroy_window(label);
            });
          }
        });
      },
      [weak, label](WindowEventKind kind) {
        if (auto app = weak.lock()) {
          guarded("The window-event handler", [&] { static_cast<Win32Shell&>(*app).on_window_event(label, kind); });
        }
      }};
  auto window = win32::Win32Window::create(spec, native_.window_icon.get(), std::move(callbacks));
  if (!window) {
    std::lock_guard lock(state_mutex_);
    windows_.erase(spec.label);
    return fail(window.error());
  }
  // The reference is taken before the unique_ptr moves into the map; the move keeps the window at
  // the same address.
  win32::Win32Window& created = **window;
  native_.windows[spec.label] = std::move(*window);
  attach_web_view(spec.label, created, spec.url);
  // Visibility is read from the shared state, not from spec, so a show_window or hide_window made
  // after create_window is honoured.
  bool visible = false;
  {
    std::lock_guard lock(state_mutex_);
    auto found = windows_.find(spec.label);
    visible = found != windows_.end() && found->second.visible;
  }
  if (visible) {
    created.show();
    if (spec.focused) created.focus();
  }
  return {};
}

// One WebViewHost serves every window and is created with the first one. When the local app-data
// folder is unknown, it gets an empty path.
void Win32Shell::attach_web_view(const std::string& label, win32::Win32Window& window, std::string url) {
  if (!native_.web_views) {
    auto local = platform::known_folder(platform::KnownFolder::local_app_data);
    native_.web_views = std::make_shared<win32::WebViewHost>(
        local ? win32::webview_user_data_folder(*local, context().identity.identifier) : std::filesystem::path());
  }
  auto web_url = app_page_http_url(url);
  std::weak_ptr<Shell> weak = weak_from_this();
  HWND handle = window.handle();
  win32::WebViewCallbacks callbacks{
      [weak, label](const std::string& text) {
        if (auto app = weak.lock()) {
          guarded("A page message", [&] { static_cast<Win32Shell&>(*app).on_page_message(label, text); });
        }
      },
      [weak, label] {
        if (auto app = weak.lock()) static_cast<Win32Shell&>(*app).on_page_reset(label);
      },
      [weak](std::string_view path) -> PageResponse {
        if (auto app = weak.lock()) return serve_app_page(static_cast<Win32Shell&>(*app).context(), path);
        PageResponse gone;
        gone.status = 404;
        gone.reason = "Not Found";
        return gone;
      },
      [weak, label, handle](std::string_view line) {
        auto app = weak.lock();
        if (!app) return;
        auto& shell = static_cast<Win32Shell&>(*app);
        auto found = shell.native_.windows.find(label);
        if (found != shell.native_.windows.end() && found->second->handle() == handle) found->second->set_placeholder(line);
      }};
  auto view = std::make_shared<win32::WebView>(handle, web_url ? *web_url : std::string(), std::move(callbacks));
  window.attach(view);
  native_.web_views->start(view);
}

// The flag is set before the native call is queued, so is_window_visible reflects the change at
// once.
Status Win32Shell::show_window(std::string_view label) {
  auto outcome = with_window(label, [](WindowState& state) { state.visible = true; });
  if (!outcome) return outcome;
  return on_main([label = std::string(label)](Win32Shell& shell) -> Status {
    if (auto found = shell.native_.windows.find(label); found != shell.native_.windows.end()) found->second->show();
    return {};
  });
}

Status Win32Shell::hide_window(std::string_view label) {
  auto outcome = with_window(label, [](WindowState& state) { state.visible = false; });
  if (!outcome) return outcome;
  return on_main([label = std::string(label)](Win32Shell& shell) -> Status {
    if (auto found = shell.native_.windows.find(label); found != shell.native_.windows.end()) found->second->hide();
    return {};
  });
}

Status Win32Shell::focus_window(std::string_view label) {
  // The empty change only checks that the label exists.
  auto outcome = with_window(label, [](WindowState&) {});
  if (!outcome) return outcome;
  return on_main([label = std::string(label)](Win32Shell& shell) -> Status {
    // The system may refuse the foreground to a background process; the window stays as it is.
    if (auto found = shell.native_.windows.find(label); found != shell.native_.windows.end()) found->second->focus();
    return {};
  });
}

Result<bool> Win32Shell::is_window_visible(std::string_view label) {
  std::lock_guard lock(state_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
  return found->second.visible;
}

// The URL is checked before any state changes. on_page_reset runs on the calling thread, before
// the native navigation is queued.
Status Win32Shell::navigate_window(std::string_view label, std::string_view url) {
  auto target = app_page_url(url);
  if (!target) return fail(target.error());
  auto outcome = with_window(label, [&](WindowState& state) { state.url = std::string(url); });
  if (!outcome) return outcome;
  on_page_reset(label);
  return on_main([label = std::string(label), url = std::string(url)](Win32Shell& shell) -> Status {
    if (auto found = shell.native_.windows.find(label); found != shell.native_.windows.end()) {
      auto web_url = app_page_http_url(url);
      found->second->navigate(url, web_url ? *web_url : std::string());
    }
    return {};
  });
}

// The shared entry goes first, then the native window is taken out of the map before it is
// destroyed. The Destroyed event is sent only when a native window existed.
void Win32Shell::destroy_window(std::string_view label) {
  {
    std::lock_guard lock(state_mutex_);
    auto found = windows_.find(label);
    if (found != windows_.end()) windows_.erase(found);
  }
  auto found = native_.windows.find(label);
  if (found == native_.windows.end()) return;
  std::unique_ptr<win32::Win32Window> window = std::move(found->second);
  native_.windows.erase(found);
  if (win32::inside_webview_callback()) {
    // A page closing its own window: the web view ends after the runtime's callback returns.
    window->hide();
    // The empty closure holds the last reference, so the window is destroyed when that closure is
    // released after a later drain runs it, or when a closed loop drops it.
    std::shared_ptr<win32::Win32Window> later(std::move(window));
    post_to_main([later] {});
  } else {
    window.reset();
  }
  on_window_event(label, WindowEventKind::Destroyed);
}

void Win32Shell::close_from_window_manager(std::string_view label) {
  // Unknown labels do nothing; SendMessageW returns only after the window has handled WM_CLOSE.
  if (HWND window = window_handle(label)) SendMessageW(window, WM_CLOSE, 0, 0);
}

HWND Win32Shell::window_handle(std::string_view label) const {
  auto found = native_.windows.find(label);
  return found == native_.windows.end() ? nullptr : found->second->handle();
}

std::optional<std::string> Win32Shell::window_placeholder(std::string_view label) const {
  auto found = native_.windows.find(label);
  // An empty placeholder is reported as none.
  if (found == native_.windows.end() || found->second->placeholder().empty()) return std::nullopt;
  return found->second->placeholder();
}

std::optional<std::string> Win32Shell::window_url(std::string_view label) const {
  std::lock_guard lock(state_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second.url;
}

// ---- tray and notifications ----

void Win32Shell::record_error(std::optional<std::string>& slot, const Status& outcome) {
  if (outcome) return;
  std::lock_guard lock(state_mutex_);
  slot = outcome.error();
}

// The id is reserved under the lock before the native tray exists, so a second call fails at once.
// make_native_tray clears the reservation if the native step fails.
Status Win32Shell::create_tray(TraySpec spec) {
  {
    std::lock_guard lock(state_mutex_);
    if (tray_id_) return fail("The tray already exists.");
    tray_id_ = spec.id;
  }
  return on_main([spec = std::move(spec)](Win32Shell& shell) mutable { return shell.make_native_tray(std::move(spec)); });
}

Status Win32Shell::make_native_tray(TraySpec spec) {
  std::weak_ptr<Shell> weak = weak_from_this();
  win32::TrayCallbacks callbacks{
      [weak, handler = spec.on_icon_event](const TrayIconEvent& event) {
        if (auto app = weak.lock(); app && handler) guarded("The tray handler", [&] { handler(app, event); });
      },
      [weak, handler = spec.on_menu_event](const std::string& id) {
        if (auto app = weak.lock(); app && handler) guarded("The tray menu handler", [&] { handler(app, MenuEvent{id}); });
      }};
  // Without an image of its own, the tray uses the default window icon.
  win32::TrayOptions options{spec.icon ? spec.icon : default_window_icon(), spec.menu, spec.menu_on_left_click,
                             spec.tooltip, false};
  auto tray = win32::Win32Tray::create(std::move(options), std::move(callbacks));
  if (!tray) {
    std::lock_guard lock(state_mutex_);
    tray_id_.reset();
    tray_error_ = tray.error();
    return fail(tray.error());
  }
  native_.tray = std::move(*tray);
  return {};
}

bool Win32Shell::has_tray(std::string_view id) {
  std::lock_guard lock(state_mutex_);
  return tray_id_ && *tray_id_ == id;
}

// A missing image falls back to the default window icon before the native call.
Status Win32Shell::set_tray_image(std::string_view id, std::optional<RgbaImage> image) {
  if (!has_tray(id)) return fail("The tray does not exist.");
  if (!image) image = default_window_icon();
  return on_main([image = std::move(image)](Win32Shell& shell) -> Status {
    if (!shell.native_.tray) return fail("The tray does not exist.");
    auto outcome = shell.native_.tray->set_image(image);
    shell.record_error(shell.tray_error_, outcome);
    return outcome;
  });
}

// Without a tray, the balloon comes from a separate Win32Tray with no menu and the last option
// true. It is made on first use and kept in native_.notifier for later calls.
Status Win32Shell::notify(std::string_view title, std::string_view body) {
  if (!builder().notifications) return fail("Notifications are not set up in this application.");
  return on_main([title = std::string(title), body = std::string(body)](Win32Shell& shell) -> Status {
    win32::Win32Tray* icon = shell.native_.tray.get();
    if (icon == nullptr) {
      if (!shell.native_.notifier) {
        auto made = win32::Win32Tray::create(win32::TrayOptions{shell.default_window_icon(), {}, false, std::nullopt, true}, {});
        if (!made) {
          Status failed = fail("The notification could not be shown: " + made.error());
          shell.record_error(shell.notification_error_, failed);
          return failed;
        }
        shell.native_.notifier = std::move(*made);
      }
      icon = shell.native_.notifier.get();
    }
    auto outcome = icon->show_balloon(title, body);
    shell.record_error(shell.notification_error_, outcome);
    return outcome;
  });
}

std::optional<std::string> Win32Shell::tray_error() const {
  std::lock_guard lock(state_mutex_);
  return tray_error_;
}

std::optional<std::string> Win32Shell::notification_error() const {
  std::lock_guard lock(state_mutex_);
  return notification_error_;
}

// GetModuleFileNameW returns the buffer size when the path was cut short. For example, a
// 300-character path returns 260 on the first call; the buffer then doubles to 520 and the second
// call returns 300. The buffer stops growing once it reaches 32768 characters.
Result<std::filesystem::path> Win32Shell::executable_path() {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail("The program's own path could not be read.");
    if (length < buffer.size()) {
      buffer.resize(length);
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= 32768) return fail("The program's own path could not be read.");
    buffer.resize(buffer.size() * 2);
  }
}

// The resource folder is the folder that holds the executable.
Result<std::filesystem::path> Win32Shell::resource_dir() {
  auto executable = executable_path();
  if (!executable) return fail(executable.error());
  return executable->parent_path();
}

// The folder is named after the application's identifier, inside the roaming app-data folder.
Result<std::filesystem::path> Win32Shell::app_data_dir() {
  auto roaming = platform::known_folder(platform::KnownFolder::roaming_app_data);
  if (!roaming) return fail("The user's application-data folder is unknown.");
  return *roaming / std::string(context().identity.identifier);
}

}  // namespace tessaryn
