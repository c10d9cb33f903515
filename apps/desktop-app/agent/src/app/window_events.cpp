#include "app/window_events.hpp"

#include "core/app_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"

namespace tessaryn {

void handle_window_event(const AppHandle& app, std::string_view window_label, WindowEvent& event) {
  if (event.kind() != WindowEventKind::CloseRequested) return;
  event.prevent_close();
  (void)app->hide_window(window_label);
}

void handle_run_event(const AppHandle& app, const RunEvent& event) {
  if (event.kind != RunEventKind::Exit) return;
  AppState& state = get_app_state(app);
  // The cell's lock is held only for the copy, never during the wait below.
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (!supervisor) return;
  // The stop runs on the runtime's workers; it never waits for the main thread.
  app->runtime().block_on(stop_desktop_agent(std::move(supervisor)));
}

}  // namespace tessaryn
