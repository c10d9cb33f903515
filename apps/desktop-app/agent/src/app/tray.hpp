#pragma once
// The tray icon: a two-item menu, a left click that shows or hides the main window, and a
// status task that shows the protected image (the application image with a green dot) while
// the device is protected and the plain tray image otherwise.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/runtime.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

struct AppState;

inline constexpr std::string_view tray_id = "tessaryn-main-tray";
inline constexpr std::string_view tray_menu_show = "show";
inline constexpr std::string_view tray_menu_quit = "quit";

// The menu, in order: "Open Dashboard" (show), "Quit Tessaryn" (quit).
std::vector<MenuItemSpec> tray_menu_items();

// Menu choices: `show` brings the main window forward, `quit` ends the application with code 0.
void handle_tray_menu_event(const AppHandle& app, const MenuEvent& event);

// Only the release of the left button acts: a visible main window is hidden, a hidden one (or
// one whose visibility cannot be read) is shown and focused.
void handle_tray_icon_event(const AppHandle& app, const TrayIconEvent& event);

// Protected: the sidecar RUNNING with protection "protected", and the paste guard off or active.
bool is_protected(const DesktopServiceStatus& agent, const PasteProtectionStatus& guard);

// The protected value of one tick: false without a supervisor, else from its snapshot and the
// guard's status.
Task<bool> read_tray_protected(AppState state);

// Every 2 s, the first tick at once and missed ticks caught up back to back: when the protected
// value changed, set the matching image (with no protected image the image stays as it is).
// Ends when the tray is gone at a change, or when the application is.
Task<void> update_tray_status(const AppHandle& app, RgbaImage unprotected_image,
                              std::optional<RgbaImage> protected_image);

// The PNG files the tray is made from.
struct TrayImageSources {
  std::span<const std::uint8_t> tray_png;
  std::span<const std::uint8_t> application_png;
};
TrayImageSources built_in_tray_images();

// Setup's tray steps: builds the tray and its menu and starts update_tray_status. Failures are
// logged; none of them stops the agent.
void setup_tray(const AppHandle& app, const TrayImageSources& images = built_in_tray_images());

}  // namespace tessaryn
