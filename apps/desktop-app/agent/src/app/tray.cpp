#include "app/tray.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "core/app_state.hpp"
#include "base/interval.hpp"
#include "base/logging.hpp"
#include "app/tray_image.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib";
constexpr auto tray_status_period = std::chrono::seconds(2);

void show_main_window(Shell& app) {
  if (!app.has_window(main_window_label)) return;
  (void)app.show_window(main_window_label);
  (void)app.focus_window(main_window_label);
}

// A buffer that does not match its size is an image the tray cannot take.
bool usable(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 && image.rgba.size() == std::size_t{image.width} * image.height * 4;
}

// The task keeps only a weak handle, so that it never keeps the shell (which owns the runtime
// the task runs on) alive by itself; a strong one is taken for each step that needs it and
// never held across a wait.
Task<void> tray_status_loop(std::weak_ptr<Shell> weak_app, AsyncClock& clock, RgbaImage unprotected_image,
                            std::optional<RgbaImage> protected_image) {
  Interval interval(clock, tray_status_period, MissedTickBehavior::Burst);
  std::optional<bool> last;  // unknown until the first tick
  for (;;) {
    co_await interval.tick();
    std::optional<AppState> state;
    if (auto app = weak_app.lock()) {
      state = clone_app_state(get_app_state(app));
    } else {
      co_return;
    }
    // Named tasks: g++ 12 may destroy temporaries of a co_await expression twice.
    Task<bool> reading = read_tray_protected(std::move(*state));
    const bool now_protected = co_await std::move(reading);
    if (last == now_protected) continue;
    last = now_protected;

    auto app = weak_app.lock();
    if (!app || !app->has_tray(tray_id)) co_return;
    if (now_protected) {
      if (protected_image) (void)app->set_tray_image(tray_id, *protected_image);
    } else {
      (void)app->set_tray_image(tray_id, unprotected_image);
    }
  }
}

}  // namespace

std::vector<MenuItemSpec> tray_menu_items() {
  return {
      MenuItemSpec{std::string(tray_menu_show), "Open Dashboard", true, std::nullopt},
      MenuItemSpec{std::string(tray_menu_quit), "Quit Tessaryn", true, std::nullopt},
  };
}

void handle_tray_menu_event(const AppHandle& app, const MenuEvent& event) {
  if (event.id == tray_menu_show) {
    show_main_window(*app);
  } else if (event.id == tray_menu_quit) {
    app->request_exit(0);
  }
}

void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event) {
  if (event.kind != TrayEventKind::Click || event.button != MouseButton::Left ||
      event.button_state != MouseButtonState::Up) {
    return;
  }
  if (!app->has_window(main_window_label)) return;
  auto visible = app->is_window_visible(main_window_label);
  if (visible && *visible) {
    (void)app->hide_window(main_window_label);
  } else {
    (void)app->show_window(main_window_label);
    (void)app->focus_window(main_window_label);
  }
}

bool is_protected(const DesktopServiceStatus& agent, const PasteProtectionStatus& guard) {
  return agent.state == DesktopServiceState::Running && agent.protection == "protected" &&
         (!guard.enabled || guard.active);
}

Task<bool> read_tray_protected(AppState state) {
  // The cell's lock is held only to copy the reference.
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (!supervisor) co_return false;
  Task<DesktopServiceStatus> snapshot = snapshot_desktop_agent_state(std::move(supervisor));
  const DesktopServiceStatus agent = co_await std::move(snapshot);
  const PasteProtectionStatus guard = build_paste_protection_status(*state.paste_guard);
  co_return is_protected(agent, guard);
}

Task<void> update_tray_status(const AppHandle& app, RgbaImage unprotected_image,
                              std::optional<RgbaImage> protected_image) {
  return tray_status_loop(app, app->clock(), std::move(unprotected_image), std::move(protected_image));
}

TrayImageSources built_in_tray_images() { return {tray_icon_png(), application_icon_png()}; }

void setup_tray(const AppHandle& app, const TrayImageSources& images) {
  // 1. The first image: the tray image, else the default window icon, else no tray at all.
  std::optional<RgbaImage> first;
  if (auto decoded = decode_png_rgba(images.tray_png)) {
    first = std::move(*decoded);
  } else {
    log_warn(log_target, "The tray icon could not be decoded: " + decoded.error());
    first = app->default_window_icon();
    if (!first) {
      log_error(log_target, "No usable tray icon is packaged; continuing without a tray.");
      return;
    }
  }
  if (!usable(*first)) first.reset();

  // 2-4. The menu and the icon.
  TraySpec spec;
  spec.id = std::string(tray_id);
  spec.icon = std::move(first);
  spec.icon_as_template = true;
  spec.menu = tray_menu_items();
  spec.menu_on_left_click = false;
  spec.on_menu_event = handle_tray_menu_event;
  spec.on_icon_event = handle_tray_icon_event;
  if (auto built = app->create_tray(std::move(spec)); !built) {
    log_error(log_target, "The system tray could not be initialized: " + built.error());
    return;
  }

  // 5. The image the status task shows while the device is not protected.
  auto unprotected_image = decode_png_rgba(images.tray_png);
  if (!unprotected_image) {
    log_error(log_target, "The system tray could not be initialized: " + unprotected_image.error());
    return;
  }

  // 6. Without a protected image the status task never changes the image for protection.
  std::optional<RgbaImage> protected_image;
  if (auto made = make_protected_image(images.application_png)) protected_image = std::move(*made);

  // 7.
  spawn_detached(app->executor(),
                 update_tray_status(app, std::move(*unprotected_image), std::move(protected_image)));
}

}  // namespace tessaryn
