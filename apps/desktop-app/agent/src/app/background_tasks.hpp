#pragma once
// The agent's own background tasks: the start-up task setup picks by the endpoint's
// configuration, the revocation-confirmation retry, the posture reporters, and the start of the
// packaged desktop agent from the application state. The work each one does belongs to the
// operations it calls (BackgroundTaskServices); this file fixes when that work runs and what a
// failure logs. Every task runs detached on the shell's runtime; the periodic ones never end.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/app_state.hpp"
#include "base/async_clock.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "core/agent_operations.hpp"
#include "shell/shell.hpp"

namespace tessaryn {

inline constexpr std::chrono::seconds revocation_retry_period{60};
inline constexpr std::chrono::seconds posture_first_delay{5};
inline constexpr std::chrono::seconds posture_report_period{60};

// The agent's private state directory below the application-state directory.
std::filesystem::path desktop_agent_state_dir(const std::filesystem::path& state_dir);

// Starts the packaged desktop agent under `supervisor` in its private state directory.
using DesktopAgentStart = std::function<Task<Status>(std::shared_ptr<DesktopSupervisor>,
                                                     std::shared_ptr<DesktopAgentCredentials>,
                                                     std::filesystem::path private_state_dir)>;

// What the tasks call: the program's own operations (app/program.cpp), recorders in tests.
struct BackgroundTaskServices {
  DesktopAgentStart start_desktop_agent;
  // Whether provisioning ran; the tasks look only at the failure.
  std::function<Task<Result<bool>>(AppState)> resume_pending_service_activation;
  // The entry "device.revocation-pending": true when the vault reports it missing.
  std::function<bool()> revocation_pending_missing;
  std::function<Task<Status>(AppState)> self_revoke_endpoint;
  std::function<Task<Status>(AppState)> report_endpoint_posture;
};
using BackgroundTaskServicesPtr = std::shared_ptr<const BackgroundTaskServices>;

// (Re)starts the packaged desktop agent with `credentials` through `start` and, on success
// only, switches the paste guard on. Fails with the supervisor cell's sentences, or the start's
// own sentence.
Task<Status> launch_desktop_agent(AppState state, std::shared_ptr<DesktopAgentCredentials> credentials,
                                  DesktopAgentStart start);

// Setup's start-up tasks. A failed start is logged as an error and the pending activation runs
// anyway; the task does not touch the paste guard's flag (setup has set it).
Task<void> start_agent_and_activate_services(std::shared_ptr<DesktopSupervisor> supervisor,
                                             std::shared_ptr<DesktopAgentCredentials> credentials,
                                             std::filesystem::path state_dir, AppState state,
                                             BackgroundTaskServicesPtr services);
Task<void> activate_services_without_agent(AppState state, BackgroundTaskServicesPtr services);
Task<void> activate_services_unconfigured(AppState state, BackgroundTaskServicesPtr services);

// Every 60 s, the first tick at once and missed ticks caught up back to back on the original
// grid: unless the vault reports "device.revocation-pending" missing (a locked, corrupt or
// unavailable store counts as pending), confirm the revocation with the control plane.
Task<void> retry_revocation_confirmation(AppState state, AsyncClock& clock, BackgroundTaskServicesPtr services);

// 5 s after start, then every 60 s; a late report is followed by the next one at once and the
// one after that a full period later.
Task<void> report_posture_periodically(const AppHandle& app, BackgroundTaskServicesPtr services);

// One posture report after paste protection was switched on.
Task<void> report_protected_paste_posture(AppState state, BackgroundTaskServicesPtr services);

// Points the task slots of `operations` (the start-up tasks, the revocation retry, both posture
// reporters and the tray) at this file's tasks over `services`. The revocation retry waits on
// `clock`.
void bind_background_tasks(AgentOperations& operations, BackgroundTaskServicesPtr services,
                           AsyncClock& clock = real_async_clock());

}  // namespace tessaryn
