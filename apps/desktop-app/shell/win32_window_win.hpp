#pragma once
// The window stand-in: no web view can be built for Windows here, so a window is a plain
// top-level window with the configured title and inner size that hosts no page. Show, hide,
// focus and visibility work; navigation only records the address; nothing reaches a page.
// Main thread only.
#include <windows.h>

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "shell/shell.hpp"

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
  ~Win32Window();  // destroys the window without calling back

  void show();
  void hide();
  // Brings the window forward with the keyboard focus; false when the system refused.
  bool focus();
  bool visible() const;
  void navigate(std::string url) { url_ = std::move(url); }
  const std::string& url() const { return url_; }
  HWND handle() const { return window_; }

 private:
  Win32Window() = default;
  static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void raise(WindowEventKind kind);

  HWND window_ = nullptr;
  std::string url_;
  WindowCallbacks callbacks_;
};

}  // namespace tessaryn::win32
