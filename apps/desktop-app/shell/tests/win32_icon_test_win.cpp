/*
 * Checks that make_icon turns a straight-alpha RGBA image into an icon and that read_icon gives
 * back the same size, channels and row order, and that make_icon refuses images whose byte count
 * or size does not fit. Every test feeds make_icon's result straight to read_icon, so each finding
 * covers the pair.
 */
#include <gtest/gtest.h>

#include "shell/win32_icon_win.hpp"

namespace tessaryn::win32 {
namespace {

// Every pixel different, straight alpha from fully clear to opaque, an odd size so the mask's
// row padding matters.
RgbaImage gradient(std::uint32_t width, std::uint32_t height) {
  RgbaImage image{width, height, {}};
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Each channel is cast to a byte, so values wrap: x * 7 at x = 43 is 301, stored as 45.
      image.rgba.push_back(static_cast<std::uint8_t>(x * 7));
      image.rgba.push_back(static_cast<std::uint8_t>(y * 5));
      image.rgba.push_back(static_cast<std::uint8_t>(x + y));
      // At (0, 0) alpha is 0, fully clear, and it grows across the row, so clear, partial and
      // opaque pixels all occur.
      image.rgba.push_back(static_cast<std::uint8_t>((x * 13 + y * 3) % 256));
    }
  }
  return image;
}

TEST(Win32Icon, RoundTripKeepsEveryChannelAndRowOrder) {
  // Two square sizes, the odd 17 x 9 and the smallest 1 x 1.
  for (auto [w, h] : {std::pair{44u, 44u}, {32u, 32u}, {17u, 9u}, {1u, 1u}}) {
    const RgbaImage image = gradient(w, h);
    auto icon = make_icon(image);
    ASSERT_TRUE(icon) << icon.error();
    auto back = read_icon(icon->get());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->width, w);
    EXPECT_EQ(back->height, h);
    EXPECT_TRUE(*back == image) << w << "x" << h;
  }
}

TEST(Win32Icon, TopRowStaysOnTop) {
  // The top row is opaque red and the bottom row half-clear blue, so rows that came back upside
  // down would put blue first.
  RgbaImage image{2, 2, {255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 255, 128, 0, 0, 255, 128}};
  auto icon = make_icon(image);
  ASSERT_TRUE(icon);
  auto back = read_icon(icon->get());
  ASSERT_TRUE(back);
  EXPECT_EQ((std::vector<std::uint8_t>(back->rgba.begin(), back->rgba.begin() + 4)),
            (std::vector<std::uint8_t>{255, 0, 0, 255}));
  EXPECT_EQ((std::vector<std::uint8_t>(back->rgba.end() - 4, back->rgba.end())),
            (std::vector<std::uint8_t>{0, 0, 255, 128}));
}

TEST(Win32Icon, RefusesImagesThatAreNotWhatTheySay) {
  // Zero by zero, zero width, one byte short, one pixel extra, and one column wider than
  // max_icon_side.
  const RgbaImage cases[] = {
      {0, 0, {}},
      {0, 4, {}},
      {4, 4, std::vector<std::uint8_t>(4 * 4 * 4 - 1)},
      {4, 4, std::vector<std::uint8_t>(4 * 4 * 4 + 4)},
      {max_icon_side + 1, 1, std::vector<std::uint8_t>((max_icon_side + 1) * 4)},
  };
  for (const auto& image : cases) {
    auto icon = make_icon(image);
    ASSERT_FALSE(icon) << image.width << "x" << image.height << " with " << image.rgba.size();
    EXPECT_FALSE(icon.error().empty());
  }
  // A null icon is refused too.
  EXPECT_FALSE(read_icon(nullptr));
}

}  // namespace
}  // namespace tessaryn::win32
