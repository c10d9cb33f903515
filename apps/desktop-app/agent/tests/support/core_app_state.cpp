/*
 * Builds the application state for lower subsystems' tests. Each call allocates new cells, so
 * states from separate calls share nothing, and a test must fill a null cell before the code it
 * runs reads that cell.
 */
#include "agent/tests/support/core_app_state.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tessaryn::testing {

// Designated initializers must follow AppState's declaration order, so a new member goes in at its
// declared place.
AppState core_app_state() {
  return AppState{
      .mcp_inventory = nullptr,
      .mcp_report_state = std::make_shared<Locked<std::optional<SteadyTime>>>(),
      .posture_state = std::make_shared<Locked<PostureReportState>>(),
      .event_queue = nullptr,
      .paste_guard = nullptr,
      .desktop_supervisor = std::make_shared<SharedLocked<std::shared_ptr<DesktopSupervisor>>>(),
      .state_dir = std::make_shared<SharedLocked<std::optional<std::filesystem::path>>>(),
      .activation_lock = std::make_shared<AsyncMutex>(),
      .active_authorization = std::make_shared<SharedLocked<std::optional<std::string>>>(),
  };
}

}  // namespace tessaryn::testing
