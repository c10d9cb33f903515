#pragma once
// The application's fixed configuration, compiled in: identity, the main window, the page policy,
// bundle settings and the embedded front end.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/embedded_assets.hpp"
#include "shell/shell_config.hpp"

namespace tessaryn {

inline constexpr std::string_view app_version = "0.4.1";

// Every page's policy. The page may load code and styles only from itself, talk only to the shell's
// IPC channel, and load images from itself, the asset origin and data URLs.
inline constexpr std::string_view content_security_policy =
    "default-src 'self' customprotocol: asset:; "
    "connect-src ipc: http://ipc.localhost; "
    "img-src 'self' asset: http://asset.localhost data:; "
    "style-src 'self'; "
    "script-src 'self'";

AppContext build_app_context();

}  // namespace tessaryn
