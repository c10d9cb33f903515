#include "app_config.hpp"

#include <algorithm>
#include <array>

#include "base/constants.hpp"

namespace tessaryn {
namespace {

constexpr std::array main_window_grants{builtin_listen, builtin_unlisten, builtin_autostart_is_enabled,
                                        builtin_autostart_enable};
// The notice may only close itself.
constexpr std::array blocked_app_grants{builtin_close_window};

}  // namespace

AppContext build_app_context() {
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
  };
}

std::string page_content_security_policy(std::string_view request_path) {
  std::string policy(content_security_policy);
  const EmbeddedAsset* asset = find_embedded_asset(request_path);
  // script-src is the last directive, so the hash source joins it at the end.
  if (asset != nullptr && asset->path == "/index.html") {
    policy += ' ';
    policy += entry_page_hash_source();
  }
  return policy;
}

bool window_may_call(std::string_view window_label, std::string_view builtin_command) {
  auto granted = [&](const auto& grants) {
    return std::find(grants.begin(), grants.end(), builtin_command) != grants.end();
  };
  if (window_label == main_window_label) return granted(main_window_grants);
  if (window_label == blocked_app_window_label) return granted(blocked_app_grants);
  return false;
}

}  // namespace tessaryn
