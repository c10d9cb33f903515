/*
 * Keeps one process-wide removal behind a mutex. set_mcp_protection_removal swaps it in;
 * remove_mcp_client_protection copies the pointer under the lock, runs it outside the lock, and
 * returns success when none is set. Both statics are allocated once and never destroyed.
 */
#include "core/mcp_removal.hpp"

#include <memory>
#include <mutex>

namespace tessaryn {
namespace {

std::mutex& removal_mutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

std::shared_ptr<McpProtectionRemoval>& installed_removal() {
  static auto* const removal = new std::shared_ptr<McpProtectionRemoval>();
  return *removal;
}

}  // namespace

void set_mcp_protection_removal(McpProtectionRemoval removal) {
  auto shared = removal ? std::make_shared<McpProtectionRemoval>(std::move(removal)) : nullptr;
  std::lock_guard lock(removal_mutex());
  installed_removal() = std::move(shared);
}

Status remove_mcp_client_protection() {
  std::shared_ptr<McpProtectionRemoval> removal;
  {
    std::lock_guard lock(removal_mutex());
    removal = installed_removal();
  }
  if (!removal) return {};
  return (*removal)();
}

}  // namespace tessaryn
