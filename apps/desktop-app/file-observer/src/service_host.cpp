#include "service_host.hpp"

#include <algorithm>
#include <thread>

#include "filter.hpp"
#include "service_log.hpp"

namespace tessaryn::observer {
namespace {

// Written by the control handler's thread, read by the service thread.
std::atomic<bool> g_stopping{false};
// Whether a status handle is held (service mode); absent in console mode.
std::atomic<bool> g_status_registered{false};

}  // namespace

bool is_observer_stopping() { return g_stopping.load(std::memory_order_relaxed); }

void reset_observer_service_state() {
  g_stopping.store(false);
  g_status_registered.store(false);
}

void report_observer_service_stopped(ServiceHost& host) {
  if (g_status_registered.load()) host.set_status(kServiceStopped);
}

void handle_observer_service_control(ServiceHost& host, std::uint32_t control) {
  if (control != kServiceControlStop && control != kServiceControlShutdown) return;
  g_stopping.store(true, std::memory_order_relaxed);
  report_observer_service_stopped(host);
  // The trace session is left to the system (the next start takes it over); queued lines go.
  host.exit_process(0);
}

void run_observer_service(ServiceHost& host, const RunLoopDependencies& loop) {
  if (!host.register_control_handler()) return;
  g_status_registered.store(true);
  host.set_status(kServiceRunning);
  run_file_observer(loop);
  host.set_status(kServiceStopped);
}

void run_observer_pipe_thread(std::shared_ptr<ObservationQueue> queue) {
  auto system = make_system_pipe();
  serve_observer_pipe(std::move(queue), *system);
}

void run_file_observer(const RunLoopDependencies& loop) {
  auto queue = std::make_shared<ObservationQueue>();
  loop.start_pipe_thread(queue);
  ObservationSink sink = make_observation_sink(queue);
  std::chrono::seconds delay = kTraceFirstRetry;
  for (;;) {
    loop.log(kLogTraceStarting);
    const Status result = loop.run_trace(sink);
    if (result) {
      loop.log(kLogTraceEnded);
    } else {
      loop.log(log_trace_failed(result.error()));
    }
    if (is_observer_stopping()) {
      loop.log(kLogServiceStopping);
      return;
    }
    loop.sleep(delay);
    delay = std::min(delay * 2, std::chrono::seconds(kTraceLongestRetry));
  }
}

RunLoopDependencies system_run_loop_dependencies() {
  RunLoopDependencies loop;
  loop.start_pipe_thread = [](std::shared_ptr<ObservationQueue> queue) {
    // Detached at once and never joined; a thread that cannot be made ends the process.
    std::thread(run_observer_pipe_thread, std::move(queue)).detach();
  };
  loop.run_trace = [](ObservationSink sink) { return run_observation_trace(std::move(sink)); };
  loop.log = [](std::string_view message) { append_observer_log(message); };
  loop.sleep = [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); };
  return loop;
}

int start_file_observer(std::span<const std::string_view> arguments, ServiceHost& host,
                        const RunLoopDependencies& loop) {
  if (std::find(arguments.begin(), arguments.end(), std::string_view("--console")) != arguments.end()) {
    // Whoever started it by hand learns why nothing will be observed, rather than a silent retry.
    if (auto problem = host.console_problem()) {
      host.write_error_line(*problem);
      host.exit_process(1);
    }
    run_file_observer(loop);
    return 0;
  }
  if (host.start_dispatcher()) return 0;
  if (host.last_error() == 0) return 0;
  host.write_error_line(kNotStartedAsService);
  host.exit_process(1);
  return 1;
}

int start_file_observer(int argc, char** argv) {
  std::vector<std::string_view> arguments(argv, argv + argc);
  const RunLoopDependencies loop = system_run_loop_dependencies();
  auto host = make_system_service_host(loop);
  return start_file_observer(arguments, *host, loop);
}

}  // namespace tessaryn::observer
