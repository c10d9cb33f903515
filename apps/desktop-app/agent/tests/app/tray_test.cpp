/*
 * Tests the system tray against a fake shell driven by a virtual clock. It covers the rule that
 * decides whether the device counts as protected, and the tray that setup_tray builds with its id,
 * template icon and two-item menu. It also covers the status task, which re-reads protection on a
 * two-second tick and swaps between the plain tray image and the application image with a status
 * dot. A harness gives each test a fresh fake shell, an app state on the shell's clock and an
 * in-memory log. Image changes are observed through the list of images the fake tray has received,
 * and failures through exact log lines.
 */
#include "app/tray.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/app_state.hpp"
#include "base/logging.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "app/tray_image.hpp"
#include "app/program.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::FakeShell;

// Bytes that fail to decode, used to make an image source unusable.
const std::vector<std::uint8_t> not_a_png = {'n', 'o', 'p', 'e'};

using tessaryn::testing::keep_until_exit;

// Each test gets a fresh shell, app state and log. The fields are declared in this order because
// state reads the shell's clock, so shell must already be built.
struct TrayHarness {
  std::shared_ptr<FakeShell> shell = FakeShell::create();
  AppState state = create_app_state("event-queue.json", shell->clock());
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();

  TrayHarness() {
    ShellBuilder builder;
    // The shell gets a copy of state. Tests later change state through its pointer members and
    // expect the tray to see the change, so the copy must share what those members point to.
    builder.managed_state = std::make_shared<AppState>(state);
    shell->install(std::move(builder));
    // The click and menu tests act on this main window, so it must exist before setup_tray runs.
    EXPECT_TRUE(shell->create_window(WindowSpec{.label = "main", .url = "index.html", .title = "Tessaryn AI Security"}).has_value());
    // At trace level any line the tray logs is captured, which matters for tests that expect none.
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), log, shell->clock()));
  }
  ~TrayHarness() {
    // Removes the logger installed by the constructor before the shell is let go, so nothing later
    // writes into this harness's sink.
    install_logger(nullptr);
    keep_until_exit(std::move(shell));
  }

  std::shared_ptr<DesktopSupervisor> add_supervisor() {
    auto supervisor = std::make_shared<DesktopSupervisor>(
        PackagedDesktopAgent{"runtime.exe", "sidecar.cjs", "1.0.0", false}, shell->clock());
    // The supervisor is published in the shared state, where read_tray_protected looks for it.
    state.desktop_supervisor->write(supervisor);
    return supervisor;
  }

  // Every image the fake tray has been given, in order; value() requires that a tray exists.
  std::vector<std::optional<RgbaImage>> images() const { return shell->tray().value().images; }
};

void set_agent(DesktopSupervisor& supervisor, DesktopServiceState state, std::optional<std::string> protection) {
  // Sets the service state and protection text that read_tray_protected inspects.
  supervisor.status->status.state = state;
  supervisor.status->status.protection = std::move(protection);
}

// The plain and protected images, built the way the tray code builds them, so tests can compare
// exact pixels.
RgbaImage tray_image() { return decode_png_rgba(tray_icon_png()).value(); }
RgbaImage protected_image() { return make_protected_image(application_icon_png()).value(); }

TEST(Tray, ProtectedNeedsARunningProtectedAgentAndAGuardThatIsOffOrActive) {
  struct Case {
    const char* name;
    bool supervisor;
    DesktopServiceState state;
    std::optional<std::string> protection;
    bool guard_enabled;
    bool guard_running;
    bool expected;
  };
  // Protected only when a supervisor exists, its state is Running, protection is exactly
  // "protected" (case matters), and the paste guard is either off or both on and running.
  const Case cases[] = {
      {"no supervisor", false, DesktopServiceState::Running, "protected", false, false, false},
      {"running, protected, guard off", true, DesktopServiceState::Running, "protected", false, false, true},
      {"running, protected, guard on and active", true, DesktopServiceState::Running, "protected", true, true, true},
      {"running, protected, guard on but inactive", true, DesktopServiceState::Running, "protected", true, false, false},
      {"degraded, protected", true, DesktopServiceState::Degraded, "protected", false, false, false},
      {"starting, protected", true, DesktopServiceState::Starting, "protected", false, false, false},
      {"running, protection unreported", true, DesktopServiceState::Running, std::nullopt, false, false, false},
      {"running, protection degraded", true, DesktopServiceState::Running, "degraded", false, false, false},
      {"running, protection in capitals", true, DesktopServiceState::Running, "PROTECTED", false, false, false},
      {"stopped (a new supervisor)", true, DesktopServiceState::Stopped, std::nullopt, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrayHarness h;
    if (c.supervisor) set_agent(*h.add_supervisor(), c.state, c.protection);
    h.state.paste_guard->enabled = c.guard_enabled;
    h.state.paste_guard->running = c.guard_running;
    // read_tray_protected is a task; block_on runs it to completion on the shell's runtime.
    EXPECT_EQ(h.shell->runtime().block_on(read_tray_protected(h.state)), c.expected);
  }
}

TEST(Tray, SetupBuildsTheTrayWithItsMenuAndTheFirstTickSetsTheImage) {
  TrayHarness h;
  setup_tray(h.shell);
  auto tray = h.shell->tray();
  ASSERT_TRUE(tray.has_value());
  EXPECT_EQ(tray->spec.id, "tessaryn-main-tray");
  // The initial icon is the decoded plain tray image, marked as a template image.
  EXPECT_EQ(tray->spec.icon, tray_image());
  EXPECT_TRUE(tray->spec.icon_as_template);
  // The menu opens on right click only, leaving left click free to toggle the window.
  EXPECT_FALSE(tray->spec.menu_on_left_click);
  EXPECT_FALSE(tray->spec.tooltip.has_value());
  EXPECT_EQ(tray->spec.menu, (std::vector<MenuItemSpec>{{"show", "Open Dashboard", true, std::nullopt},
                                                        {"quit", "Quit Tessaryn", true, std::nullopt}}));

  // No supervisor: the first tick sets the unprotected image, later ticks change nothing.
  h.shell->settle();
  // The first tick always sets an image, even though it equals the icon the tray was built with.
  EXPECT_EQ(h.images(), (std::vector<std::optional<RgbaImage>>{tray_image()}));
  h.shell->virtual_clock().advance(60s);
  // Sixty seconds of ticks with protection unchanged set nothing more, because only a change is
  // applied.
  EXPECT_EQ(h.images().size(), 1u);
  EXPECT_TRUE(h.log->lines().empty()) << h.log->text();
}

TEST(Tray, ImageFollowsProtectionAtTheNextTwoSecondTick) {
  TrayHarness h;
  auto supervisor = h.add_supervisor();
  setup_tray(h.shell);
  h.shell->settle();
  ASSERT_EQ(h.images().size(), 1u);

  // Ticks fall every 2 s from setup, so a change at 9 s is first seen at the 10 s tick. 999 ms
  // later is still 9.999 s, and the next millisecond reaches 10 s.
  h.shell->virtual_clock().advance(9s);
  set_agent(*supervisor, DesktopServiceState::Running, "protected");
  h.shell->virtual_clock().advance(999ms);
  EXPECT_EQ(h.images().size(), 1u) << "no tick between 8 s and 10 s";
  h.shell->virtual_clock().advance(1ms);
  ASSERT_EQ(h.images().size(), 2u);
  EXPECT_EQ(h.images()[1], protected_image());

  // Enabling the guard while it is not running makes the device unprotected again.
  h.state.paste_guard->enabled = true;
  // A guard that is enabled but not running makes the device unprotected, so the next tick returns
  // to the plain image.
  h.shell->virtual_clock().advance(2s);
  ASSERT_EQ(h.images().size(), 3u);
  EXPECT_EQ(h.images()[2], tray_image());

  // Once the guard runs, the protected image comes back at the next tick.
  h.state.paste_guard->running = true;
  h.shell->virtual_clock().advance(2s);
  ASSERT_EQ(h.images().size(), 4u);
  EXPECT_EQ(h.images()[3], protected_image());

  // Steady state: nothing more is set.
  h.shell->virtual_clock().advance(30s);
  EXPECT_EQ(h.images().size(), 4u);
}

TEST(Tray, WithoutAProtectedImageTheImageStaysButTheLastValueStillFlips) {
  TrayHarness h;
  auto supervisor = h.add_supervisor();
  // The protected source does not decode, so there is no protected image to set.
  setup_tray(h.shell, TrayImageSources{tray_icon_png(), not_a_png});
  h.shell->settle();
  ASSERT_EQ(h.images().size(), 1u);

  set_agent(*supervisor, DesktopServiceState::Running, "protected");
  h.shell->virtual_clock().advance(2s);
  // The change to protected sets nothing, yet it is still remembered as the last value.
  EXPECT_EQ(h.images().size(), 1u);

  set_agent(*supervisor, DesktopServiceState::Degraded, "protected");
  h.shell->virtual_clock().advance(2s);
  // Because the last value was protected, going back to unprotected counts as a change, and the
  // plain image is set again.
  ASSERT_EQ(h.images().size(), 2u);
  EXPECT_EQ(h.images()[1], tray_image());
  EXPECT_TRUE(h.log->lines().empty()) << "a missing protected image is not logged: " << h.log->text();
}

// Runs the status task and records when it ends.
Task<void> watch(AppHandle app, RgbaImage image, bool& ended) {
  co_await update_tray_status(app, std::move(image), std::nullopt);
  // Reached only once the status task has returned.
  ended = true;
}

TEST(Tray, StatusTaskEndsWhenTheTrayIsMissingAtAChange) {
  TrayHarness h;  // no tray was built
  bool ended = false;
  // Without a tray, the task's first change has nowhere to go, so the task ends.
  spawn_detached(h.shell->runtime(), watch(h.shell, tray_image(), ended));
  h.shell->settle();
  EXPECT_TRUE(ended);

  // With a tray the task runs on.
  TrayHarness with_tray;
  TraySpec spec;
  spec.id = "tessaryn-main-tray";
  // A tray with only its id is enough for the task to keep going.
  ASSERT_TRUE(with_tray.shell->create_tray(std::move(spec)).has_value());
  bool running_ended = false;
  spawn_detached(with_tray.shell->runtime(), watch(with_tray.shell, tray_image(), running_ended));
  with_tray.shell->virtual_clock().advance(20s);
  EXPECT_FALSE(running_ended);
  // One image in 20 s: the first tick's, with no change after it.
  EXPECT_EQ(with_tray.images().size(), 1u);
}

TEST(Tray, SetupFailuresAreLoggedAndNeverStopTheAgent) {
  {
    SCOPED_TRACE("tray image undecodable: default window icon, then no status task");
    TrayHarness h;
    const RgbaImage fallback{32, 32, std::vector<std::uint8_t>(32 * 32 * 4, 7)};
    // The fallback used when the tray image cannot be decoded.
    h.shell->set_default_window_icon(fallback);
    setup_tray(h.shell, TrayImageSources{not_a_png, application_icon_png()});
    auto tray = h.shell->tray();
    ASSERT_TRUE(tray.has_value());
    // The tray is built with the default window icon in place of the undecodable one.
    EXPECT_EQ(tray->spec.icon, fallback);
    h.shell->virtual_clock().advance(10s);
    // No image is ever set, because the status task is not started after the failure.
    EXPECT_TRUE(h.images().empty());
    const auto lines = h.log->lines();
    // One warning for the decode, then one error for the tray setup, both carrying the decode
    // sentence.
    ASSERT_EQ(lines.size(), 2u) << h.log->text();
    EXPECT_NE(lines[0].find(" WARN tessaryn_desktop_lib: The tray icon could not be decoded: "
                            "The image is not a PNG file that can be read.\n"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find("ERROR tessaryn_desktop_lib: The system tray could not be initialized: "
                            "The image is not a PNG file that can be read.\n"),
              std::string::npos)
        << lines[1];
  }
  {
    SCOPED_TRACE("no usable icon at all: no tray");
    TrayHarness h;
    h.shell->set_default_window_icon(std::nullopt);
    setup_tray(h.shell, TrayImageSources{not_a_png, application_icon_png()});
    // With neither image usable, no tray is made and setup_tray still returns normally.
    EXPECT_FALSE(h.shell->tray().has_value());
    const auto lines = h.log->lines();
    ASSERT_EQ(lines.size(), 2u) << h.log->text();
    EXPECT_NE(lines[1].find("ERROR tessaryn_desktop_lib: No usable tray icon is packaged; continuing without a tray.\n"),
              std::string::npos)
        << lines[1];
  }
  {
    SCOPED_TRACE("the tray cannot be built: no status task");
    TrayHarness h;
    // The fake's tray creation fails with this sentence, which is logged after the standard
    // prefix.
    h.shell->set_tray_result(fail("The notification area is unavailable."));
    setup_tray(h.shell);
    h.shell->virtual_clock().advance(10s);
    EXPECT_FALSE(h.shell->tray().has_value());
    const auto lines = h.log->lines();
    // Only one line appears: the tray image decoded, so there is no warning.
    ASSERT_EQ(lines.size(), 1u) << h.log->text();
    EXPECT_NE(lines[0].find("ERROR tessaryn_desktop_lib: The system tray could not be initialized: "
                            "The notification area is unavailable.\n"),
              std::string::npos)
        << lines[0];
  }
  {
    SCOPED_TRACE("an image the tray cannot take is dropped");
    TrayHarness h;
    // A 32 × 32 icon needs 4,096 bytes; with only 5 it is malformed.
    h.shell->set_default_window_icon(RgbaImage{32, 32, std::vector<std::uint8_t>(5, 0)});
    setup_tray(h.shell, TrayImageSources{not_a_png, application_icon_png()});
    ASSERT_TRUE(h.shell->tray().has_value());
    // The tray is still built, but without an icon.
    EXPECT_FALSE(h.shell->tray()->spec.icon.has_value());
  }
}

TEST(Tray, OnlyTheReleaseOfTheLeftButtonTogglesTheMainWindow) {
  TrayHarness h;
  setup_tray(h.shell);
  auto visible = [&] { return h.shell->window("main").value().visible; };
  auto focused = [&] { return h.shell->window("main").value().focused; };
  // The window starts hidden, so the first toggle must show it.
  ASSERT_TRUE(h.shell->hide_window("main").has_value());

  // A left press, other buttons, double clicks and hover events all leave the window as it is.
  const TrayIconEvent ignored[] = {
      {TrayEventKind::Click, MouseButton::Left, MouseButtonState::Down},
      {TrayEventKind::Click, MouseButton::Right, MouseButtonState::Up},
      {TrayEventKind::Click, MouseButton::Middle, MouseButtonState::Up},
      {TrayEventKind::DoubleClick, MouseButton::Left, MouseButtonState::Up},
      {TrayEventKind::Enter, MouseButton::Left, MouseButtonState::Up},
      {TrayEventKind::Move, MouseButton::Left, MouseButtonState::Up},
      {TrayEventKind::Leave, MouseButton::Left, MouseButtonState::Up},
  };
  for (const TrayIconEvent& event : ignored) {
    h.shell->click_tray(event);
    EXPECT_FALSE(visible());
  }

  const TrayIconEvent left_up{TrayEventKind::Click, MouseButton::Left, MouseButtonState::Up};
  // A left release shows and focuses the hidden window, the next one hides it, and the third shows
  // it again.
  h.shell->click_tray(left_up);
  EXPECT_TRUE(visible());
  EXPECT_TRUE(focused());
  h.shell->click_tray(left_up);
  EXPECT_FALSE(visible());
  h.shell->click_tray(left_up);
  EXPECT_TRUE(visible());
  // Toggling never asks the app to exit.
  EXPECT_TRUE(h.shell->exit_requests().empty());

  // No main window: nothing happens.
  h.shell->request_close("main");
  ASSERT_FALSE(h.shell->window("main").has_value());
  // With the main window closed, a click neither recreates it nor fails.
  h.shell->click_tray(left_up);
  EXPECT_FALSE(h.shell->window("main").has_value());
}

TEST(Tray, MenuOpensTheDashboardOrQuits) {
  TrayHarness h;
  setup_tray(h.shell);
  ASSERT_TRUE(h.shell->hide_window("main").has_value());

  // Unknown menu ids are ignored.
  h.shell->choose_menu_item("elsewhere");
  EXPECT_FALSE(h.shell->window("main")->visible);
  EXPECT_TRUE(h.shell->exit_requests().empty());

  h.shell->choose_menu_item("show");
  EXPECT_TRUE(h.shell->window("main")->visible);
  EXPECT_TRUE(h.shell->window("main")->focused);
  EXPECT_TRUE(h.shell->exit_requests().empty());

  h.shell->choose_menu_item("quit");
  // Quit asks to exit with code 0, exactly once.
  EXPECT_EQ(h.shell->exit_requests(), std::vector<int>{0});
}

}  // namespace
}  // namespace tessaryn
