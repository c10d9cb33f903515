/*
 * Turns PNG bytes into the tray's 44 by 44 images. stb_image decodes to RGBA after a header-only
 * size check. resize_lanczos3 precomputes one tap list per destination column and row, filters
 * rows into a double buffer, then filters columns into bytes. paint_status_dot overwrites a disc
 * of pixels. make_protected_image chains decode, resize and paint, returning the first step's
 * error text unchanged.
 */
#include "app/tray_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#define STBI_MAX_DIMENSIONS 8192  // a second bound; the sentence comes from the check below
#include <stb/stb_image.h>

namespace tessaryn {

namespace {

// Bounds both the decoded sides and the resize targets, so no buffer exceeds 4096 x 4096 x 4
// bytes.
constexpr std::uint32_t max_side = 4096;
constexpr char undecodable[] = "The image is not a PNG file that can be read.";

double sinc(double x) {
  // Returns the limit value at zero instead of computing 0/0.
  if (x == 0.0) return 1.0;
  const double px = std::numbers::pi * x;
  return std::sin(px) / px;
}

double lanczos3(double x) {
  x = std::abs(x);
  return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
}

// The source pixels one destination pixel reads, with their normalised weights.
struct Taps {
  std::size_t first = 0;
  std::vector<double> weights;
};

// Example, 512 to 44: ratio and scale are about 11.64 and support about 34.9. For i = 0 the centre
// is 5.82, lo = 0 and hi = 41, so 41 taps. When enlarging, scale stays 1 and each pixel reads at
// most 7 taps.
std::vector<Taps> taps_for(std::uint32_t source, std::uint32_t destination) {
  const double ratio = static_cast<double>(source) / destination;
  // Shrinking stretches the kernel over the source so that it also filters out what the
  // smaller image cannot hold.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<Taps> all(destination);
  for (std::uint32_t i = 0; i < destination; ++i) {
    const double centre = (i + 0.5) * ratio;
    // Clamping lo to 0 and hi to source keeps first + weights.size() within the source, so the
    // resize loops never read past a row or column.
    const auto lo = static_cast<std::ptrdiff_t>(std::max(0.0, std::floor(centre - support)));
    const auto hi = static_cast<std::ptrdiff_t>(std::min<double>(source, std::ceil(centre + support)));
    Taps& t = all[i];
    t.first = static_cast<std::size_t>(lo);
    double sum = 0.0;
    for (std::ptrdiff_t j = lo; j < hi; ++j) {
      const double w = lanczos3((j + 0.5 - centre) / scale);
      t.weights.push_back(w);
      sum += w;
    }
    // Near the borders only part of the kernel lies on the image; renormalising keeps a flat
    // colour flat up to the edge.
    if (sum != 0.0) {
      for (double& w : t.weights) w /= sum;
    }
  }
  return all;
}

// Negative lobes can push a filtered value below 0 or above 255 (ringing at sharp edges), hence
// rounding then clamping.
std::uint8_t to_byte(double v) { return static_cast<std::uint8_t>(std::clamp(std::round(v), 0.0, 255.0)); }

bool valid_side(std::uint32_t side) { return side >= 1 && side <= max_side; }

}  // namespace

Result<RgbaImage> decode_png_rgba(std::span<const std::uint8_t> png) {
  // Keeps the size within int, which stb_image takes as the length on the next line.
  if (png.empty() || png.size() > static_cast<std::size_t>(INT32_MAX)) return fail(undecodable);
  const auto* data = reinterpret_cast<const stbi_uc*>(png.data());
  const int length = static_cast<int>(png.size());
  int w = 0, h = 0, channels = 0;
  // Reads only the header, so oversized dimensions are refused before any pixel memory is
  // allocated.
  if (!stbi_info_from_memory(data, length, &w, &h, &channels)) return fail(undecodable);
  if (w <= 0 || h <= 0 || !valid_side(static_cast<std::uint32_t>(w)) ||
      !valid_side(static_cast<std::uint32_t>(h))) {
    return fail("The image is larger than an icon may be.");
  }
  // Asking for 4 channels makes stb_image return w x h x 4 bytes whatever the file's colour type.
  // The deleter frees that buffer on every return below.
  std::unique_ptr<stbi_uc, void (*)(void*)> pixels(stbi_load_from_memory(data, length, &w, &h, &channels, 4),
                                                   stbi_image_free);
  if (!pixels) return fail(undecodable);
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(w);
  image.height = static_cast<std::uint32_t>(h);
  const std::size_t bytes = std::size_t{image.width} * image.height * 4;
  image.rgba.assign(pixels.get(), pixels.get() + bytes);
  return image;
}

Result<RgbaImage> resize_lanczos3(const RgbaImage& source, std::uint32_t width, std::uint32_t height) {
  if (!valid_side(source.width) || !valid_side(source.height) ||
      source.rgba.size() != std::size_t{source.width} * source.height * 4) {
    return fail("The image to scale is empty or malformed.");
  }
  if (!valid_side(width) || !valid_side(height)) return fail("The scaled image size is out of range.");

  // Separable: rows first into a wide intermediate kept in full precision, then columns.
  const std::vector<Taps> across = taps_for(source.width, width);
  const std::vector<Taps> down = taps_for(source.height, height);
  // Holds the row pass at the target width but the source height, unrounded, so the column pass
  // rounds only once.
  std::vector<double> rows(std::size_t{width} * source.height * 4);
  for (std::uint32_t y = 0; y < source.height; ++y) {
    const std::uint8_t* in = source.rgba.data() + std::size_t{y} * source.width * 4;
    double* out = rows.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const Taps& t = across[x];
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const std::uint8_t* px = in + (t.first + k) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * px[c];
      }
      for (int c = 0; c < 4; ++c) out[std::size_t{x} * 4 + c] = acc[c];
    }
  }

  RgbaImage result;
  result.width = width;
  result.height = height;
  result.rgba.resize(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    const Taps& t = down[y];
    for (std::uint32_t x = 0; x < width; ++x) {
      double acc[4] = {0, 0, 0, 0};
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        const double* px = rows.data() + ((t.first + k) * width + x) * 4;
        for (int c = 0; c < 4; ++c) acc[c] += t.weights[k] * px[c];
      }
      std::uint8_t* out = result.rgba.data() + (std::size_t{y} * width + x) * 4;
      for (int c = 0; c < 4; ++c) out[c] = to_byte(acc[c]);
    }
  }
  return result;
}

Status paint_status_dot(RgbaImage& image) {
  if (image.width != tray_image_side || image.height != tray_image_side ||
      image.rgba.size() != std::size_t{tray_image_side} * tray_image_side * 4) {
    return fail("The status dot needs a 44 by 44 image.");
  }
  static constexpr std::uint8_t green[4] = {34, 197, 94, 255};
  static constexpr std::uint8_t rim[4] = {8, 15, 12, 255};
  // The disc is centred at (37, 37). For example, (37, 41) has d = 16 and is green, (37, 43) has d
  // = 36 and is rim, and the corner (43, 43) has d = 72 and is left alone. Every painted pixel
  // lies within the 44 by 44 bounds.
  for (std::uint32_t y = 31; y <= 43; ++y) {
    for (std::uint32_t x = 31; x <= 43; ++x) {
      const int dx = static_cast<int>(x) - 37;
      const int dy = static_cast<int>(y) - 37;
      const int d = dx * dx + dy * dy;
      if (d > 36) continue;
      const std::uint8_t* colour = d < 17 ? green : rim;
      std::copy_n(colour, 4, image.rgba.data() + (std::size_t{y} * tray_image_side + x) * 4);
    }
  }
  return {};
}

Result<RgbaImage> make_protected_image(std::span<const std::uint8_t> application_png) {
  auto decoded = decode_png_rgba(application_png);
  // Each failure is passed on with its own message, so the caller's log says which step failed.
  if (!decoded) return fail(decoded.error());
  auto scaled = resize_lanczos3(*decoded, tray_image_side, tray_image_side);
  if (!scaled) return fail(scaled.error());
  if (auto painted = paint_status_dot(*scaled); !painted) return fail(painted.error());
  return scaled;
}

}  // namespace tessaryn
