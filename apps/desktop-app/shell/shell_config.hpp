#pragma once
// What the application hands the window shell at start: its identity, the main window, the page
// policy and the embedded front end with its lookup; and the shell's own built-in commands with
// the windows that may call them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

// One file of the built front end, compiled into the program Brotli-compressed.
struct EmbeddedAsset {
  std::string_view path;       // "/index.html", "/assets/index-<hash>.js", ...
  std::string_view mime_type;  // from the file name
  std::span<const std::uint8_t> compressed;
  std::size_t size = 0;        // once decoded
  std::string_view sha256_hex; // of the decoded file
};

struct AppIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view identifier;
  std::string_view package_name;
  std::string_view description;
  std::string_view authors;
};

struct WindowConfig {
  std::string_view label;
  std::string_view page;
  std::string_view title;
  int width = 0;   // logical pixels, inner size
  int height = 0;
  bool resizable = false;
  bool centered = false;
  bool visible = false;
  bool focused = false;
  bool decorated = false;
  bool shadow = false;
  bool closable = false;
  bool minimizable = false;
  bool maximizable = false;
  bool skip_taskbar = false;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool content_protected = false;
  bool file_drop = false;
  bool zoom_hotkeys = false;
};

struct AppContext {
  AppIdentity identity;
  WindowConfig main_window;
  std::string_view content_security_policy;
  std::string_view frontend_dist;
  std::vector<std::string_view> bundle_icons;
  std::string_view external_binary;            // beside the agent as tessaryn-desktop-runtime.exe
  std::vector<std::string_view> url_schemes;   // deep links
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA
  std::span<const EmbeddedAsset> assets;
  std::string_view entry_page_hash_source;
  // The page asset lookup the application hands the shell: the entry for a request path (null when
  // there is none) and its decoded bytes.
  std::function<const EmbeddedAsset*(std::string_view request_path)> find_asset;
  std::function<Result<std::string>(const EmbeddedAsset&)> decode_asset;
};

inline constexpr std::string_view main_window_label = "main";
inline constexpr std::string_view blocked_app_window_label = "blocked-app";

// The shell's built-in commands a page can call (the fourteen application commands are not among them).
inline constexpr std::string_view builtin_listen = "shell:listen";
inline constexpr std::string_view builtin_unlisten = "shell:unlisten";
inline constexpr std::string_view builtin_autostart_is_enabled = "shell:autostart_is_enabled";
inline constexpr std::string_view builtin_autostart_enable = "shell:autostart_enable";
inline constexpr std::string_view builtin_close_window = "shell:close_window";

// The policy sent with a page: the entry page's script sources also get the build's hash source.
std::string page_content_security_policy(const AppContext& context, std::string_view request_path);

// Whether the window with this label may call a built-in command. The label comes from the web view
// the message arrived on, never from the message.
bool window_may_call(std::string_view window_label, std::string_view builtin_command);

}  // namespace tessaryn
