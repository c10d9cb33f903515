#include "app/background_tasks.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/interval.hpp"
#include "base/logging.hpp"
#include "app/tray.hpp"

namespace tessaryn {

namespace {

constexpr std::string_view log_target = "tessaryn_desktop_lib";
constexpr std::string_view commands_target = "tessaryn_desktop_lib::commands";
constexpr std::string_view supervisor_unavailable = "The packaged desktop-agent supervisor is unavailable.";

// Tasks are written as `Task<X> t = call(...); co_await std::move(t);`: g++ 12 may destroy
// temporaries of a co_await expression twice.

Task<void> resume_activation(AppState state, const AgentOperations& operations) {
  Task<Result<bool>> resume = operations.resume_pending_service_activation(std::move(state));
  const Result<bool> resumed = co_await std::move(resume);
  if (!resumed) log_warn(log_target, "Pending endpoint service activation remains incomplete: " + resumed.error());
}

// Holds only a weak handle between ticks: the task must not keep alive the shell that owns the
// runtime it runs on.
Task<void> posture_loop(std::weak_ptr<Shell> weak_app, AsyncClock& clock, AgentOperationsPtr operations) {
  co_await clock.sleep_for(posture_first_delay);
  Interval interval(clock, posture_report_period, MissedTickBehavior::Delay);
  for (;;) {
    co_await interval.tick();
    std::optional<AppState> state;
    if (AppHandle app = weak_app.lock()) {
      state = clone_app_state(get_app_state(app));
    } else {
      co_return;
    }
    Task<Status> report = operations->report_endpoint_posture(std::move(*state));
    const Status reported = co_await std::move(report);
    if (!reported) log_warn(log_target, "Endpoint posture reporting failed: " + reported.error());
  }
}

}  // namespace

std::filesystem::path desktop_agent_state_dir(const std::filesystem::path& state_dir) {
  return state_dir / "desktop-agent";
}

Task<Status> launch_desktop_agent(AppState state, std::shared_ptr<DesktopAgentCredentials> credentials,
                                  AgentOperationsPtr operations) {
  // Each cell's lock is held only while its value is copied.
  std::shared_ptr<DesktopSupervisor> supervisor = state.desktop_supervisor->read();
  if (!supervisor) co_return fail(std::string(supervisor_unavailable));
  std::optional<std::filesystem::path> state_dir = state.state_dir->read();
  if (!state_dir) co_return fail(std::string(state_path_unavailable));

  Task<Status> start = operations->start_desktop_agent(std::move(supervisor), std::move(credentials),
                                                       desktop_agent_state_dir(*state_dir));
  Status started = co_await std::move(start);
  if (!started) co_return started;
  set_paste_protection_enabled(*state.paste_guard, true);
  co_return Status{};
}

Task<void> start_agent_and_activate_services(std::shared_ptr<DesktopSupervisor> supervisor,
                                             std::shared_ptr<DesktopAgentCredentials> credentials,
                                             std::filesystem::path state_dir, AppState state,
                                             AgentOperationsPtr operations) {
  Task<Status> start = operations->start_desktop_agent(std::move(supervisor), std::move(credentials),
                                                       desktop_agent_state_dir(state_dir));
  const Status started = co_await std::move(start);
  if (!started) log_error(log_target, "Desktop agent failed closed: " + started.error());
  Task<void> resume = resume_activation(std::move(state), *operations);
  co_await std::move(resume);
}

Task<void> activate_services_without_agent(AppState state, AgentOperationsPtr operations) {
  Task<void> resume = resume_activation(std::move(state), *operations);
  co_await std::move(resume);
}

Task<void> activate_services_unconfigured(AppState state, AgentOperationsPtr operations) {
  Task<void> resume = resume_activation(std::move(state), *operations);
  co_await std::move(resume);
}

Task<void> retry_revocation_confirmation(AppState state, AsyncClock& clock, AgentOperationsPtr operations) {
  Interval interval(clock, revocation_retry_period, MissedTickBehavior::Burst);
  for (;;) {
    co_await interval.tick();
    // Only a definite "missing" ends the tick; a store that cannot be read may be hiding a
    // pending revocation, so it counts as pending.
    if (operations->revocation_pending_missing()) continue;
    Task<Status> revoke = operations->self_revoke_endpoint(clone_app_state(state));
    const Status revoked = co_await std::move(revoke);
    if (!revoked) log_warn(log_target, "Endpoint revocation confirmation remains pending: " + revoked.error());
  }
}

Task<void> report_posture_periodically(const AppHandle& app, AgentOperationsPtr operations) {
  return posture_loop(app, app->clock(), std::move(operations));
}

Task<void> report_protected_paste_posture(AppState state, AgentOperationsPtr operations) {
  Task<Status> report = operations->report_endpoint_posture(std::move(state));
  const Status reported = co_await std::move(report);
  if (!reported) log_warn(commands_target, "Protected-paste posture reporting failed: " + reported.error());
}

void bind_background_tasks(AgentOperations& operations, std::weak_ptr<const AgentOperations> self, AsyncClock& clock) {
  // A task started after the table is gone has nothing to call and ends at once.
  auto ended = []() -> Task<void> { co_return; };
  operations.start_agent_and_activate_services = [self, ended](std::shared_ptr<DesktopSupervisor> supervisor,
                                                               std::shared_ptr<DesktopAgentCredentials> credentials,
                                                               std::filesystem::path state_dir,
                                                               AppState state) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return start_agent_and_activate_services(std::move(supervisor), std::move(credentials), std::move(state_dir),
                                             std::move(state), std::move(ops));
  };
  operations.activate_services_without_agent = [self, ended](AppState state) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return activate_services_without_agent(std::move(state), std::move(ops));
  };
  operations.activate_services_unconfigured = [self, ended](AppState state) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return activate_services_unconfigured(std::move(state), std::move(ops));
  };
  operations.retry_revocation_confirmation = [self, ended, &clock](AppState state) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return retry_revocation_confirmation(std::move(state), clock, std::move(ops));
  };
  operations.report_posture_periodically = [self, ended](AppHandle app) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return report_posture_periodically(app, std::move(ops));
  };
  operations.report_protected_paste_posture = [self, ended](AppState state) -> Task<void> {
    AgentOperationsPtr ops = self.lock();
    if (!ops) return ended();
    return report_protected_paste_posture(std::move(state), std::move(ops));
  };
  operations.setup_tray = [](const AppHandle& app) { setup_tray(app); };
}

}  // namespace tessaryn
