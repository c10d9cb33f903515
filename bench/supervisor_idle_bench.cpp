// The supervisor's idle cost with a running sidecar: the supervisor starts the fake sidecar,
// waits until it is RUNNING, then for a window of real time (60 s; the first argument that is
// a number of seconds overrides it) counts the agent's status polls (the only wake-ups its run
// makes), and the CPU time and context switches of the agent's process. The fake sidecar is a
// separate process; its own cost is not counted.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "base/runtime.hpp"
#include "sidecar/sidecar_control.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "sidecar/packaged_sidecar.hpp"
#include "testing/support/test_support.hpp"
#include "trust/mdm_provisioning.hpp"

using namespace tessaryn;
namespace fs = std::filesystem;

namespace {

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::size_t count_polls(const fs::path& log) {
  std::ifstream in(log);
  std::string line;
  std::size_t polls = 0;
  while (std::getline(in, line)) polls += line.starts_with("GET /v1/control/status");
  return polls;
}

}  // namespace

int main(int argc, char** argv) {
  int window = 60;
  for (int i = 1; i < argc; ++i) {
    if (int seconds = std::atoi(argv[i]); seconds > 0) window = seconds;
  }
  const fs::path dir = testing::scratch_dir("supervisor-idle-bench");
  std::ofstream(dir / "scenario.json") << R"({"version":"1.0.0","launches":[{}]})";
  auto runtime = Runtime::multi_thread(2, 2).value();
  auto supervisor = std::make_shared<DesktopSupervisor>(
      PackagedDesktopAgent{testing::executable_dir() / "tessaryn-fake-sidecar", dir / "scenario.json", "1.0.0", false});
  auto credentials = std::make_shared<DesktopAgentCredentials>();
  credentials->service_credential = SecretString("sk");
  credentials->organization_id = SecretString("org");
  if (auto started = runtime->block_on(start_desktop_agent(supervisor, credentials, dir / "state")); !started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().c_str());
    return 1;
  }
  for (int i = 0; i < 2000 && runtime->block_on(snapshot_desktop_agent_state(supervisor)).state != DesktopServiceState::Running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const std::size_t polls_before = count_polls(dir / "launch-0.log");
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(window));
  getrusage(RUSAGE_SELF, &after);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const std::size_t polls = count_polls(dir / "launch-0.log") - polls_before;
  const double cpu = cpu_seconds(after) - cpu_seconds(before);
  const auto state = runtime->block_on(snapshot_desktop_agent_state(supervisor));

  std::printf("window                 %.1f s\n", elapsed);
  std::printf("state                  %s\n", std::string(desktop_service_state_name(state.state)).c_str());
  std::printf("status polls           %zu (one per %.2f s; goal: at most one per 2 s)\n", polls,
              polls ? elapsed / static_cast<double>(polls) : 0.0);
  std::printf("agent CPU              %.4f s = %.4f%% of one core (goal: under 0.1%%)\n", cpu, 100.0 * cpu / elapsed);
  std::printf("context switches       %ld voluntary, %ld involuntary (%.2f per s)\n",
              after.ru_nvcsw - before.ru_nvcsw, after.ru_nivcsw - before.ru_nivcsw,
              static_cast<double>(after.ru_nvcsw - before.ru_nvcsw + after.ru_nivcsw - before.ru_nivcsw) / elapsed);
  runtime->block_on(stop_desktop_agent(supervisor));
  return 0;
}
