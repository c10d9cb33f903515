#pragma once
// A top-level window with the configured title and inner size whose client area holds the page's
// web view, or one line saying why there is no page. Main thread only.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"
#include "shell/win32_webview_win.hpp"

namespace tessaryn::win32 {

// The frame style of a window, resizable or not.
DWORD window_style(bool resizable);
inline constexpr DWORD window_ex_style = WS_EX_APPWINDOW;

// The outer rectangle of a window whose client area is `width` by `height`, placed in the
// middle of `work_area` when centered (else at the work area's top left, left to the system).
RECT window_frame_for(int width, int height, DWORD style, DWORD ex_style, bool centered, const RECT& work_area);

struct WindowCallbacks {
  // The user asked to close the window (its title-bar button, Alt+F4). The window never closes
  // itself: the owner decides and destroys it.
  std::function<void()> close_requested;
  // Focused, Moved, Resized (destruction is the owner's own doing).
  std::function<void(WindowEventKind)> event;
};

class Win32Window {
 public:
  // The window starts hidden; show() reveals it.
  static Result<std::unique_ptr<Win32Window>> create(const WindowSpec& spec, HICON icon, WindowCallbacks callbacks);
  Win32Window(const Win32Window&) = delete;
  Win32Window& operator=(const Win32Window&) = delete;
  ~Win32Window();  // ends the web view, then destroys the window without calling back

  void show();
  void hide();
  // Brings the window forward with the keyboard focus; false when the system refused.
  bool focus();
  bool visible() const;
  // `url` is the page address as given; `web_url` its form on the web view's origin.
  void navigate(std::string url, std::string web_url);
  const std::string& url() const { return url_; }
  HWND handle() const { return window_; }

  // The page's web view: it follows the window's size, position, visibility and focus.
  void attach(std::shared_ptr<WebView> web_view);
  WebView* web_view() const { return web_view_.get(); }
  // The line shown where the page would be (none while the page is shown or still coming).
  void set_placeholder(std::string_view line);
  const std::string& placeholder() const { return placeholder_; }

 private:
  Win32Window() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void raise(WindowEventKind kind);

  HWND window_ = nullptr;
  std::string url_;
  WindowCallbacks callbacks_;
  std::shared_ptr<WebView> web_view_;
  std::string placeholder_;
};

}  // namespace tessaryn::win32
