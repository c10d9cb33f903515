/*
 * Checks the Linux open_url through FakeProcessLauncher: which program is started, with which
 * arguments, the fall-back from xdg-open to gio, and that refused addresses start nothing.
 */
#include <gtest/gtest.h>

#include "platform/process_fake.hpp"
#include "platform/url_opener.hpp"

namespace tessaryn::platform {
namespace {

TEST(UrlOpenerLinux, StartsTheDesktopOpenerWithTheAddressAsOneArgument) {
  FakeProcessLauncher launcher;
  // Shell characters stay as literal text in one argument because no shell is used; only the space
  // is percent-encoded by normalization.
  ASSERT_TRUE(open_url("https://example.com/a b;$(id)", launcher));
  const auto spawned = launcher.spawned();
  ASSERT_EQ(spawned.size(), 1u);
  EXPECT_EQ(spawned[0].program, std::filesystem::path("xdg-open"));
  EXPECT_TRUE(spawned[0].search_path);
  EXPECT_TRUE(spawned[0].inherit_environment);
  EXPECT_EQ(spawned[0].args, std::vector<std::string>{"https://example.com/a%20b;$(id)"});
}

// The first scripted child fails to spawn, so xdg-open is tried and then gio; with set_default
// every spawn fails, and open_url reports failure.
TEST(UrlOpenerLinux, FallsBackToGioThenReportsWhenNeitherStarts) {
  FakeProcessLauncher launcher;
  FakeChildScript missing;
  missing.spawn_error = "not found";
  launcher.push(missing);
  ASSERT_TRUE(open_url("https://example.com/", launcher));
  auto spawned = launcher.spawned();
  ASSERT_EQ(spawned.size(), 2u);
  EXPECT_EQ(spawned[1].program, std::filesystem::path("gio"));
  EXPECT_EQ(spawned[1].args, (std::vector<std::string>{"open", "https://example.com/"}));

  FakeProcessLauncher broken;
  broken.set_default(missing);
  EXPECT_FALSE(open_url("https://example.com/", broken));
}

TEST(UrlOpenerLinux, RefusedAddressesStartNothing) {
  FakeProcessLauncher launcher;
  // "--help" is refused as a relative URL, so it can never reach the opener as an option.
  for (const char* url : {"file:///bin/sh", "javascript:x", "relative/x", "--help"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(open_url(url, launcher));
  }
  EXPECT_TRUE(launcher.spawned().empty());
}

}  // namespace
}  // namespace tessaryn::platform
