// An MCP client's JSON file as the scan and the managed rewriting read it: the records are well
// formed (a name, a command file name or an http(s) origin), and counting managed entries
// never fails on any shape.
#include <cstddef>
#include <cstdint>

#include "mcp/mcp_config.hpp"
#include "mcp_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = tessaryn::parse_mcp_client_json(tessaryn::fuzz::as_text(data, size));
  if (!parsed) return 0;
  tessaryn::DiscoveredServerList list;
  tessaryn::collect_json_mcp_servers(*parsed, "cursor", "user", list);
  if (parsed->is_object()) {
    if (auto projects = parsed->find("projects"); projects != parsed->end() && projects->is_object()) {
      for (const auto& project : projects->items()) {
        tessaryn::collect_json_mcp_servers(project.value(), "cursor", "project", list);
      }
    }
  }
  tessaryn::fuzz::check_discovered_servers(list);
  const std::uint64_t managed = tessaryn::count_managed_json_servers(*parsed);
  FUZZ_CHECK(managed <= 250u * 3u + 250u * 250u);
  return 0;
}
