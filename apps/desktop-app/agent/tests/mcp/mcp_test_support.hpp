#pragma once
// Helpers of the MCP tests: servers as the scanner reports them, client files written and read byte
// for byte (test_files.hpp), and a runtime pumped until a condition holds while blocking work runs
// on its pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/runtime.hpp"
#include "mcp/mcp_scanner.hpp"
#include "testing/support/test_files.hpp"

namespace tessaryn::testing {

// A server as the scanner reports it.
inline DiscoveredServer server(std::string name, std::string client, std::optional<std::string> command,
                               std::optional<std::string> url, std::string scope = "user") {
  return DiscoveredServer{std::move(name), std::move(client), std::move(command), std::move(url), std::move(scope)};
}

// Runs the single-threaded runtime until `done` holds (at most 60 s of real time); the result
// is `done()` at the end.
bool pump_until(Runtime& runtime, const std::function<bool()>& done);

}  // namespace tessaryn::testing
