#include "shell/shell_config.hpp"

#include <algorithm>
#include <array>

namespace tessaryn {

namespace {

constexpr std::array main_window_grants{builtin_listen, builtin_unlisten, builtin_autostart_is_enabled,
                                        builtin_autostart_enable};
// The notice may only close itself.
constexpr std::array blocked_app_grants{builtin_close_window};

}  // namespace

std::string page_content_security_policy(const AppContext& context, std::string_view request_path) {
  std::string policy(context.content_security_policy);
  const EmbeddedAsset* asset = context.find_asset ? context.find_asset(request_path) : nullptr;
  // script-src is the last directive, so the hash source joins it at the end.
  if (asset != nullptr && asset->path == "/index.html") {
    policy += ' ';
    policy += context.entry_page_hash_source;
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
