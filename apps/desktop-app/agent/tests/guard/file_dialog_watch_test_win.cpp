// The file-dialog watch over the registry's Open/Save history, with entries the test writes the
// way the dialogs do (an MRU order and item-ID lists made by the shell), under a key of its own.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <fstream>

#include "guard/file_dialog_watch.hpp"
#include "guard/file_observation.hpp"
#include "testing/support/test_support.hpp"

namespace tessaryn {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct RegistryDialogFixture : ::testing::Test {
  std::shared_ptr<PasteGuardState> guard = std::make_shared<PasteGuardState>();
  std::filesystem::path dir = testing::scratch_dir("dialog-watch-win");
  std::wstring key = L"Software\\TessarynTests\\OpenSavePidlMRU-" + std::to_wstring(GetCurrentProcessId());
  std::string key_text = "Software\\TessarynTests\\OpenSavePidlMRU-" + std::to_string(GetCurrentProcessId());

  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    HKEY created = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                              nullptr),
              ERROR_SUCCESS);
    RegCloseKey(created);
    guard->enabled = true;
    guard->mark_started(guard->clock->steady_now() - std::chrono::seconds(31));  // past the start-up grace
  }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str()); }

  std::filesystem::path file(std::string name, std::string content = "data") {
    std::ofstream(dir / name, std::ios::binary) << content;
    return dir / name;
  }
  static Bytes pidl_of(const std::filesystem::path& path) {
    PIDLIST_ABSOLUTE list = ILCreateFromPathW(path.wstring().c_str());
    if (list == nullptr) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(list);
    Bytes out(bytes, bytes + ILGetSize(list));
    ILFree(list);
    return out;
  }
  void write(const std::wstring& group, const Bytes& order, const std::wstring& item, const Bytes& value) {
    HKEY sub = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\" + group).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &sub, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(sub, item.c_str(), 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
    RegSetValueExW(sub, L"MRUListEx", 0, REG_BINARY, order.data(), static_cast<DWORD>(order.size()));
    RegCloseKey(sub);
  }
  // The most recent item of `group` becomes item `n`, holding `path`.
  void pick(const std::wstring& group, std::uint8_t n, const std::filesystem::path& path) {
    const Bytes pidl = pidl_of(path);
    ASSERT_FALSE(pidl.empty());
    write(group, {n, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, std::to_wstring(n), pidl);
  }
  platform::DialogHistoryOptions options() {
    platform::DialogHistoryOptions o;
    o.registry_key = key_text;
    return o;
  }
};

TEST_F(RegistryDialogFixture, NewPicksAreCountedAndMalformedEntriesLeftOut) {
  const auto a = file("a.txt"), b = file("b.txt"), c = file("c.pdf");
  pick(L"txt", 0, a);
  FileDialogWatcher watcher(*guard);
  ASSERT_TRUE(watcher.start(options()));
  EXPECT_EQ(guard->observed.load(), 0u);

  pick(L"txt", 1, b);
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 1u);

  pick(L"pdf", 0, c);
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 2u);

  // Entries the snapshot leaves out: a 3-byte order, an empty order, an oversized item and item-ID
  // chains that are not whole (no terminator; an item running past the value).
  Bytes unterminated = pidl_of(a);
  unterminated.resize(unterminated.size() - 2);
  Bytes overrun = pidl_of(a);
  overrun[0] = 0xF0;
  overrun[1] = 0x0F;
  write(L"aaa", {0, 0, 0}, L"0", pidl_of(a));
  write(L"bbb", {0xFF, 0xFF, 0xFF, 0xFF}, L"0", pidl_of(a));
  write(L"ccc", {0, 0, 0, 0}, L"0", Bytes(8193, 2));
  write(L"ddd", {0, 0, 0, 0}, L"0", unterminated);
  write(L"eee", {0, 0, 0, 0}, L"0", overrun);
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 2u);

  // The same groups made whole count once each.
  write(L"ddd", {0, 0, 0, 0}, L"0", pidl_of(b));
  ASSERT_TRUE(watcher.step());
  EXPECT_EQ(guard->observed.load(), 3u);
}

TEST_F(RegistryDialogFixture, AMissingKeyFailsWithItsSentence) {
  RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
  FileDialogWatcher watcher(*guard);
  EXPECT_EQ(watcher.start(options()).error(),
            "The Windows file dialog history key could not be opened on this profile.");
}

}  // namespace
}  // namespace tessaryn
