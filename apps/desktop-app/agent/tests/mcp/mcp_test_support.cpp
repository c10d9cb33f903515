#include "mcp_test_support.hpp"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace tessaryn::testing {

bool write_test_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return out.good();
}

std::string read_test_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool pump_until(Runtime& runtime, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    runtime.run_until_idle();
    std::this_thread::yield();
  }
  return done();
}

}  // namespace tessaryn::testing
