#include "test_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#ifdef _WIN32
#include <windows.h>
#endif

namespace tessaryn::testing {

std::filesystem::path source_path(std::string_view relative) {
  std::string root = TESSARYN_SOURCE_DIR;
#ifdef _WIN32
  root = "Z:" + root;
#endif
  return std::filesystem::path(root) / std::filesystem::path(std::string(relative));
}

std::filesystem::path scratch_dir(std::string_view name) {
  static std::atomic<unsigned> counter{0};
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  auto dir = std::filesystem::temp_directory_path() /
             ("tessaryn-test-" + std::string(name) + "-" + std::to_string(stamp) + "-" +
              std::to_string(counter++));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::filesystem::path executable_dir() {
#ifdef _WIN32
  wchar_t buffer[32768];
  DWORD n = GetModuleFileNameW(nullptr, buffer, 32768);
  if (n > 0 && n < 32768) return std::filesystem::path(std::wstring(buffer, n)).parent_path();
#endif
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return std::filesystem::current_path();
}

std::filesystem::path test_child_path() {
#ifdef _WIN32
  return executable_dir() / "tessaryn-test-child.exe";
#else
  return executable_dir() / "tessaryn-test-child";
#endif
}

}  // namespace tessaryn::testing
