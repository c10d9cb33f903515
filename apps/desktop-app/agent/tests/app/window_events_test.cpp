/*
 * Checks how a wired FakeShell handles window events and the exit event. A close request hides a
 * window rather than destroying or reloading it, and other window events leave the window alone.
 * At exit, a running desktop supervisor is stopped before the process ends. The start_run helper
 * plants a supervisor whose spawned task either waits for its stop signal and records a clean
 * stop, or sleeps an hour of virtual time. So the exit path is checked both for a run that stops
 * when asked and for one that must be aborted within supervisor_stop_limit plus
 * supervisor_abort_limit.
 */
#include "app/window_events.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/app_state.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "agent/tests/app/wired_shell.hpp"
#include "mcp/mcp_scanner.hpp"
#include "guard/accessibility_guard.hpp"
#include "guard/activity_queue.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "trust/mdm_provisioning.hpp"

namespace tessaryn {
namespace {

using namespace std::chrono_literals;
using testing::ClockDriver;
using testing::FakeShell;
using testing::WiredShell;

// Closes both the default "main" window and a second window created here; each must survive hidden
// with the same load count and URL, which shows no reload or navigation happened.
TEST(WindowEvents, ClosingAnyWindowOnlyHidesIt) {
  WiredShell wired;
  ASSERT_TRUE(wired.shell->start());
  ASSERT_TRUE(wired.shell->create_window(WindowSpec{.label = "blocked-app",
                                                    .url = "index.html?view=blocked&app=Chat&reason=launch",
                                                    .title = "Blocked by your organization",
                                                    .width = 420,
                                                    .height = 300}));
  for (const std::string label : {"main", "blocked-app"}) {
    SCOPED_TRACE(label);
    // The state before the close is kept so the load count and URL can be compared after it.
    const auto before = wired.shell->window(label);
    wired.shell->request_close(label);
    const auto after = wired.shell->window(label);
    ASSERT_TRUE(after) << "the window was destroyed";
    EXPECT_FALSE(after->visible);
    EXPECT_EQ(after->loads, before->loads);
    EXPECT_EQ(after->url, before->url);
  }
  // Shown again, it is the same page.
  ASSERT_TRUE(wired.shell->show_window("main"));
  // A load count of 1 after showing means the page loaded at start is reused, not loaded a second
  // time.
  EXPECT_EQ(wired.shell->window("main")->loads, 1u);
}

// Even when hiding is made to fail, the window still exists and stays visible: the close is
// prevented whatever the hide result.
TEST(WindowEvents, CloseIsCancelledEvenWhenHidingFails) {
  WiredShell wired;
  ASSERT_TRUE(wired.shell->start());
  wired.shell->set_hide_result(fail("The window system refused."));
  wired.shell->request_close("main");
  ASSERT_TRUE(wired.shell->window("main"));
  EXPECT_TRUE(wired.shell->window("main")->visible);
}

TEST(WindowEvents, OtherWindowEventsAreIgnored) {
  WiredShell wired;
  ASSERT_TRUE(wired.shell->start());
  // Destroyed is among the ignored kinds: it too must leave close_prevented false and the window
  // visible.
  for (auto kind : {WindowEventKind::Moved, WindowEventKind::Resized, WindowEventKind::Focused,
                    WindowEventKind::ThemeChanged, WindowEventKind::Destroyed}) {
    WindowEvent event(kind);
    // The handler is called directly rather than through the shell so that close_prevented can be
    // read from this event object afterwards.
    handle_window_event(wired.shell, "main", event);
    EXPECT_FALSE(event.close_prevented());
  }
  EXPECT_TRUE(wired.shell->window("main")->visible);
}

// With no supervisor in the state, delivering the exit passes the requested code 0 through exactly
// once.
TEST(ExitEvent, WithoutSupervisorEndsAtOnce) {
  WiredShell wired;
  ASSERT_TRUE(wired.shell->start(handle_run_event));
  wired.shell->request_exit(0);
  ASSERT_TRUE(wired.shell->deliver_exit());
  EXPECT_EQ(wired.shell->exit_requests(), std::vector<int>{0});
}

// stopped_cleanly is shared with the task body, so the test can still read whether the stop branch
// finished after the supervisor has dropped its task.
struct RunningSupervisor {
  std::shared_ptr<DesktopSupervisor> supervisor;
  std::shared_ptr<std::atomic<bool>> stopped_cleanly = std::make_shared<std::atomic<bool>>(false);
};

// A supervisor with a run: one that ends when asked to, or one that ignores the request.
RunningSupervisor start_run(WiredShell& wired, bool honours_stop) {
  RunningSupervisor running;
  running.supervisor = std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{"/opt/runtime.exe", "/opt/sidecar.cjs", "1.0.0", false}, wired.shell->virtual_clock());
  // Storing the signal as the supervisor's stop_sender is what lets a stop of the supervisor reach
  // the wait in the body below.
  auto signal = std::make_shared<SupervisorStopSignal>();
  running.supervisor->stop_sender = signal;
  // Everything the coroutine needs arrives as parameters rather than lambda captures: parameters
  // are copied into the coroutine frame, while captures live in the lambda object, which is gone
  // once this statement ends.
  auto body = [](std::shared_ptr<SupervisorStopSignal> stop, bool honours, AsyncClock& clock,
                 std::shared_ptr<std::atomic<bool>> clean, std::weak_ptr<FakeShell> shell) -> Task<void> {
    if (honours) {
      co_await stop->wait();
      // What a sidecar's drain and shutdown would report; the shell is not waited for. The run
      // never keeps the shell alive: ending it on one of its own threads would be a fault.
      if (auto app = shell.lock()) (void)app->emit("app-status", nlohmann::ordered_json::object());
      clean->store(true);
    } else {
      // One hour of virtual time is far past the bound, so only an abort ends this run.
      co_await clock.sleep_for(std::chrono::hours(1));
    }
  };
  running.supervisor->task = SupervisorTaskHandle::spawn(
      wired.shell->executor(),
      body(signal, honours_stop, wired.shell->virtual_clock(), running.stopped_cleanly, wired.shell));
  {
    // Marking the status Running and protected lets the exit test see it reset afterwards, and
    // gives the ignored-events test a state to check as unchanged.
    auto cell = running.supervisor->status;
    cell->status.state = DesktopServiceState::Running;
    cell->status.protection = "protected";
  }
  // Publishing the supervisor into the state's cell is what lets handle_run_event find it at exit.
  wired.state.desktop_supervisor->write(running.supervisor);
  return running;
}

TEST(ExitEvent, StopsTheSupervisorBeforeTheProcessEnds) {
  WiredShell wired(FakeShell::Options{.multi_thread = true});
  ASSERT_TRUE(wired.shell->start(handle_run_event));
  auto running = start_run(wired, true);
  // Drains any status wakeup left from start, so the check after the exit sees only one caused by
  // the stop.
  testing::take_status_wakeup(*wired.shell);

  const SteadyTime before = wired.shell->virtual_clock().steady_now();
  wired.shell->request_exit(0);
  ASSERT_TRUE(wired.shell->deliver_exit());

  EXPECT_TRUE(running.stopped_cleanly->load());
  // No virtual time may pass: a run that honours the stop ends without any bound being waited out.
  EXPECT_EQ(wired.shell->virtual_clock().steady_now(), before);
  EXPECT_EQ(running.supervisor->status->status, reset_desktop_agent_state());
  EXPECT_TRUE(testing::take_status_wakeup(*wired.shell));
  EXPECT_EQ(running.supervisor->task, nullptr);
  // Exactly one emitted event, the app-status the body sends on its way out.
  EXPECT_EQ(wired.shell->emitted().size(), 1u);
}

// A run that never ends by itself is aborted once the bound has passed, and the exit returns.
TEST(ExitEvent, AnUnresponsiveRunIsAbortedWithinTheBound) {
  WiredShell wired(FakeShell::Options{.multi_thread = true});
  ASSERT_TRUE(wired.shell->start(handle_run_event));
  auto running = start_run(wired, false);

  // The driver gets the virtual clock and the combined bound of both limits; finish reports how
  // much virtual time the exit took.
  ClockDriver driver(wired.shell->virtual_clock(), supervisor_stop_limit + supervisor_abort_limit);
  wired.shell->request_exit(0);
  ASSERT_TRUE(wired.shell->deliver_exit());
  const auto took = driver.finish();

  // The bound was waited out, then the run was aborted.
  EXPECT_GE(took, supervisor_stop_limit);
  EXPECT_LE(took, supervisor_stop_limit + supervisor_abort_limit);
  // An aborted run never reaches the store in the body, yet its status still ends as Stopped.
  EXPECT_FALSE(running.stopped_cleanly->load());
  EXPECT_EQ(running.supervisor->status->status.state, DesktopServiceState::Stopped);
}

TEST(ExitEvent, OtherRunEventsAreIgnored) {
  WiredShell wired(FakeShell::Options{.multi_thread = true});
  ASSERT_TRUE(wired.shell->start(handle_run_event));
  auto running = start_run(wired, true);
  // ExitRequested is in the list: the request alone must not stop the supervisor; only the
  // delivered exit does.
  for (auto kind : {RunEventKind::Ready, RunEventKind::ExitRequested, RunEventKind::WindowEvent,
                    RunEventKind::TrayEvent, RunEventKind::LoopIteration}) {
    handle_run_event(wired.shell, RunEvent{kind, 0});
  }
  EXPECT_FALSE(running.stopped_cleanly->load());
  EXPECT_EQ(running.supervisor->status->status.state, DesktopServiceState::Running);
  // Let the run end so the shell can go.
  wired.shell->runtime().block_on(stop_desktop_agent(running.supervisor));
  EXPECT_TRUE(running.stopped_cleanly->load());
}

}  // namespace
}  // namespace tessaryn
