#include "core/app_state.hpp"

#include <cstdio>
#include <cstdlib>

#include "mcp/mcp_scanner.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

AppState create_app_state(std::filesystem::path event_queue_path, Clock& clock) {
  return create_app_state(std::make_shared<EventQueue>(std::move(event_queue_path)), clock);
}

AppState create_app_state(std::shared_ptr<EventQueue> event_queue, Clock& clock) {
  return AppState{
      .mcp_inventory = std::make_shared<Locked<std::optional<McpInventoryCache>>>(),
      .mcp_report_state = std::make_shared<Locked<std::optional<SteadyTime>>>(),
      .posture_state = std::make_shared<Locked<PostureReportState>>(),
      .event_queue = std::move(event_queue),
      .paste_guard = std::make_shared<PasteGuardState>(clock),
      .desktop_supervisor = std::make_shared<SharedLocked<std::shared_ptr<DesktopSupervisor>>>(),
      .state_dir = std::make_shared<SharedLocked<std::optional<std::filesystem::path>>>(),
      .activation_lock = std::make_shared<AsyncMutex>(),
      .active_authorization = std::make_shared<SharedLocked<std::optional<std::string>>>(),
  };
}

AppState clone_app_state(const AppState& state) { return state; }

void manage_app_state(Shell& app, const AppState& state) { app.manage(std::make_shared<AppState>(state)); }

AppState& get_app_state(Shell& app) {
  auto* state = static_cast<AppState*>(app.managed_state());
  if (state == nullptr) {
    // The state is managed before the shell starts; reaching here is a programming error.
    std::fputs("The application state is not managed by the shell.\n", stderr);
    std::abort();
  }
  return *state;
}

AppState& get_app_state(const std::shared_ptr<Shell>& app) { return get_app_state(*app); }

}  // namespace tessaryn
