#pragma once
// The one service of MCP protection that the trust subsystem needs: taking the managed form out
// of the MCP clients' configurations when the device leaves its organisation. MCP protection
// installs its removal when the agent starts; until it does (and in a build without it) the
// stand-in finds nothing to remove and succeeds.
#include <functional>

#include "base/result.hpp"

namespace tessaryn {

// Restores the managed entries of the user's MCP client configurations. Blocking (file work):
// callers run it on the blocking pool. The counts of what changed are of no interest here.
using McpProtectionRemoval = std::function<Status()>;

// Replaces the process's removal; an empty one puts the stand-in back.
void install_mcp_protection_removal(McpProtectionRemoval removal);

// The installed removal, or the stand-in.
Status remove_mcp_client_protection();

}  // namespace tessaryn
