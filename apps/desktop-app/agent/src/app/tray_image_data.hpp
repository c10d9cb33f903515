#pragma once
// The built-in PNG files, compiled into the program. Apart from the image code so that the
// generated table of bytes compiles without the shell and its runtime.
#include <cstdint>
#include <span>

namespace tessaryn {

std::span<const std::uint8_t> tray_icon_png();         // 44 x 44, a black glyph
std::span<const std::uint8_t> application_icon_png();  // 512 x 512, the application icon

}  // namespace tessaryn
