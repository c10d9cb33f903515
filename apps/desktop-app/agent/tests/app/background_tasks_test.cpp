/*
 * Tests the app's background tasks on a single-thread runtime that a virtual clock drives. Each
 * test fills a BackgroundTaskServices table with recording operations, spawns one task detached,
 * advances the clock, and checks when each operation started and which lines were logged.
 * TasksHarness owns the runtime, clock, app state, services and an in-memory log sink.
 * TimedOperation supplies service calls that note their start time and take a chosen virtual
 * duration. The periodic tests pin the schedule: the first tick, how a slow call shifts later
 * ticks, and one warning per failure while the task keeps running. The start-up tests pin call
 * order, the state directory passed on, and which lines appear.
 */
#include "app/background_tasks.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/logging.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "mcp/mcp_scanner.hpp"
#include "guard/accessibility_guard.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/activity_queue.hpp"
#include "trust/mdm_provisioning.hpp"
#include "app/program.hpp"
#include "testing/support/virtual_clock.hpp"

using namespace std::chrono_literals;

namespace tessaryn {
namespace {

using testing::FakeShell;


// A runtime that runs only when the virtual clock moves or the test settles it. The clock is
// declared last so that it goes first: tasks parked on it are handed back to a live runtime.
struct TasksHarness {
  // Members are destroyed in reverse order, so the runtime outlives every other member of the
  // harness.
  std::unique_ptr<Runtime> rt = Runtime::current_thread(1).value();
  VirtualClock clock;
  // The state is handed the virtual clock, so any time it reads moves only when the test advances
  // that clock.
  AppState state = create_app_state("event-queue.json", clock);
  std::shared_ptr<BackgroundTaskServices> services = std::make_shared<BackgroundTaskServices>();
  std::shared_ptr<MemorySink> log = std::make_shared<MemorySink>();
  // Every expected start time in these tests counts from this instant, so 0s means the moment the
  // harness was built.
  SteadyTime start = clock.steady_now();

  TasksHarness() {
    // Each clock advance runs the runtime until idle, so tasks woken by a timer have finished
    // their step before advance returns.
    clock.set_settle([this] { rt->run_until_idle(); });
    // The filter is set to trace, so a line at any level reaches the sink; a test that expects no
    // lines therefore proves nothing was logged at all.
    install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), log, clock));
  }
  ~TasksHarness() {
    // The global logger and the settle hook are cleared while the runtime and sink still exist, so
    // nothing later calls into them.
    install_logger(nullptr);
    clock.set_settle({});
  }

  Clock::Duration elapsed() const { return clock.steady_now() - start; }
  void settle() { rt->run_until_idle(); }
  std::vector<std::string> lines() const { return log->lines(); }

  // The supervisor is written into the state and also returned, so the test and the task under
  // test share one object.
  std::shared_ptr<DesktopSupervisor> add_supervisor() {
    auto supervisor =
        std::make_shared<DesktopSupervisor>(PackagedDesktopAgent{"runtime.exe", "sidecar.cjs", "1.0.0", false}, clock);
    state.desktop_supervisor->write(supervisor);
    return supervisor;
  }
};

// An operation that records when each call started and takes `durations[i]` (the last entry
// repeats) on the virtual clock before it answers `outcome`.
struct TimedOperation {
  // Not owned. The clock must outlive every task the operation creates.
  AsyncClock* clock = nullptr;
  SteadyTime origin;
  // Indexed by call number, with the last entry reused for every later call.
  std::vector<Clock::Duration> durations{0s};
  Status outcome;
  // Shared, so every copy of the operation appends to the one vector the test reads.
  std::shared_ptr<std::vector<Clock::Duration>> starts = std::make_shared<std::vector<Clock::Duration>>();

  std::function<Task<Status>(AppState)> as_operation() const {
    // Each field is captured by value, except that starts shares its vector. The AppState argument
    // is ignored.
    return [clock = clock, origin = origin, durations = durations, outcome = outcome, starts = starts](AppState) {
      return call(clock, origin, durations, outcome, starts);
    };
  }
  // Parameters are taken by value so they live in the coroutine frame. The calling lambda returns
  // at once, and references to its captures would dangle.
  static Task<Status> call(AsyncClock* clock, SteadyTime origin, std::vector<Clock::Duration> durations, Status outcome,
                           std::shared_ptr<std::vector<Clock::Duration>> starts) {
    // The call index is read before the push. With durations {90s, 0s}, call 0 waits 90 s and
    // every later call waits 0 s.
    const std::size_t i = starts->size();
    starts->push_back(clock->steady_now() - origin);
    co_await clock->sleep_for(durations[std::min(i, durations.size() - 1)]);
    co_return outcome;
  }
};

using tessaryn::testing::keep_until_exit;

// Turns a braced list into a vector, because EXPECT_EQ cannot take a braced list directly.
std::vector<Clock::Duration> at(std::initializer_list<Clock::Duration> list) { return list; }

TEST(BackgroundTasks, PostureReportsStartAfterFiveSecondsAndALateReportDelaysTheGrid) {
  auto shell = FakeShell::create();
  ShellBuilder builder;
  // The task reads its state through the shell, so the shell is given a managed state built on its
  // own clock.
  builder.managed_state = std::make_shared<AppState>(create_app_state("event-queue.json", shell->clock()));
  shell->install(std::move(builder));
  auto log = std::make_shared<MemorySink>();
  install_logger(std::make_shared<Logger>(LogFilter::parse("trace"), log, shell->clock()));

  // The first call takes 90 s and every later one returns at once. All of them fail.
  TimedOperation report{&shell->clock(), shell->clock().steady_now(), {90s, 0s}, fail("The control plane is unreachable.")};
  auto services = std::make_shared<BackgroundTaskServices>();
  services->report_endpoint_posture = report.as_operation();

  spawn_detached(shell->runtime(), report_posture_periodically(shell, services));
  shell->settle();
  // This is one millisecond short of the first tick, so no call may have started yet.
  shell->virtual_clock().advance(4999ms);
  EXPECT_TRUE(report.starts->empty());
  // First at 5 s; it takes 90 s, so the tick due at 65 s fires at 95 s and the next comes a
  // full period after that.
  shell->virtual_clock().advance(215s - 4999ms);
  // The total advance is exactly 215 s, so the fourth call, due at 215 s, is included.
  EXPECT_EQ(*report.starts, at({5s, 95s, 155s, 215s}));

  // Every failure is one warning, and the task goes on.
  const auto lines = log->lines();
  // Four calls give four warnings. The call at 215 s takes 0 s, so its failure is logged before
  // advance returns.
  ASSERT_EQ(lines.size(), 4u) << log->text();
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" WARN tessaryn_desktop_lib: Endpoint posture reporting failed: The control plane is "
                        "unreachable.\n"),
              std::string::npos)
        << line;
  }
  // The logger is removed before the shell is handed on, so no later line reaches this test's
  // sink.
  install_logger(nullptr);
  keep_until_exit(std::move(shell));
}

TEST(BackgroundTasks, RevocationRetryCatchesUpMissedTicksBackToBackOnTheGrid) {
  TasksHarness h;
  // The first pass takes 130 s. Every later pass returns at once and succeeds.
  TimedOperation revoke{&h.clock, h.start, {130s, 0s}, Status{}};
  h.services->self_revoke_endpoint = revoke.as_operation();
  int reads = 0;
  h.services->revocation_pending_missing = [&reads] {
    ++reads;
    return false;  // a value is stored
  };
  spawn_detached(*h.rt, retry_revocation_confirmation(h.state, h.clock, h.services));
  h.settle();
  // The advance ends exactly on the tick at 240 s, so that tick is counted.
  h.clock.advance(240s);
  // The first pass takes 130 s: the ticks due at 60 s and 120 s fire at once after it, then
  // the 60-second grid of the first tick holds.
  EXPECT_EQ(*revoke.starts, at({0s, 130s, 130s, 180s, 240s}));
  // The entry is read once per tick. It is never missing here, so each of the five reads leads to
  // a call.
  EXPECT_EQ(reads, 5);
  // A successful revocation logs nothing.
  EXPECT_TRUE(h.lines().empty()) << h.log->text();
}

TEST(BackgroundTasks, RevocationRetryRunsUnlessTheEntryIsMissing) {
  struct Case {
    const char* name;
    bool missing;
    Status outcome;
    std::vector<Clock::Duration> expected_calls;
    std::size_t expected_warnings;
  };
  // The advance of 200 s covers the ticks at 0, 60, 120 and 180 s, which is four calls. The next
  // tick, at 240 s, falls outside it.
  const std::vector<Case> cases = {
      {"entry missing: no call", true, Status{}, {}, 0},
      {"entry stored, revoke succeeds: a call every tick", false, Status{}, {0s, 60s, 120s, 180s}, 0},
      {"store locked, revoke fails: a call and a warning every 60 s",
       false,
       fail("The operating-system credential store is locked or access was denied."),
       {0s, 60s, 120s, 180s},
       4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TasksHarness h;
    // A duration of 0 s makes every call finish at the instant it starts.
    TimedOperation revoke{&h.clock, h.start, {0s}, c.outcome};
    h.services->self_revoke_endpoint = revoke.as_operation();
    // The flag is captured by value, so it stays fixed for the whole case.
    h.services->revocation_pending_missing = [missing = c.missing] { return missing; };
    spawn_detached(*h.rt, retry_revocation_confirmation(h.state, h.clock, h.services));
    h.settle();
    h.clock.advance(200s);
    EXPECT_EQ(*revoke.starts, c.expected_calls);
    const auto lines = h.lines();
    ASSERT_EQ(lines.size(), c.expected_warnings) << h.log->text();
    // For the two cases without warnings the loop never runs, so error() is only taken from the
    // failing outcome.
    for (const auto& line : lines) {
      EXPECT_NE(line.find(" WARN tessaryn_desktop_lib: Endpoint revocation confirmation remains pending: " +
                          c.outcome.error() + "\n"),
                std::string::npos)
          << line;
    }
  }
}

TEST(BackgroundTasks, RevocationEntryWrittenLaterIsPickedUpAtTheNextTick) {
  TasksHarness h;
  TimedOperation revoke{&h.clock, h.start, {0s}, Status{}};
  h.services->self_revoke_endpoint = revoke.as_operation();
  bool missing = true;
  // The flag is captured by reference, so the test can change it while the task runs.
  h.services->revocation_pending_missing = [&missing] { return missing; };
  spawn_detached(*h.rt, retry_revocation_confirmation(h.state, h.clock, h.services));
  h.settle();
  // This covers the ticks at 0 s and 60 s. Both see the entry missing.
  h.clock.advance(70s);
  EXPECT_TRUE(revoke.starts->empty());
  missing = false;
  // The clock now stands at 120 s. That tick rereads the flag, which shows the flag is checked on
  // every tick rather than once.
  h.clock.advance(50s);
  EXPECT_EQ(*revoke.starts, at({120s}));
}

// Records the start of the desktop agent and answers `outcome`.
struct StartRecorder {
  Status outcome;
  std::shared_ptr<std::vector<std::filesystem::path>> dirs = std::make_shared<std::vector<std::filesystem::path>>();
  // Null unless the test passes one, so by default a start does not appear in the shared call
  // order.
  std::shared_ptr<std::vector<std::string>> order = nullptr;

  auto operation() const {
    // The credentials argument is ignored; only the supervisor and the directory are recorded.
    return [outcome = outcome, dirs = dirs, order = order](std::shared_ptr<DesktopSupervisor> supervisor,
                                                          std::shared_ptr<DesktopAgentCredentials>,
                                                          std::filesystem::path dir) -> Task<Status> {
      return call(outcome, dirs, order, std::move(supervisor), std::move(dir));
    };
  }
  // Parameters are taken by value for the same reason as in TimedOperation::call: the calling
  // lambda returns before the task runs.
  static Task<Status> call(Status outcome, std::shared_ptr<std::vector<std::filesystem::path>> dirs,
                           std::shared_ptr<std::vector<std::string>> order,
                           std::shared_ptr<DesktopSupervisor> supervisor, std::filesystem::path dir) {
    // Every start should receive a supervisor.
    EXPECT_NE(supervisor, nullptr);
    dirs->push_back(std::move(dir));
    if (order) order->push_back("start");
    co_return outcome;
  }
};

// Appends "resume" to the vector that StartRecorder also writes, so a test can check which call
// came first.
Task<Result<bool>> resume_call(Result<bool> outcome, std::shared_ptr<std::vector<std::string>> order) {
  order->push_back("resume");
  co_return outcome;
}
auto resume_recorder(Result<bool> outcome, std::shared_ptr<std::vector<std::string>> order) {
  return [outcome, order](AppState) -> Task<Result<bool>> { return resume_call(outcome, order); };
}

TEST(BackgroundTasks, StartFailureIsOneErrorLineAndActivationStillRuns) {
  TasksHarness h;
  auto order = std::make_shared<std::vector<std::string>>();
  // The start fails, and the resume below fails as well.
  StartRecorder start{.outcome = fail("The desktop-agent state directory could not be created."), .order = order};
  h.services->start_desktop_agent = start.operation();
  h.services->resume_pending_service_activation = resume_recorder(fail("The control plane is unreachable."), order);
  // The flag is set beforehand so the test can show that a failed start does not clear it.
  h.state.paste_guard->enabled = true;

  spawn_detached(*h.rt, start_agent_and_activate_services(h.add_supervisor(), std::make_shared<DesktopAgentCredentials>(),
                                                          "/state", h.state, h.services));
  h.settle();
  EXPECT_EQ(*order, (std::vector<std::string>{"start", "resume"}));
  // The task appends "desktop-agent" to the directory it is given.
  EXPECT_EQ(*start.dirs, std::vector<std::filesystem::path>{std::filesystem::path("/state") / "desktop-agent"});
  EXPECT_TRUE(h.state.paste_guard->enabled) << "the task leaves the guard's flag alone";
  const auto lines = h.lines();
  // One ERROR line comes from the failed start and one WARN line from the failed resume. The
  // start's failure does not stop the resume.
  ASSERT_EQ(lines.size(), 2u) << h.log->text();
  EXPECT_NE(lines[0].find("ERROR tessaryn_desktop_lib: Desktop agent failed closed: The desktop-agent state directory "
                          "could not be created.\n"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(" WARN tessaryn_desktop_lib: Pending endpoint service activation remains incomplete: "
                          "The control plane is unreachable.\n"),
            std::string::npos)
      << lines[1];
}

TEST(BackgroundTasks, StartUpTasksRunTheActivationOnceAndLogOnlyItsFailure) {
  using Task3 = std::function<Task<void>(TasksHarness&)>;
  struct Case {
    const char* name;
    // Builds the start-up task to spawn. The case takes the harness so the task can reach the
    // harness's state and services.
    Task3 spawn;
  };
  const std::vector<Case> cases = {
      {"start succeeds",
       [](TasksHarness& h) {
         return start_agent_and_activate_services(h.add_supervisor(), std::make_shared<DesktopAgentCredentials>(),
                                                  "/state", h.state, h.services);
       }},
      {"without agent", [](TasksHarness& h) { return activate_services_without_agent(h.state, h.services); }},
      {"unconfigured", [](TasksHarness& h) { return activate_services_unconfigured(h.state, h.services); }},
  };
  for (const Case& c : cases) {
    for (const bool fails : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (fails ? ", activation fails" : ", nothing to activate"));
      TasksHarness h;
      auto order = std::make_shared<std::vector<std::string>>();
      // A default StartRecorder succeeds and has no order vector, so even the case where the start
      // succeeds records only "resume".
      h.services->start_desktop_agent = StartRecorder{}.operation();
      h.services->resume_pending_service_activation =
          resume_recorder(fails ? Result<bool>(fail("The grant could not be activated.")) : Result<bool>(false), order);
      spawn_detached(*h.rt, c.spawn(h));
      // Ten minutes on the clock show that the activation runs once and is never retried.
      h.clock.advance(10min);
      EXPECT_EQ(*order, std::vector<std::string>{"resume"});
      const auto lines = h.lines();
      if (!fails) {
        EXPECT_TRUE(lines.empty()) << h.log->text();
      } else {
        ASSERT_EQ(lines.size(), 1u) << h.log->text();
        EXPECT_NE(lines[0].find(" WARN tessaryn_desktop_lib: Pending endpoint service activation remains incomplete: "
                                "The grant could not be activated.\n"),
                  std::string::npos);
      }
    }
  }
}

TEST(BackgroundTasks, LaunchDesktopAgentSwitchesTheGuardOnOnlyOnSuccess) {
  struct Case {
    const char* name;
    bool supervisor;
    bool state_dir;
    Status start;
    bool guard_before;
    Status expected;
    bool guard_after;
    bool started;
  };
  // Each row lists: name, supervisor present, state directory set, start outcome, guard flag
  // before, expected result, guard flag after, and whether start was called. Only the two success
  // rows turn the guard on; every failing row leaves it as it was.
  const Case cases[] = {
      {"no supervisor", false, true, Status{}, false, fail("The packaged desktop-agent supervisor is unavailable."),
       false, false},
      {"no supervisor, guard on", false, true, Status{}, true,
       fail("The packaged desktop-agent supervisor is unavailable."), true, false},
      {"no state directory", true, false, Status{}, false, fail("The desktop-agent state path is unavailable."), false,
       false},
      {"start fails", true, true, fail("The device state directory exceeds the security inspection limit."), false,
       fail("The device state directory exceeds the security inspection limit."), false, true},
      {"success", true, true, Status{}, false, Status{}, true, true},
      {"success, guard already on", true, true, Status{}, true, Status{}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TasksHarness h;
    StartRecorder start{.outcome = c.start};
    if (c.supervisor) h.add_supervisor();
    // The state directory is written only when the case asks for one. Its absence produces the
    // error about the unavailable state path.
    if (c.state_dir) h.state.state_dir->write(std::filesystem::path("/roaming/com.tessaryn.desktop"));
    h.state.paste_guard->enabled = c.guard_before;
    const Status result =
        h.rt->block_on(launch_desktop_agent(h.state, std::make_shared<DesktopAgentCredentials>(), start.operation()));
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(h.state.paste_guard->enabled.load(), c.guard_after);
    if (c.started) {
      EXPECT_EQ(*start.dirs, std::vector<std::filesystem::path>{std::filesystem::path("/roaming/com.tessaryn.desktop") /
                                                               "desktop-agent"});
    } else {
      EXPECT_TRUE(start.dirs->empty());
    }
    // Failures are only returned here. The logging belongs to the background tasks that call this.
    EXPECT_TRUE(h.lines().empty()) << "launch_desktop_agent logs nothing: " << h.log->text();
  }
}

TEST(BackgroundTasks, ProtectedPastePostureIsOneReportLoggedUnderTheCommandsTarget) {
  TasksHarness h;
  TimedOperation report{&h.clock, h.start, {0s}, fail("Posture could not be collected.")};
  h.services->report_endpoint_posture = report.as_operation();
  spawn_detached(*h.rt, report_protected_paste_posture(h.state, h.services));
  // Five minutes pass with a single call, which shows this report is one-shot and not periodic.
  h.clock.advance(5min);
  EXPECT_EQ(*report.starts, at({0s}));
  const auto lines = h.lines();
  ASSERT_EQ(lines.size(), 1u) << h.log->text();
  // This line is logged under the commands target, not under the library's root target.
  EXPECT_NE(lines[0].find(" WARN tessaryn_desktop_lib::commands: Protected-paste posture reporting failed: Posture "
                          "could not be collected.\n"),
            std::string::npos)
      << lines[0];
}

TEST(BackgroundTasks, BoundSlotsRunTheseTasksOverTheGivenServices) {
  TasksHarness h;
  auto services = std::make_shared<BackgroundTaskServices>();
  TimedOperation revoke{&h.clock, h.start, {0s}, Status{}};
  services->self_revoke_endpoint = revoke.as_operation();
  services->revocation_pending_missing = [] { return false; };
  auto order = std::make_shared<std::vector<std::string>>();
  services->resume_pending_service_activation = resume_recorder(false, order);
  AgentOperations table;
  // Fills the table's slots with tasks bound to these services and this clock. setup_tray is
  // checked because the binding fills it as well.
  bind_background_tasks(table, services, h.clock);
  ASSERT_TRUE(table.setup_tray);

  spawn_detached(*h.rt, table.retry_revocation_confirmation(h.state));
  spawn_detached(*h.rt, table.activate_services_unconfigured(h.state));
  // The revocation runs at 0 s and at 60 s. The activation runs once.
  h.clock.advance(60s);
  EXPECT_EQ(*revoke.starts, at({0s, 60s}));
  EXPECT_EQ(*order, std::vector<std::string>{"resume"});

  // The other start-up slots and the protected-paste report reach the same services.
  TimedOperation report{&h.clock, h.start, {0s}, Status{}};
  // The report is set after the binding and is still reached, so the bound slots read the shared
  // services object when they run.
  services->report_endpoint_posture = report.as_operation();
  spawn_detached(*h.rt, table.activate_services_without_agent(h.state));
  spawn_detached(*h.rt, table.report_protected_paste_posture(h.state));
  h.settle();
  EXPECT_EQ(*order, (std::vector<std::string>{"resume", "resume"}));
  // The report starts at 60 s because the clock already stands there and its origin is the harness
  // start.
  EXPECT_EQ(*report.starts, at({60s}));
}

}  // namespace
}  // namespace tessaryn
