// From the clipboard change notification to the decision applied: the paste guard's update
// handler reads the copy, hands it to the text worker, which asks the fake sidecar (answering
// at once with a redaction), checks that the decision still fits and rewrites the clipboard.
//
// The policy service's own time is taken out of each run by itself: the fake notes on the
// steady clock (shared by both processes) when it had read the request's head, its last byte,
// and when its reply was written. A run's agent share is its whole path minus the fake's time
// from the last byte read to the reply written; sending the request counts as the agent's.
// The share splits into three parts on the same clock: before the request's head reached the
// fake (reading the copy, building and signing the request, connecting), the request's body
// on the wire (the agent writing, the fake reading), and after the reply (reading, verifying,
// checking the decision, rewriting the clipboard). The clipboard is the in-memory one of the
// tests, so nothing of a real clipboard's own cost is in the figures.
//
// On a loaded machine the real-time figures mostly show waits for a core (every hop between
// the guard's thread, the runtime and the blocking pool waits for one), so each run also
// reports the CPU time the agent's process spent from the notification to the decision applied
// (all its threads; the fake is another process), which the load hardly changes.
//
// Usage: clipboard_decision_bench [runs at 4 KiB] [runs at the limit]
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tests/guard/fake_clipboard.hpp"
#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "guard/clipboard_inspection.hpp"
#include "sidecar/sidecar_supervisor.hpp"
#include "guard/clipboard_watch.hpp"

namespace {

using namespace tessaryn;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

double process_cpu_micros() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) * 1e-3;
}

std::int64_t nanos(Clock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// One policy request as the fake saw it.
struct FakeTimes {
  std::int64_t head = 0;
  std::int64_t body = 0;
  std::int64_t replied = 0;
};

// Reads the inspect requests the fake has noted beyond the first `seen`.
std::vector<FakeTimes> inspect_times(const std::filesystem::path& file, std::size_t seen) {
  std::ifstream in(file);
  std::vector<FakeTimes> all;
  std::string path;
  FakeTimes times;
  while (in >> path >> times.head >> times.body >> times.replied)
    if (path == "/v1/native/inspect") all.push_back(times);
  if (all.size() <= seen) return {};
  return {all.begin() + static_cast<std::ptrdiff_t>(seen), all.end()};
}

struct Series {
  const char* name;
  std::vector<double> micros;
};

void measure(const char* name, std::size_t bytes, int iterations, tessaryn::testing::SidecarHarness& harness) {
  auto app = tessaryn::testing::FakeShell::create(tessaryn::testing::FakeShell::Options{.multi_thread = true});
  auto guard = std::make_shared<PasteGuardState>();
  guard->enabled.store(true);
  auto clipboard = std::make_shared<tessaryn::testing::FakeClipboard>();
  PasteGuardContext context{app, "tessaryn-desktop.exe", guard, std::make_shared<ClipboardWork>(clipboard),
                            harness.supervisor()};
  std::string text = "MARK-REDACT ";
  while (text.size() < bytes) text += "The quarterly numbers are in the shared folder. ";
  text.resize(bytes);
  const auto timings = harness.dir() / "launch-0.timings";
  std::size_t seen = inspect_times(timings, 0).size();

  Series whole{"whole path", {}};
  Series service{"policy service (fake)", {}};
  Series agent{"agent's share", {}};
  Series before{"  before the request head", {}};
  Series wire{"  request body on the wire", {}};
  Series after{"  after the reply", {}};
  Series cpu{"agent's CPU time", {}};
  for (int i = 0; i < iterations + 3; ++i) {
    clipboard->copy_text(text);
    // The agent's own write is the only one: wait on its count, never copying the text.
    const int writes = clipboard->writes();
    const double cpu_start = process_cpu_micros();
    const auto start = Clock::now();
    handle_clipboard_update(context);
    clipboard->wait_writes_beyond(writes);
    const auto applied = Clock::now();
    const double cpu_applied = process_cpu_micros();
    if (clipboard->text() != std::optional<std::string>("[REDACTED]")) {
      std::fprintf(stderr, "the decision was not applied\n");
      std::exit(1);
    }
    // Let the outcome report finish before the next copy, so it never overlaps a measurement.
    while (true) {
      {
        std::lock_guard lock(context.work->text_slot_mutex);
        if (!context.work->text_slot.worker_running) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The fake notes a request once its reply is out: wait (bounded) for this run's line.
    std::vector<FakeTimes> fresh;
    for (int tries = 0; tries < 5000 && fresh.empty(); ++tries) {
      fresh = inspect_times(timings, seen);
      if (fresh.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (fresh.size() != 1) {
      std::fprintf(stderr, "expected one inspect request per run, the fake noted %zu\n", fresh.size());
      std::exit(1);
    }
    seen += fresh.size();
    if (i < 3) continue;  // warm-up
    const FakeTimes& fake = fresh.front();
    const double us = 1e-3;
    const double whole_us = static_cast<double>(nanos(applied) - nanos(start)) * us;
    const double service_us = static_cast<double>(fake.replied - fake.body) * us;
    whole.micros.push_back(whole_us);
    service.micros.push_back(service_us);
    agent.micros.push_back(whole_us - service_us);
    before.micros.push_back(static_cast<double>(fake.head - nanos(start)) * us);
    wire.micros.push_back(static_cast<double>(fake.body - fake.head) * us);
    after.micros.push_back(static_cast<double>(nanos(applied) - fake.replied) * us);
    cpu.micros.push_back(cpu_applied - cpu_start);
  }
  std::printf("%s: %zu bytes, %d runs (median / p99 in microseconds)\n", name, bytes, iterations);
  for (const Series* series : {&whole, &service, &agent, &before, &wire, &after, &cpu})
    std::printf("  %-30s %10.1f / %10.1f\n", series->name, percentile(series->micros, 0.5),
                percentile(series->micros, 0.99));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // bench/run.sh passes every benchmark a Google Benchmark flag: only numbers are run counts.
  auto runs = [&](int index, int fallback) {
    if (argc <= index || !std::isdigit(static_cast<unsigned char>(argv[index][0]))) return fallback;
    return std::max(1, std::atoi(argv[index]));
  };
  const int small_runs = runs(1, 1000);
  const int large_runs = runs(2, 200);
  tessaryn::testing::SidecarHarness harness("clipboard-decision-bench");
  harness.scenario(json::array({json{
      {"record_timings", true},
      {"marked_decisions",
       json::array({json{{"marker", "MARK-REDACT"},
                         {"decision", {{"action", "redact"}, {"redactedContent", "[REDACTED]"}}}}})}}}));
  if (!harness.start() || !harness.wait_for_state(DesktopServiceState::Running)) {
    std::fprintf(stderr, "the fake sidecar did not start\n");
    return 1;
  }
  measure("4 KiB text", 4096, small_runs, harness);
  measure("text at the inspection limit", native_text_max_bytes, large_runs, harness);
  return 0;
}
