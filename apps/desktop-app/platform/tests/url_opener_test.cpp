/*
 * Checks that openable_url and open_url turn down every address that is not an absolute http or
 * https URL, and that accepted ones are returned in their normalized form.
 */
#include <gtest/gtest.h>

#include "platform/url_opener.hpp"

namespace tessaryn::platform {
namespace {

TEST(UrlOpener, OnlyAbsoluteWebAddressesAreOpenable) {
  // Covers other schemes (including mixed case), relative paths, bare host names, a Windows path,
  // empty text and a URL with no host.
  const char* refused[] = {
      "file:///etc/passwd",
      "file:///C:/Windows/System32/calc.exe",
      "javascript:alert(1)",
      "JavaScript:alert(1)",
      "mailto:someone@example.com",
      "tessaryn://device-authorization?code=a",
      "ms-settings:startupapps",
      "example.com/path",
      "/relative/path",
      "C:\\Windows\\notepad.exe",
      "",
      "http://",
  };
  for (const char* url : refused) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(openable_url(url));
    // Refused before the system is asked: nothing is opened.
    EXPECT_FALSE(open_url(url));
  }
  struct Accepted {
    const char* url;
    const char* opened;
  };
  // Shows the normalization: leading spaces dropped, scheme and host lowercased, "/" added as the
  // empty path, space and double quote percent-encoded.
  const Accepted accepted[] = {
      {"https://app.tessaryn.com/app", "https://app.tessaryn.com/app"},
      {"HTTP://Example.COM", "http://example.com/"},
      {"  https://example.com/a b?q=\"x\"", "https://example.com/a%20b?q=%22x%22"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(openable_url(c.url), Result<std::string>(c.opened));
  }
}

}  // namespace
}  // namespace tessaryn::platform
