// The Linux shell with real GTK windows and the real front end. Needs a display: without one
// the test runs itself again under xvfb-run.
#include "shell/gtk_shell_linux.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gio/gio.h>
#include <glib.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/app_config.hpp"
#include "agent/tests/app/gui_test_support_linux.hpp"
#include "app/deep_links.hpp"
#include "shell/app_pages.hpp"
#include "testing/support/test_support.hpp"
#include "app/tray.hpp"
#include "app/window_events.hpp"

namespace tessaryn {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using nlohmann::json;


// Private folders for everything the shell and the web view write.
void use_private_home() {
  static const bool done = [] {
    const auto home = testing::scratch_dir("gtk_shell_home");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    testing::use_private_session_bus();
    return true;
  }();
  (void)done;
}

// The web view of the shown top-level window titled `title`, or null when there is no such window
// (yet).
WebKitWebView* shown_view(const std::string& title) {
  WebKitWebView* view = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    const char* text = gtk_window_get_title(window);
    if (text == nullptr || title != text || !gtk_widget_get_visible(GTK_WIDGET(window))) continue;
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    if (child != nullptr && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// The address the shown top-level window titled `title` has its web view load, or "" when there is
// no such window (yet).
std::string shown_page(const std::string& title) {
  WebKitWebView* view = shown_view(title);
  const char* uri = view != nullptr ? webkit_web_view_get_uri(view) : nullptr;
  return uri != nullptr ? uri : "";
}

// Iterates the main loop until `done` holds. The limit only stops a hang.
bool pump_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(1000);
    if (std::chrono::steady_clock::now() > give_up) return false;
  }
  return true;
}

class GtkShellTest : public ::testing::Test {
 protected:
  struct Recorded {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> commands;  // window, command
    std::vector<std::pair<RunEventKind, int>> run_events;
    std::string page_at_setup;  // what the main window loaded when set-up began
  };

  void SetUp() override {
    ASSERT_TRUE(testing::display_ready) << "no display and no xvfb-run";
    use_private_home();
  }

  void TearDown() override {
    if (shell_) {
      // Let posted work finish while the shell still exists.
      pump_until([] { return !g_main_context_pending(nullptr); });
      // A runtime thread may hold the shell for a moment (an answer to the page locks it): stop
      // those threads first, so the last reference goes here and not on one of them.
      shell_->runtime().shutdown();
      shell_.reset();
    }
  }

  // A shell with the agent's window rule and a command handler that answers check_status
  // from a worker thread, as the agent's commands do.
  void start_shell() {
    ShellBuilder builder;
    builder.window_event = handle_window_event;
    builder.deep_link = true;
    builder.notifications = true;
    auto recorded = recorded_;
    builder.invoke = [recorded](const AppHandle& app, Invocation& invocation) {
      {
        std::lock_guard lock(recorded->mutex);
        recorded->commands.emplace_back(invocation.window_label, invocation.command);
      }
      if (invocation.command != "check_status") return false;
      asio::post(app->executor(), [responder = invocation.responder, window = invocation.window_label]() mutable {
        responder.resolve(json{{"answered_for", window}});
      });
      return true;
    };
    builder.second_instance = [](const AppHandle& app, const std::vector<std::string>& arguments,
                                 const std::string& cwd) {
      handle_second_instance(app, arguments, cwd, [](AppHandle, std::string) -> Task<void> { co_return; });
    };
    builder.setup = [recorded](const AppHandle& app) -> Status {
      recorded->page_at_setup = shown_page(std::string(build_app_context().main_window.title));
      TraySpec tray;
      tray.id = "main";
      tray.menu = tray_menu_items();
      tray.on_menu_event = handle_tray_menu_event;
      tray.on_icon_event = handle_tray_icon_event;
      return app->create_tray(std::move(tray));
    };
    auto created = GtkShell::create(std::move(builder), build_app_context(),
                                    GtkShellOptions{.start_arguments = {"tessaryn-desktop"}, .single_instance = false, .single_instance_name = {}});
    ASSERT_TRUE(created) << created.error();
    shell_ = created->shell;
    ASSERT_TRUE(shell_->start([recorded](const AppHandle&, const RunEvent& event) {
      std::lock_guard lock(recorded->mutex);
      recorded->run_events.emplace_back(event.kind, event.exit_code);
    }));
    ASSERT_TRUE(pump_until([&] { return shell_->page_loaded("main"); })) << "the main page never loaded";
  }

  // Evaluates an expression in the page and gives its JSON value.
  json evaluate(std::string_view label, const std::string& script) {
    std::optional<Result<std::string>> outcome;
    shell_->evaluate_in_page(label, script, [&](Result<std::string> value) { outcome = std::move(value); });
    EXPECT_TRUE(pump_until([&] { return outcome.has_value(); }));
    if (!outcome || !*outcome) {
      ADD_FAILURE() << "the script failed: " << (outcome ? outcome->error() : "no answer");
      return nullptr;
    }
    return json::parse(**outcome);
  }

  // Posts a raw wire message through the page's IPC channel and waits for the page to get the
  // reply with that id (seen by wrapping the bridge's receiver).
  json round_trip(std::string_view label, const json& message) {
    // The bridge module sets its receiver when it runs; wrap that one, once.
    EXPECT_TRUE(pump_until([&] { return evaluate(label, "typeof window.__tessaryn_receive") == "function"; }));
    evaluate(label,
             "if (!window.__tessaryn_receive.wrapped) { window.__replies = []; const real = window.__tessaryn_receive;"
             " window.__tessaryn_receive = (text) => { window.__replies.push(JSON.parse(text)); real(text); };"
             " window.__tessaryn_receive.wrapped = true; } true");
    evaluate(label, "window.webkit.messageHandlers.ipc.postMessage(" + json(message.dump()).dump() + "); true");
    const std::string find = "JSON.stringify(window.__replies.find((r) => r.id === " + message["id"].dump() +
                             ") ?? null)";
    json reply;
    pump_until([&] {
      const json raw = evaluate(label, find);
      reply = raw.is_string() ? json::parse(raw.get<std::string>()) : json(nullptr);
      return !reply.is_null();
    });
    return reply;
  }

  static constexpr const char* blocked_notice_title = "Application blocked";

  // Opens the blocked-application notice as the agent does and waits for its page.
  void open_blocked_notice() {
    WindowSpec notice;
    notice.label = "blocked-app";
    notice.url = "index.html?view=blocked&app=Example";
    notice.title = blocked_notice_title;
    notice.width = 420;
    notice.height = 300;
    ASSERT_TRUE(shell_->create_window(notice));
    ASSERT_TRUE(pump_until([&] { return shell_->page_loaded("blocked-app"); }));
  }

  std::shared_ptr<Recorded> recorded_ = std::make_shared<Recorded>();
  std::shared_ptr<GtkShell> shell_;
};

TEST_F(GtkShellTest, TheFrontEndLoadsFromTheAppOriginAndTheBridgeRoundTrips) {
  start_shell();
  // The main window is shown and its page on its way before set-up runs: the page loads meanwhile.
  EXPECT_EQ(recorded_->page_at_setup, "tessaryn-app://localhost/index.html");
  EXPECT_EQ(evaluate("main", "location.href"), "tessaryn-app://localhost/index.html");
  // The stylesheet arrived as a stylesheet (the page policy and the type were accepted).
  EXPECT_GE(evaluate("main", "document.styleSheets.length").get<int>(), 1);
  EXPECT_EQ(evaluate("main", "typeof window.__tessaryn_receive"), "function");

  // The page's own start-up calls reached the handler from the main window.
  ASSERT_TRUE(pump_until([&] {
    std::lock_guard lock(recorded_->mutex);
    return !recorded_->commands.empty();
  }));
  {
    std::lock_guard lock(recorded_->mutex);
    for (const auto& [window, command] : recorded_->commands) EXPECT_EQ(window, "main") << command;
  }

  EXPECT_EQ(round_trip("main", {{"id", 900001}, {"cmd", "check_status"}, {"args", json::object()}}),
            json::parse(R"({"id":900001,"ok":true,"value":{"answered_for":"main"}})"));
  EXPECT_EQ(round_trip("main", {{"id", 900002}, {"cmd", "no_such_command"}, {"args", json::object()}}),
            json({{"id", 900002}, {"ok", false}, {"error", command_not_found_sentence("no_such_command")}}));

  // Events reach a page that listens through its bridge.
  const json listener = round_trip("main", {{"id", 900003}, {"cmd", "shell:listen"}, {"args", {{"event", "probe"}}}});
  ASSERT_EQ(listener["ok"], true);
  (void)shell_->emit("probe", {{"n", 5}});
  json seen;
  ASSERT_TRUE(pump_until([&] {
    seen = json::parse(
        evaluate("main", "JSON.stringify(window.__replies.find((r) => r.event === 'probe') ?? null)").get<std::string>());
    return !seen.is_null();
  }));
  EXPECT_EQ(seen, json::parse(R"({"event":"probe","payload":{"n":5}})"));
}

TEST_F(GtkShellTest, BlockedAppMayOnlyCloseItselfAndCloseHides) {
  start_shell();
  ASSERT_NO_FATAL_FAILURE(open_blocked_notice());

  EXPECT_EQ(round_trip("blocked-app", {{"id", 7001}, {"cmd", "shell:listen"}, {"args", {{"event", "x"}}}}),
            json({{"id", 7001}, {"ok", false}, {"error", builtin_not_allowed_sentence("blocked-app", "shell:listen")}}));
  EXPECT_EQ(shell_->page_listener_count("blocked-app"), 0u);
  EXPECT_EQ(round_trip("blocked-app", {{"id", 7002}, {"cmd", "check_status"}, {"args", json::object()}})["value"],
            json({{"answered_for", "blocked-app"}}));

  EXPECT_EQ(round_trip("blocked-app", {{"id", 7003}, {"cmd", "shell:close_window"}, {"args", json::object()}})["ok"],
            true);
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("blocked-app") == Result<bool>(false); }));
  EXPECT_TRUE(shell_->has_window("blocked-app"));

  // The window manager's close button hides the main window too; showing it finds the same page.
  EXPECT_EQ(evaluate("main", "window.__marker = 42"), 42);
  shell_->close_from_window_manager("main");
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("main") == Result<bool>(false); }));
  ASSERT_TRUE(shell_->show_window("main"));
  EXPECT_EQ(evaluate("main", "window.__marker"), 42);
}

// Both windows draw without the compositor, which costs a cold start about a second where OpenGL is
// software (bench/README.md).
TEST_F(GtkShellTest, WindowsDrawTheirPagesWithoutTheCompositor) {
  start_shell();
  ASSERT_NO_FATAL_FAILURE(open_blocked_notice());
  const std::string main_title(build_app_context().main_window.title);
  for (const std::string& title : {main_title, std::string(blocked_notice_title)}) {
    WebKitWebView* view = shown_view(title);
    ASSERT_NE(view, nullptr) << title;
    EXPECT_EQ(webkit_settings_get_hardware_acceleration_policy(webkit_web_view_get_settings(view)),
              WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER)
        << title;
  }
}

TEST_F(GtkShellTest, NavigationStaysOnTheAppOrigin) {
  start_shell();
  EXPECT_FALSE(shell_->navigate_window("main", "https://example.com/"));
  // A page's own attempt to leave goes nowhere.
  evaluate("main", "location.href = 'https://example.com/'; true");
  for (int i = 0; i < 50; ++i) g_main_context_iteration(nullptr, FALSE);
  EXPECT_EQ(evaluate("main", "location.origin + location.pathname"), "tessaryn-app://localhost/index.html");
}

TEST_F(GtkShellTest, ASecondLaunchBringsTheHiddenMainWindowBack) {
  start_shell();
  ASSERT_TRUE(shell_->hide_window("main"));
  std::thread([&] { shell_->on_second_instance({"tessaryn-desktop"}, "/"); }).join();
  ASSERT_TRUE(pump_until([&] { return shell_->is_window_visible("main") == Result<bool>(true); }));
}

TEST_F(GtkShellTest, TheTrayQuitItemEndsTheLoopWithExitRequestedThenExit) {
  start_shell();
  ASSERT_TRUE(pump_until([&] { return !shell_->menu_item_ids().empty(); }));
  EXPECT_THAT(shell_->menu_item_ids(), ElementsAre("show", "quit"));
  ASSERT_TRUE(pump_until([&] { return shell_->tray_image_file().has_value(); }));
  const std::filesystem::path first_image = *shell_->tray_image_file();
  EXPECT_TRUE(std::filesystem::exists(first_image));

  // A new image gets a new file (indicator hosts cache by name) and the old one goes.
  RgbaImage dot{2, 2, std::vector<std::uint8_t>(16, 0xff)};
  ASSERT_TRUE(shell_->set_tray_image("main", dot));
  ASSERT_TRUE(pump_until([&] { return shell_->tray_image_file() != first_image; }));
  EXPECT_TRUE(std::filesystem::exists(*shell_->tray_image_file()));
  EXPECT_FALSE(std::filesystem::exists(first_image));
  EXPECT_FALSE(shell_->set_tray_image("other", dot));

  // The page's web storage lives in the user's data folder.
  EXPECT_EQ(evaluate("main", "localStorage.setItem('probe', 'kept'); localStorage.getItem('probe')"), "kept");

  ASSERT_TRUE(shell_->activate_menu_item("quit"));
  ASSERT_TRUE(pump_until([&] { return shell_->loop_quit(); }));
  EXPECT_EQ(shell_->exit_code(), 0);
  std::lock_guard lock(recorded_->mutex);
  EXPECT_THAT(recorded_->run_events,
              ElementsAre(std::pair{RunEventKind::Ready, 0}, std::pair{RunEventKind::ExitRequested, 0},
                          std::pair{RunEventKind::Exit, 0}));
}

TEST_F(GtkShellTest, AnExitRequestFromAWorkerEndsTheLoopWithItsCode) {
  start_shell();
  std::thread([&] { shell_->request_exit(7); }).join();
  ASSERT_TRUE(pump_until([&] { return shell_->loop_quit(); }));
  EXPECT_EQ(shell_->exit_code(), 7);
}


TEST_F(GtkShellTest, NotificationsGoToTheSessionsNotificationService) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  start_shell();
  testing::FakeNotificationService service;
  ASSERT_TRUE(pump_until([&] { return service.ready(); }));
  ASSERT_TRUE(shell_->notify("Application blocked", "Example was blocked."));
  ASSERT_TRUE(pump_until([&] { return !service.seen().empty(); }));
  EXPECT_THAT(service.seen(), ElementsAre(std::pair<std::string, std::string>("Application blocked", "Example was blocked.")));
  EXPECT_EQ(shell_->notification_backend_error(), std::nullopt);
}

TEST(AppPages, AddressesAndAnswers) {
  EXPECT_EQ(app_page_url("index.html"), Result<std::string>("tessaryn-app://localhost/index.html"));
  EXPECT_EQ(app_page_url("index.html?view=blocked&app=A%20B"),
            Result<std::string>("tessaryn-app://localhost/index.html?view=blocked&app=A%20B"));
  EXPECT_EQ(app_page_url("tessaryn-app://localhost/x.html"), Result<std::string>("tessaryn-app://localhost/x.html"));
  for (const char* outside : {"https://example.com/", "file:///etc/passwd", "javascript:alert(1)",
                              "tessaryn-app://elsewhere/index.html", "//example.com/x"}) {
    EXPECT_FALSE(app_page_url(outside)) << outside;
    EXPECT_FALSE(is_app_origin_url(outside)) << outside;
  }
  EXPECT_FALSE(is_app_origin_url("tessaryn-app://localhost:8080/"));

  const PageResponse entry = serve_app_page(build_app_context(), "/");
  EXPECT_EQ(entry.status, 200);
  EXPECT_THAT(entry.mime_type, HasSubstr("text/html"));
  EXPECT_THAT(entry.body, HasSubstr("<div id=\"root\">"));
  EXPECT_EQ(entry.content_security_policy, page_content_security_policy(build_app_context(), "/index.html"));
  const PageResponse missing = serve_app_page(build_app_context(), "/nothing-here.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.content_security_policy, page_content_security_policy(build_app_context(), "/nothing-here.js"));
}

// The real program: its window shows the rendered page, and a second launch hands over to it.
TEST(DesktopProgram, RendersItsPageAndASecondLaunchHandsOver) {
  ASSERT_TRUE(testing::display_ready) << "no display and no xvfb-run";
  const auto scratch = testing::scratch_dir("desktop_launch_check");
  const std::string command = "bash '" + testing::source_path("apps/desktop-app/agent/tests/app/desktop_launch_check.sh").string() +
                              "' '" + (testing::executable_dir() / "tessaryn-desktop").string() + "' '" +
                              (scratch / "run").string() + "' > '" + (scratch / "log.txt").string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream log(scratch / "log.txt");
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
  EXPECT_THAT(text, HasSubstr("second launch handed over"));
  EXPECT_THAT(text, HasSubstr("link launch handed over"));
}

}  // namespace
}  // namespace tessaryn
