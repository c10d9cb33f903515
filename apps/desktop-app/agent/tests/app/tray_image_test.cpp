/*
 * Checks the icon helpers: decoding PNG bytes into 8-bit straight RGBA rows, Lanczos-3 resizing,
 * painting the status dot on a 44 × 44 image, and the protected image that chains all three.
 * Pixels are read back through a small accessor that assumes four bytes per pixel in row-major
 * order. Inputs come from solid fills, a seeded noise generator and two hand-built PNG byte
 * arrays. The resize is compared against a slow two-dimensional reference rather than fixed
 * outputs, so the check holds at any size. Failures are checked by their exact user-facing
 * sentences.
 */
#include "app/tray_image.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include <gtest/gtest.h>

namespace tessaryn {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel pixel(const RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  // Byte offset of pixel (x, y) with four bytes per pixel in row-major order, so (3, 2) in a
  // 10-wide image starts at (2·10+3)·4 = 92. Widening y to size_t before multiplying keeps large
  // images from overflowing 32-bit arithmetic. There is no bounds check, so callers must stay
  // inside width × height.
  const std::size_t at = (std::size_t{y} * image.width + x) * 4;
  return {image.rgba[at], image.rgba[at + 1], image.rgba[at + 2], image.rgba[at + 3]};
}

RgbaImage filled(std::uint32_t w, std::uint32_t h, Pixel colour) {
  RgbaImage image{w, h, {}};
  // Appends the four channel bytes once per pixel, so the buffer ends at exactly w·h·4 bytes; a 4
  // × 4 fill holds 64.
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) image.rgba.insert(image.rgba.end(), colour.begin(), colour.end());
  return image;
}

// Deterministic noise, so that scaling has something to do everywhere.
RgbaImage noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4)};
  for (auto& b : image.rgba) {
    // A linear congruential step that wraps modulo 2^32. The top byte of each new state becomes
    // one channel byte, so the same seed always yields the same image.
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return image;
}

// 2 x 1, grey + alpha at 16 bits: (0x1234, opaque), (0xff00, transparent).
constexpr std::uint8_t grey_alpha_16[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x01, 0x10, 0x04, 0x00, 0x00, 0x00, 0x0e, 0xbb, 0x6b, 0x42, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x10, 0x32, 0xf9, 0xff, 0xff, 0x3f, 0x03, 0x03, 0x03, 0x00, 0x10, 0xf6, 0x03,
    0x44, 0x90, 0x3c, 0xf5, 0x4f, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

// 2 x 2, palette {(10,20,30) opaque, (200,100,50) alpha 128}, indices 0 1 / 1 0.
constexpr std::uint8_t palette_2x2[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x03, 0x00, 0x00, 0x00, 0x45, 0x68, 0xfd, 0x16, 0x00, 0x00, 0x00,
    0x06, 0x50, 0x4c, 0x54, 0x45, 0x0a, 0x14, 0x1e, 0xc8, 0x64, 0x32, 0x77, 0xa0, 0xb3, 0x9c, 0x00, 0x00, 0x00,
    0x02, 0x74, 0x52, 0x4e, 0x53, 0xff, 0x80, 0x08, 0x0f, 0xb3, 0x6a, 0x00, 0x00, 0x00, 0x0c, 0x49, 0x44, 0x41,
    0x54, 0x78, 0xda, 0x63, 0x60, 0x60, 0x04, 0x42, 0x00, 0x00, 0x0c, 0x00, 0x03, 0x15, 0x9e, 0x18, 0xfc, 0x00,
    0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

TEST(TrayImage, BuiltInImagesDecodeAtTheirSizes) {
  // The packaged tray glyph must decode at 44 × 44, the size the status dot and the protected
  // image also use.
  auto tray = decode_png_rgba(tray_icon_png());
  ASSERT_TRUE(tray.has_value()) << tray.error();
  EXPECT_EQ(tray->width, 44u);
  EXPECT_EQ(tray->height, 44u);
  // A single-colour black glyph with soft edges on a transparent background.
  std::size_t transparent = 0, soft = 0, solid = 0;
  for (std::uint32_t y = 0; y < 44; ++y) {
    for (std::uint32_t x = 0; x < 44; ++x) {
      const Pixel p = pixel(*tray, x, y);
      // Fully transparent pixels may carry any colour, so only visible ones are checked for black.
      if (p[3] == 0) {
        ++transparent;
        continue;
      }
      // Alpha is zeroed on both sides so the comparison covers colour alone; soft and solid pixels
      // differ only in alpha.
      EXPECT_EQ((Pixel{p[0], p[1], p[2], 0}), (Pixel{0, 0, 0, 0})) << x << "," << y;
      (p[3] == 255 ? solid : soft)++;
    }
  }
  // All three counts being non-zero shows the glyph has a background, anti-aliased edges and a
  // solid core.
  EXPECT_GT(transparent, 0u);
  EXPECT_GT(soft, 0u);
  EXPECT_GT(solid, 0u);

  auto app = decode_png_rgba(application_icon_png());
  ASSERT_TRUE(app.has_value()) << app.error();
  EXPECT_EQ(app->width, 512u);
  EXPECT_EQ(app->height, 512u);
  // 512·512·4 = 1,048,576 bytes: one byte per channel and no row padding.
  EXPECT_EQ(app->rgba.size(), 512u * 512u * 4u);
}

TEST(TrayImage, DecodeExpandsEveryColourTypeToEightBitRgba) {
  auto grey = decode_png_rgba(grey_alpha_16);
  ASSERT_TRUE(grey.has_value()) << grey.error();
  EXPECT_EQ(grey->width, 2u);
  EXPECT_EQ(grey->height, 1u);
  // The 16-bit grey 0x1234 becomes 0x12 in each of red, green and blue, keeping the high byte, and
  // opaque 16-bit alpha becomes 0xff.
  EXPECT_EQ(pixel(*grey, 0, 0), (Pixel{0x12, 0x12, 0x12, 0xff}));
  // The transparent pixel keeps its white colour, so alpha is not premultiplied into the channels.
  EXPECT_EQ(pixel(*grey, 1, 0), (Pixel{0xff, 0xff, 0xff, 0x00}));

  auto palette = decode_png_rgba(palette_2x2);
  ASSERT_TRUE(palette.has_value()) << palette.error();
  // Palette indices become their colours, with alpha taken from the transparency table. The 2 × 2
  // checkerboard puts the half-transparent entry on the anti-diagonal.
  EXPECT_EQ(pixel(*palette, 0, 0), (Pixel{10, 20, 30, 255}));
  EXPECT_EQ(pixel(*palette, 1, 0), (Pixel{200, 100, 50, 128}));
  EXPECT_EQ(pixel(*palette, 0, 1), (Pixel{200, 100, 50, 128}));
  EXPECT_EQ(pixel(*palette, 1, 1), (Pixel{10, 20, 30, 255}));
}

TEST(TrayImage, DecodeRefusesWhatIsNotAReadableIconPng) {
  const std::vector<std::uint8_t> empty;
  const std::vector<std::uint8_t> text = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'};
  const std::vector<std::uint8_t> truncated(std::begin(palette_2x2), std::begin(palette_2x2) + 40);
  std::vector<std::uint8_t> corrupt(std::begin(palette_2x2), std::end(palette_2x2));
  corrupt[80] ^= 0xff;  // inside the compressed data
  // Empty, non-PNG, truncated and corrupted inputs are not told apart: each yields the same
  // sentence.
  for (const auto& bytes : {empty, text, truncated, corrupt}) {
    auto r = decode_png_rgba(bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "The image is not a PNG file that can be read.");
  }
  // A header that claims 5,000 pixels of width is refused before anything is allocated.
  std::vector<std::uint8_t> wide(std::begin(grey_alpha_16), std::end(grey_alpha_16));
  wide[18] = 0x13;
  wide[19] = 0x88;
  auto r = decode_png_rgba(wide);
  ASSERT_FALSE(r.has_value());
  // The size limit is reported with its own sentence, distinct from the one for unreadable data.
  EXPECT_EQ(r.error(), "The image is larger than an icon may be.");
}

double lanczos3_reference(double x) {
  // sinc(v) = sin(πv)/(πv), with the removable singularity at zero set to 1.
  auto sinc = [](double v) { return v == 0 ? 1.0 : std::sin(std::numbers::pi * v) / (std::numbers::pi * v); };
  // Lanczos-3 is a sinc windowed by a sinc three times wider, and it is zero from |x| = 3
  // outwards. At x = 1.5 it gives sinc(1.5)·sinc(0.5) ≈ −0.212·0.637 ≈ −0.135, which is a negative
  // lobe.
  return std::abs(x) < 3 ? sinc(x) * sinc(x / 3) : 0.0;
}

// One output pixel computed straight from the two-dimensional definition: every source pixel
// weighted by the product of the horizontal and vertical kernels, over the taps that lie on
// the image, normalised.
Pixel reference_pixel(const RgbaImage& src, std::uint32_t w, std::uint32_t h, std::uint32_t ox, std::uint32_t oy) {
  // Source pixels per output pixel along each axis; 512 → 44 gives rx ≈ 11.64.
  const double rx = double(src.width) / w, ry = double(src.height) / h;
  // When shrinking, the kernel is stretched by the ratio so it reaches about 3·11.64 ≈ 35 source
  // pixels each side and averages detail away. When enlarging it stays at unit width.
  const double sx = std::max(rx, 1.0), sy = std::max(ry, 1.0);
  // Output pixel centres map to source coordinates: output 0 of 512 → 44 sits at 0.5·11.64 ≈ 5.82.
  const double cx = (ox + 0.5) * rx, cy = (oy + 0.5) * ry;
  double acc[4] = {}, total = 0;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const double wy = lanczos3_reference((y + 0.5 - cy) / sy);
    // Rows outside the kernel add nothing; skipping them only saves work.
    if (wy == 0) continue;
    for (std::uint32_t x = 0; x < src.width; ++x) {
      const double wx = lanczos3_reference((x + 0.5 - cx) / sx);
      if (wx == 0) continue;
      const Pixel p = pixel(src, x, y);
      for (int c = 0; c < 4; ++c) acc[c] += wx * wy * p[c];
      // Only the weights of taps on the image are summed. Dividing by this total renormalises near
      // edges, where part of the kernel falls outside.
      total += wx * wy;
    }
  }
  Pixel out{};
  // Negative lobes can push a sum below 0 or above 255; rounding and then clamping keeps it a
  // byte.
  for (int c = 0; c < 4; ++c) out[c] = static_cast<std::uint8_t>(std::clamp(std::round(acc[c] / total), 0.0, 255.0));
  return out;
}

TEST(TrayImage, LanczosMatchesTheTwoDimensionalDefinition) {
  struct Case {
    std::uint32_t sw, sh, dw, dh;
  };
  // The cases cover strong shrinking, unequal ratios on the two axes, enlarging one axis while
  // shrinking the other, and tiny odd sizes.
  for (const Case c : {Case{512, 512, 44, 44}, Case{100, 37, 44, 44}, Case{20, 16, 44, 30}, Case{7, 9, 3, 5}}) {
    SCOPED_TRACE(::testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    // The seed differs per case, so each source image is distinct.
    const RgbaImage src = noise(c.sw, c.sh, c.sw * 31 + c.sh);
    auto out = resize_lanczos3(src, c.dw, c.dh);
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->width, c.dw);
    ASSERT_EQ(out->height, c.dh);
    ASSERT_EQ(out->rgba.size(), std::size_t{c.dw} * c.dh * 4);
    // Corners, edges and the middle; one step of rounding apart at most.
    for (std::uint32_t y : {0u, 1u, c.dh / 2, c.dh - 1}) {
      for (std::uint32_t x : {0u, 2u, c.dw / 2, c.dw - 1}) {
        const Pixel got = pixel(*out, x, y), want = reference_pixel(src, c.dw, c.dh, x, y);
        for (int ch = 0; ch < 4; ++ch) EXPECT_NEAR(got[ch], want[ch], 1) << x << "," << y << " channel " << ch;
      }
    }
  }
}

TEST(TrayImage, LanczosKeepsFlatColourIdentityAndMirrorImages) {
  // Flat stays flat to the very edge (the kernel is renormalised where it leaves the image),
  // and straight alpha leaves the colour of a half-transparent area alone.
  const Pixel colour{34, 140, 201, 77};
  auto flat = resize_lanczos3(filled(512, 512, colour), 44, 44);
  ASSERT_TRUE(flat.has_value());
  // Because the weights are renormalised to sum to one, each channel of a flat input comes back
  // exactly, alpha 77 included, with no darkening at the border.
  EXPECT_EQ(*flat, filled(44, 44, colour));

  // The same size reads every pixel from itself.
  const RgbaImage src = noise(44, 44, 7);
  auto same = resize_lanczos3(src, 44, 44);
  ASSERT_TRUE(same.has_value());
  // With ratio 1, output centres land on source centres, so every other tap sits at a non-zero
  // integer where sinc is zero. Each pixel therefore weighs only itself, with weight one.
  EXPECT_EQ(*same, src);

  // Mirroring the source mirrors the result.
  RgbaImage mirrored = src;
  for (std::uint32_t y = 0; y < 44; ++y)
    for (std::uint32_t x = 0; x < 44; ++x)
      for (int c = 0; c < 4; ++c) mirrored.rgba[(y * 44 + x) * 4 + c] = src.rgba[(y * 44 + 43 - x) * 4 + c];
  auto a = resize_lanczos3(src, 13, 13), b = resize_lanczos3(mirrored, 13, 13);
  ASSERT_TRUE(a && b);
  for (std::uint32_t y = 0; y < 13; ++y)
    for (std::uint32_t x = 0; x < 13; ++x) EXPECT_EQ(pixel(*a, x, y), pixel(*b, 12 - x, y));

  // A sharp edge rings (the negative lobes) and the overshoot is clamped, not wrapped.
  RgbaImage edge = filled(8, 1, {0, 0, 0, 255});
  // Red steps from 0 to 255 halfway along the 8-pixel row, at source x = 4. Enlarging by 4 maps
  // that step to output x = 16.
  for (std::uint32_t x = 4; x < 8; ++x) edge.rgba[x * 4] = 255;
  auto up = resize_lanczos3(edge, 32, 1);
  ASSERT_TRUE(up.has_value());
  std::vector<int> red;
  for (std::uint32_t x = 0; x < 32; ++x) red.push_back(pixel(*up, x, 0)[0]);
  // The ends lie far from the step and stay at 0 and 255. Near the step the lobes over- and
  // undershoot, and a wrapped byte would turn, say, −3 into 253.
  EXPECT_EQ(red.front(), 0);
  EXPECT_EQ(red.back(), 255);
  // Output pixels 14 to 17 straddle the step, so red must rise monotonically across them.
  EXPECT_TRUE(std::is_sorted(red.begin() + 14, red.begin() + 18));
}

TEST(TrayImage, LanczosRefusesEmptyAndMalformedImages) {
  RgbaImage short_buffer = filled(4, 4, {1, 2, 3, 4});
  short_buffer.rgba.pop_back();
  // A default image has no pixels, so resizing it is refused.
  EXPECT_FALSE(resize_lanczos3(RgbaImage{}, 44, 44).has_value());
  // A buffer one byte short of width·height·4 is refused rather than read past.
  EXPECT_FALSE(resize_lanczos3(short_buffer, 44, 44).has_value());
  // A zero target width and a 5,000-pixel target height are both refused.
  EXPECT_FALSE(resize_lanczos3(filled(4, 4, {1, 2, 3, 4}), 0, 44).has_value());
  EXPECT_FALSE(resize_lanczos3(filled(4, 4, {1, 2, 3, 4}), 44, 5000).has_value());
}

TEST(TrayImage, StatusDotPixels) {
  const Pixel background{200, 201, 202, 203};
  RgbaImage image = filled(44, 44, background);
  // Painting happens in place and returns only a status.
  ASSERT_TRUE(paint_status_dot(image).has_value());

  const Pixel green{34, 197, 94, 255}, rim{8, 15, 12, 255};
  struct Case {
    std::uint32_t x, y;
    Pixel expected;
  };
  // Here d is the squared distance from the dot's centre at (37, 37). Pixels with d ≤ 16 are
  // green, pixels with 16 < d ≤ 36 take the dark rim, and those beyond are untouched. Nothing
  // outside columns and rows 31 to 43 is touched.
  const Case cases[] = {
      {37, 37, green},       // centre, d = 0
      {37, 33, green},       // d = 16
      {41, 37, green},       // d = 16
      {39, 40, green},       // d = 13
      {37, 32, rim},         // d = 25
      {40, 40, rim},         // d = 18
      {34, 40, rim},         // d = 18
      {31, 37, rim},         // d = 36, on the range's first column
      {43, 37, rim},         // d = 36, on the last column
      {37, 43, rim},         // d = 36, on the last row
      {31, 31, background},  // d = 72
      {42, 41, background},  // d = 41
      {30, 37, background},  // left of the range
      {36, 30, background},  // above the range
      {0, 0, background},
  };
  for (const Case& c : cases) EXPECT_EQ(pixel(image, c.x, c.y), c.expected) << c.x << "," << c.y;

  // 49 lattice points lie within d <= 16 and 113 within d <= 36: the rest stays untouched.
  std::size_t greens = 0, rims = 0, untouched = 0;
  for (std::uint32_t y = 0; y < 44; ++y) {
    for (std::uint32_t x = 0; x < 44; ++x) {
      const Pixel p = pixel(image, x, y);
      greens += p == green;
      rims += p == rim;
      untouched += p == background;
    }
  }
  // Rims are the 113 − 49 = 64 points in the ring. For example, each of dy = ±4 has 9 points
  // within 36 but only 1 within 16.
  EXPECT_EQ(greens, 49u);
  EXPECT_EQ(rims, 64u);
  EXPECT_EQ(untouched, 44u * 44u - 113u);

  // Byte (y * 44 + x) * 4 holds red, then green, blue, alpha.
  const std::size_t at = (37 * 44 + 37) * 4;
  EXPECT_EQ(image.rgba[at], 34);
  EXPECT_EQ(image.rgba[at + 1], 197);
  EXPECT_EQ(image.rgba[at + 2], 94);
  EXPECT_EQ(image.rgba[at + 3], 255);

  RgbaImage wrong = filled(45, 44, background);
  // A 45 × 44 image is refused and left exactly as it was, not partly painted.
  EXPECT_FALSE(paint_status_dot(wrong).has_value());
  EXPECT_EQ(wrong, filled(45, 44, background));
}

TEST(TrayImage, ProtectedImageIsTheScaledApplicationImageWithTheDot) {
  auto made = make_protected_image(application_icon_png());
  ASSERT_TRUE(made.has_value()) << made.error();
  ASSERT_EQ(made->width, 44u);
  ASSERT_EQ(made->height, 44u);

  // The same pipeline done by hand: decode, shrink to 44 × 44 with Lanczos-3, then paint the dot.
  // The result must match byte for byte.
  auto scaled = resize_lanczos3(decode_png_rgba(application_icon_png()).value(), 44, 44).value();
  ASSERT_TRUE(paint_status_dot(scaled).has_value());
  EXPECT_EQ(*made, scaled);
  // The dot's centre is green, and (31, 37), at d = 36 on the edge of the range, is rim.
  EXPECT_EQ(pixel(*made, 37, 37), (Pixel{34, 197, 94, 255}));
  EXPECT_EQ(pixel(*made, 31, 37), (Pixel{8, 15, 12, 255}));

  const std::vector<std::uint8_t> garbage = {1, 2, 3};
  auto bad = make_protected_image(garbage);
  ASSERT_FALSE(bad.has_value());
  // A decode failure passes through make_protected_image with its sentence unchanged.
  EXPECT_EQ(bad.error(), "The image is not a PNG file that can be read.");
}

}  // namespace
}  // namespace tessaryn
