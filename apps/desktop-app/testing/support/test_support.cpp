#include "test_support.hpp"

#include <atomic>
#include <chrono>
#include <fstream>

#include "platform/executable.hpp"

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

std::filesystem::path executable_path() {
  auto self = platform::current_executable_path();
  return self ? *self : std::filesystem::path();
}

std::filesystem::path executable_dir() {
  auto self = executable_path();
  if (self.empty()) return std::filesystem::current_path();
  return self.parent_path();
}

std::filesystem::path test_child_path() {
#ifdef _WIN32
  return executable_dir() / "tessaryn-test-child.exe";
#else
  return executable_dir() / "tessaryn-test-child";
#endif
}

}  // namespace tessaryn::testing
