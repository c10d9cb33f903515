/*
 * Exercises the shared application state: what a freshly created state holds, that clones share
 * every cell, how the paste guard counts changes and reports status, how a new desktop supervisor
 * behaves, and the blocked-application registry. Tests that watch status wakeups drain the pending
 * one first, so they only see wakeups the calls under test raised. Coroutines run on a fake
 * shell's executor and settle() runs them to completion before the checks.
 */
#include "core/app_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/accessibility_guard.hpp"
#include "guard/app_blocker.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "agent/tests/app/wired_shell.hpp"
#include "mcp/mcp_scanner.hpp"
#include "guard/activity_queue.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/program.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

std::shared_ptr<DesktopSupervisor> new_supervisor(AsyncClock& clock) {
  return std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", true}, clock);
}

// The queue keeps the path exactly as given; no supervisor, state directory or authorization is
// set and the activation lock is free.
TEST(AppState, StartsEmptyWithTheGuardOffAndScopeInspect) {
  VirtualClock clock;
  const std::filesystem::path queue = "/home/user/.tessaryn/event-queue.json";
  AppState state = create_app_state(queue, clock);
  EXPECT_EQ(state.mcp_inventory->get(), std::nullopt);
  EXPECT_EQ(state.mcp_report_state->get(), std::nullopt);
  state.posture_state->with([](PostureReportState& posture) {
    EXPECT_EQ(posture.last_fingerprint, std::nullopt);
    EXPECT_EQ(posture.last_success, std::nullopt);
    EXPECT_EQ(posture.retry_after, std::nullopt);
    EXPECT_EQ(posture.consecutive_failures, 0u);
  });
  EXPECT_EQ(state.event_queue->path, queue);
  EXPECT_TRUE(state.event_queue->content->state.pending.empty());
  EXPECT_TRUE(state.event_queue->content->state.dead_letters.empty());
  EXPECT_EQ(state.desktop_supervisor->read(), nullptr);
  EXPECT_EQ(state.state_dir->read(), std::nullopt);
  EXPECT_FALSE(state.activation_lock->is_locked());
  EXPECT_EQ(state.active_authorization->read(), std::nullopt);

  PasteGuardState& guard = *state.paste_guard;
  EXPECT_FALSE(guard.enabled.load());
  EXPECT_FALSE(guard.running.load());
  EXPECT_FALSE(guard.restart_watch_active.load());
  EXPECT_EQ(guard.generation.load(), 0u);
  EXPECT_EQ(guard.scope(), FileObservationScope::Inspect);
  // Expected window and capacity of the four dedupe caches, in cache order; each must start empty.
  const std::pair<std::chrono::milliseconds, std::size_t> caches[] = {
      {5'000ms, 2048}, {300'000ms, 2048}, {900'000ms, 256}, {300'000ms, 64}};
  guard.with_dedupe([&](const ObservationDedupe& dedupe) {
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(dedupe.caches[i].window, caches[i].first);
      EXPECT_EQ(dedupe.caches[i].capacity, caches[i].second);
      EXPECT_TRUE(dedupe.caches[i].entries.empty());
    }
  });
}

// Writes go through the original only, so every value the clone reads shows that both point at the
// same cells; the lock and queue are compared as pointers.
TEST(AppState, ClonesShareEveryCell) {
  VirtualClock clock;
  AppState original = create_app_state("event-queue.json", clock);
  AppState clone = clone_app_state(original);

  original.desktop_supervisor->write(new_supervisor(clock));
  original.state_dir->write(std::filesystem::path("/state"));
  original.mcp_inventory->set(McpInventoryCache{clock.steady_now(), {DiscoveredServer{"fs", "claude", "npx", {}, "user"}}});
  set_paste_protection_enabled(*original.paste_guard, true);
  original.active_authorization->write(std::string("req-1"));

  EXPECT_EQ(clone.desktop_supervisor->read(), original.desktop_supervisor->read());
  EXPECT_EQ(clone.state_dir->read(), std::filesystem::path("/state"));
  ASSERT_TRUE(clone.mcp_inventory->get());
  EXPECT_EQ(clone.mcp_inventory->get()->servers.size(), 1u);
  EXPECT_TRUE(clone.paste_guard->enabled.load());
  EXPECT_EQ(clone.active_authorization->read(), std::optional<std::string>("req-1"));
  EXPECT_EQ(clone.activation_lock, original.activation_lock);
  EXPECT_EQ(clone.event_queue, original.event_queue);
}

TEST(PasteGuard, EnabledFlagCountsChangesAndClearsRunning) {
  auto shell = FakeShell::create();
  PasteGuardState guard(shell->virtual_clock());
  // Drains a wakeup already pending so the checks below see only those raised by the calls.
  testing::take_status_wakeup(*shell);

  // Generation counts real changes: off to on makes 1; on again stays 1 but still raises a wakeup
  // and leaves running set; off then on makes 3 and clears running.
  set_paste_protection_enabled(guard, true);
  EXPECT_EQ(guard.generation.load(), 1u);
  EXPECT_TRUE(testing::take_status_wakeup(*shell));
  guard.running.store(true);
  set_paste_protection_enabled(guard, true);
  EXPECT_EQ(guard.generation.load(), 1u);
  EXPECT_TRUE(guard.running.load());
  EXPECT_TRUE(testing::take_status_wakeup(*shell));  // raised even without a change
  set_paste_protection_enabled(guard, false);
  set_paste_protection_enabled(guard, true);
  EXPECT_EQ(guard.generation.load(), 3u);
  EXPECT_FALSE(guard.running.load());
}

TEST(PasteGuard, StatusOfAGuardNeverStarted) {
  VirtualClock clock;
  PasteGuardState guard(clock);
  // The full JSON of a guard never started: disabled, inactive, no components, inspect scope with
  // zero counters and no recent events.
  EXPECT_EQ(nlohmann::ordered_json(paste_protection_status_json(build_paste_protection_status(guard))).dump(),
            R"({"supported":true,"enabled":false,"active":false,"permission":"GRANTED","last_error":null,)"
            R"("starting":false,"components":[],"file_observation":{"scope":"inspect","observed":0,"inspected":0,)"
            R"("droppedBeforeReady":0,"deduplicated":0,"supported":true},"recent":[]})");
}

// Started at time zero: at 29,999 ms the guard is still starting and the clipboard component shows
// STARTING; at 31,000 ms starting is over and a component with default health shows STALLED.
TEST(PasteGuard, ComponentsStallAfterTheGrace) {
  VirtualClock clock;
  PasteGuardState guard(clock);
  guard.mark_started(clock.steady_now());
  guard.with_components([](std::map<ProtectionComponent, ComponentHealth>& components) {
    components[ProtectionComponent::ClipboardGuard] = ComponentHealth{};
    components[ProtectionComponent::PolicyService] =
        ComponentHealth{.detail = "Tessaryn has no usable policy yet. Open Tessaryn to check your enrollment.",
                        .since = 31'000,
                        .notified = true,
                        .state = ComponentHealthState::Degraded,
                        .code = ComponentProblemCode::PolicyUnavailable};
  });
  // Interceptions are added oldest first; a missing policy name comes out as null.
  guard.add_interception(DesktopInterceptionEvent{"2026-01-31T09:05:01Z", "BLOCK", "chat.example", {"EMAIL"},
                                                  "POLICY", 7, std::nullopt});
  guard.add_interception(DesktopInterceptionEvent{"2026-01-31T09:06:01Z", "REDACT", "chat.example", {},
                                                  "POLICY", 8, "Default"});

  clock.advance(29'999ms);
  auto status = build_paste_protection_status(guard);
  EXPECT_TRUE(status.starting);
  EXPECT_EQ(status.components.at(1).state, "STARTING");

  clock.advance(1'001ms);
  status = build_paste_protection_status(guard);
  EXPECT_FALSE(status.starting);
  ASSERT_EQ(status.components.size(), 2u);
  const auto json = paste_protection_status_json(status);
  // The expected JSON lists the policy service before the clipboard guard and carries since as
  // sinceMilliseconds.
  EXPECT_EQ(json["components"].dump(),
            R"([{"id":"policy-service","label":"Local policy service","state":"DEGRADED","code":"POLICY_UNAVAILABLE",)"
            R"("sinceMilliseconds":31000,"detail":"Tessaryn has no usable policy yet. Open Tessaryn to check your )"
            R"(enrollment."},{"id":"clipboard-guard","label":"Clipboard protection","state":"STALLED","code":null,)"
            R"("sinceMilliseconds":0,"detail":null}])");
  // Newest first.
  EXPECT_EQ(json["recent"].dump(),
            R"([{"occurred_at":"2026-01-31T09:06:01Z","action":"REDACT","target_app":"chat.example",)"
            R"("detector_types":[],"reason_code":"POLICY","policy_version":8,"policy_name":"Default"},)"
            R"({"occurred_at":"2026-01-31T09:05:01Z","action":"BLOCK","target_app":"chat.example",)"
            R"("detector_types":["EMAIL"],"reason_code":"POLICY","policy_version":7,"policy_name":null}])");
}

// Stopping a supervisor that never started leaves it in the reset state and raises no status
// wakeup.
TEST(DesktopSupervisor, NewSupervisorIsStoppedAndStopDoesNothing) {
  auto shell = FakeShell::create();
  auto supervisor = new_supervisor(shell->virtual_clock());
  EXPECT_EQ(supervisor->runtime_path, std::filesystem::path("/opt/runtime.exe"));
  EXPECT_TRUE(supervisor->use_system_ca);
  EXPECT_EQ(supervisor->status->status, reset_desktop_agent_state());
  EXPECT_EQ(supervisor->status->status.state, DesktopServiceState::Stopped);

  testing::take_status_wakeup(*shell);
  std::optional<DesktopServiceStatus> snapshot;
  spawn_detached(shell->executor(), [](std::shared_ptr<DesktopSupervisor> supervisor,
                                       std::optional<DesktopServiceStatus>& out) -> Task<void> {
    co_await stop_desktop_agent(supervisor);
    out = co_await snapshot_desktop_agent_state(supervisor);
  }(supervisor, snapshot));
  shell->settle();
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(*snapshot, reset_desktop_agent_state());
  EXPECT_FALSE(testing::take_status_wakeup(*shell));
}

TEST(DesktopSupervisor, StateNamesAndTheUnenrolledSentence) {
  EXPECT_EQ(desktop_service_state_name(DesktopServiceState::Starting), "STARTING");
  EXPECT_EQ(desktop_service_state_name(DesktopServiceState::CrashLoop), "CRASH_LOOP");
  EXPECT_TRUE(is_device_unenrolled_message(
      "Policy sync failed: This device is no longer enrolled with Tessaryn. Sign in again to re-enroll. (401)"));
  // Only the full policy-sync failure text with its status code counts as unenrolled; the bare
  // sentence alone does not.
  EXPECT_FALSE(is_device_unenrolled_message("This device is no longer enrolled with Tessaryn."));
}

// The registry is one shared instance and its handle slot keeps the first handle; another test may
// have filled it already, so the handle is compared only when this call stored it.
TEST(BlockedAppRegistry, OneRegistryWhoseHandleSlotKeepsTheFirst) {
  BlockedAppRegistry& registry = init_blocked_app_registry();
  EXPECT_EQ(&registry, &init_blocked_app_registry());
  auto first = FakeShell::create();
  auto second = FakeShell::create();
  const bool stored = registry.set_app_handle(first);
  EXPECT_FALSE(registry.set_app_handle(second));
  if (stored) {
    EXPECT_EQ(registry.app_handle(), first);
  }

  BlockedApplication chat;
  chat.app_name = "Chat";
  chat.executable_names = {"chat.exe"};
  // replace_applications gives true only when the list changes: the same list again gives false,
  // emptying it gives true.
  EXPECT_TRUE(registry.replace_applications({chat}));
  EXPECT_FALSE(registry.replace_applications({chat}));
  EXPECT_EQ(snapshot_blocked_applications(), std::vector<BlockedApplication>{chat});
  EXPECT_TRUE(registry.replace_applications({}));
}

}  // namespace
}  // namespace tessaryn
