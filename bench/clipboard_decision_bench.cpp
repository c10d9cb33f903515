// From the clipboard change notification to the decision applied: the paste guard's update
// handler reads the copy, hands it to the text worker, which asks the fake sidecar (answering
// at once with a redaction), checks that the decision still fits and rewrites the clipboard.
// The policy service's own time is measured in the same run as the bare exchange of the same
// text with the same fake right after each measured path, and subtracted run by run; the median
// and 99th percentile are those of the differences. The clipboard is the in-memory one of the tests, so the figures are the agent's.
//
// Usage: clipboard_decision_bench [iterations for 4 KiB] [iterations at the limit]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tests/protection/fake_clipboard.hpp"
#include "agent/tests/protection/sidecar_harness.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "protection/clipboard_inspection.hpp"
#include "protection/desktop_supervisor.hpp"
#include "protection/windows_text_capture.hpp"

namespace {

using namespace tessaryn;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

struct Figures {
  double median = 0;
  double p99 = 0;
};
Figures figures(const std::vector<double>& samples) { return {percentile(samples, 0.5), percentile(samples, 0.99)}; }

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

  std::vector<double> whole;
  std::vector<double> exchange;
  for (int i = 0; i < iterations + 3; ++i) {
    clipboard->copy_text(text);
    // The agent's own write is the only one: wait on its count, never copying the text.
    const int writes = clipboard->writes();
    const auto start = Clock::now();
    handle_clipboard_update(context);
    clipboard->wait_writes_beyond(writes);
    const auto applied = Clock::now();
    if (clipboard->text() != std::optional<std::string>("[REDACTED]")) {
      std::fprintf(stderr, "the decision was not applied\n");
      std::exit(1);
    }
    // Let the outcome report finish before the next copy, so it never overlaps a measurement.
    while (true) {
      std::lock_guard lock(context.work->text_slot_mutex);
      if (!context.work->text_slot.worker_running) break;
    }
    const auto exchange_start = Clock::now();
    auto decision = harness.runtime().block_on(inspect_native_text(*harness.supervisor(), text, "bench.exe"));
    const auto exchange_end = Clock::now();
    if (!decision) {
      std::fprintf(stderr, "exchange failed: %s\n", decision.error().c_str());
      std::exit(1);
    }
    if (i < 3) continue;  // warm-up
    whole.push_back(std::chrono::duration<double, std::micro>(applied - start).count());
    exchange.push_back(std::chrono::duration<double, std::micro>(exchange_end - exchange_start).count());
  }
  // Each run's own share: its whole path minus the exchange measured right after it.
  std::vector<double> agent;
  for (std::size_t i = 0; i < whole.size(); ++i) agent.push_back(whole[i] - exchange[i]);
  const auto w = figures(whole);
  const auto e = figures(exchange);
  const auto a = figures(agent);
  std::printf("%-28s %8zu bytes %5d runs | whole median %9.1f us p99 %9.1f us | policy exchange median %9.1f us "
              "p99 %9.1f us | agent's share median %9.1f us p99 %9.1f us\n",
              name, bytes, iterations, w.median, w.p99, e.median, e.p99, a.median, a.p99);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int small_runs = argc > 1 ? std::atoi(argv[1]) : 300;
  const int large_runs = argc > 2 ? std::atoi(argv[2]) : 60;
  tessaryn::testing::SidecarHarness harness("clipboard-decision-bench");
  harness.scenario(json::array({json{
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
