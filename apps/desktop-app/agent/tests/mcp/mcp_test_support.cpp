#include "mcp_test_support.hpp"

#include <chrono>
#include <thread>

namespace tessaryn::testing {

bool pump_until(Runtime& runtime, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    runtime.run_until_idle();
    std::this_thread::yield();
  }
  return done();
}

}  // namespace tessaryn::testing
