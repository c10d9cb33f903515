/*
 * Keeps one notification-area icon alive through a hidden window and turns the shell's callbacks
 * into icon events and menu choices. create builds the window, stores the Win32Tray pointer in its
 * user data and only then installs window_procedure, so the procedure can always find its owner;
 * add() then registers the icon and switches it to version-4 callbacks. Every shell call starts
 * from icon_data, which rebuilds the request from the stored options, so a re-add after a taskbar
 * restart brings back the current icon, tooltip and hidden state. Clicks arrive as
 * callback_message, pass through deliver and tray_message_action, and may open a popup menu whose
 * command numbers map back to item ids.
 */
#include "shell/win32_tray_win.hpp"

#include <shellapi.h>

#include "base/logging.hpp"
#include "platform/wide_string_win.hpp"
#include "shell/win32_message_loop_win.hpp"

namespace tessaryn::win32 {

namespace {

// The message the shell sends to our window for icon activity; a value in the WM_APP range stays
// clear of system messages.
constexpr UINT callback_message = WM_APP + 0x52;
// Each tray owns its own window, so one fixed icon id per window is enough to name the icon in
// every Shell_NotifyIconW call.
constexpr UINT icon_id = 1;
constexpr wchar_t window_class[] = L"TessarynTray";
constexpr std::string_view log_target = "tessaryn_shell";

// N is deduced from the fixed array, so the cut always leaves room for the terminator:
// fitted.size() is at most N - 1.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::wstring_view text) {
  const std::wstring fitted = fit_field(text, N);
  std::copy(fitted.begin(), fitted.end(), field);
  field[fitted.size()] = L'\0';
}

// Builds the event that tray_message_action returns for a mouse notification.
TrayIconEvent click(TrayEventKind kind, MouseButton button, MouseButtonState state) {
  return TrayIconEvent{kind, button, state};
}

}  // namespace

// Messages with no meaning here fall to the default and return no event and no menu.
TrayMessageAction tray_message_action(UINT notification, bool menu_on_left_click) {
  using enum TrayEventKind;
  switch (notification) {
    case WM_LBUTTONDOWN: return {click(Click, MouseButton::Left, MouseButtonState::Down), false};
    case WM_LBUTTONUP: return {click(Click, MouseButton::Left, MouseButtonState::Up), false};
    case WM_RBUTTONDOWN: return {click(Click, MouseButton::Right, MouseButtonState::Down), false};
    case WM_RBUTTONUP: return {click(Click, MouseButton::Right, MouseButtonState::Up), false};
    case WM_MBUTTONDOWN: return {click(Click, MouseButton::Middle, MouseButtonState::Down), false};
    case WM_MBUTTONUP: return {click(Click, MouseButton::Middle, MouseButtonState::Up), false};
    case WM_LBUTTONDBLCLK: return {click(DoubleClick, MouseButton::Left, MouseButtonState::Down), false};
    case WM_RBUTTONDBLCLK: return {click(DoubleClick, MouseButton::Right, MouseButtonState::Down), false};
    case WM_MBUTTONDBLCLK: return {click(DoubleClick, MouseButton::Middle, MouseButtonState::Down), false};
    // Move, Enter and Leave carry no button, so they report Left and Up as fixed filler values.
    case WM_MOUSEMOVE: return {click(Move, MouseButton::Left, MouseButtonState::Up), false};
    case NIN_POPUPOPEN: return {click(Enter, MouseButton::Left, MouseButtonState::Up), false};
    case NIN_POPUPCLOSE: return {click(Leave, MouseButton::Left, MouseButtonState::Up), false};
    // Version 4 follows a right release (or the menu key) with WM_CONTEXTMENU, and a left release
    // (or Enter / space on the icon) with NIN_SELECT / NIN_KEYSELECT.
    case WM_CONTEXTMENU: return {std::nullopt, true};
    // A left release or keyboard selection opens the menu only when the options ask for it. The
    // right-button path always opens it through WM_CONTEXTMENU.
    case NIN_SELECT:
    case NIN_KEYSELECT: return {std::nullopt, menu_on_left_click};
    default: return {};
  }
}

// Command 0 is what TrackPopupMenu returns when nothing is chosen, so positions are shifted up by
// one: index 0 becomes command 1.
UINT menu_command_for(std::size_t index) { return static_cast<UINT>(index + 1); }

std::optional<std::string> menu_item_for_command(const std::vector<MenuItemSpec>& items, UINT command) {
  // Rejects 0 (menu dismissed) and anything past the end. With 3 items, command 3 gives items[2]
  // and command 4 gives nothing.
  if (command == 0 || command > items.size()) return std::nullopt;
  return items[command - 1].id;
}

std::wstring menu_item_label(const MenuItemSpec& item) {
  std::wstring label;
  for (wchar_t c : platform::to_wide(item.text)) {
    label += c;
    // A lone '&' would mark the next letter as a mnemonic, so it is doubled. "Save & Quit" becomes
    // "Save && Quit" and is shown with a single ampersand.
    if (c == L'&') label += L'&';
  }
  // The tab makes the menu show the accelerator in its own right-aligned column. An empty
  // accelerator adds no stray tab.
  if (item.accelerator && !item.accelerator->empty()) label += L'\t' + platform::to_wide(*item.accelerator);
  return label;
}

std::wstring fit_field(std::wstring_view text, std::size_t capacity) {
  if (capacity == 0) return {};
  std::size_t length = std::min(text.size(), capacity - 1);
  // Only trims when the text was actually cut. With capacity 4 and five units of text, length is
  // 3; if text[2] is a high surrogate, length drops to 2, so no half pair is kept.
  if (length < text.size() && length > 0 && IS_HIGH_SURROGATE(text[length - 1])) --length;
  return std::wstring(text.substr(0, length));
}

Result<std::unique_ptr<Win32Tray>> Win32Tray::create(TrayOptions options, TrayCallbacks callbacks) {
  if (!register_window_class(window_class, false)) return fail("The tray's window class could not be registered.");
  std::unique_ptr<Win32Tray> tray(new Win32Tray());
  tray->options_ = std::move(options);
  tray->callbacks_ = std::move(callbacks);
  if (tray->options_.icon) {
    auto icon = make_icon(*tray->options_.icon);
    // An image the tray cannot take leaves the icon without one.
    if (icon) tray->icon_ = std::move(*icon);
  }
  // A hidden top-level window, not a message-only one: only top-level windows receive the
  // taskbar's broadcast, and the popup menu needs an owner that can take the foreground.
  tray->window_ = CreateWindowExW(WS_EX_TOOLWINDOW, window_class, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                  GetModuleHandleW(nullptr), nullptr);
  // Returning here destroys the half-built tray; its destructor skips NIM_DELETE because added_ is
  // still false.
  if (tray->window_ == nullptr) return fail("The tray's window could not be created.");
  // The pointer must be in place before the procedure is swapped in, or the first message would
  // find no tray and go to DefWindowProcW.
  SetWindowLongPtrW(tray->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(tray.get()));
  SetWindowLongPtrW(tray->window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Tray::window_procedure));
  // Returns 0 if registration fails; window_procedure checks for that.
  tray->taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
  // On failure the destructor destroys the window before the error is returned.
  if (!tray->add()) return fail("The notification area is not available: the tray icon could not be added.");
  return tray;
}

Win32Tray::~Win32Tray() {
  if (added_) {
    NOTIFYICONDATAW data = icon_data(0);
    Shell_NotifyIconW(NIM_DELETE, &data);
  }
  if (window_ != nullptr) {
    // Clearing the pointer first means messages sent while the window is destroyed fall through to
    // DefWindowProcW instead of reaching a tray that is being torn down.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

NOTIFYICONDATAW Win32Tray::icon_data(UINT flags) const {
  NOTIFYICONDATAW data{};
  // The shell reads cbSize to tell which version of the structure it was given, so it must be the
  // full size.
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = icon_id;
  data.uFlags = flags;
  data.uCallbackMessage = callback_message;
  // Always filled in, but the shell only reads it when NIF_ICON is among the flags.
  data.hIcon = icon_.get();
  if (options_.tooltip) {
    copy_field(data.szTip, platform::to_wide(*options_.tooltip));
    // Under version 4 the standard tooltip appears only with NIF_SHOWTIP, so it is added exactly
    // when the tooltip itself is being sent.
    data.uFlags |= (flags & NIF_TIP) ? NIF_SHOWTIP : 0;
  }
  if (options_.hidden) {
    // Takes effect only when NIF_STATE is in the flags, which add() sets for a hidden tray.
    data.dwState = NIS_HIDDEN;
    data.dwStateMask = NIS_HIDDEN;
  }
  return data;
}

bool Win32Tray::add() {
  UINT flags = NIF_MESSAGE;
  if (icon_) flags |= NIF_ICON;
  if (options_.tooltip) flags |= NIF_TIP;
  if (options_.hidden) flags |= NIF_STATE;
  NOTIFYICONDATAW data = icon_data(flags);
  // added_ tells the destructor whether there is an icon to remove.
  added_ = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  if (!added_) return false;
  // The version is set after the add, so clicks arrive in version-4 form with the mouse message in
  // LOWORD(lparam). A failed version call is not checked.
  data.uVersion = NOTIFYICON_VERSION_4;
  Shell_NotifyIconW(NIM_SETVERSION, &data);
  return true;
}

Status Win32Tray::set_image(const std::optional<RgbaImage>& image) {
  IconHandle next;
  if (image) {
    auto icon = make_icon(*image);
    // Fails before touching the shell, so the current icon stays.
    if (!icon) return fail(icon.error());
    next = std::move(*icon);
  }
  NOTIFYICONDATAW data = icon_data(NIF_ICON);
  // With no image, next is empty and the shell is asked to show no icon.
  data.hIcon = next.get();
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("The tray icon's image could not be changed.");
  icon_ = std::move(next);  // the old icon is released only once the shell shows the new one
  return {};
}

Status Win32Tray::set_tooltip(const std::optional<std::string>& tooltip) {
  // Stored before the call so icon_data copies it, and so a later re-add uses the new tooltip even
  // if this modify fails.
  options_.tooltip = tooltip;
  NOTIFYICONDATAW data = icon_data(NIF_TIP);
  // With no tooltip, NIF_TIP is sent with an empty string, which clears the old text.
  if (!tooltip) data.szTip[0] = L'\0';
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("The tray icon's tooltip could not be changed.");
  return {};
}

Status Win32Tray::show_balloon(std::string_view title, std::string_view body) {
  NOTIFYICONDATAW data = icon_data(NIF_INFO);
  // Title and body are cut to the fixed field sizes of the structure without splitting a surrogate
  // pair.
  copy_field(data.szInfoTitle, platform::to_wide(title));
  copy_field(data.szInfo, platform::to_wide(body));
  data.dwInfoFlags = NIIF_INFO;
  if (!Shell_NotifyIconW(NIM_MODIFY, &data)) return fail("The notification could not be shown.");
  return {};
}

void Win32Tray::deliver(UINT notification) {
  const TrayMessageAction action = tray_message_action(notification, options_.menu_on_left_click);
  if (action.event && callbacks_.on_icon) callbacks_.on_icon(*action.event);
  // An empty menu never opens, even on a request.
  if (action.open_menu && !options_.menu.empty()) open_menu();
}

void Win32Tray::open_menu() {
  HMENU menu = CreatePopupMenu();
  if (menu == nullptr) {
    log_warn(log_target, "The tray menu could not be created.");
    return;
  }
  for (std::size_t i = 0; i < options_.menu.size(); ++i) {
    const MenuItemSpec& item = options_.menu[i];
    const std::wstring label = menu_item_label(item);
    // Disabled items are added greyed, so they cannot be chosen and no command comes back for
    // them.
    AppendMenuW(menu, MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED), menu_command_for(i), label.c_str());
  }
  POINT point{};
  // The menu opens at the pointer; if the call fails the point stays at 0,0.
  GetCursorPos(&point);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(window_);
  // TPM_RETURNCMD with TPM_NONOTIFY returns the chosen command directly instead of posting
  // WM_COMMAND, so the choice is handled here; TPM_RIGHTBUTTON lets either button pick an item.
  const UINT command = static_cast<UINT>(
      TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, point.x, point.y, 0, window_, nullptr));
  // The empty message makes the menu close properly when it is opened the next time.
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  // Runs after DestroyMenu, so the callback sees no open menu; a cancelled menu returns 0 and
  // calls nothing.
  if (auto id = menu_item_for_command(options_.menu, command); id && callbacks_.on_menu) callbacks_.on_menu(*id);
}

LRESULT CALLBACK Win32Tray::window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null before create stores the pointer and after the destructor clears it.
  auto* tray = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray != nullptr) {
    if (message == callback_message) {
      // In version-4 form the notification is in the low word of lparam; the high word holds the
      // icon id.
      tray->deliver(LOWORD(lparam));
      return 0;
    }
    // The check for 0 stops the WM_NULL posted by open_menu from being taken for a taskbar restart
    // when registration returned 0.
    if (message == tray->taskbar_created_ && message != 0) {
      // Also sent when the display's scale changes, with the icon still there: remove it first.
      NOTIFYICONDATAW data = tray->icon_data(0);
      // A delete first avoids a duplicate add when the icon still exists; when it does not, the
      // delete simply fails and is ignored.
      Shell_NotifyIconW(NIM_DELETE, &data);
      if (!tray->add()) log_warn(log_target, "The tray icon could not be added again after the taskbar restarted.");
      return 0;
    }
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace tessaryn::win32
