// The MCP agent manifest reader. Property: an accepted manifest written out again reads back
// as the same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "mcp/mcp_proxy.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessaryn;
  // The input bytes are viewed as text without copying. A refused manifest ends the run.
  auto manifest = parse_mcp_bundle_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  // Only these five fields are written back, so keys the reader ignored in the input cannot affect
  // the round trip.
  const nlohmann::json again{{"schemaVersion", manifest->schema_version}, {"product", manifest->product},
                             {"file", manifest->file}, {"size", manifest->size}, {"sha256", manifest->sha256}};
  auto reread = parse_mcp_bundle_manifest(again.dump());
  if (!reread || reread->schema_version != manifest->schema_version || reread->product != manifest->product ||
      reread->file != manifest->file || reread->size != manifest->size || reread->sha256 != manifest->sha256) {
    // abort turns a failed property into a crash the fuzzer records.
    std::abort();
  }
  return 0;
}
