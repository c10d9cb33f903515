/*
 * Serves the front end compiled into the program. On first use, parallel arrays are read into a
 * table of EmbeddedAsset entries: paths, offsets into one shared byte blob, compressed and plain
 * sizes, and hashes. Requests are matched against that table by path. Bytes are Brotli-decoded
 * only when decompress_embedded_asset is called, into a buffer of the recorded plain size. The
 * type, entry-page hash and icon accessors read the same arrays directly.
 */
#include "app/embedded_assets.hpp"

#include <array>
#include <vector>

#include <brotli/decode.h>

namespace tessaryn::generated_frontend {
// Written by the front-end build (frontend/tools/embed-frontend.mjs).
extern const std::size_t asset_count;
// The arrays are indexed together: entry i of each describes the same file, for i below
// asset_count.
extern const char* const asset_paths[];
extern const std::size_t asset_offsets[];
extern const std::size_t asset_compressed_sizes[];
extern const std::size_t asset_sizes[];
extern const char* const asset_sha256[];
extern const char entry_page_hash_source[];
extern const unsigned char asset_bytes[];
extern const unsigned char default_window_icon_rgba[];
}  // namespace tessaryn::generated_frontend

namespace tessaryn {
namespace {

namespace gen = generated_frontend;

// The suffix is taken from the last dot, dot included, but only when that dot lies in the final
// segment. "/app.min.js" gives ".js"; "/a.b/c" gives empty because its dot comes before the last
// slash.
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot);
}

const std::vector<EmbeddedAsset>& table() {
  // This is filled once under C++'s thread-safe static initialization. Its views point into static
  // arrays that live as long as the program.
  static const std::vector<EmbeddedAsset> assets = [] {
    std::vector<EmbeddedAsset> out;
    out.reserve(gen::asset_count);
    for (std::size_t i = 0; i < gen::asset_count; ++i) {
      std::string_view path = gen::asset_paths[i];
      out.push_back(EmbeddedAsset{
          .path = path,
          .mime_type = mime_type_for_path(path),
          .compressed = {gen::asset_bytes + gen::asset_offsets[i], gen::asset_compressed_sizes[i]},
          .size = gen::asset_sizes[i],
          .sha256_hex = gen::asset_sha256[i],
      });
    }
    return out;
  }();
  return assets;
}

}  // namespace

std::span<const EmbeddedAsset> embedded_assets() { return table(); }

const EmbeddedAsset* find_embedded_asset(std::string_view request_path) {
  // For example, "/?lang=en" is cut to "/", which becomes "/index.html"; an empty path is treated
  // the same way.
  auto cut = request_path.find_first_of("?#");
  std::string_view path = request_path.substr(0, cut);
  if (path.empty() || path == "/") path = "/index.html";
  // The search is linear in build order, and the comparison is exact and case-sensitive.
  for (const auto& asset : table()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view mime_type_for_path(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  auto extension = extension_of(path);
  for (const auto& [suffix, type] : types) {
    // Matching is case-sensitive, so ".JS" falls through to the octet-stream default.
    if (extension == suffix) return type;
  }
  return "application/octet-stream";
}

Result<std::string> decompress_embedded_asset(const EmbeddedAsset& asset) {
  // Any result other than success, or a decoded length different from the recorded size, is an
  // error that names the path.
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  auto status = BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &decoded,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (status != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return fail("The embedded front-end file " + std::string(asset.path) + " could not be decoded.");
  }
  return out;
}

std::string_view entry_page_hash_source() { return gen::entry_page_hash_source; }

std::span<const std::uint8_t> default_window_icon_rgba() {
  // The length is fixed at 32×32 pixels of 4 bytes each, which is 4096 bytes.
  return {gen::default_window_icon_rgba, 32 * 32 * 4};
}

}  // namespace tessaryn
