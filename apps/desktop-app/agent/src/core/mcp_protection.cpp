#include "core/mcp_protection.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace tessaryn {

namespace {

std::mutex& removal_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const McpProtectionRemoval>& installed_removal() {
  static std::shared_ptr<const McpProtectionRemoval> removal;
  return removal;
}

}  // namespace

void install_mcp_protection_removal(McpProtectionRemoval removal) {
  std::lock_guard lock(removal_mutex());
  installed_removal() = removal ? std::make_shared<const McpProtectionRemoval>(std::move(removal)) : nullptr;
}

Status remove_mcp_client_protection() {
  std::shared_ptr<const McpProtectionRemoval> removal;
  {
    std::lock_guard lock(removal_mutex());
    removal = installed_removal();
  }
  // No MCP protection in this process: nothing was ever rewritten, so nothing is to remove.
  if (!removal) return {};
  return (*removal)();
}

}  // namespace tessaryn
