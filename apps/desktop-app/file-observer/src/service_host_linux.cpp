#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "service_host.hpp"

namespace tessaryn::observer {
namespace {

// The foreground process is the service: SIGTERM (and SIGINT from a terminal) is its stop control.
class LinuxServiceHost final : public ServiceHost {
 public:
  explicit LinuxServiceHost(const RunLoopDependencies& loop) : loop_(loop) {}

  bool start_dispatcher() override {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &stops, nullptr) != 0) {
      last_error_ = 1;
      return false;
    }
    std::thread([this, stops] {
      int signal_number = 0;
      while (sigwait(&stops, &signal_number) != 0) {
      }
      handle_observer_service_control(*this, kServiceControlStop);
    }).detach();
    run_observer_service(*this, loop_);
    return true;
  }

  std::uint32_t last_error() override { return last_error_; }
  bool register_control_handler() override { return true; }
  void set_status(const ServiceStatusRecord&) override {}

  void write_error_line(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fputc('\n', stderr);
    std::fflush(stderr);
  }

  [[noreturn]] void exit_process(int code) override { ::_exit(code); }

  std::optional<std::string> console_problem() override {
    if (::geteuid() != 0) return std::string(kConsoleNeedsRoot);
    return std::nullopt;
  }

 private:
  RunLoopDependencies loop_;
  std::uint32_t last_error_ = 0;
};

}  // namespace

std::unique_ptr<ServiceHost> make_system_service_host(const RunLoopDependencies& loop) {
  return std::make_unique<LinuxServiceHost>(loop);
}

}  // namespace tessaryn::observer
