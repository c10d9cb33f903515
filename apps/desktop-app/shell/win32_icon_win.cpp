/*
 * Converts between straight-alpha RGBA images and Windows icons, in both directions. make_icon
 * checks the size, copies the pixels into a top-down 32-bit DIB section with red and blue swapped,
 * builds a one-bit mask from the zero-alpha pixels, and passes both bitmaps to CreateIconIndirect.
 * read_icon takes the bitmaps back out of GetIconInfo and reads the colour one in the same layout,
 * then swaps back to RGBA. BitmapHandle deletes each temporary bitmap on every return path, and
 * IconHandle owns the finished icon.
 */
#include "shell/win32_icon_win.hpp"

#include <cstring>
#include <vector>

namespace tessaryn::win32 {

// Self-assignment does nothing, so the held icon is not destroyed. Otherwise the current icon is
// destroyed first and the source is left empty, so each icon has a single owner that destroys it.
IconHandle& IconHandle::operator=(IconHandle&& other) noexcept {
  if (this != &other) {
    if (icon_ != nullptr) DestroyIcon(icon_);
    icon_ = std::exchange(other.icon_, nullptr);
  }
  return *this;
}

IconHandle::~IconHandle() {
  if (icon_ != nullptr) DestroyIcon(icon_);
}

namespace {

// Deletes its bitmap when it leaves scope, so every early return in make_icon and read_icon frees
// the bitmaps made so far. Copying is deleted so no bitmap is deleted twice.
class BitmapHandle {
 public:
  explicit BitmapHandle(HBITMAP bitmap) : bitmap_(bitmap) {}
  BitmapHandle(const BitmapHandle&) = delete;
  BitmapHandle& operator=(const BitmapHandle&) = delete;
  ~BitmapHandle() {
    if (bitmap_ != nullptr) DeleteObject(bitmap_);
  }
  HBITMAP get() const { return bitmap_; }

 private:
  HBITMAP bitmap_;
};

// Both functions use this one header, so the bytes make_icon writes and read_icon reads share one
// layout: 4 bytes per pixel, stored as B, G, R and then the fourth byte.
BITMAPINFO top_down_bgra_info(LONG width, LONG height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;  // negative: rows top to bottom
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace

Result<IconHandle> make_icon(const RgbaImage& image) {
  // Checking the sides before multiplying keeps width * height * 4 small and the casts to LONG
  // exact.
  if (image.width == 0 || image.height == 0 || image.width > max_icon_side || image.height > max_icon_side) {
    return fail("The icon image has no pixels or is too large.");
  }
  const std::size_t pixels = static_cast<std::size_t>(image.width) * image.height;
  // For example, a 16 by 16 image must bring exactly 1024 bytes.
  if (image.rgba.size() != pixels * 4) return fail("The icon image's data does not match its size.");

  const auto width = static_cast<LONG>(image.width);
  const auto height = static_cast<LONG>(image.height);
  BITMAPINFO info = top_down_bgra_info(width, height);
  void* bits = nullptr;
  // The screen DC is only needed while the section is created, and it is released whether or not
  // creation succeeded.
  HDC screen = GetDC(nullptr);
  BitmapHandle colour(CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  if (colour.get() == nullptr || bits == nullptr) return fail("The icon's bitmap could not be created.");

  // Each RGBA pixel (r, g, b, a) is written as b, g, r, a.
  auto* out = static_cast<std::uint8_t*>(bits);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* in = &image.rgba[i * 4];
    out[i * 4 + 0] = in[2];
    out[i * 4 + 1] = in[1];
    out[i * 4 + 2] = in[0];
    out[i * 4 + 3] = in[3];
  }
  // Flushes the thread's batched GDI calls before the section is used by the GDI calls below.
  GdiFlush();

  // Monochrome rows are padded to 16 bits; a set bit is a transparent pixel.
  const std::size_t stride = ((image.width + 15) / 16) * 2;
  // For example, width 20 gives a stride of (20 + 15) / 16 * 2 = 4 bytes, and pixel x = 10 sets
  // bit 0x80 >> 2 = 0x20 of byte 1. Rows start as zero, so every pixel with non-zero alpha stays
  // clear.
  std::vector<std::uint8_t> mask_bits(stride * image.height, 0);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      if (image.rgba[(static_cast<std::size_t>(y) * image.width + x) * 4 + 3] == 0) {
        mask_bits[y * stride + x / 8] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
      }
    }
  }
  // One plane at one bit per pixel makes CreateBitmap read mask_bits as word-aligned rows, which
  // is the stride above.
  BitmapHandle mask(CreateBitmap(width, height, 1, 1, mask_bits.data()));
  if (mask.get() == nullptr) return fail("The icon's mask could not be created.");

  ICONINFO icon_info{};
  icon_info.fIcon = TRUE;
  icon_info.hbmColor = colour.get();
  icon_info.hbmMask = mask.get();
  HICON icon = CreateIconIndirect(&icon_info);  // copies both bitmaps
  if (icon == nullptr) return fail("The icon could not be created from its image.");
  return IconHandle(icon);
}

// GetIconInfo hands the caller its own copies of the bitmaps, so both are wrapped at once,
// including the mask that is not read.
Result<RgbaImage> read_icon(HICON icon) {
  ICONINFO icon_info{};
  if (icon == nullptr || !GetIconInfo(icon, &icon_info)) return fail("The icon could not be read.");
  BitmapHandle colour(icon_info.hbmColor);
  BitmapHandle mask(icon_info.hbmMask);
  if (colour.get() == nullptr) return fail("The icon has no colour image.");

  BITMAP bitmap{};
  if (GetObjectW(colour.get(), sizeof bitmap, &bitmap) == 0 || bitmap.bmWidth <= 0 || bitmap.bmHeight <= 0) {
    return fail("The icon's colour image could not be read.");
  }
  RgbaImage image;
  image.width = static_cast<std::uint32_t>(bitmap.bmWidth);
  image.height = static_cast<std::uint32_t>(bitmap.bmHeight);
  // The buffer is sized for the full 32-bit image, which is what GetDIBits writes with the header
  // built below.
  image.rgba.resize(static_cast<std::size_t>(image.width) * image.height * 4);

  BITMAPINFO info = top_down_bgra_info(bitmap.bmWidth, bitmap.bmHeight);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, colour.get(), 0, image.height, image.rgba.data(), &info, DIB_RGB_COLORS);
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  // GetDIBits returns the number of rows it copied, so any shorter count counts as a failure.
  if (rows != static_cast<int>(image.height)) return fail("The icon's colour image could not be read.");
  // Swaps bytes 0 and 2 of each pixel, turning BGRA back into RGBA. Alpha stays as stored.
  for (std::size_t i = 0; i + 3 < image.rgba.size(); i += 4) std::swap(image.rgba[i], image.rgba[i + 2]);
  return image;
}

}  // namespace tessaryn::win32
