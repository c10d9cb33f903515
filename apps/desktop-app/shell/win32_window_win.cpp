/*
 * Creates and runs the top-level window that holds a page's web view. create() turns the spec's
 * inner size into a frame and places it either centred in the work area or where the system
 * chooses. It then stores the object pointer in the window's user data and installs
 * window_procedure. window_procedure finds the object through that pointer, passes focus, move and
 * size changes to the attached web view, and then raises the owner's event. The destructor closes
 * the web view first and clears the pointer.
 */
#include "shell/win32_window_win.hpp"

#include <cmath>

#include "platform/wide_string_win.hpp"
#include "shell/win32_message_loop_win.hpp"

namespace tessaryn::win32 {

namespace {

constexpr wchar_t window_class[] = L"TessarynWindow";

// Turns a logical size into whole pixels, rounding to nearest, so 1280.6 gives 1281. NaN fails the
// !(logical > 0) test, so NaN, zero, negatives, infinities and anything above 16384 all give the
// fallback.
int pixels(double logical, int fallback) {
  if (!(logical > 0) || !std::isfinite(logical) || logical > 16384) return fallback;
  return static_cast<int>(std::lround(logical));
}

}  // namespace

DWORD window_style(bool resizable) {
  // A fixed-size window drops the sizing border and the maximize box but keeps the rest of the
  // overlapped frame.
  return resizable ? WS_OVERLAPPEDWINDOW : (WS_OVERLAPPEDWINDOW & ~(WS_THICKFRAME | WS_MAXIMIZEBOX));
}

RECT window_frame_for(int width, int height, DWORD style, DWORD ex_style, bool centered, const RECT& work_area) {
  RECT frame{0, 0, width, height};
  // Grows the rectangle by the frame that the style adds, so `width` and `height` stay the client
  // size and the outer size is derived from them.
  AdjustWindowRectEx(&frame, style, FALSE, ex_style);
  const LONG outer_width = frame.right - frame.left;
  const LONG outer_height = frame.bottom - frame.top;
  LONG left = work_area.left;
  LONG top = work_area.top;
  if (centered) {
    // Example: for a 1920 by 1040 work area at the origin and an 816 by 639 frame, left is (1920 -
    // 816) / 2 = 552 and top is (1040 - 639) / 2 = 200.
    left = work_area.left + ((work_area.right - work_area.left) - outer_width) / 2;
    top = work_area.top + ((work_area.bottom - work_area.top) - outer_height) / 2;
    // A window larger than the work area keeps its title bar on screen.
    left = std::max(left, work_area.left);
    top = std::max(top, work_area.top);
  }
  return RECT{left, top, left + outer_width, top + outer_height};
}

Result<std::unique_ptr<Win32Window>> Win32Window::create(const WindowSpec& spec, HICON icon, WindowCallbacks callbacks) {
  if (!register_window_class(window_class, true)) return fail("The window class could not be registered.");
  std::unique_ptr<Win32Window> window(new Win32Window());
  window->callbacks_ = std::move(callbacks);
  window->url_ = spec.url;

  const DWORD style = window_style(spec.resizable);
  // Starting value, which SystemParametersInfoW overwrites when it succeeds.
  RECT work_area{0, 0, 1024, 768};
  SystemParametersInfoW(SPI_GETWORKAREA, 0, &work_area, 0);
  const RECT frame =
      window_frame_for(pixels(spec.width, 800), pixels(spec.height, 600), style, window_ex_style, spec.centered, work_area);
  const std::wstring title = platform::to_wide(spec.title);
  // An uncentred window lets the system choose its position, and only the frame's size is used.
  const int x = spec.centered ? frame.left : CW_USEDEFAULT;
  const int y = spec.centered ? frame.top : CW_USEDEFAULT;
  window->window_ = CreateWindowExW(window_ex_style, window_class, title.c_str(), style, x, y, frame.right - frame.left,
                                    frame.bottom - frame.top, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
  if (window->window_ == nullptr) return fail("The window " + spec.label + " could not be created.");
  // The pointer is stored before window_procedure is installed, so that procedure never runs
  // without its object. Messages sent during CreateWindowExW never reach this object.
  SetWindowLongPtrW(window->window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(window.get()));
  SetWindowLongPtrW(window->window_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Win32Window::window_procedure));
  if (icon != nullptr) {
    SendMessageW(window->window_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageW(window->window_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  return window;
}

Win32Window::~Win32Window() {
  // The web view goes before the window that holds it.
  if (web_view_) web_view_->close();
  web_view_.reset();
  if (window_ != nullptr) {
    // Cleared before DestroyWindow so the messages it sends fall through to DefWindowProcW and no
    // owner callback runs during teardown.
    SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
    DestroyWindow(window_);
  }
}

void Win32Window::show() {
  ShowWindow(window_, SW_SHOW);
  if (web_view_) web_view_->visibility_changed();
}

void Win32Window::hide() {
  ShowWindow(window_, SW_HIDE);
  if (web_view_) web_view_->visibility_changed();
}

void Win32Window::navigate(std::string url, std::string web_url) {
  url_ = std::move(url);
  if (web_view_) web_view_->navigate(std::move(web_url));
}

void Win32Window::attach(std::shared_ptr<WebView> web_view) { web_view_ = std::move(web_view); }

void Win32Window::set_placeholder(std::string_view line) {
  placeholder_ = std::string(line);
  InvalidateRect(window_, nullptr, TRUE);
}

bool Win32Window::focus() {
  if (!IsWindowVisible(window_)) return false;
  return SetForegroundWindow(window_) != FALSE;
}

bool Win32Window::visible() const { return IsWindowVisible(window_) != FALSE; }

void Win32Window::raise(WindowEventKind kind) {
  if (callbacks_.event) callbacks_.event(kind);
}

LRESULT CALLBACK Win32Window::window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Null before create() stores the pointer and after the destructor clears it. Such messages get
  // default handling only.
  auto* window = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (window != nullptr) {
    switch (message) {
      case WM_CLOSE:
        if (window->callbacks_.close_requested) window->callbacks_.close_requested();
        return 0;  // never DefWindowProc: it would destroy the window
      case WM_SETFOCUS:
        if (window->web_view_) window->web_view_->focus();
        // The web view gets the focus before the owner hears of it. break still lets
        // DefWindowProcW run.
        window->raise(WindowEventKind::Focused);
        break;
      case WM_MOVE:
        if (window->web_view_) window->web_view_->parent_moved();
        window->raise(WindowEventKind::Moved);
        break;
      case WM_SIZE:
        if (window->web_view_) window->web_view_->resize();
        window->raise(WindowEventKind::Resized);
        break;
      case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(hwnd, &paint);
        // With an empty placeholder nothing is drawn and the area is left to the web view, but
        // BeginPaint/EndPaint still validate the region.
        if (!window->placeholder_.empty()) {
          RECT client{};
          GetClientRect(hwnd, &client);
          SetBkMode(dc, TRANSPARENT);
          const std::wstring line = platform::to_wide(window->placeholder_);
          DrawTextW(dc, line.c_str(), -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
        EndPaint(hwnd, &paint);
        return 0;
      }
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace tessaryn::win32
