#pragma once
// The program entry of tessaryn-file-observer: the service "TessarynFileObserver" under the
// service manager (Windows) or in the foreground with SIGTERM as its stop control (Linux), or
// with --console the same observation by hand; and the run loop that keeps the trace running.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "pipe.hpp"

namespace tessaryn::observer {

inline constexpr char kObserverServiceName[] = "TessarynFileObserver";
inline constexpr char kNotStartedAsService[] = "Not started as a service. Use --console to observe directly.";
inline constexpr char kConsoleNeedsRoot[] =
    "The file observer needs root on Linux (fanotify and the process connector): start it with sudo.";

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlInterrogate = 4;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

// One SERVICE_STATUS record as sent to the service manager.
struct ServiceStatusRecord {
  std::uint32_t service_type = 0x10;  // own process
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint = 0;
  friend bool operator==(const ServiceStatusRecord&, const ServiceStatusRecord&) = default;
};
inline constexpr ServiceStatusRecord kServiceRunning{0x10, 4, 1, 0, 0, 0, 0};
inline constexpr ServiceStatusRecord kServiceStopped{0x10, 1, 0, 0, 0, 0, 0};

// The operating system's service host.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Runs the dispatcher, which calls run_observer_service on a thread of its own and returns once
  // the service has ended; false when it could not run (then last_error() says why).
  virtual bool start_dispatcher() = 0;
  virtual std::uint32_t last_error() = 0;
  // Registers handle_observer_service_control; false for a failed registration.
  virtual bool register_control_handler() = 0;
  virtual void set_status(const ServiceStatusRecord& status) = 0;
  virtual void write_error_line(std::string_view text) = 0;
  [[noreturn]] virtual void exit_process(int code) = 0;
  // Why a run by hand (--console) cannot observe at all; none when it may.
  virtual std::optional<std::string> console_problem() { return std::nullopt; }
};

// What the run loop uses; the defaults are the system's.
struct RunLoopDependencies {
  std::function<void(std::shared_ptr<ObservationQueue>)> start_pipe_thread;
  std::function<Status(ObservationSink)> run_trace;
  std::function<void(std::string_view)> log;
  std::function<void(std::chrono::seconds)> sleep;
};
RunLoopDependencies system_run_loop_dependencies();

inline constexpr std::chrono::seconds kTraceFirstRetry{5};
inline constexpr std::chrono::seconds kTraceLongestRetry{60};

int start_file_observer(std::span<const std::string_view> arguments, ServiceHost& host,
                        const RunLoopDependencies& loop);
// The real entry over the system's host.
int start_file_observer(int argc, char** argv);

void run_observer_service(ServiceHost& host, const RunLoopDependencies& loop);
void handle_observer_service_control(ServiceHost& host, std::uint32_t control);
void report_observer_service_stopped(ServiceHost& host);
void run_file_observer(const RunLoopDependencies& loop);
bool is_observer_stopping();
void run_observer_pipe_thread(std::shared_ptr<ObservationQueue> queue);

// For tests: clears the stop flag and forgets the status registration.
void reset_observer_service_state();

// The system's host (service_host_win.cpp / service_host_linux.cpp).
std::unique_ptr<ServiceHost> make_system_service_host(const RunLoopDependencies& loop);

}  // namespace tessaryn::observer
