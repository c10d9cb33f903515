#pragma once
// How sign-out and the removal of the endpoint configuration take MCP protection off the
// client configurations: MCP protection installs its removal here at start, the trust
// subsystem calls it (on the blocking pool) and stops with its sentence when it fails.
#include <functional>

#include "base/result.hpp"

namespace tessaryn {

using McpProtectionRemoval = std::function<Status()>;

// Replaces the process's removal; any thread.
void set_mcp_protection_removal(McpProtectionRemoval removal);

// Runs the installed removal; without one there is nothing to remove. Blocking.
Status remove_mcp_client_protection();

}  // namespace tessaryn
