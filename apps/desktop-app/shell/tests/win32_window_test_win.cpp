/*
 * Checks Win32Window: the frame computation that wraps an inner size in the style's borders and
 * centres it in a work area, the thick frame present only for resizable windows, and, where
 * top-level windows can be made, showing, hiding, focus, title, client size, navigation and a
 * close request that leaves the window in place. The tests needing a real window skip when
 * creation fails.
 */
#include <gtest/gtest.h>

#include "shell/win32_window_win.hpp"

namespace tessaryn::win32 {
namespace {

TEST(Win32Window, FrameGivesTheInnerSizeAndCentres) {
  const RECT work{0, 0, 1920, 1040};
  for (bool resizable : {true, false}) {
    const DWORD style = window_style(resizable);
    RECT frame = window_frame_for(800, 600, style, window_ex_style, true, work);
    RECT client{0, 0, 0, 0};
    // Adjusting an empty rectangle leaves only the border sizes, so the frame minus these is the
    // inner size.
    AdjustWindowRectEx(&client, style, FALSE, window_ex_style);  // the borders alone
    EXPECT_EQ((frame.right - frame.left) - (client.right - client.left), 800);
    EXPECT_EQ((frame.bottom - frame.top) - (client.bottom - client.top), 600);
    // Horizontal centring is exact; vertically one pixel of slack allows for an odd remainder.
    EXPECT_EQ(frame.left - work.left, work.right - frame.right);
    EXPECT_LE(std::abs((frame.top - work.top) - (work.bottom - frame.bottom)), 1);
  }
  EXPECT_EQ(window_style(false) & WS_THICKFRAME, 0u);
  EXPECT_NE(window_style(true) & WS_THICKFRAME, 0u);

  // Larger than the work area: the title bar stays on screen.
  RECT big = window_frame_for(4000, 3000, window_style(true), window_ex_style, true, RECT{100, 50, 1380, 1010});
  EXPECT_EQ(big.left, 100);
  EXPECT_EQ(big.top, 50);
}

// Returns null and puts the error in `why`, so the caller can skip with it.
std::unique_ptr<Win32Window> make_or_skip(const WindowSpec& spec, WindowCallbacks callbacks, std::string* why) {
  auto window = Win32Window::create(spec, nullptr, std::move(callbacks));
  if (!window) {
    *why = window.error();
    return nullptr;
  }
  return std::move(*window);
}

TEST(Win32Window, ShowHideTitleSizeAndNavigate) {
  std::string why;
  const WindowSpec spec{"main", "index.html", "Tessaryn \u00e9", 640, 480, true, true, true, true};
  auto window = make_or_skip(spec, {}, &why);
  // Headless Wine without a display driver cannot make top-level windows.
  if (!window) GTEST_SKIP() << why;

  EXPECT_FALSE(window->visible());
  window->show();
  EXPECT_TRUE(window->visible());
  window->hide();
  EXPECT_FALSE(window->visible());
  // focus reports false while the window is hidden.
  EXPECT_FALSE(window->focus());  // a hidden window takes no focus
  window->show();
  window->focus();

  wchar_t title[64] = {};
  GetWindowTextW(window->handle(), title, 64);
  EXPECT_STREQ(title, L"Tessaryn \u00e9");
  RECT client{};
  GetClientRect(window->handle(), &client);
  // The client area matches the 640 x 480 in the spec, so the frame's borders were added on the
  // outside.
  EXPECT_EQ(client.right, 640);
  EXPECT_EQ(client.bottom, 480);

  EXPECT_EQ(window->url(), "index.html");
  // navigate takes the relative page and the full address; url() reports the relative one.
  window->navigate("index.html?view=blocked", "http://tessaryn-app.localhost/index.html?view=blocked");
  EXPECT_EQ(window->url(), "index.html?view=blocked");
}

TEST(Win32Window, CloseButtonAsksTheOwnerAndKeepsTheWindow) {
  std::string why;
  int close_requests = 0;
  auto window = make_or_skip(WindowSpec{"main", "index.html", "T", 300, 200}, {[&] { ++close_requests; }, {}}, &why);
  if (!window) GTEST_SKIP() << why;
  window->show();
  // SendMessageW delivers WM_CLOSE at once: the close callback runs once and the window stays,
  // visible.
  SendMessageW(window->handle(), WM_CLOSE, 0, 0);
  EXPECT_EQ(close_requests, 1);
  EXPECT_TRUE(IsWindow(window->handle()));
  EXPECT_TRUE(window->visible());
}

}  // namespace
}  // namespace tessaryn::win32
