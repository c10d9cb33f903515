// The Codex TOML file as the scan and the managed rewriting read it: no text stops the process
// (toml++'s internal checks and undefined behaviour included), the records are well formed, and
// the entries keep their document order with places inside the text.
#include <cstddef>
#include <cstdint>
#include <utility>

#include "base/text.hpp"
#include "base/toml.hpp"
#include "mcp/mcp_config.hpp"
#include "mcp_fuzz_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  // The readers hand toml++ valid UTF-8 only.
  if (!tessaryn::is_valid_utf8(text)) return 0;
  toml::table document;
  try {
    document = toml::parse(text);
  } catch (const toml::parse_error&) {
    return 0;
  }
  tessaryn::DiscoveredServerList list;
  tessaryn::collect_toml_mcp_servers(document, list);
  tessaryn::fuzz::check_discovered_servers(list);

  const auto entries = tessaryn::codex_mcp_server_entries(document);
  FUZZ_CHECK(entries.size() <= tessaryn::mcp_scan_max_map_entries);
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const auto& a = entries[i - 1].value->source().begin;
    const auto& b = entries[i].value->source().begin;
    FUZZ_CHECK(std::pair(a.line, a.column) <= std::pair(b.line, b.column));
  }
  FUZZ_CHECK(tessaryn::count_managed_codex_servers(document) <= entries.size());
  return 0;
}
