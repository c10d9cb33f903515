/*
 * Exercises the real Win32 shell under Windows or Wine. It covers the run loop from start to exit
 * code, setup failures, window calls made from other threads, close handling, tray and
 * notification failures, program paths, and forwarding a second launch to the first. Tests that
 * need top-level windows probe for them first and skip when none can be made. Tray and
 * notification tests check the failure path, so they skip on systems that have a notification
 * area. Shells are made without single-instance claiming unless a test asks for it with its own
 * name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/app_config.hpp"
#include "shell/win32_shell_win.hpp"

namespace tessaryn {
namespace {

// Whether this Wine (or Windows) can make top-level windows: headless Wine without a display
// driver cannot.
bool windows_available() {
  // Probed once per process and cached in a static.
  static const bool available = [] {
    return static_cast<bool>(win32::Win32Window::create(WindowSpec{"probe", "index.html", "probe", 10, 10}, nullptr, {}));
  }();
  return available;
}

std::shared_ptr<Win32Shell> make_shell(ShellBuilder builder, std::vector<std::string> arguments = {"tessaryn-desktop.exe"}) {
  // Built once and shared by every shell these tests make.
  static const AppContext context = build_app_context();
  // Single-instance claiming is off, so shells made within one test process never see each other
  // as already running.
  auto created = Win32Shell::create(std::move(builder), context,
                                    Win32ShellOptions{std::move(arguments), /*single_instance=*/false, {}});
  // A failed create is recorded as a test failure and returned as a null shell, so callers check
  // the result with ASSERT_TRUE.
  EXPECT_TRUE(created) << (created ? "" : created.error());
  return created ? created->shell : nullptr;
}

std::vector<RunEventKind> kinds(const std::vector<RunEvent>& events) {
  // Keeps only the kind of each event, in order, for comparing sequences.
  std::vector<RunEventKind> out;
  for (const auto& event : events) out.push_back(event.kind);
  return out;
}

TEST(Win32Shell, StartCreatesTheMainWindowRunsSetupAndAnExitEndsTheLoopWithItsCode) {
  bool setup_saw_main = false;
  int setups = 0;
  ShellBuilder builder;
  // Counts calls and records whether the main window already exists when setup runs.
  builder.setup = [&](const AppHandle& app) -> Status {
    ++setups;
    setup_saw_main = app->has_window("main");
    return {};
  };
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);

  std::vector<RunEvent> events;
  std::thread worker;
  const int code = shell->run([&](const AppHandle& app, const RunEvent& event) {
    events.push_back(event);
    // The exit is asked for from another thread, as the tray's quit or a task would.
    if (event.kind == RunEventKind::Ready) worker = std::thread([app] { app->request_exit(5); });
  });
  // run has returned by now; the worker must be joined before it is destroyed, or std::thread ends
  // the program.
  if (worker.joinable()) worker.join();

  if (!windows_available()) {
    // No window: the start fails as a failed configured window does, before setup.
    EXPECT_EQ(code, start_failure_exit_code);
    // Setup never ran and no event was delivered, because the start failed before either.
    EXPECT_EQ(setups, 0);
    EXPECT_TRUE(events.empty());
    GTEST_SKIP() << "Top-level windows cannot be created here; the failed start was checked.";
  }
  EXPECT_EQ(code, 5);
  EXPECT_EQ(setups, 1);
  EXPECT_TRUE(setup_saw_main);
  // Ready, then the request, then the exit, carrying the requested code 5.
  EXPECT_EQ(kinds(events), (std::vector{RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::Exit}));
  EXPECT_EQ(events.back().exit_code, 5);
  // The shell keeps the code after run returns.
  EXPECT_EQ(shell->exit_code(), 5);
}

TEST(Win32Shell, FailedSetupEndsTheStartWithItsCode) {
  if (!windows_available()) GTEST_SKIP() << "Top-level windows cannot be created here.";
  ShellBuilder builder;
  builder.setup = [](const AppHandle&) -> Status { return fail("Setup broke."); };
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);
  bool any_event = false;
  // A failed setup ends run with the start-failure code before any event is delivered.
  EXPECT_EQ(shell->run([&](const AppHandle&, const RunEvent&) { any_event = true; }), start_failure_exit_code);
  EXPECT_FALSE(any_event);
}

TEST(Win32Shell, WindowCallsFromTasksReachTheMainThreadAndCloseOnlyHides) {
  if (!windows_available()) GTEST_SKIP() << "Top-level windows cannot be created here.";
  std::vector<std::string> closes;
  ShellBuilder builder;
  // The agent's own rule: a close request keeps the window and hides it.
  builder.window_event = [&](const AppHandle& app, std::string_view label, WindowEvent& event) {
    // Only close requests are handled here; other window events pass through.
    if (event.kind() != WindowEventKind::CloseRequested) return;
    closes.emplace_back(label);
    // Prevents the close and then hides the window; without prevent_close the window is destroyed,
    // as the next test shows.
    event.prevent_close();
    (void)app->hide_window(label);
  };
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);
  // start runs without entering the loop, so the calls below can be checked directly.
  ASSERT_TRUE(shell->start({}));
  HWND main = shell->window_handle("main");
  ASSERT_NE(main, nullptr);
  // The shell's visibility state agrees with what Windows reports.
  EXPECT_EQ(IsWindowVisible(main) != FALSE, *shell->is_window_visible("main"));

  // The close is handled on this thread: the window survives, hidden.
  shell->close_from_window_manager("main");
  EXPECT_EQ(closes, std::vector<std::string>{"main"});
  EXPECT_TRUE(IsWindow(main));
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_EQ(shell->is_window_visible("main"), false);

  // From a task thread: shown and navigated on the main thread once the loop runs.
  std::atomic<bool> posted = false;
  std::thread task([&] {
    // Calls from this thread report success, while an unknown label and an outside URL are
    // refused.
    EXPECT_TRUE(shell->show_window("main"));
    EXPECT_TRUE(shell->navigate_window("main", "index.html?view=blocked"));
    EXPECT_FALSE(shell->show_window("nowhere"));
    EXPECT_FALSE(shell->navigate_window("main", "https://example.com/"));
    posted = true;
    // Quit is asked for after the posts. The checks below expect the posted calls to have been
    // carried out by the time run returns.
    shell->loop().quit(0);
  });
  EXPECT_EQ(shell->loop().run(), 0);
  task.join();
  EXPECT_TRUE(posted);
  EXPECT_TRUE(IsWindowVisible(main));
  // The navigation took effect on the main thread.
  EXPECT_EQ(shell->window_url("main"), "index.html?view=blocked");
  EXPECT_EQ(shell->is_window_visible("main"), true);
}

TEST(Win32Shell, AnUnpreventedCloseDestroysTheWindow) {
  if (!windows_available()) GTEST_SKIP() << "Top-level windows cannot be created here.";
  std::vector<WindowEventKind> seen;
  ShellBuilder builder;
  builder.window_event = [&](const AppHandle&, std::string_view label, WindowEvent& event) {
    if (label == "extra") seen.push_back(event.kind());
  };
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);
  ASSERT_TRUE(shell->create_window(WindowSpec{"extra", "index.html", "Extra", 200, 100}));
  // A second window with the same label is refused.
  EXPECT_FALSE(shell->create_window(WindowSpec{"extra", "index.html", "Extra", 200, 100}));
  HWND extra = shell->window_handle("extra");
  ASSERT_NE(extra, nullptr);
  // No handler prevents the close, so the window is destroyed.
  shell->close_from_window_manager("extra");
  // The loop is told to quit and then run once, so whatever the close left for the loop is handled
  // before the checks.
  shell->loop().quit(0);
  shell->loop().run();
  EXPECT_FALSE(IsWindow(extra));
  EXPECT_FALSE(shell->has_window("extra"));
  ASSERT_FALSE(seen.empty());
  EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEventKind::CloseRequested), seen.end());
  // The close request comes before destruction, and destruction is the last event.
  EXPECT_EQ(seen.back(), WindowEventKind::Destroyed);
}

TEST(Win32Shell, TrayFailureIsASentenceAndLeavesNoTray) {
  auto shell = make_shell(ShellBuilder{});
  ASSERT_TRUE(shell);
  TraySpec spec;
  spec.id = "tessaryn-main-tray";
  spec.menu = {{"show", "Open Dashboard", true, std::nullopt}, {"quit", "Quit Tessaryn", true, std::nullopt}};
  // On a system with a notification area the tray is made. The test then only checks that it
  // exists and accepts an empty image.
  auto outcome = shell->create_tray(spec);
  if (outcome) {
    EXPECT_TRUE(shell->has_tray("tessaryn-main-tray"));
    EXPECT_TRUE(shell->set_tray_image("tessaryn-main-tray", std::nullopt));
    GTEST_SKIP() << "This system has a notification area.";
  }
  // The failure is a full sentence ending in a period.
  EXPECT_TRUE(outcome.error().ends_with(".")) << outcome.error();
  EXPECT_FALSE(shell->has_tray("tessaryn-main-tray"));
  // The shell keeps the failure text for later queries.
  EXPECT_EQ(shell->tray_error(), outcome.error());
  // Setting an image on a tray that was never made fails.
  EXPECT_FALSE(shell->set_tray_image("tessaryn-main-tray", std::nullopt));
}

TEST(Win32Shell, NotificationsNeedTheNotificationAreaAndSayWhyWhenItIsMissing) {
  ShellBuilder builder;
  // Notifications must be enabled in the builder; the test below this one shows they are refused
  // otherwise.
  builder.notifications = true;
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);
  auto shown = shell->notify("Tessaryn", "Protection is on.");
  if (shown) {
    EXPECT_EQ(shell->notification_error(), std::nullopt);
    GTEST_SKIP() << "This system has a notification area.";
  }
  // The failure gives its reason after a fixed prefix, and the shell keeps it.
  EXPECT_TRUE(shown.error().starts_with("The notification could not be shown: ")) << shown.error();
  EXPECT_EQ(shell->notification_error(), shown.error());

  // From another thread the call is posted and does not wait; the failure is kept for later.
  std::thread other([&] { EXPECT_TRUE(shell->notify("Tessaryn", "Again.")); });
  // From another thread, notify reports success because it only posts, even though showing the
  // notification will fail again.
  other.join();
}

TEST(Win32Shell, PathsComeFromTheProgramAndTheRoamingFolder) {
  auto shell = make_shell(ShellBuilder{});
  ASSERT_TRUE(shell);
  auto executable = shell->executable_path();
  ASSERT_TRUE(executable) << executable.error();
  // The program's own path exists and ends in .exe, and resources sit beside it.
  EXPECT_EQ(executable->extension(), ".exe");
  EXPECT_TRUE(std::filesystem::exists(*executable));
  EXPECT_EQ(shell->resource_dir(), executable->parent_path());
  auto data = shell->app_data_dir();
  ASSERT_TRUE(data) << data.error();
  // App data is a folder named for the identifier.
  EXPECT_EQ(data->filename(), "com.tessaryn.desktop");

  auto icon = shell->default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 32u);
  // The 32-pixel default icon converts to a Windows icon.
  EXPECT_TRUE(win32::make_icon(*icon));
}

TEST(Win32Shell, FacilitiesNotSetUpAreRefusedAndPagesGetNothing) {
  auto shell = make_shell(ShellBuilder{});
  ASSERT_TRUE(shell);
  // Nothing was configured, so opening URLs, notifying and registering deep links are all refused.
  EXPECT_FALSE(shell->open_url("https://example.com/"));
  EXPECT_FALSE(shell->notify("Title", "Body"));
  EXPECT_FALSE(shell->deep_link_register_all());
  EXPECT_TRUE(shell->emit("some-event", {{"a", 1}}));  // dropped: no page listens
}

TEST(Win32Shell, ASecondLaunchReachesTheHandlerOnTheMainThread) {
  // Recorded to compare with the thread the handler runs on.
  const DWORD main_thread = GetCurrentThreadId();
  std::vector<std::string> received;
  DWORD handler_thread = 0;
  ShellBuilder builder;
  // The handler is built before the shell exists, so it reaches the shell through this holder,
  // which is filled once make_shell returns.
  auto shell_holder = std::make_shared<std::shared_ptr<Win32Shell>>();
  builder.second_instance = [&](const AppHandle&, const std::vector<std::string>& arguments, const std::string&) {
    received = arguments;
    handler_thread = GetCurrentThreadId();
    (*shell_holder)->loop().quit(0);
  };
  auto shell = make_shell(std::move(builder));
  ASSERT_TRUE(shell);
  *shell_holder = shell;
  // The forwarded launch arrives from another thread, yet the handler must run on the main thread,
  // where it quits the loop.
  std::thread forwarder([&] { shell->on_second_instance({"tessaryn-desktop.exe", "tessaryn://x"}, "C:\\"); });
  shell->loop().run();
  forwarder.join();
  EXPECT_EQ(received, (std::vector<std::string>{"tessaryn-desktop.exe", "tessaryn://x"}));
  EXPECT_EQ(handler_thread, main_thread);
  // Drops the holder's reference to the shell.
  shell_holder->reset();
}

TEST(Win32Shell, ALaunchWhileAnotherRunsForwardsItsArgumentsAndBuildsNothing) {
  // Both claims come from this process: the name decides, not the process.
  static const AppContext context = build_app_context();
  // A name unique to this process keeps parallel test runs from claiming each other's instance.
  const std::string name = "com.tessaryn.desktop.test-" + std::to_string(GetCurrentProcessId());
  std::vector<std::string> received;
  DWORD handler_thread = 0;
  auto first_holder = std::make_shared<std::shared_ptr<Win32Shell>>();
  ShellBuilder first_builder;
  first_builder.second_instance = [&](const AppHandle&, const std::vector<std::string>& arguments, const std::string&) {
    received = arguments;
    handler_thread = GetCurrentThreadId();
    (*first_holder)->loop().quit(0);
  };
  // The first create claims the name and builds a shell.
  auto first = Win32Shell::create(std::move(first_builder), context, Win32ShellOptions{{"first.exe"}, true, name});
  ASSERT_TRUE(first) << first.error();
  ASSERT_FALSE(first->forwarded);
  ASSERT_TRUE(first->shell);
  *first_holder = first->shell;

  const std::vector<std::string> launch{"tessaryn-desktop.exe", "tessaryn://device-authorization?code=a&state=b"};
  // The second create finds the name held. It forwards its arguments, builds no shell, and still
  // reports success.
  auto second = Win32Shell::create(ShellBuilder{}, context, Win32ShellOptions{launch, true, name});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->forwarded);
  EXPECT_FALSE(second->shell);

  // Running the first loop delivers the forwarded arguments in full to the handler on this thread,
  // which then quits the loop.
  first->shell->loop().run();
  EXPECT_EQ(received, launch);
  EXPECT_EQ(handler_thread, GetCurrentThreadId());
  first_holder->reset();
}

}  // namespace
}  // namespace tessaryn
