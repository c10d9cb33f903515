/*
 * Implements the supervisor's state names, the per-run stop signal and task handle, and the stop
 * sequence. A run's task runs on its own strand through SupervisorTaskHandle, which records its
 * end and wakes joiners. stop_desktop_agent empties the stop-signal slot, then the task slot,
 * waits within bounded timeouts, and only then resets the published status.
 */
#include "protection/desktop_supervisor.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include "protection/packaged_desktop_agent.hpp"
#include "core/status_signal.hpp"

namespace tessaryn {

std::string_view desktop_service_state_name(DesktopServiceState state) {
  switch (state) {
    case DesktopServiceState::Starting:
      return "STARTING";
    case DesktopServiceState::Running:
      return "RUNNING";
    case DesktopServiceState::Degraded:
      return "DEGRADED";
    case DesktopServiceState::Stopped:
      return "STOPPED";
    case DesktopServiceState::CrashLoop:
      return "CRASH_LOOP";
  }
  return "STOPPED";
}

DesktopServiceStatus reset_desktop_agent_state() { return DesktopServiceStatus{}; }

bool is_device_unenrolled_message(std::string_view text) {
  // A substring match, so the sentence may sit inside a longer error text.
  return text.find(device_unenrolled_sentence) != std::string_view::npos;
}

void SupervisorStopSignal::request_stop() {
  // The flag is set before the notify, so a woken waiter re-checks it and sees the stop.
  requested_.store(true);
  notifier_.notify_one();
}

bool SupervisorStopSignal::stop_requested() const { return requested_.load(); }

Task<void> SupervisorStopSignal::wait() {
  while (!requested_.load()) co_await notifier_.wait();
  // Whoever else waits learns it too.
  notifier_.notify_one();
}

struct SupervisorTaskHandle::State {
  explicit State(const Executor& executor) : strand(asio::make_strand(executor)) {}
  // The task and its cancellation signal live on one strand, so an abort never races the task.
  asio::strand<Executor> strand;
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  Notifier done;
};

std::shared_ptr<SupervisorTaskHandle> SupervisorTaskHandle::spawn(const Executor& executor, Task<void> task) {
  auto state = std::make_shared<State>(executor);
  // The completion handler runs whether the task returns, throws or is cancelled. A failure is
  // only logged, and finished is set before the notify so join's loop cannot miss it.
  asio::co_spawn(state->strand, std::move(task),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr error) {
                   if (error) runtime_detail::log_task_failure("tessaryn_desktop_lib::services::desktop_supervisor", error);
                   state->finished.store(true);
                   state->done.notify_one();
                 }));
  return std::make_shared<SupervisorTaskHandle>(state);
}

bool SupervisorTaskHandle::finished() const { return state_->finished.load(); }

Task<void> SupervisorTaskHandle::join() {
  while (!state_->finished.load()) co_await state_->done.wait();
  // Passes the wake-up on, so every joiner returns and not just the first.
  state_->done.notify_one();
}

void SupervisorTaskHandle::abort() {
  // Posted to the strand so the emit is serialised with the task; the finished check skips an emit
  // once the task has ended.
  asio::post(state_->strand, [state = state_] {
    if (!state->finished.load()) state->cancel.emit(asio::cancellation_type::all);
  });
}

DesktopSupervisor::DesktopSupervisor(const PackagedDesktopAgent& packaged, Clock& clock)
    : runtime_path(packaged.runtime_path),
      script_path(packaged.script_path),
      agent_version(packaged.agent_version),
      use_system_ca(packaged.use_system_ca),
      clock(&clock) {}

Task<DesktopServiceStatus> snapshot_desktop_agent_state(std::shared_ptr<DesktopSupervisor> supervisor) {
  auto cell = supervisor->status;
  auto guard = co_await cell->lock.read();
  co_return cell->status;
}

Task<void> stop_desktop_agent(std::shared_ptr<DesktopSupervisor> supervisor) {
  std::shared_ptr<SupervisorStopSignal> sender;
  {
    auto guard = co_await supervisor->stop_sender_lock.lock();
    // Emptying the slot means a second stop finds no signal to raise.
    sender = std::exchange(supervisor->stop_sender, nullptr);
  }
  if (sender) sender->request_stop();

  std::shared_ptr<SupervisorTaskHandle> task;
  {
    auto guard = co_await supervisor->task_lock.lock();
    task = std::exchange(supervisor->task, nullptr);
    if (task) {
      // On false, join did not complete within 10 s; the task is then aborted and given at most 2
      // s more, and the stop goes on whether or not it ended.
      const bool ended = co_await with_timeout(*supervisor->clock, supervisor_stop_limit, task->join());
      if (!ended) {
        task->abort();
        // A task that never reaches a point where it can be cancelled must not hold up the
        // exit, which waits for this stop on the main thread.
        co_await with_timeout(*supervisor->clock, supervisor_abort_limit, task->join());
      }
    }
  }
  // With both slots empty no run existed, so the status is left unchanged and no signal is raised.
  if (!sender && !task) co_return;

  {
    auto cell = supervisor->status;
    auto guard = co_await cell->lock.write();
    // Reset under the write lock, so a snapshot never reads a half-written record.
    cell->status = reset_desktop_agent_state();
  }
  notify_status_changed();
}

}  // namespace tessaryn
