#pragma once
// Helpers of the MCP tests: client files written and read byte for byte, and a runtime pumped
// until a condition holds while blocking work runs on its pool.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/runtime.hpp"

namespace tessaryn::testing {

// Writes the bytes, creating the folders; false when the file could not be written.
bool write_test_file(const std::filesystem::path& path, std::string_view content);
std::string read_test_file(const std::filesystem::path& path);

// Runs the single-threaded runtime until `done` holds (at most 60 s of real time); the result
// is `done()` at the end.
bool pump_until(Runtime& runtime, const std::function<bool()>& done);

}  // namespace tessaryn::testing
