/*
 * Checks the tray's pure parts, which need no taskbar: mapping tray notifications to icon events
 * and to menu openings, menu command numbers back to item ids, menu label text, and cutting text
 * to a field size in UTF-16 units. Then, where a notification area exists, it creates a tray,
 * changes its image and tooltip, and feeds it notifications through its own dispatch; without one,
 * those tests skip after checking the error is a sentence.
 */
#include <gtest/gtest.h>


#include "shell/win32_tray_win.hpp"

namespace tessaryn::win32 {
namespace {

using enum TrayEventKind;
using B = MouseButton;
using S = MouseButtonState;

TEST(Win32Tray, NotificationsBecomeIconEventsAndMenuOpenings) {
  struct Case {
    UINT notification;
    std::optional<TrayIconEvent> event;
    // Whether the menu opens with menu_on_left_click off, then with it on.
    bool menu_default;       // menu_on_left_click off
    bool menu_left_clicks;   // menu_on_left_click on
  };
  // Builds the expected event; Move, Enter and Leave are expected to carry Left and Up.
  auto event = [](TrayEventKind kind, B button, S state) { return std::optional<TrayIconEvent>({kind, button, state}); };
  const Case cases[] = {
      {WM_LBUTTONDOWN, event(Click, B::Left, S::Down), false, false},
      {WM_LBUTTONUP, event(Click, B::Left, S::Up), false, false},
      {WM_RBUTTONDOWN, event(Click, B::Right, S::Down), false, false},
      {WM_RBUTTONUP, event(Click, B::Right, S::Up), false, false},
      {WM_MBUTTONUP, event(Click, B::Middle, S::Up), false, false},
      {WM_LBUTTONDBLCLK, event(DoubleClick, B::Left, S::Down), false, false},
      {WM_RBUTTONDBLCLK, event(DoubleClick, B::Right, S::Down), false, false},
      {WM_MOUSEMOVE, event(Move, B::Left, S::Up), false, false},
      {NIN_POPUPOPEN, event(Enter, B::Left, S::Up), false, false},
      {NIN_POPUPCLOSE, event(Leave, B::Left, S::Up), false, false},
      // The right release (or the menu key) opens the menu; the left one only when asked.
      {WM_CONTEXTMENU, std::nullopt, true, true},
      {NIN_SELECT, std::nullopt, false, true},
      {NIN_KEYSELECT, std::nullopt, false, true},
      {NIN_BALLOONUSERCLICK, std::nullopt, false, false},
      {WM_KEYDOWN, std::nullopt, false, false},
  };
  for (const Case& c : cases) {
    // Every notification is checked with menu_on_left_click off and on; only the menu opening may
    // differ, the event never.
    for (bool left : {false, true}) {
      const TrayMessageAction action = tray_message_action(c.notification, left);
      ASSERT_EQ(action.event.has_value(), c.event.has_value()) << c.notification;
      if (c.event) {
        EXPECT_EQ(action.event->kind, c.event->kind) << c.notification;
        EXPECT_EQ(action.event->button, c.event->button) << c.notification;
        EXPECT_EQ(action.event->button_state, c.event->button_state) << c.notification;
      }
      EXPECT_EQ(action.open_menu, left ? c.menu_left_clicks : c.menu_default) << c.notification << " left=" << left;
    }
  }
}

TEST(Win32Tray, MenuCommandsMapBackToItemIds) {
  const std::vector<MenuItemSpec> items{{"show", "Open Dashboard", true, std::nullopt},
                                        {"quit", "Quit Tessaryn", true, std::nullopt}};
  // menu_command_for numbers an item by its index, and menu_item_for_command maps that number back
  // to the item's id.
  EXPECT_EQ(menu_item_for_command(items, menu_command_for(0)), "show");
  EXPECT_EQ(menu_item_for_command(items, menu_command_for(1)), "quit");
  // Zero is what the menu gives when dismissed; anything past the list is no item.
  EXPECT_EQ(menu_item_for_command(items, 0), std::nullopt);
  // Two items, so 3 names none of them.
  EXPECT_EQ(menu_item_for_command(items, 3), std::nullopt);
  EXPECT_EQ(menu_item_for_command({}, 1), std::nullopt);
}

TEST(Win32Tray, MenuLabelsShowTheirTextLiterally) {
  EXPECT_EQ(menu_item_label({"show", "Open Dashboard", true, std::nullopt}), L"Open Dashboard");
  // A single & in Win32 menu text underlines the next letter, so it is doubled to show as written.
  EXPECT_EQ(menu_item_label({"a", "Save & Quit", true, std::nullopt}), L"Save && Quit");
  // The shortcut follows a tab, where Win32 menus show accelerator text.
  EXPECT_EQ(menu_item_label({"a", "Quit", true, std::string("Ctrl+Q")}), L"Quit\tCtrl+Q");
  // UTF-8 text becomes UTF-16: ö and ß are one unit each.
  EXPECT_EQ(menu_item_label({"a", "Größe", true, std::nullopt}), L"Gr\u00f6\u00dfe");
}

TEST(Win32Tray, FieldsAreCutWithoutSplittingACharacter) {
  EXPECT_EQ(fit_field(L"abc", 8), L"abc");
  // A field of 8 keeps at most 7 units.
  EXPECT_EQ(fit_field(L"abcdefgh", 8), L"abcdefg");
  EXPECT_EQ(fit_field(L"", 8), L"");
  EXPECT_EQ(fit_field(L"abc", 0), L"");
  // U+1F600 is two UTF-16 units: keep both or neither.
  EXPECT_EQ(fit_field(L"abcdef\U0001F600", 8), L"abcdef");
  // Five letters plus the pair make 7 and fit; only the x is cut.
  EXPECT_EQ(fit_field(L"abcde\U0001F600x", 8), L"abcde\U0001F600");
}

TEST(Win32Tray, FailsWithASentenceOrWorksWhereThereIsANotificationArea) {
  // A 2 x 2 image needs 16 bytes, every one 200.
  RgbaImage image{2, 2, std::vector<std::uint8_t>(16, 200)};
  auto tray = Win32Tray::create(TrayOptions{image, {{"quit", "Quit Tessaryn", true, std::nullopt}}, false, "tip", false}, {});
  if (!tray) {
    // Headless Wine runs no taskbar.
    EXPECT_TRUE(tray.error().ends_with(".")) << tray.error();
    GTEST_SKIP() << "No notification area here: " << tray.error();
  }
  EXPECT_TRUE((*tray)->set_image(image));
  // A 2 x 2 image with no bytes is refused.
  EXPECT_FALSE((*tray)->set_image(RgbaImage{2, 2, {}}));
  EXPECT_TRUE((*tray)->set_tooltip("Tessaryn"));
}

TEST(Win32Tray, ClicksReachTheIconHandler) {
  // Delivered through the tray's own dispatch, as Windows' callback message would be.
  std::vector<TrayIconEvent> events;
  // Default options: no menu items, only a click handler.
  auto tray = Win32Tray::create(TrayOptions{}, TrayCallbacks{[&](const TrayIconEvent& e) { events.push_back(e); }, {}});
  if (!tray) GTEST_SKIP() << "No notification area here: " << tray.error();
  (*tray)->deliver(WM_LBUTTONDOWN);
  (*tray)->deliver(WM_LBUTTONUP);
  (*tray)->deliver(NIN_SELECT);  // no menu items: nothing opens
  // The down and the up each raise an event; NIN_SELECT raises none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].button_state, MouseButtonState::Up);
}

}  // namespace
}  // namespace tessaryn::win32
