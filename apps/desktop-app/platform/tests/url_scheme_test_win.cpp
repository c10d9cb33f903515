/*
 * Checks on Windows that register_url_scheme writes the expected per-user class keys, that
 * repeating it leaves them the same, and that unusable schemes create no key.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <random>

#include "platform/url_scheme.hpp"

namespace tessaryn::platform {
namespace {

// Returns nothing when the value is missing or cannot be read into the 1024-character buffer (size
// is given in bytes); a value of any type other than REG_SZ yields a marker string, so comparisons
// with expected text fail.
std::optional<std::wstring> read_key_string(const std::wstring& key, const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key.c_str(), name, RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ) return L"<not REG_SZ>";
  return std::wstring(buffer);
}

TEST(UrlSchemeWindows, WritesTheClassKeyWithTheProgramAndTheLinkQuoted) {
  std::random_device random;
  // A random scheme keeps the test away from any real registration, and the tree is deleted at the
  // end.
  const std::string scheme = "tessaryn-test" + std::to_string(random());
  const std::wstring root = L"Software\\Classes\\" + std::wstring(scheme.begin(), scheme.end());
  const std::filesystem::path exe(L"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe");
  for (int round = 0; round < 2; ++round) {  // registering again changes nothing
    SCOPED_TRACE(round);
    ASSERT_TRUE(register_url_scheme(scheme, exe, "Tessaryn"));
    EXPECT_EQ(read_key_string(root, nullptr), std::optional<std::wstring>(L"URL:Tessaryn"));
    EXPECT_EQ(read_key_string(root, L"URL Protocol"), std::optional<std::wstring>(L""));
    EXPECT_EQ(read_key_string(root + L"\\DefaultIcon", nullptr),
              std::optional<std::wstring>(L"\"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe\",0"));
    EXPECT_EQ(read_key_string(root + L"\\shell\\open\\command", nullptr),
              std::optional<std::wstring>(L"\"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe\" \"%1\""));
  }
  EXPECT_EQ(RegDeleteTreeW(HKEY_CURRENT_USER, root.c_str()), ERROR_SUCCESS);
}

TEST(UrlSchemeWindows, UnusableSchemesWriteNothing) {
  for (const char* scheme : {"", "1abc", "a\\b", "tess aryn"}) {
    SCOPED_TRACE(scheme);
    EXPECT_FALSE(register_url_scheme(scheme, std::filesystem::path(L"C:\\x.exe"), "Tessaryn"));
  }
  // "a\b" would have created the nested key a\b if it were accepted, so its absence shows nothing
  // was written.
  EXPECT_FALSE(read_key_string(L"Software\\Classes\\a\\b", nullptr));
}

}  // namespace
}  // namespace tessaryn::platform
