#pragma once
// The MCP inventory records the application state keeps: what the last scan of MCP client
// configurations found, and when.
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"

namespace tessaryn {

struct DiscoveredServer {
  std::string name;
  std::string client;
  std::optional<std::string> command;
  std::optional<std::string> url;
  std::string scope;

  bool operator==(const DiscoveredServer&) const = default;
};

struct McpInventoryCache {
  SteadyTime scanned_at;
  std::vector<DiscoveredServer> servers;
};

}  // namespace tessaryn
