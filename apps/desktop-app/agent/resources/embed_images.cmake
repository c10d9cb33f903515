# cmake -P script: writes OUTPUT, a C++ source that holds each built-in image as a byte array.
#   -DOUTPUT=<file.cpp> -DTRAY=<tray-icon.png> -DAPP=<app-icon.png>
function(embed_bytes path name out)
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # Break the array into lines of 16 bytes so that compilers and diffs stay comfortable.
  string(REPEAT "0x[0-9a-f][0-9a-f]," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n    " bytes "${bytes}")
  set(${out} "constexpr std::uint8_t ${name}[${size}] = {\n    ${bytes}\n};\n" PARENT_SCOPE)
endfunction()

embed_bytes(${TRAY} tray_png tray)
embed_bytes(${APP} app_png app)
file(WRITE ${OUTPUT}.tmp "// Generated at build time from the tray and application PNG files; do not edit.
#include <cstdint>
#include <span>

#include \"app/tray_image_data.hpp\"

namespace tessaryn {
namespace {
${tray}
${app}
}  // namespace

std::span<const std::uint8_t> tray_icon_png() { return tray_png; }
std::span<const std::uint8_t> application_icon_png() { return app_png; }

}  // namespace tessaryn
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
