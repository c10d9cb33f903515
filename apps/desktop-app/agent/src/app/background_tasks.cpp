/*
 * Turns the injected BackgroundTaskServices into long-running coroutines: one-shot start-up tasks
 * that start the agent and resume a pending activation, a revocation retry loop, and posture
 * reporters. bind_background_tasks copies the shared services pointer into lambdas stored in the
 * AgentOperations slots, so every task started through a slot reaches the same services. Failures
 * are never returned from these tasks; each one becomes a log line under one of two targets, and
 * the loops keep running.
 */
#include "app/background_tasks.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/interval.hpp"
#include "base/logging.hpp"
#include "app/tray.hpp"

namespace tessaryn {

namespace {

// Start-up and periodic tasks log here; the paste-protection report uses the commands target
// below, because a command starts it.
constexpr std::string_view log_target = "tessaryn_desktop_lib";
constexpr std::string_view commands_target = "tessaryn_desktop_lib::commands";
constexpr std::string_view supervisor_unavailable = "The packaged desktop-agent supervisor is unavailable.";

// Tasks are written as `Task<X> t = call(...); co_await std::move(t);`: g++ 12 may destroy
// temporaries of a co_await expression twice.

Task<void> resume_activation(AppState state, const BackgroundTaskServices& services) {
  // The bool (whether provisioning ran) is not looked at; only a failure is logged.
  Task<Result<bool>> resume = services.resume_pending_service_activation(std::move(state));
  const Result<bool> resumed = co_await std::move(resume);
  if (!resumed) log_warn(log_target, "Pending endpoint service activation remains incomplete: " + resumed.error());
}

// Holds only a weak handle between ticks: the task must not keep alive the shell that owns the
// runtime it runs on.
Task<void> posture_loop(std::weak_ptr<Shell> weak_app, AsyncClock& clock, BackgroundTaskServicesPtr services) {
  // The first-delay sleep comes before the interval is created, so the grid of 60 s ticks is
  // measured from the end of it.
  co_await clock.sleep_for(posture_first_delay);
  // Delay: a late tick moves the grid, so one late report is followed at once by the next and then
  // by a full period.
  Interval interval(clock, posture_report_period, MissedTickBehavior::Delay);
  for (;;) {
    co_await interval.tick();
    std::optional<AppState> state;
    // The strong handle lives only inside this block: the state is cloned while it is held, and it
    // is released before the report is awaited.
    if (AppHandle app = weak_app.lock()) {
      state = clone_app_state(get_app_state(app));
    } else {
      // The shell is gone, so this is the loop's only exit.
      co_return;
    }
    // The clone is moved into the report, so each tick works on its own copy.
    Task<Status> report = services->report_endpoint_posture(std::move(*state));
    const Status reported = co_await std::move(report);
    if (!reported) log_warn(log_target, "Endpoint posture reporting failed: " + reported.error());
  }
}

}  // namespace

// For a state directory "S" this yields "S/desktop-agent".
std::filesystem::path desktop_agent_state_dir(const std::filesystem::path& state_dir) {
  return state_dir / "desktop-agent";
}

Task<Status> launch_desktop_agent(AppState state, std::shared_ptr<DesktopAgentCredentials> credentials,
                                  DesktopAgentStart start_agent) {
  // Each cell's lock is held only while its value is copied.
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  // A missing supervisor fails before the state directory is read, so its sentence wins when both
  // are missing.
  if (!supervisor) co_return fail(std::string(supervisor_unavailable));
  std::optional<std::filesystem::path> state_dir = state.state_dir->read();
  // An unset state directory fails with the shared sentence; the start function is not called.
  if (!state_dir) co_return fail(std::string(state_path_unavailable));

  // The agent gets its private subdirectory, never the application-state directory itself.
  Task<Status> start =
      start_agent(std::move(supervisor), std::move(credentials), desktop_agent_state_dir(*state_dir));
  Status started = co_await std::move(start);
  // The start's own failure is passed through unchanged, and the paste guard stays as it was.
  if (!started) co_return started;
  // Reached only after a successful start.
  set_paste_protection_enabled(*state.paste_guard, true);
  co_return Status{};
}

Task<void> start_agent_and_activate_services(std::shared_ptr<DesktopSupervisor> supervisor,
                                             std::shared_ptr<DesktopAgentCredentials> credentials,
                                             std::filesystem::path state_dir, AppState state,
                                             BackgroundTaskServicesPtr services) {
  // The start is awaited in full before the activation resume begins, so the two never overlap.
  Task<Status> start = services->start_desktop_agent(std::move(supervisor), std::move(credentials),
                                                     desktop_agent_state_dir(state_dir));
  const Status started = co_await std::move(start);
  // Logged as an error, but control falls through: the pending activation is resumed whether or
  // not the agent started.
  if (!started) log_error(log_target, "Desktop agent failed closed: " + started.error());
  Task<void> resume = resume_activation(std::move(state), *services);
  co_await std::move(resume);
}

// Same body as the unconfigured variant; the two exist as separate operation slots, and setup
// chooses between them.
Task<void> activate_services_without_agent(AppState state, BackgroundTaskServicesPtr services) {
  Task<void> resume = resume_activation(std::move(state), *services);
  co_await std::move(resume);
}

Task<void> activate_services_unconfigured(AppState state, BackgroundTaskServicesPtr services) {
  Task<void> resume = resume_activation(std::move(state), *services);
  co_await std::move(resume);
}

Task<void> retry_revocation_confirmation(AppState state, AsyncClock& clock, BackgroundTaskServicesPtr services) {
  // Burst: ticks missed while a confirmation ran are fired back to back on the original 60 s grid.
  Interval interval(clock, revocation_retry_period, MissedTickBehavior::Burst);
  for (;;) {
    // The loop has no exit; each tick checks the vault entry again, even after a successful
    // confirmation.
    co_await interval.tick();
    // Only a definite "missing" ends the tick; a store that cannot be read may be hiding a
    // pending revocation, so it counts as pending.
    if (services->revocation_pending_missing()) continue;
    // Each attempt gets a fresh clone of the state captured at start.
    Task<Status> revoke = services->self_revoke_endpoint(clone_app_state(state));
    const Status revoked = co_await std::move(revoke);
    // Only a warning: the next tick tries again while the entry is still not reported missing.
    if (!revoked) log_warn(log_target, "Endpoint revocation confirmation remains pending: " + revoked.error());
  }
}

Task<void> report_posture_periodically(const AppHandle& app, BackgroundTaskServicesPtr services) {
  // The handle is handed over as a weak handle, so the loop holds the shell only while it clones
  // the state on each tick.
  return posture_loop(app, app->clock(), std::move(services));
}

Task<void> report_protected_paste_posture(AppState state, BackgroundTaskServicesPtr services) {
  Task<Status> report = services->report_endpoint_posture(std::move(state));
  const Status reported = co_await std::move(report);
  // Same report as the periodic one, logged under the commands target because
  // enable_paste_protection starts it.
  if (!reported) log_warn(commands_target, "Protected-paste posture reporting failed: " + reported.error());
}

// The services pointer is copied into every lambda, so the services stay alive as long as any slot
// holds its lambda.
void bind_background_tasks(AgentOperations& operations, BackgroundTaskServicesPtr services, AsyncClock& clock) {
  operations.start_agent_and_activate_services = [services](std::shared_ptr<DesktopSupervisor> supervisor,
                                                            std::shared_ptr<DesktopAgentCredentials> credentials,
                                                            std::filesystem::path state_dir, AppState state) {
    return start_agent_and_activate_services(std::move(supervisor), std::move(credentials), std::move(state_dir),
                                             std::move(state), services);
  };
  operations.activate_services_without_agent = [services](AppState state) {
    return activate_services_without_agent(std::move(state), services);
  };
  operations.activate_services_unconfigured = [services](AppState state) {
    return activate_services_unconfigured(std::move(state), services);
  };
  // `clock` is captured by reference, so it must outlive every revocation task started through
  // this slot.
  operations.retry_revocation_confirmation = [services, &clock](AppState state) {
    return retry_revocation_confirmation(std::move(state), clock, services);
  };
  operations.report_posture_periodically = [services](AppHandle app) {
    return report_posture_periodically(app, services);
  };
  operations.report_protected_paste_posture = [services](AppState state) {
    return report_protected_paste_posture(std::move(state), services);
  };
  // The tray slot ignores the services and calls setup_tray directly.
  operations.setup_tray = [](const AppHandle& app) { setup_tray(app); };
}

}  // namespace tessaryn
