#pragma once
// The tray: one icon in the notification area with its popup menu, tooltip and balloon
// notifications. Main thread only.
//
// Windows reports clicks on the icon to a hidden window of ours (NOTIFYICON_VERSION_4 form:
// the mouse message in the low word of lParam). When Explorer restarts, the taskbar broadcasts
// "TaskbarCreated" and the icon is added again.
#include <windows.h>
// shellapi.h needs windows.h first.
#include <shellapi.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/win32_icon_win.hpp"

namespace tessaryn::win32 {

// What one notification from the icon means: an event for the icon handler, and whether the
// menu opens.
struct TrayMessageAction {
  std::optional<TrayIconEvent> event;
  bool open_menu = false;
};
TrayMessageAction tray_message_action(UINT notification, bool menu_on_left_click);

// Menu commands are the item's position plus one (zero means no choice).
UINT menu_command_for(std::size_t index);
std::optional<std::string> menu_item_for_command(const std::vector<MenuItemSpec>& items, UINT command);
// The item's text as the menu shows it: '&' shown as itself, the accelerator after a tab.
std::wstring menu_item_label(const MenuItemSpec& item);

// `text` cut to fit a fixed field of `capacity` characters with its terminator, never between
// the two halves of a surrogate pair.
std::wstring fit_field(std::wstring_view text, std::size_t capacity);

struct TrayOptions {
  std::optional<RgbaImage> icon;
  std::vector<MenuItemSpec> menu;
  bool menu_on_left_click = false;
  std::optional<std::string> tooltip;
  bool hidden = false;  // an icon that only carries notifications
};

struct TrayCallbacks {
  std::function<void(const TrayIconEvent&)> on_icon;
  std::function<void(const std::string& item_id)> on_menu;
};

class Win32Tray {
 public:
  static Result<std::unique_ptr<Win32Tray>> create(TrayOptions options, TrayCallbacks callbacks);
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;
  ~Win32Tray();  // removes the icon

  // An image the icon cannot take fails and leaves the icon as it was; none clears it.
  Status set_image(const std::optional<RgbaImage>& image);
  Status set_tooltip(const std::optional<std::string>& tooltip);
  Status show_balloon(std::string_view title, std::string_view body);

  // What a click on the icon does, as if Windows had reported `notification` (for tests and
  // for keyboard use of the icon).
  void deliver(UINT notification);
  HWND window() const { return window_; }

 private:
  Win32Tray() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  NOTIFYICONDATAW icon_data(UINT flags) const;
  bool add();
  void open_menu();

  HWND window_ = nullptr;
  TrayOptions options_;
  TrayCallbacks callbacks_;
  IconHandle icon_;
  UINT taskbar_created_ = 0;
  bool added_ = false;
};

}  // namespace tessaryn::win32
