/*
 * Plays the host shell for tests. Windows, tray, listeners, emitted events, notifications, opened
 * URLs and exit requests are kept under one mutex, and the set_ methods choose what later shell
 * calls return. invoke passes an Invocation to the installed builder's invoke callback, and the
 * answers collect in a PendingReply's shared state. The shell owns a runtime and a virtual clock:
 * a single-threaded shell is driven by settle and wait_until, which run the runtime until idle,
 * while a multi-threaded shell is only polled. A test installs a builder first and then calls
 * start.
 */
#include "agent/tests/support/fake_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/constants.hpp"
#include "base/url.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn::testing {

namespace {

// Long enough never to matter on a loaded machine; only a hang reaches it.
constexpr auto hang_guard = std::chrono::seconds(60);

// The one sentence that window calls return for an unknown label.
Status unknown_window(std::string_view label) {
  return fail("The window " + std::string(label) + " does not exist.");
}

}  // namespace

// True once at least one reply was recorded, whether a success or a rejection.
bool PendingReply::answered() const {
  std::lock_guard lock(state_->mutex);
  return !state_->replies.empty();
}

// The recorded replies plus the answers the responder counts as extra.
std::size_t PendingReply::answer_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->replies.size() + state_->responder.extra_answers();
}

// Returns the first reply. If none has arrived, it records a test failure and returns a failure
// reply, so the caller can go on.
InvokeReply PendingReply::reply() const {
  std::lock_guard lock(state_->mutex);
  if (state_->replies.empty()) {
    ADD_FAILURE() << "the invocation was not answered";
    return InvokeReply::failure("(no reply)");
  }
  return state_->replies.front();
}

std::shared_ptr<FakeShell> FakeShell::create() { return create(Options{}); }

std::shared_ptr<FakeShell> FakeShell::create(Options options) { return std::make_shared<FakeShell>(options); }

// A multi-threaded shell gets a two-thread runtime, a single-threaded shell a current-thread one.
// Only in the single-threaded case does the clock get a settle hook that drains the runtime. A
// runtime that cannot be created throws.
FakeShell::FakeShell(Options options) : options_(options), clock_(std::make_unique<VirtualClock>()) {
  auto runtime = options.multi_thread ? Runtime::multi_thread(2, 2) : Runtime::current_thread(2);
  if (!runtime) throw std::runtime_error(runtime.error());
  runtime_ = std::move(*runtime);
  if (!options.multi_thread) clock_->set_settle([this] { runtime_->run_until_idle(); });
}

FakeShell::~FakeShell() {
  // Cleared first, so that teardown of the clock never calls into the runtime.
  clock_->set_settle({});
  // Tasks still parked hold the shell's state; end them before the members go.
  runtime_->shutdown();
  // The state may hold strands of the runtime (a run that outlived its abort does), which must go
  // before the runtime does.
  builder_ = ShellBuilder{};
  release_managed_state();
  // Tasks asleep on the clock are held by it, and dropping them posts to the runtime: drop them
  // while the (stopped) runtime still exists, which then destroys them with itself.
  clock_.reset();
  runtime_.reset();
}

void FakeShell::install(ShellBuilder builder) {
  builder_ = std::move(builder);
  // The builder's managed state, when there is one, is registered through manage, the same way
  // other state is.
  if (builder_.managed_state) manage(builder_.managed_state);
}

// Order: main window, then the builder's setup, then Ready. A failure at either step returns
// before Ready is delivered. A second start fails, because "main" already exists.
Status FakeShell::start(RunEventHandler run_event_handler) {
  run_event_ = std::move(run_event_handler);
  auto created = create_window(WindowSpec{.label = "main",
                                          .url = "index.html",
                                          .title = "Tessaryn AI Security",
                                          .width = 460,
                                          .height = 640,
                                          .resizable = false,
                                          .centered = true});
  if (!created) return created;
  if (builder_.setup) {
    auto outcome = builder_.setup(handle());
    if (!outcome) return outcome;
  }
  if (run_event_) run_event_(handle(), RunEvent{RunEventKind::Ready, 0});
  return {};
}

PendingReply FakeShell::invoke(std::string command, nlohmann::json arguments, std::string window) {
  PendingReply pending;
  auto state = pending.state_;
  // The responder appends each answer to the state shared with the returned PendingReply, so
  // answers that come later on other threads are still seen.
  state->responder = InvokeResponder([state](InvokeReply reply) {
    std::lock_guard lock(state->mutex);
    state->replies.push_back(std::move(reply));
  });
  Invocation invocation{std::move(command), std::move(arguments), std::move(window), state->responder};
  const bool handled = builder_.invoke ? builder_.invoke(handle(), invocation) : false;
  // A command the builder does not handle is rejected with the command-not-found sentence.
  if (!handled) invocation.responder.reject(command_not_found_sentence(invocation.command));
  return pending;
}

// Multi-threaded shells poll until answered, with the 60 s guard. Single-threaded shells settle
// once, and reply() flags a test failure if the command is still unanswered.
InvokeReply FakeShell::invoke_and_wait(std::string command, nlohmann::json arguments, std::string window) {
  PendingReply pending = invoke(std::move(command), std::move(arguments), std::move(window));
  if (options_.multi_thread) {
    wait_until([&] { return pending.answered(); });
  } else {
    settle();
  }
  return pending.reply();
}

void FakeShell::settle() {
  if (options_.multi_thread) return;
  runtime_->run_until_idle();
}

// Gives up after 60 s of real time and records a test failure. A single-threaded shell drains the
// runtime on each pass and stops as soon as a pass runs nothing and done holds.
bool FakeShell::wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + hang_guard;
  while (!done()) {
    if (!options_.multi_thread) {
      if (runtime_->run_until_idle() == 0 && done()) break;
    }
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "gave up waiting";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeShell::request_close(std::string_view label) {
  if (!has_window(label)) return;
  // The window_event handler may prevent the close. Only a close that was not prevented removes
  // the window.
  WindowEvent event(WindowEventKind::CloseRequested);
  if (builder_.window_event) builder_.window_event(handle(), label, event);
  if (!event.close_prevented()) {
    std::lock_guard lock(mutex_);
    windows_.erase(windows_.find(label));
  }
}

void FakeShell::deliver_run_event(const RunEvent& event) {
  if (run_event_) run_event_(handle(), event);
}

void FakeShell::second_launch(const std::vector<std::string>& arguments, const std::string& cwd) {
  if (builder_.second_instance) builder_.second_instance(handle(), arguments, cwd);
}

// The handler is copied under the lock and called after it is released, so the handler can call
// shell methods that take mutex_ without deadlocking.
void FakeShell::click_tray(const TrayIconEvent& event) {
  TrayIconHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    handler = tray_->spec.on_icon_event;
  }
  if (handler) handler(handle(), event);
}

void FakeShell::choose_menu_item(std::string_view id) {
  TrayMenuHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (!tray_) return;
    handler = tray_->spec.on_menu_event;
  }
  if (handler) handler(handle(), MenuEvent{std::string(id)});
}

// A copy of the windows, taken under the lock.
std::map<std::string, FakeWindow> FakeShell::windows() const {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::optional<FakeWindow> FakeShell::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return std::nullopt;
  return found->second;
}

std::vector<EmittedEvent> FakeShell::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

std::optional<FakeTray> FakeShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::vector<Notification> FakeShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

// shrink_to_fit also frees the memory of the records, not just their entries.
void FakeShell::forget_records() {
  std::lock_guard lock(mutex_);
  emitted_.clear();
  emitted_.shrink_to_fit();
  notifications_.clear();
  notifications_.shrink_to_fit();
}

std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lock(mutex_);
  return opened_urls_;
}

std::vector<int> FakeShell::exit_requests() const {
  std::lock_guard lock(mutex_);
  return exit_requests_;
}

std::size_t FakeShell::scheme_registrations() const {
  std::lock_guard lock(mutex_);
  return scheme_registrations_;
}

std::size_t FakeShell::autostart_enable_calls() const {
  std::lock_guard lock(mutex_);
  return autostart_enable_calls_;
}

std::size_t FakeShell::listener_count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  return listeners_.count(event);
}

std::optional<std::vector<std::string>> FakeShell::current_links() const {
  std::lock_guard lock(mutex_);
  return current_links_;
}

// Each set_ method replaces, from then on, what the matching shell call returns.
void FakeShell::set_autostart(Result<bool> state) {
  std::lock_guard lock(mutex_);
  autostart_state_ = std::move(state);
}
void FakeShell::set_autostart_enable_result(Status result) {
  std::lock_guard lock(mutex_);
  autostart_enable_result_ = std::move(result);
}
void FakeShell::set_deep_link_register_result(Status result) {
  std::lock_guard lock(mutex_);
  deep_link_register_result_ = std::move(result);
}
void FakeShell::set_deep_link_current(Result<std::optional<std::vector<std::string>>> links) {
  std::lock_guard lock(mutex_);
  deep_link_current_override_ = std::move(links);
}
void FakeShell::set_open_url_result(Status result) {
  std::lock_guard lock(mutex_);
  open_url_result_ = std::move(result);
}
void FakeShell::set_hide_result(Status result) {
  std::lock_guard lock(mutex_);
  hide_result_ = std::move(result);
}
void FakeShell::set_tray_result(Status result) {
  std::lock_guard lock(mutex_);
  tray_result_ = std::move(result);
}
void FakeShell::set_default_window_icon(std::optional<RgbaImage> icon) {
  std::lock_guard lock(mutex_);
  default_icon_ = std::move(icon);
}
void FakeShell::set_executable_path(Result<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  executable_path_ = std::move(path);
}
void FakeShell::set_resource_dir(Result<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  resource_dir_ = std::move(path);
}
void FakeShell::set_app_data_dir(Result<std::filesystem::path> path) {
  std::lock_guard lock(mutex_);
  app_data_dir_ = std::move(path);
}
void FakeShell::set_deep_link_available(bool available) {
  std::lock_guard lock(mutex_);
  deep_link_available_ = available;
}

bool FakeShell::has_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  return windows_.find(label) != windows_.end();
}

Status FakeShell::create_window(const WindowSpec& spec) {
  std::lock_guard lock(mutex_);
  // A second window with the same label fails, and the first window is left as it was.
  if (windows_.find(spec.label) != windows_.end()) {
    return fail("A window labelled " + spec.label + " already exists.");
  }
  windows_.emplace(spec.label, FakeWindow{.spec = spec, .url = spec.url, .visible = spec.visible, .focused = spec.focused});
  return {};
}

Status FakeShell::show_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  found->second.visible = true;
  return {};
}

// An unknown label is checked before the configured hide result. When that result is a failure,
// the window keeps its visibility and focus.
Status FakeShell::hide_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  if (!hide_result_) return hide_result_;
  found->second.visible = false;
  found->second.focused = false;
  return {};
}

Status FakeShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  // Focus is exclusive: every other window loses it.
  for (auto& [name, window] : windows_) window.focused = false;
  found->second.focused = true;
  return {};
}

Result<bool> FakeShell::is_window_visible(std::string_view label) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return fail("The window " + std::string(label) + " does not exist.");
  return found->second.visible;
}

Status FakeShell::navigate_window(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return unknown_window(label);
  found->second.url = std::string(url);
  // loads counts navigations, so a test can see a reload even when the URL is the same.
  ++found->second.loads;
  return {};
}

Status FakeShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  std::lock_guard lock(mutex_);
  emitted_.push_back(EmittedEvent{std::string(event), payload});
  return {};
}

// Listeners sit in a multimap, so one event can have several listeners. None are ever removed.
void FakeShell::listen(std::string_view event, EventListener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::string(event), std::move(listener));
}

// Listeners are copied under the lock and called outside it, so a listener may listen or raise
// without deadlocking.
void FakeShell::raise(std::string_view event, const std::string& payload) {
  std::vector<EventListener> targets;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) targets.push_back(it->second);
  }
  for (auto& listener : targets) listener(payload);
}

Status FakeShell::create_tray(TraySpec spec) {
  std::lock_guard lock(mutex_);
  if (!tray_result_) return tray_result_;
  // Creating a tray replaces any earlier tray and starts a new, empty image history.
  tray_ = FakeTray{std::move(spec), {}};
  return {};
}

bool FakeShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  return tray_ && tray_->spec.id == id;
}

// Appends to the history, nullopt included, so a test can see every image the tray was given, in
// order.
Status FakeShell::set_tray_image(std::string_view id, std::optional<RgbaImage> image) {
  std::lock_guard lock(mutex_);
  if (!tray_ || tray_->spec.id != id) return fail("The tray does not exist.");
  tray_->images.push_back(std::move(image));
  return {};
}

std::optional<RgbaImage> FakeShell::default_window_icon() {
  std::lock_guard lock(mutex_);
  return default_icon_;
}

Result<bool> FakeShell::autostart_is_enabled() {
  std::lock_guard lock(mutex_);
  return autostart_state_;
}

Status FakeShell::autostart_enable() {
  std::lock_guard lock(mutex_);
  // Counted even when the configured result is a failure. Only success turns autostart on.
  ++autostart_enable_calls_;
  if (!autostart_enable_result_) return autostart_enable_result_;
  autostart_state_ = true;
  return {};
}

bool FakeShell::has_deep_link() {
  std::lock_guard lock(mutex_);
  return deep_link_available_;
}

Status FakeShell::deep_link_register_all() {
  std::lock_guard lock(mutex_);
  ++scheme_registrations_;
  return deep_link_register_result_;
}

Result<std::optional<std::vector<std::string>>> FakeShell::deep_link_current() {
  std::lock_guard lock(mutex_);
  // An override set by a test wins until a command-line link replaces it.
  if (deep_link_current_override_) return *deep_link_current_override_;
  return current_links_;
}

// Takes only exactly two arguments, the program and one URL with the app's scheme. Its href
// becomes the current link and is raised as a JSON array with one string.
void FakeShell::deep_link_handle_cli_args(const std::vector<std::string>& arguments) {
  if (arguments.size() != 2) return;
  auto url = Url::parse(arguments[1]);
  if (!url || url->scheme() != constants::url_scheme) return;
  const std::string text = url->href();
  {
    std::lock_guard lock(mutex_);
    current_links_ = std::vector<std::string>{text};
    deep_link_current_override_.reset();
  }
  raise(deep_link_event, nlohmann::json::array({text}).dump());
}

Status FakeShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  // A failing result records nothing, so opened_urls lists only successful opens.
  if (!open_url_result_) return open_url_result_;
  opened_urls_.emplace_back(url);
  return {};
}

Status FakeShell::notify(std::string_view title, std::string_view body) {
  std::lock_guard lock(mutex_);
  notifications_.push_back(Notification{std::string(title), std::string(body)});
  return {};
}

Result<std::filesystem::path> FakeShell::executable_path() {
  std::lock_guard lock(mutex_);
  return executable_path_;
}

Result<std::filesystem::path> FakeShell::resource_dir() {
  std::lock_guard lock(mutex_);
  return resource_dir_;
}

Result<std::filesystem::path> FakeShell::app_data_dir() {
  std::lock_guard lock(mutex_);
  return app_data_dir_;
}

void FakeShell::request_exit(int code) {
  // A real loop takes the request later, on its own thread; deliver_exit() plays that part.
  std::lock_guard lock(mutex_);
  exit_requests_.push_back(code);
}

// Sends ExitRequested and then Exit with the latest code. The request is not removed, so another
// call delivers it again. With no request it returns false.
bool FakeShell::deliver_exit() {
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    if (exit_requests_.empty()) return false;
    code = exit_requests_.back();
  }
  deliver_run_event(RunEvent{RunEventKind::ExitRequested, code});
  deliver_run_event(RunEvent{RunEventKind::Exit, code});
  return true;
}

}  // namespace tessaryn::testing
