/*
 * Checks that enabling autostart writes both a Run value and a StartupApproved binary value under
 * the current user's registry hive, and that the two are read back together. autostart_is_enabled
 * treats a present approval value that differs from the one enable writes as switched off, and a
 * missing approval value as switched on. The helpers read and write those values directly so the
 * test can check and change what the autostart calls leave behind. Each run uses a random entry
 * name so values left from earlier runs cannot collide.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <random>
#include <vector>

#include "platform/autostart.hpp"

namespace tessaryn::platform {
namespace {

constexpr const wchar_t* run_key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* approved_key =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// RRF_RT_ANY accepts a value of any type. A value that is not REG_SZ comes back as a marker
// string, not as nullopt, so a wrong type shows up in the failure message as something other than
// a missing value.
std::optional<std::wstring> read_string(const wchar_t* key, const std::wstring& name) {
  wchar_t buffer[1024];
  // RegGetValueW takes the buffer size in bytes, so this is sizeof of the array (2048 bytes), not
  // its element count of 1024.
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, key, name.c_str(), RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ) return L"<not REG_SZ>";
  return std::wstring(buffer);
}

// Reads only from the StartupApproved key. It returns nullopt both for a missing value and for a
// value of another type, and gives back exactly the size bytes the call reports.
std::optional<std::vector<BYTE>> read_binary(const std::wstring& name) {
  BYTE buffer[64];
  DWORD size = sizeof buffer;
  DWORD type = 0;
  if (RegGetValueW(HKEY_CURRENT_USER, approved_key, name.c_str(), RRF_RT_ANY, &type, buffer, &size) != ERROR_SUCCESS ||
      type != REG_BINARY) {
    return std::nullopt;
  }
  return std::vector<BYTE>(buffer, buffer + size);
}

// ASSERT_* can be used here because the helper returns void. A failed assertion leaves only this
// helper, and the test carries on.
void write_binary(const std::wstring& name, std::vector<BYTE> data) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, approved_key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(key, name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

TEST(AutostartWindows, TheRunValueAndItsApprovalRoundTrip) {
  std::random_device random;
  const std::string name = "Tessaryn Test " + std::to_string(random());
  const AutostartEntry entry{name, std::filesystem::path(L"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe"),
                             {"--autostart"}};
  ASSERT_EQ(autostart_is_enabled(entry), Result<bool>(false));
  ASSERT_TRUE(autostart_enable(entry));
  EXPECT_EQ(read_string(run_key, wide(name)),
            std::optional<std::wstring>(L"\"C:\\Program Files\\Tessaryn\\tessaryn-desktop.exe\" --autostart"));
  // The exact twelve bytes that enable writes. The test compares them whole rather than reading
  // any single byte.
  EXPECT_EQ(read_binary(wide(name)), (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));

  // Switched off in the system settings: not enabled, until enabled again.
  write_binary(wide(name), {3, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01});
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(false));
  ASSERT_TRUE(autostart_enable(entry));
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));
  EXPECT_EQ(read_binary(wide(name)), (std::vector<BYTE>{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // No approval entry at all counts as switched on.
  ASSERT_EQ(RegDeleteKeyValueW(HKEY_CURRENT_USER, approved_key, wide(name).c_str()), ERROR_SUCCESS);
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(true));

  ASSERT_TRUE(autostart_disable(entry));
  EXPECT_FALSE(read_string(run_key, wide(name)));
  EXPECT_FALSE(read_binary(wide(name)));
  EXPECT_EQ(autostart_is_enabled(entry), Result<bool>(false));
  EXPECT_TRUE(autostart_disable(entry));
}

TEST(AutostartWindows, AnEmptyNameIsRefused) {
  // An empty name is checked before any registry access. Enable does not succeed for it, and
  // is_enabled is expected to test false as well.
  const AutostartEntry entry{"", std::filesystem::path(L"C:\\x.exe"), {}};
  EXPECT_FALSE(autostart_enable(entry));
  EXPECT_FALSE(autostart_is_enabled(entry));
}

}  // namespace
}  // namespace tessaryn::platform
