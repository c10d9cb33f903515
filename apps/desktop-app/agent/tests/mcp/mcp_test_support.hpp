#pragma once
// Helpers of the MCP tests: client files written and read byte for byte, and a runtime pumped
// until a condition holds while blocking work runs on its pool.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/runtime.hpp"
#include "mcp/mcp_scanner.hpp"
#include "testing/support/test_files.hpp"

namespace tessaryn::testing {

// Writes the bytes, creating the folders; false when the file could not be written.
bool write_test_file(const std::filesystem::path& path, std::string_view content);
std::string read_test_file(const std::filesystem::path& path);

// A server as the scanner reports it.
inline DiscoveredServer server(std::string name, std::string client, std::optional<std::string> command,
                               std::optional<std::string> url, std::string scope = "user") {
  return DiscoveredServer{std::move(name), std::move(client), std::move(command), std::move(url), std::move(scope)};
}

// Runs the single-threaded runtime until `done` holds (at most 60 s of real time); the result
// is `done()` at the end.
bool pump_until(Runtime& runtime, const std::function<bool()>& done);

}  // namespace tessaryn::testing
