#pragma once
// A supervisor wired to the fake sidecar (a real child process) on a multi-threaded runtime,
// with a virtual clock that a pacer moves at the pace of real time, so that short waits (the
// ready polls) behave as in production while the tests jump over the long ones (restart
// delays, the 8 s exit wait) instead of sleeping through them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "testing/support/virtual_clock.hpp"
#include "base/runtime.hpp"
#include "sidecar/sidecar_control.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "testing/support/test_support.hpp"
#include "trust/mdm_provisioning.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace tessaryn::testing {

using namespace std::chrono_literals;

inline std::filesystem::path fake_sidecar_path() {
#ifdef _WIN32
  return executable_dir() / "tessaryn-fake-sidecar.exe";
#else
  return executable_dir() / "tessaryn-fake-sidecar";
#endif
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Moves a virtual clock along with real time; jump() skips ahead at once. While held, only
// the holder moves it, so that a waiter sees every state between two of its own steps.
class Pacer {
 public:
  explicit Pacer(VirtualClock& clock) : clock_(clock) {
    thread_ = std::thread([this] {
      auto last = std::chrono::steady_clock::now();
      while (!stop_.load()) {
        std::this_thread::sleep_for(1ms);
        const auto now = std::chrono::steady_clock::now();
        if (!held_.load()) clock_.advance(now - last);
        last = now;
      }
    });
  }
  void hold(bool held) { held_.store(held); }
  ~Pacer() {
    stop_.store(true);
    thread_.join();
  }
  void jump(Clock::Duration duration) { clock_.advance(duration); }

 private:
  VirtualClock& clock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> held_{false};
  std::thread thread_;
};

inline bool process_alive(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!process) return false;
  const bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
#else
  // A reaped child is gone; a zombie would mean nobody waited for it.
  return ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

inline void kill_process(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process) {
    TerminateProcess(process, 9);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Open descriptors (Linux) or handles (Windows) of this process.
inline long open_handle_count() {
#ifdef _WIN32
  // Probed one by one: Wine answers GetProcessHandleCount with 0.
  long count = 0;
  for (std::uintptr_t value = 4; value < (1u << 20); value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
#else
  long count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir)) ++count;
    ::closedir(dir);
  }
  return count;
#endif
}

class SidecarHarness {
 public:
  explicit SidecarHarness(std::string_view name, SupervisorServices services = {})
      : dir_(scratch_dir(name)), runtime_(Runtime::multi_thread(2, 2).value()) {
    services.clock = &clock_;
    // The policy service's envelopes carry real wall-clock times.
    auto http = std::make_shared<NativeHttpSettings>();
    http->clock = &real_clock();
    services.native_http = std::move(http);
    PackagedDesktopAgent packaged{fake_sidecar_path(), scenario_path(), "1.4.2", false};
    supervisor_ = std::make_shared<DesktopSupervisor>(packaged, std::move(services));
    pacer_ = std::make_unique<Pacer>(clock_);
  }
  ~SidecarHarness() {
    stop();
    pacer_.reset();
    supervisor_.reset();
    runtime_->shutdown();
  }

  std::filesystem::path dir() const { return dir_; }
  std::filesystem::path scenario_path() const { return dir_ / "scenario.json"; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  std::shared_ptr<DesktopSupervisor> supervisor() const { return supervisor_; }
  Runtime& runtime() { return *runtime_; }
  Pacer& pacer() { return *pacer_; }
  VirtualClock& clock() { return clock_; }

  void scenario(nlohmann::json launches) {
    nlohmann::json scenario = {{"version", "1.4.2"}, {"launches", std::move(launches)}};
    std::ofstream(scenario_path(), std::ios::binary | std::ios::trunc) << scenario.dump();
  }

  static std::shared_ptr<DesktopAgentCredentials> credentials() {
    auto credentials = std::make_shared<DesktopAgentCredentials>();
    credentials->service_credential = SecretString("tessaryn_sk_test_credential");
    credentials->organization_id = SecretString("org_0123456789");
    credentials->ingest_origin = "https://ingest.tessaryn.com";
    return credentials;
  }

  Status start() { return runtime_->block_on(start_desktop_agent(supervisor_, credentials(), state_dir())); }
  void stop() {
    if (supervisor_) runtime_->block_on(stop_desktop_agent(supervisor_));
  }
  DesktopServiceStatus snapshot() { return runtime_->block_on(snapshot_desktop_agent_state(supervisor_)); }

  // Waits (real time, bounded) until the published record satisfies `done`. Virtual time moves
  // only between two looks, at most 20 ms a step, so a state lasting a restart delay is never
  // missed on a loaded machine.
  bool wait_for(const std::function<bool(const DesktopServiceStatus&)>& done, std::chrono::seconds limit = 30s) {
    pacer_->hold(true);
    const auto until = std::chrono::steady_clock::now() + limit;
    auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
      if (done(snapshot())) {
        pacer_->hold(false);
        return true;
      }
      std::this_thread::sleep_for(5ms);
      const auto now = std::chrono::steady_clock::now();
      clock_.advance(std::min<Clock::Duration>(now - last, 20ms));
      last = now;
    }
    pacer_->hold(false);
    ADD_FAILURE() << "last state " << desktop_service_state_name(snapshot().state) << ": "
                  << snapshot().last_error.value_or("(no error)");
    return false;
  }
  bool wait_for_state(DesktopServiceState state, std::chrono::seconds limit = 30s) {
    return wait_for([state](const DesktopServiceStatus& s) { return s.state == state; }, limit);
  }
  // Waits until the fake's record file holds `text`.
  bool wait_for_record(const std::string& file, const std::string& text, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (read_text(dir_ / file).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << file << " never held " << text;
    return false;
  }

  int launches() const {
    int count = 0;
    std::ifstream(dir_ / "launch-count") >> count;
    return count;
  }
  long pid(int launch) const {
    long pid = 0;
    std::ifstream(dir_ / ("launch-" + std::to_string(launch) + ".pid")) >> pid;
    return pid;
  }
  std::string record(int launch, std::string_view kind) const {
    return read_text(dir_ / ("launch-" + std::to_string(launch) + "." + std::string(kind)));
  }
  // Every fake started so far has ended.
  bool no_child_left() const {
    for (int i = 0; i < launches(); ++i) {
      if (pid(i) != 0 && process_alive(pid(i))) return false;
    }
    return true;
  }

 private:
  std::filesystem::path dir_;
  VirtualClock clock_;
  std::unique_ptr<Runtime> runtime_;
  std::shared_ptr<DesktopSupervisor> supervisor_;
  std::unique_ptr<Pacer> pacer_;
};

}  // namespace tessaryn::testing
