/*
 * Produces the one compiled-in context the shell is built from: product identity, a single main
 * window, the page policy, bundle files, the URL scheme and the embedded front end with its lookup
 * and decode functions.
 */
#include "app/app_config.hpp"

#include "base/constants.hpp"

namespace tessaryn {

// Builds a new value on each call from constants and the embedded-asset accessors; nothing is
// cached here.
AppContext build_app_context() {
  // The window opens centred and focused at 460 by 640 and cannot be resized, yet it can still be
  // maximized; only the product's own URL scheme is registered.
  return AppContext{
      .identity =
          {
              .product_name = constants::product_name,
              .version = app_version,
              .identifier = constants::application_identifier,
              .package_name = "tessaryn-desktop",
              .description = "Tessaryn endpoint enrollment, policy, and service controller",
              .authors = "Tessaryn Engineering",
          },
      .main_window =
          {
              .label = main_window_label,
              .page = "index.html",
              .title = "Tessaryn AI Security",
              .width = 460,
              .height = 640,
              .resizable = false,
              .centered = true,
              .visible = true,
              .focused = true,
              .decorated = true,
              .shadow = true,
              .closable = true,
              .minimizable = true,
              .maximizable = true,
              .skip_taskbar = false,
              .file_drop = true,
              .zoom_hotkeys = false,
          },
      .content_security_policy = content_security_policy,
      .frontend_dist = "../dist",
      .bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/512x512.png",
                       "icons/icon.png", "icons/icon.ico", "icons/icon.icns"},
      .external_binary = "binaries/tessaryn-desktop-runtime",
      .url_schemes = {constants::url_scheme},
      .default_window_icon = default_window_icon_rgba(),
      .assets = embedded_assets(),
      .entry_page_hash_source = entry_page_hash_source(),
      .find_asset = find_embedded_asset,
      .decode_asset = decompress_embedded_asset,
  };
}

}  // namespace tessaryn
