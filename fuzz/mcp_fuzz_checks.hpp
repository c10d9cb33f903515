/*
 * Checks every record a discovered-server list holds, whatever file it came from. It bounds the
 * list by what was offered, requires UTF-8 names and commands within scalar limits, and requires
 * that a command is a bare file name and a URL an http(s) origin. It also requires that the whole
 * list still encodes.
 */
#pragma once
// What every record the MCP scan makes must be, whatever the file held.
#include <string>

#include "base/text.hpp"
#include "base/url.hpp"
#include "fuzz_support.hpp"
#include "mcp/mcp_scanner.hpp"

namespace tessaryn::fuzz {

// Counts code points by skipping UTF-8 continuation bytes (top bits 10), so "é" (0xC3 0xA9) counts
// 1, not 2.
inline std::size_t scalar_count(const std::string& text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return count;
}

inline void check_discovered_servers(const DiscoveredServerList& list) {
  // The list may drop offered servers but never hold more records than were offered.
  FUZZ_CHECK(list.records().size() <= list.offered());
  for (const DiscoveredServer& server : list.records()) {
    FUZZ_CHECK(!server.name.empty() && scalar_count(server.name) <= 128);
    FUZZ_CHECK(is_valid_utf8(server.name));
    FUZZ_CHECK(server.command || server.url);
    if (server.command) {
      FUZZ_CHECK(!server.command->empty() && scalar_count(*server.command) <= 256);
      FUZZ_CHECK(is_valid_utf8(*server.command));
      // A command with either slash would be a path, not a bare file name.
      FUZZ_CHECK(server.command->find('/') == std::string::npos && server.command->find('\\') == std::string::npos);
    }
    if (server.url) {
      // An origin, which summarising again leaves as it is.
      auto url = Url::parse(*server.url);
      FUZZ_CHECK(url.has_value());
      FUZZ_CHECK(url->scheme() == "http" || url->scheme() == "https");
      FUZZ_CHECK(!server.url->ends_with('/'));
      FUZZ_CHECK(summarize_server_url(*server.url) == server.url);
    }
  }
  // Encoding the records must succeed for any list that passed the checks above.
  FUZZ_CHECK(encode_discovered_servers(list.records()).has_value());
}

}  // namespace tessaryn::fuzz
