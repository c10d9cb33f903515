/*
 * Tests the paste-protection guard's shared state: component health and its start-up grace, the
 * status built from that state, observation permits, and the start-up of the guard's threads and
 * tasks. Every guard runs on a VirtualClock, so the grace, the health monitor and the retry watch
 * only move when a test advances that clock. A FakeShell collects status wake-ups and shown
 * notifications, which the tests drain and then count. Start-up tests go through GuardFixture,
 * which injects a LaunchRecorder to log or refuse thread launches and a ScriptedPasteBody to
 * decide when the paste worker ends and how.
 */
#include "guard/accessibility_guard.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/status_signal.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/policy_service_client.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "agent/tests/support/shell_helpers.hpp"
#include "testing/support/test_support.hpp"
#include "testing/support/virtual_clock.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::FakeShell;

// Expected notice body and last error for a PolicyUnavailable problem once it is past the grace.
constexpr std::string_view policy_detail = "Tessaryn has no usable policy yet. Open Tessaryn to check your enrollment.";
// Expected sentence for IpcUnavailable, which DetailSentencesOfEachCode shows Internal shares.
constexpr std::string_view ipc_detail =
    "Tessaryn's local inspection service is not responding. Open Tessaryn for details.";

// A guard whose start time is now on `clock`, as after its first start.
std::shared_ptr<PasteGuardState> started_guard(VirtualClock& clock) {
  auto guard = std::make_shared<PasteGuardState>(clock);
  // Reported times in the tests below count in milliseconds from this start: 29 999 is still
  // inside the grace and 30 000 is not.
  guard->mark_started(clock.steady_now());
  return guard;
}

// Returns a copy of one component's entry; std::map::at throws std::out_of_range if that component
// was never inserted, so call it only after start-up or set_health.
ComponentHealth health_of(PasteGuardState& guard, ProtectionComponent component) {
  return guard.with_components(
      [&](const std::map<ProtectionComponent, ComponentHealth>& components) { return components.at(component); });
}

// operator[] inserts the entry if it is absent, which lets tests seed a component on a guard that
// was never started.
void set_health(PasteGuardState& guard, ProtectionComponent component, ComponentHealth health) {
  guard.with_components(
      [&](std::map<ProtectionComponent, ComponentHealth>& components) { components[component] = std::move(health); });
}

std::optional<std::string> last_error_of(PasteGuardState& guard) {
  return guard.last_error();
}

// ---- health and grace ----

TEST(GuardHealth, AProblemWithinTheGraceKeepsStartingAndAfterItDegradesWithOneNotice) {
  VirtualClock clock;
  auto guard = started_guard(clock);

  // At 29 999 ms the problem is absorbed: the component stays Starting with code Starting and no
  // detail, and no notice or last error comes out.
  auto notice = report_component_problem(*guard, ProtectionComponent::PolicyService,
                                         ComponentProblemCode::PolicyUnavailable, "no bundle", 29'999);
  EXPECT_EQ(notice, std::nullopt);
  ComponentHealth health = health_of(*guard, ProtectionComponent::PolicyService);
  EXPECT_EQ(health.state, ComponentHealthState::Starting);
  EXPECT_EQ(health.code, ComponentProblemCode::Starting);
  EXPECT_EQ(health.detail, std::nullopt);
  EXPECT_EQ(last_error_of(*guard), std::nullopt);

  // At exactly 30 000 ms the grace is over, so the same report degrades the component, returns the
  // one notice and sets the last error to the code's sentence.
  notice = report_component_problem(*guard, ProtectionComponent::PolicyService,
                                    ComponentProblemCode::PolicyUnavailable, "no bundle", 30'000);
  EXPECT_EQ(notice, (HealthNotice{"Local policy service unavailable", std::string(policy_detail),
                                  HealthNoticeKind::Unavailable, ProtectionComponent::PolicyService}));
  health = health_of(*guard, ProtectionComponent::PolicyService);
  EXPECT_EQ(health.state, ComponentHealthState::Degraded);
  EXPECT_EQ(health.code, ComponentProblemCode::PolicyUnavailable);
  EXPECT_EQ(health.detail, "no bundle");
  EXPECT_EQ(health.since, 30'000u);
  EXPECT_EQ(last_error_of(*guard), std::string(policy_detail));

  // The same problem again keeps its start and tells nobody twice; another code moves the start
  // but stays within the same outage.
  EXPECT_EQ(report_component_problem(*guard, ProtectionComponent::PolicyService,
                                     ComponentProblemCode::PolicyUnavailable, "still none", 35'000),
            std::nullopt);
  EXPECT_EQ(health_of(*guard, ProtectionComponent::PolicyService).since, 30'000u);
  // A different code returns no notice because the outage was already told, but since moves to 40
  // 000 and the last error follows the new code's sentence.
  EXPECT_EQ(report_component_problem(*guard, ProtectionComponent::PolicyService,
                                     ComponentProblemCode::IpcUnavailable, "no answer", 40'000),
            std::nullopt);
  health = health_of(*guard, ProtectionComponent::PolicyService);
  EXPECT_EQ(health.since, 40'000u);
  EXPECT_EQ(health.code, ComponentProblemCode::IpcUnavailable);
  EXPECT_EQ(last_error_of(*guard), std::string(ipc_detail));

  // Restored after a notified outage: one restored notice, and the last error goes once nothing
  // is left failing.
  notice = report_component_restored(*guard, ProtectionComponent::PolicyService, 41'000);
  EXPECT_EQ(notice, (HealthNotice{"Local policy service restored", "Local policy service is working again.",
                                  HealthNoticeKind::Restored, ProtectionComponent::PolicyService}));
  health = health_of(*guard, ProtectionComponent::PolicyService);
  EXPECT_EQ(health.state, ComponentHealthState::Healthy);
  EXPECT_EQ(health.code, std::nullopt);
  // notified is cleared here, which is why the outage at 50 000 below produces a notice again.
  EXPECT_FALSE(health.notified);
  EXPECT_EQ(health.since, 41'000u);
  EXPECT_EQ(last_error_of(*guard), std::nullopt);

  // A new outage is told again.
  EXPECT_NE(report_component_problem(*guard, ProtectionComponent::PolicyService,
                                     ComponentProblemCode::IpcRejected, "refused", 50'000),
            std::nullopt);
}

TEST(GuardHealth, RestoringAComponentThatWasOnlyStartingTellsNobody) {
  VirtualClock clock;
  auto guard = started_guard(clock);
  // The aggregate is positional (detail, since, notified, state, code as the other tests read
  // them), so reordering ComponentHealth's members silently changes these seeds.
  set_health(*guard, ProtectionComponent::ClipboardGuard,
             ComponentHealth{std::nullopt, 0, false, ComponentHealthState::Starting, ComponentProblemCode::Starting});
  // Restoring from Starting is not the end of a told outage: no notice, but since moves from 0 to
  // 1 200.
  EXPECT_EQ(report_component_restored(*guard, ProtectionComponent::ClipboardGuard, 1'200), std::nullopt);
  EXPECT_EQ(health_of(*guard, ProtectionComponent::ClipboardGuard).since, 1'200u);
  // Healthy already: the start stays.
  EXPECT_EQ(report_component_restored(*guard, ProtectionComponent::ClipboardGuard, 5'000), std::nullopt);
  EXPECT_EQ(health_of(*guard, ProtectionComponent::ClipboardGuard).since, 1'200u);
  // Back to STARTING within the grace, with its start moved.
  report_component_problem(*guard, ProtectionComponent::ClipboardGuard, ComponentProblemCode::Internal, "x", 6'000);
  const ComponentHealth health = health_of(*guard, ProtectionComponent::ClipboardGuard);
  EXPECT_EQ(health.state, ComponentHealthState::Starting);
  EXPECT_EQ(health.since, 6'000u);
}

TEST(GuardHealth, TheLastErrorStaysWhileAnotherComponentIsStalledOrDegraded) {
  VirtualClock clock;
  auto guard = started_guard(clock);
  // The file observer is seeded Starting and never reports, so once the grace passes it counts as
  // still failing.
  set_health(*guard, ProtectionComponent::FileObserver,
             ComponentHealth{std::nullopt, 0, false, ComponentHealthState::Starting, ComponentProblemCode::Starting});
  // At 31 000 ms, past the grace, the policy problem degrades and sets ipc_detail as the last
  // error.
  report_component_problem(*guard, ProtectionComponent::PolicyService, ComponentProblemCode::IpcUnavailable, "x",
                           31'000);
  report_component_restored(*guard, ProtectionComponent::PolicyService, 32'000);
  // The file observer never reported: STALLED at 32 s.
  EXPECT_EQ(last_error_of(*guard), std::string(ipc_detail));
  // With the file observer now healthy nothing is left failing, so the last error clears.
  report_component_restored(*guard, ProtectionComponent::FileObserver, 33'000);
  EXPECT_EQ(last_error_of(*guard), std::nullopt);
}

TEST(GuardHealth, FileLevelProblemsChangeNothingButStillRaiseTheSignal) {
  auto shell = FakeShell::create();
  VirtualClock& clock = shell->virtual_clock();
  auto guard = started_guard(clock);
  set_health(*guard, ProtectionComponent::FileObserver,
             ComponentHealth{std::nullopt, 0, false, ComponentHealthState::Healthy, std::nullopt});
  // Drains wake-ups left from construction so that each take below sees only the wake-up from its
  // own report.
  while (testing::take_status_wakeup(*shell)) {
  }
  for (ComponentProblemCode code : {ComponentProblemCode::UnsupportedFormat, ComponentProblemCode::FileChanged,
                                    ComponentProblemCode::AccessDenied}) {
    // Even at 60 000 ms, well past the grace, these file-level codes return no notice.
    EXPECT_EQ(report_component_problem(*guard, ProtectionComponent::FileObserver, code, "file", 60'000),
              std::nullopt);
    EXPECT_TRUE(testing::take_status_wakeup(*shell));
  }
  EXPECT_EQ(health_of(*guard, ProtectionComponent::FileObserver).state, ComponentHealthState::Healthy);
  EXPECT_EQ(last_error_of(*guard), std::nullopt);
  // Only the seeded entry exists: file-level reports add no components.
  EXPECT_EQ(guard->with_components([](const std::map<ProtectionComponent, ComponentHealth>& c) { return c.size(); }), 1u);
}

TEST(GuardHealth, ClassifiesFailureSentencesInRuleOrder) {
  // Besides rule order, the table shows matching ignores case ("REJECTED", "SIGNATURE"), "not
  // ready" counts as IpcUnavailable while an unavailable secret counts as PolicyUnavailable, and
  // empty or unmatched text falls to Internal.
  const std::vector<std::pair<std::string, ComponentProblemCode>> cases = {
      {"The local policy service did not respond.", ComponentProblemCode::IpcUnavailable},
      {"The local policy service is not ready.", ComponentProblemCode::IpcUnavailable},
      {"The local policy decision is not valid base64.", ComponentProblemCode::InvalidResponse},
      {"The local policy authentication secret is unavailable.", ComponentProblemCode::PolicyUnavailable},
      {"The local policy service rejected the inspection request.", ComponentProblemCode::IpcRejected},
      // "rejected" wins over "policy ... unavailable".
      {"The policy service is unavailable and REJECTED it.", ComponentProblemCode::IpcRejected},
      {"The decision SIGNATURE does not verify.", ComponentProblemCode::InvalidResponse},
      {"The local policy response was malformed.", ComponentProblemCode::InvalidResponse},
      {"The request could not be encoded.", ComponentProblemCode::InvalidResponse},
      {"Unsupported file type.", ComponentProblemCode::UnsupportedFormat},
      {"Access is denied.", ComponentProblemCode::AccessDenied},
      {"No permission to read the file.", ComponentProblemCode::AccessDenied},
      {"Clipboard change notifications were refused.", ComponentProblemCode::Internal},
      {"The paste protection listener window could not be created.", ComponentProblemCode::Internal},
      {"", ComponentProblemCode::Internal},
  };
  // The sentence is streamed into the failure message so a mismatch names its case.
  for (const auto& [text, code] : cases) EXPECT_EQ(classify_inspection_error(text), code) << text;
}

TEST(GuardHealth, DetailSentencesOfEachCode) {
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::Internal), ipc_detail);
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::IpcRejected),
            "Tessaryn's local inspection service refused a request. Open Tessaryn for details.");
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::InvalidResponse),
            "Tessaryn received an unusable response from its local inspection service. Open Tessaryn for details.");
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::UnsupportedFormat),
            "This file type is outside what Tessaryn can inspect on this route.");
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::FileChanged),
            "This file changed while Tessaryn was reading it.");
  EXPECT_EQ(component_problem_detail(ComponentProblemCode::AccessDenied), "Tessaryn could not read this file.");
}

// ---- the status ----

TEST(GuardStatus, AGuardNeverStartedShowsNoComponents) {
  VirtualClock clock;
  // Built without mark_started, so there is no start time and no component entries.
  PasteGuardState guard(clock);
  // Even an hour later the elapsed time stays 0 because there is nothing to measure from.
  clock.advance(1h);
  const PasteProtectionStatus status = build_paste_protection_status(guard);
  // Support, permission and file scope still come out with their values when nothing has started.
  EXPECT_TRUE(status.supported);
  EXPECT_EQ(status.permission, "GRANTED");
  EXPECT_FALSE(status.starting);
  EXPECT_TRUE(status.components.empty());
  EXPECT_EQ(status.file_observation.scope, FileObservationScope::Inspect);
  EXPECT_EQ(guard_elapsed_millis(guard), 0u);
}

TEST(GuardStatus, RecentInterceptionsAreTheLastTwelveNewestFirst) {
  VirtualClock clock;
  PasteGuardState guard(clock);
  // Records t1 to t14; the status keeps only the newest twelve, so t1 and t2 drop out and t3 is
  // the oldest left.
  for (int i = 1; i <= 14; ++i) {
    record_interception_event(guard, DesktopInterceptionEvent{"t" + std::to_string(i), "block", "chat.exe", {},
                                                               "POLICY", 1, std::nullopt});
  }
  const PasteProtectionStatus status = build_paste_protection_status(guard);
  ASSERT_EQ(status.recent.size(), 12u);
  EXPECT_EQ(status.recent.front().occurred_at, "t14");
  EXPECT_EQ(status.recent.back().occurred_at, "t3");
}

TEST(GuardStatus, SwitchingOffAndOnCountsTwoChangesAndShowsAListeningThreadActiveAgain) {
  VirtualClock clock;
  PasteGuardState guard(clock);
  set_paste_protection_enabled(guard, true);
  // No thread runs in this test, so the listening and running flags are set by hand to make the
  // guard look active.
  guard.paste_thread_listening.store(true);
  guard.running.store(true);
  // Taken after the first enable, so that call's own change does not count toward the two below.
  const std::uint64_t before = guard.generation.load();

  set_paste_protection_enabled(guard, false);
  EXPECT_FALSE(build_paste_protection_status(guard).active);
  set_paste_protection_enabled(guard, true);
  // Off then on are two real changes: generation goes from before to before + 2.
  EXPECT_EQ(guard.generation.load(), before + 2);
  EXPECT_TRUE(build_paste_protection_status(guard).active);
  // Setting the same value again is no change.
  set_paste_protection_enabled(guard, true);
  EXPECT_EQ(guard.generation.load(), before + 2);

  // Without a listening thread, switching on shows nothing active.
  guard.paste_thread_listening.store(false);
  // Both changes still bump generation; only active differs, because the listening flag is now
  // false.
  set_paste_protection_enabled(guard, false);
  set_paste_protection_enabled(guard, true);
  EXPECT_FALSE(build_paste_protection_status(guard).active);
}

TEST(GuardStatus, RunningAndLastErrorRaiseTheSignalOnlyOnChange) {
  auto shell = FakeShell::create();
  PasteGuardState guard(shell->virtual_clock());
  // Drains wake-ups left from construction so each check below sees only the change just made.
  while (testing::take_status_wakeup(*shell)) {
  }
  // A fresh guard is already not running, so setting false is no change and raises no wake-up.
  set_guard_running(guard, false);
  EXPECT_FALSE(testing::take_status_wakeup(*shell));
  set_guard_running(guard, true);
  EXPECT_TRUE(testing::take_status_wakeup(*shell));
  set_guard_last_error(guard, "broken");
  EXPECT_TRUE(testing::take_status_wakeup(*shell));
  // The same error text twice counts as one change.
  set_guard_last_error(guard, "broken");
  EXPECT_FALSE(testing::take_status_wakeup(*shell));
  set_guard_last_error(guard, std::nullopt);
  EXPECT_TRUE(testing::take_status_wakeup(*shell));
}

TEST(GuardStatus, TwoObservationPermitsAreTakenWithoutWaitingAndComeBack) {
  VirtualClock clock;
  PasteGuardState guard(clock);
  auto first = try_take_observation_permit(guard);
  auto second = try_take_observation_permit(guard);
  ASSERT_TRUE(first && second);
  // A third take fails at once instead of waiting for a permit to come back.
  EXPECT_FALSE(try_take_observation_permit(guard));
  // Moving a permit keeps one taken; dropping it gives it back once.
  std::optional<ObservationPermit> moved = std::move(first);
  // first still holds a moved-from permit; destroying it must not release the slot the moved
  // permit owns.
  first.reset();
  EXPECT_FALSE(try_take_observation_permit(guard));
  moved.reset();
  // Dropping the moved permit frees exactly one slot: one more take succeeds and the next fails.
  auto third = try_take_observation_permit(guard);
  EXPECT_TRUE(third);
  EXPECT_FALSE(try_take_observation_permit(guard));
}

// ---- start-up ----

// Records each thread the guard asks for and can refuse some; the threads it starts are real.
struct LaunchRecorder {
  // Held while the names list is appended and refuse is looked up inside the launcher.
  std::mutex mutex;
  std::vector<std::string> names;
  std::map<std::string, std::string> refuse;  // name -> the system's reason

  // The lambda captures this, so the recorder has to outlive every launch; GuardFixture joins the
  // guard's threads before its members are destroyed.
  GuardThreadLauncher launcher() {
    return [this](std::string_view name, std::function<void(std::stop_token)> body) -> Result<std::jthread> {
      {
        std::lock_guard lock(mutex);
        names.emplace_back(name);
        // The name is recorded before the refusal check, so counts include refused attempts: one
        // refusal and one success count 2.
        if (auto it = refuse.find(std::string(name)); it != refuse.end()) return fail(it->second);
      }
      // A launch that is not refused starts a real thread through launch_guard_thread, after the
      // lock is released.
      return launch_guard_thread(name, std::move(body));
    };
  }
  std::size_t count(std::string_view name) {
    std::lock_guard lock(mutex);
    // Counts every attempt with this name, refused ones included.
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
  }
};

// A paste-guard body the test drives: it reports listening when told and ends with the
// outcome the test gives, or when the guard stops it.
class ScriptedPasteBody {
 public:
  PasteGuardBody body() {
    return [this](GuardThreadContext& ctx) -> Status {
      std::unique_lock lock(mutex_);
      // Each run of the body counts as one start and wakes wait_started.
      ++started_;
      changed_.notify_all();
      // Reports listening only while listen_ is set; turning it off lets a test fake a worker that
      // never finishes its set-up.
      if (listen_) ctx.listening();
      // The stop_token overload of condition_variable_any::wait returns the predicate's value, so
      // false means the guard asked for a stop before any outcome was given.
      const bool ended = changed_.wait(lock, ctx.stop, [this] { return outcome_.has_value(); });
      // Ending on a stop gives an empty Status, which the guard treats as a normal end.
      if (!ended) return {};
      Status outcome = std::move(*outcome_);
      // Cleared so a restarted body waits for a new outcome instead of reusing this one.
      outcome_.reset();
      // The outcome is consumed before the throw, so a body that throws leaves no outcome behind
      // for the next run.
      if (throws_) throw std::runtime_error("boom");
      return outcome;
    };
  }
  void listen(bool on) {
    std::lock_guard lock(mutex_);
    listen_ = on;
  }
  void end_with(Status outcome, bool throws = false) {
    std::lock_guard lock(mutex_);
    outcome_ = std::move(outcome);
    throws_ = throws;
    changed_.notify_all();
  }
  // Waits in real time, up to 20 s, for the total number of starts to reach count; it returns
  // false on timeout so an ASSERT fails instead of hanging.
  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return started_ >= count; });
  }

 private:
  std::mutex mutex_;
  // The _any variant is what allows the stop_token wait in body().
  std::condition_variable_any changed_;
  int started_ = 0;
  // On by default, so the guard sees the worker listening unless a test turns it off.
  bool listen_ = true;
  bool throws_ = false;
  std::optional<Status> outcome_;
};

using testing::eventually;

struct GuardFixture {
  GuardFixture() : shell(FakeShell::create()), guard(std::make_shared<PasteGuardState>(shell->virtual_clock())) {
    parts.launch_thread = recorder.launcher();
    parts.paste_guard = paste.body();
    // Reads the atomic on every call, so a test can switch readiness between clock advances and
    // the health monitor sees the new value on its next check.
    parts.policy_service_ready = [this](std::shared_ptr<DesktopSupervisor>) -> Task<bool> {
      co_return policy_ready.load();
    };
  }
  // Stops and joins the guard's threads before the members are destroyed, since the launched
  // bodies and the launcher capture paste and recorder.
  ~GuardFixture() { guard->threads.stop_and_join(); }

  // Starts, then lets the tasks it spawned run up to their first wait.
  void start() {
    // Passes no supervisor; readiness comes only from parts.policy_service_ready.
    start_accessibility_guard(*guard, shell, nullptr, parts);
    // Runs the spawned tasks up to their first wait so that sleepers and launch counts are stable
    // when checked.
    shell->settle();
  }

  std::shared_ptr<FakeShell> shell;
  std::shared_ptr<PasteGuardState> guard;
  LaunchRecorder recorder;
  ScriptedPasteBody paste;
  std::atomic<bool> policy_ready{false};
  GuardParts parts;
};

TEST(GuardStartUp, TheFirstStartInsertsTheComponentsAndStartsTheTasksOnce) {
  GuardFixture f;
  // The clock moves 5 s before the start, so an elapsed time of 0 shows timing counts from the
  // start and not from clock creation.
  f.shell->virtual_clock().advance(5s);
  while (testing::take_status_wakeup(*f.shell)) {
  }
  f.start();
  EXPECT_TRUE(testing::take_status_wakeup(*f.shell));
  EXPECT_EQ(guard_elapsed_millis(*f.guard), 0u);

  PasteProtectionStatus status = build_paste_protection_status(*f.guard);
  // The four components always come out in this order, which is why later tests read the clipboard
  // guard through components.back().
  ASSERT_EQ(status.components.size(), 4u);
  const std::vector<std::string> ids = {"policy-service", "file-observer", "file-dialog-watch", "clipboard-guard"};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(status.components[i].id, ids[i]);
    EXPECT_EQ(status.components[i].state, "STARTING");
    EXPECT_EQ(status.components[i].code, "STARTING");
    EXPECT_EQ(status.components[i].since_milliseconds, 0u);
  }
  EXPECT_TRUE(status.starting);
  // Off: only the pipe client's thread.
  EXPECT_EQ(f.recorder.names, std::vector<std::string>{"tessaryn-file-observer-client"});
  // The grace task and the health monitor sleep on the clock.
  EXPECT_EQ(f.shell->virtual_clock().sleepers(), 2u);

  // A second start adds nothing; the start time stays.
  f.shell->virtual_clock().advance(1s);
  // A start 1 s later leaves elapsed at 1 000 ms, so the start time is set only once.
  f.start();
  EXPECT_EQ(f.recorder.names.size(), 1u);
  EXPECT_EQ(f.shell->virtual_clock().sleepers(), 2u);
  EXPECT_EQ(guard_elapsed_millis(*f.guard), 1'000u);

  // Switched on, the next start adds the dialog watch and the paste guard.
  set_paste_protection_enabled(*f.guard, true);
  // With protection on, only the two missing threads are launched; the observer client is not
  // launched again.
  f.start();
  EXPECT_EQ(f.recorder.names, (std::vector<std::string>{"tessaryn-file-observer-client", "tessaryn-file-dialog-watch",
                                                        "tessaryn-paste-guard"}));
  ASSERT_TRUE(eventually([&] { return f.guard->running.load(); }));
  // The clipboard guard shows HEALTHY once the scripted body has reported listening and the guard
  // runs.
  EXPECT_EQ(build_paste_protection_status(*f.guard).components.back().state, "HEALTHY");
}

TEST(GuardStartUp, AfterTheGraceTheStatusIsPushedAndSilentComponentsShowStalled) {
  GuardFixture f;
  f.start();
  while (testing::take_status_wakeup(*f.shell)) {
  }
  // Still starting at 29 999 ms; the next two advances show the grace task's push lands at 30 250
  // ms, with nothing at 30 249 and a wake-up at 30 250.
  f.shell->virtual_clock().advance(29'999ms);
  EXPECT_TRUE(build_paste_protection_status(*f.guard).starting);
  f.shell->virtual_clock().advance(250ms);
  // The health monitor does nothing while protection is off; only the grace task is left.
  EXPECT_FALSE(testing::take_status_wakeup(*f.shell));
  f.shell->virtual_clock().advance(1ms);
  EXPECT_TRUE(testing::take_status_wakeup(*f.shell));
  const PasteProtectionStatus status = build_paste_protection_status(*f.guard);
  EXPECT_FALSE(status.starting);
  // No component ever reported, so each one keeps code STARTING but now shows state STALLED.
  for (const ComponentReport& report : status.components) {
    EXPECT_EQ(report.state, "STALLED");
    EXPECT_EQ(report.code, "STARTING");
  }
}

TEST(GuardStartUp, ConcurrentStartsLaunchEachThreadOnce) {
  GuardFixture f;
  set_paste_protection_enabled(*f.guard, true);
  // Six threads call start at once to check that each launch and each task happens a single time.
  constexpr int callers = 6;
  // A gate of our own: std::barrier's wait can miss its wake-up with MinGW's library.
  std::mutex gate_mutex;
  std::condition_variable gate_open;
  int arrived = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      {
        std::unique_lock lock(gate_mutex);
        // The last thread to arrive opens the gate for all of them.
        if (++arrived == callers) gate_open.notify_all();
        // Every caller waits here so that all six reach f.start() together.
        gate_open.wait(lock, [&] { return arrived == callers; });
      }
      f.start();
    });
  }
  for (auto& thread : threads) thread.join();
  // Lets all the spawned tasks run before counting; two sleepers mean the grace task and the
  // monitor were each spawned once.
  f.shell->settle();
  EXPECT_EQ(f.recorder.count("tessaryn-file-observer-client"), 1u);
  EXPECT_EQ(f.recorder.count("tessaryn-file-dialog-watch"), 1u);
  EXPECT_EQ(f.recorder.count("tessaryn-paste-guard"), 1u);
  EXPECT_EQ(f.shell->virtual_clock().sleepers(), 2u);
}

TEST(GuardStartUp, APasteThreadThatEndsIsStartedAgainTheOthersNever) {
  GuardFixture f;
  set_paste_protection_enabled(*f.guard, true);
  f.start();
  ASSERT_TRUE(f.paste.wait_started(1));
  ASSERT_TRUE(eventually([&] { return f.guard->running.load(); }));

  // An empty Status is a normal end, so the clipboard guard stays Healthy while the started,
  // running and listening flags all clear.
  f.paste.end_with(Status{});
  ASSERT_TRUE(eventually([&] { return !f.guard->paste_thread_started.load(); }));
  EXPECT_FALSE(f.guard->running.load());
  EXPECT_FALSE(f.guard->paste_thread_listening.load());
  // A normal end is no problem.
  EXPECT_EQ(health_of(*f.guard, ProtectionComponent::ClipboardGuard).state, ComponentHealthState::Healthy);

  // Only the paste worker is launched again; the other threads were never stopped.
  f.start();
  ASSERT_TRUE(f.paste.wait_started(2));
  EXPECT_EQ(f.recorder.count("tessaryn-paste-guard"), 2u);
  EXPECT_EQ(f.recorder.count("tessaryn-file-observer-client"), 1u);
  EXPECT_EQ(f.recorder.count("tessaryn-file-dialog-watch"), 1u);
}

TEST(GuardStartUp, ASetUpFailureAfterTheGraceIsAnInternalProblemOfTheClipboardGuard) {
  GuardFixture f;
  // The body never reports listening, so the guard never counts it as running.
  f.paste.listen(false);
  set_paste_protection_enabled(*f.guard, true);
  f.start();
  ASSERT_TRUE(f.paste.wait_started(1));
  // At 31 s the grace is over, so the failure below degrades the component instead of leaving it
  // Starting.
  f.shell->virtual_clock().advance(31s);

  // This sentence classifies as Internal (see the rule table), which is why the last error becomes
  // ipc_detail.
  f.paste.end_with(fail("Clipboard change notifications were refused."));
  ASSERT_TRUE(eventually([&] { return !f.guard->paste_thread_started.load(); }));
  ASSERT_TRUE(eventually([&] {
    return health_of(*f.guard, ProtectionComponent::ClipboardGuard).state == ComponentHealthState::Degraded;
  }));
  const ComponentHealth health = health_of(*f.guard, ProtectionComponent::ClipboardGuard);
  EXPECT_EQ(health.code, ComponentProblemCode::Internal);
  EXPECT_EQ(health.detail, "Clipboard change notifications were refused.");
  EXPECT_EQ(last_error_of(*f.guard), std::string(ipc_detail));
  EXPECT_FALSE(f.guard->running.load());

  // A body that throws counts as a failure too, with its own sentence.
  f.start();
  ASSERT_TRUE(f.paste.wait_started(2));
  f.paste.end_with(Status{}, /*throws=*/true);
  ASSERT_TRUE(eventually([&] {
    return health_of(*f.guard, ProtectionComponent::ClipboardGuard).detail ==
           "The paste protection worker stopped unexpectedly.";
  }));
}

TEST(GuardStartUp, ThreadCreationFailuresGiveTheirSentences) {
  // Set up before the fixture so the warnings from start-up land in the capture.
  testing::CapturedLog log;
  GuardFixture f;
  // Every thread launch is refused with the same reason.
  f.recorder.refuse = {{"tessaryn-file-observer-client", "Resource temporarily unavailable"},
                       {"tessaryn-file-dialog-watch", "Resource temporarily unavailable"},
                       {"tessaryn-paste-guard", "Resource temporarily unavailable"}};
  set_paste_protection_enabled(*f.guard, true);
  // At 1 s, still inside the grace.
  f.shell->virtual_clock().advance(1s);
  f.start();

  // Only the paste worker's failure becomes the last error, with the refusal reason appended after
  // the colon.
  EXPECT_EQ(last_error_of(*f.guard), "The paste protection worker could not start: Resource temporarily unavailable");
  EXPECT_FALSE(f.guard->paste_thread_started.load());
  EXPECT_FALSE(f.guard->running.load());
  // Both flags read true after their refused launches, and the retry below leaves their counts at
  // 1.
  EXPECT_TRUE(f.guard->observer_client_started.load());
  EXPECT_TRUE(f.guard->dialog_watch_started.load());
  // Within the grace the dialog watch's problem keeps it STARTING.
  EXPECT_EQ(health_of(*f.guard, ProtectionComponent::FileDialogWatch).state, ComponentHealthState::Starting);
  bool logged = false;
  for (const std::string& line : log.lines()) {
    // The observer client's failure shows up only as this WARN line carrying the refusal reason.
    if (line.find("WARN tessaryn_desktop_lib::services::accessibility_guard: The file observer client could not "
                  "start.") != std::string::npos &&
        line.find("Resource temporarily unavailable") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // Only the paste guard is tried again.
  f.recorder.refuse.clear();
  f.start();
  EXPECT_EQ(f.recorder.count("tessaryn-file-observer-client"), 1u);
  EXPECT_EQ(f.recorder.count("tessaryn-file-dialog-watch"), 1u);
  EXPECT_EQ(f.recorder.count("tessaryn-paste-guard"), 2u);
}

TEST(GuardStartUp, ADialogWatchThatCannotStartAfterTheGraceIsDegraded) {
  GuardFixture f;
  f.start();  // off: the start time only
  // At 40 s, past the grace, a refused dialog watch degrades at once.
  f.shell->virtual_clock().advance(40s);
  f.recorder.refuse = {{"tessaryn-file-dialog-watch", "no threads"}};
  set_paste_protection_enabled(*f.guard, true);
  f.start();
  const ComponentHealth health = health_of(*f.guard, ProtectionComponent::FileDialogWatch);
  EXPECT_EQ(health.state, ComponentHealthState::Degraded);
  EXPECT_EQ(health.code, ComponentProblemCode::Internal);
  // The detail is the component's own sentence followed by the refusal reason after a colon.
  EXPECT_EQ(health.detail, "The file activity observer could not start: no threads");
}

TEST(GuardStartUp, TheHealthMonitorChecksEveryTwoSecondsWhileOnAndNotifiesOutagesAfterTheGrace) {
  GuardFixture f;
  f.start();
  VirtualClock& clock = f.shell->virtual_clock();
  clock.advance(10s);
  // Off: no look.
  EXPECT_EQ(health_of(*f.guard, ProtectionComponent::PolicyService).state, ComponentHealthState::Starting);

  set_paste_protection_enabled(*f.guard, true);
  // The monitor checks every 2 s while protection is on: at 12 s the service reads ready and
  // becomes Healthy, with no notice because nothing was told before.
  f.policy_ready.store(true);
  clock.advance(2s);
  EXPECT_EQ(health_of(*f.guard, ProtectionComponent::PolicyService).state, ComponentHealthState::Healthy);
  EXPECT_TRUE(f.shell->notifications().empty());

  f.policy_ready.store(false);
  clock.advance(2s);  // 14 s: back to STARTING, told to nobody
  EXPECT_EQ(health_of(*f.guard, ProtectionComponent::PolicyService).state, ComponentHealthState::Starting);
  // At 34 s, past the grace, the not-ready failure degrades with its sentence as detail,
  // classified IpcUnavailable.
  clock.advance(20s);  // 34 s
  ComponentHealth health = health_of(*f.guard, ProtectionComponent::PolicyService);
  EXPECT_EQ(health.state, ComponentHealthState::Degraded);
  EXPECT_EQ(health.detail, "The local policy service is not ready.");
  EXPECT_EQ(health.code, ComponentProblemCode::IpcUnavailable);
  clock.advance(10s);
  // By 44 s exactly one notice has been shown, carrying the IpcUnavailable sentence.
  auto shown = f.shell->notifications();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Local policy service unavailable");
  EXPECT_EQ(shown[0].body, ipc_detail);

  f.policy_ready.store(true);
  // The next check sees the service ready again and shows the one restored notice.
  clock.advance(2s);
  shown = f.shell->notifications();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "Local policy service restored");
  EXPECT_EQ(shown[1].body, "Local policy service is working again.");
}

TEST(GuardStartUp, ThePolicyServiceIsReadyWhileItsClientIsInstalled) {
  auto shell = FakeShell::create();
  auto supervisor = std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", true}, shell->virtual_clock());
  // No client is installed on a new supervisor, and a null supervisor is never ready.
  EXPECT_FALSE(shell->runtime().block_on(native_inspection_ready(supervisor)));
  EXPECT_FALSE(shell->runtime().block_on(native_inspection_ready(nullptr)));
  // Installing a client is enough for readiness.
  supervisor->inspection_client->client = NativeInspectionClient{};
  EXPECT_TRUE(shell->runtime().block_on(native_inspection_ready(supervisor)));
}

TEST(GuardStartUp, TheRestartWatchEndsOnceTheGuardRuns) {
  GuardFixture f;
  f.recorder.refuse = {{"tessaryn-paste-guard", "busy"}};
  set_paste_protection_enabled(*f.guard, true);
  f.start();
  // The paste guard launch was refused, so the guard is not running.
  ASSERT_FALSE(f.guard->running.load());
  // Marks the retry watch as active by hand so that the watch can be seen clearing it.
  f.guard->restart_watch_active.store(true);
  // Restarts with the fixture's parts, so the retries go through the recorder and the scripted
  // body.
  GuardStarter again = [&f](PasteGuardState& guard, std::shared_ptr<Shell> app,
                            std::shared_ptr<DesktopSupervisor> supervisor) {
    start_accessibility_guard(guard, std::move(app), std::move(supervisor), f.parts);
  };
  spawn_detached(f.shell->executor(), retry_accessibility_guard_start(f.guard, f.shell, nullptr, again));
  f.shell->settle();
  f.shell->virtual_clock().advance(3s);
  // One initial attempt plus one retry each second: 1 + 3 = 4 attempts after 3 s.
  EXPECT_EQ(f.recorder.count("tessaryn-paste-guard"), 4u);

  f.recorder.refuse.clear();
  f.shell->virtual_clock().advance(1s);
  // With the refusal gone, the retry at 4 s launches the body.
  ASSERT_TRUE(f.paste.wait_started(1));
  ASSERT_TRUE(eventually([&] { return f.guard->running.load(); }));
  f.shell->virtual_clock().advance(1s);
  // Once the guard runs, the watch clears its active flag.
  EXPECT_FALSE(f.guard->restart_watch_active.load());
  f.shell->virtual_clock().advance(10s);
  // Ten more seconds add no attempts, so the watch has ended.
  EXPECT_EQ(f.recorder.count("tessaryn-paste-guard"), 5u);
}

TEST(GuardStartUp, StandInBodiesWaitForTheirStopAndNeverReport) {
  auto shell = FakeShell::create();
  auto guard = std::make_shared<PasteGuardState>(shell->virtual_clock());
  set_paste_protection_enabled(*guard, true);
  // Default GuardParts are used: no launcher, body or readiness check is injected.
  start_accessibility_guard(*guard, shell, nullptr, GuardParts{});
  shell->settle();
  // Three threads run with protection on: observer client, dialog watch and paste guard.
  EXPECT_EQ(guard->threads.size(), 3u);
  EXPECT_TRUE(guard->paste_thread_started.load());
  // The default paste body never reports listening, so the guard is started but never running.
  EXPECT_FALSE(guard->running.load());
  guard->threads.stop_and_join();
  EXPECT_EQ(guard->threads.size(), 0u);
  // Stopping and joining also clears the paste thread's started flag.
  EXPECT_FALSE(guard->paste_thread_started.load());
  // The clipboard guard never reported, so it still shows STARTING.
  EXPECT_EQ(build_paste_protection_status(*guard).components.back().state, "STARTING");
}

}  // namespace
}  // namespace tessaryn
