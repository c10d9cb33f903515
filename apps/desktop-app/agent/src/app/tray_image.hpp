#pragma once
// The tray's images: PNG decoding, a Lanczos-3 resize and the protected image (the application
// image at tray size with a green status dot in its lower right corner).
#include <cstdint>
#include <span>
#include <vector>

#include "app/tray_image_data.hpp"
#include "base/result.hpp"
#include "shell/shell.hpp"  // RgbaImage

namespace tessaryn {

// The side of the images the program hands to the tray.
inline constexpr std::uint32_t tray_image_side = 44;

// Decodes a PNG of any colour type and bit depth into 8-bit RGBA. Images wider or taller than
// 4,096 pixels are refused, so a bad file cannot make us allocate without bound.
Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png);

// Scales to exactly width x height with a Lanczos filter of radius 3, on straight (not
// premultiplied) RGBA, each channel rounded and clamped to 0..255. The filter widens with the
// scale factor when shrinking, so every source pixel contributes.
Result<RgbaImage> resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height);

// Paints the status dot on a 44 x 44 image: over x, y in 31..43 with
// d = (x - 37)^2 + (y - 37)^2, d < 17 becomes green (34, 197, 94, 255) and 17 <= d <= 36 a
// near-black rim (8, 15, 12, 255); everything else stays.
Status paint_status_dot(RgbaImage& image);

// The image the tray shows while the device is protected, made from a PNG (normally the
// application image): decode, scale to 44 x 44, paint the dot.
Result<RgbaImage> make_protected_image(std::span<const std::uint8_t> application_png);

}  // namespace tessaryn
