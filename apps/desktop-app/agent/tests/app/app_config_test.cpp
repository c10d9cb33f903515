/*
 * Pins what build_app_context gives: product identity, the main window's settings, URL scheme,
 * sidecar binary and asset counts. It also pins the page content-security policy, which paths get
 * the entry page's hash source, and which window label may call which shell command.
 */
#include "app/app_config.hpp"

#include <gtest/gtest.h>

#include "base/constants.hpp"

namespace tessaryn {
namespace {

// Window flags are grouped so that a single flip of any one of them fails the matching check.
TEST(AppConfig, IdentityAndMainWindow) {
  AppContext context = build_app_context();
  EXPECT_EQ(context.identity.product_name, "Tessaryn");
  EXPECT_EQ(context.identity.version, "0.4.1");
  EXPECT_EQ(context.identity.identifier, "com.tessaryn.desktop");
  EXPECT_EQ(context.identity.package_name, "tessaryn-desktop");
  EXPECT_EQ(context.identity.description, "Tessaryn endpoint enrollment, policy, and service controller");
  const WindowConfig& window = context.main_window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Tessaryn AI Security");
  EXPECT_EQ(window.width, 460);
  EXPECT_EQ(window.height, 640);
  EXPECT_FALSE(window.resizable);
  EXPECT_TRUE(window.centered && window.visible && window.focused && window.decorated && window.shadow);
  EXPECT_TRUE(window.closable && window.minimizable && window.maximizable && window.file_drop);
  EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent || window.always_on_top ||
               window.always_on_bottom || window.content_protected || window.zoom_hotkeys || window.skip_taskbar);
  EXPECT_EQ(context.url_schemes, std::vector<std::string_view>{"tessaryn"});
  EXPECT_EQ(context.external_binary, "binaries/tessaryn-desktop-runtime");
  EXPECT_EQ(context.bundle_icons.size(), 7u);
  EXPECT_EQ(context.default_window_icon.size(), 4096u);
  EXPECT_EQ(context.assets.size(), 6u);
}

// The policy must match exactly and must contain the IPC and asset origins from the constants, so
// changing either constant without the policy text fails here.
TEST(AppConfig, PagePolicyNamesTheShellOriginsAndAllowsNothingInline) {
  EXPECT_EQ(content_security_policy,
            "default-src 'self' customprotocol: asset:; connect-src ipc: http://ipc.localhost; "
            "img-src 'self' asset: http://asset.localhost data:; style-src 'self'; script-src 'self'");
  EXPECT_NE(content_security_policy.find(constants::ipc_origin_http), std::string_view::npos);
  EXPECT_NE(content_security_policy.find(constants::asset_origin_http), std::string_view::npos);
}

TEST(AppConfig, TheEntryPageAloneGetsTheRecordedHashSource) {
  // Only the shape of the hash source is checked, not its value.
  std::string hash(entry_page_hash_source());
  ASSERT_TRUE(hash.starts_with("'sha256-") && hash.ends_with("='")) << hash;
  std::string with_hash = std::string(content_security_policy) + " " + hash;
  // The root and index.html (with or without a query) are the entry page and get the hash added;
  // any other path, present or not, gets the bare policy.
  EXPECT_EQ(page_content_security_policy(build_app_context(), "/"), with_hash);
  EXPECT_EQ(page_content_security_policy(build_app_context(), "/index.html?view=blocked&app=X"), with_hash);
  EXPECT_EQ(page_content_security_policy(build_app_context(), "/icon.png"), content_security_policy);
  EXPECT_EQ(page_content_security_policy(build_app_context(), "/missing"), content_security_policy);
}

// Labels are compared exactly ("Main" is denied). The main window gets listen, unlisten and the
// autostart commands but not close, URL opening or deep-link registration; blocked-app gets
// close_window only; any other label gets nothing.
TEST(AppConfig, GrantsFollowTheWindowLabel) {
  struct Case {
    std::string_view window;
    std::string_view command;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "shell:listen", true},
      {"main", "shell:unlisten", true},
      {"main", "shell:autostart_is_enabled", true},
      {"main", "shell:autostart_enable", true},
      {"main", "shell:close_window", false},
      {"main", "shell:open_url", false},
      {"main", "shell:register_deep_link", false},
      {"blocked-app", "shell:close_window", true},
      {"blocked-app", "shell:listen", false},
      {"blocked-app", "shell:autostart_enable", false},
      {"other", "shell:close_window", false},
      {"Main", "shell:listen", false},
  };
  for (const auto& c : cases) EXPECT_EQ(window_may_call(c.window, c.command), c.allowed) << c.window << " " << c.command;
}

}  // namespace
}  // namespace tessaryn
