#pragma once
// RGBA images (straight alpha, rows top to bottom) as Windows icons, and back.
#include <windows.h>

#include <cstdint>
#include <utility>

#include "base/result.hpp"
#include "shell/shell.hpp"

namespace tessaryn::win32 {

// Owns one icon handle; destroys it on release.
class IconHandle {
 public:
  IconHandle() = default;
  explicit IconHandle(HICON icon) : icon_(icon) {}
  IconHandle(IconHandle&& other) noexcept : icon_(std::exchange(other.icon_, nullptr)) {}
  IconHandle& operator=(IconHandle&& other) noexcept;
  IconHandle(const IconHandle&) = delete;
  IconHandle& operator=(const IconHandle&) = delete;
  ~IconHandle();

  HICON get() const { return icon_; }
  explicit operator bool() const { return icon_ != nullptr; }

 private:
  HICON icon_ = nullptr;
};

// The largest side an icon image may have.
inline constexpr std::uint32_t max_icon_side = 1024;

// A 32-bit icon whose colour bitmap is the image as top-down BGRA with its alpha, and whose
// mask marks the fully transparent pixels (for drawing paths that ignore alpha).
Result<IconHandle> make_icon(const RgbaImage& image);

// The icon's colour bitmap as RGBA, rows top to bottom.
Result<RgbaImage> read_icon(HICON icon);

}  // namespace tessaryn::win32
