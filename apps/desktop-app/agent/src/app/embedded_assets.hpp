#pragma once
// The built front end, compiled into the program: six files kept Brotli-compressed, served to the
// web view by path.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "shell/shell_config.hpp"

namespace tessaryn {

// In the order the build wrote them: the entry page first.
std::span<const EmbeddedAsset> embedded_assets();

// The entry for a request path: the query and fragment are cut off, "/" means "/index.html", and the
// rest must match exactly. Null when there is none.
const EmbeddedAsset* find_embedded_asset(std::string_view request_path);

// The file's bytes.
Result<std::string> decompress_embedded_asset(const EmbeddedAsset& asset);

// "text/javascript" for .js (module scripts are refused under any other type), and so on.
std::string_view mime_type_for_path(std::string_view path);

// The script hash source the build recorded for the entry page, e.g. "'sha256-...'".
std::string_view entry_page_hash_source();

// The 32 by 32 RGBA window icon drawn with the front end's images.
std::span<const std::uint8_t> default_window_icon_rgba();

}  // namespace tessaryn
