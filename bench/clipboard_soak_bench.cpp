// Memory under clipboard churn: another X client copies texts onto the real clipboard (Linux:
// the X11 CLIPBOARD selection of the display) at a steady pace, and the agent's own path handles
// every copy: the paste guard's monitor and its two handlers (run_paste_guard), the inspection
// workers, the fake sidecar's policy service (a real child process) deciding by markers, and
// the decisions applied to the clipboard (redact rewrites, block empties, coach and allow leave
// it). Every 1,000 copies the process's resident size and the C heap's bytes in use are
// sampled; at the end the growth per 10,000 copies is fitted (least squares) over the samples
// after the warm-up.
//
// The shell is the tests' recording one: what it records (emitted events, notifications) is
// dropped at every sample, so the figures are the agent's own.
//
// Usage: clipboard_soak_bench [minutes (60)] [copies per second (20)]
// Needs a display: bash scripts/with-display.sh build/bench/bench/clipboard_soak_bench 60
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/tests/sidecar/sidecar_harness.hpp"
#include "agent/tests/support/fake_shell.hpp"
#include "guard/clipboard_watch.hpp"
#include "platform/clipboard.hpp"
#include "sidecar/sidecar_supervisor.hpp"

namespace {

using namespace tessaryn;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

struct Sample {
  double copies = 0;
  double rss_kib = 0;
  double heap_kib = 0;
};

double resident_kib() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

double heap_kib() {
  const struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / 1024.0;
}

// The least-squares slope of y over x, per 10,000 copies.
double slope_per_10k(const std::vector<Sample>& samples, double Sample::*y) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& s : samples) {
    n += 1;
    sx += s.copies;
    sy += s.*y;
    sxx += s.copies * s.copies;
    sxy += s.copies * (s.*y);
  }
  const double denominator = n * sxx - sx * sx;
  if (n < 2 || denominator == 0) return 0;
  return (n * sxy - sx * sy) / denominator * 10000.0;
}

// A text of a few hundred bytes to a few kilobytes; every fourth of each kind.
std::string copy_text(std::size_t i) {
  static const char* const markers[] = {"", "MARK-REDACT ", "MARK-BLOCK ", "MARK-COACH "};
  std::string text = markers[i % 4];
  text += "copy " + std::to_string(i) + " ";
  const std::size_t filler = 200 + (i * 7919) % 3800;
  for (std::size_t k = 0; text.size() < filler; ++k) text += static_cast<char>('a' + (i + k) % 26);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const double minutes = argc > 1 ? std::atof(argv[1]) : 60.0;
  const double per_second = argc > 2 ? std::atof(argv[2]) : 20.0;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "clipboard_soak_bench needs a display (scripts/with-display.sh)\n");
    return 2;
  }
  tessaryn::testing::SidecarHarness harness("clipboard-soak-bench");
  harness.scenario(json::array({json{
      {"marked_decisions",
       json::array({json{{"marker", "MARK-REDACT"},
                         {"decision", {{"action", "redact"}, {"redactedContent", "[REDACTED]"}, {"detectorTypes", {"PHONE"}}}}},
                    json{{"marker", "MARK-BLOCK"}, {"decision", {{"action", "block"}, {"detectorTypes", {"AWS_KEY"}}}}},
                    json{{"marker", "MARK-COACH"}, {"decision", {{"action", "coach"}, {"detectorTypes", {"EMAIL"}}}}}})}}}));
  if (!harness.start() || !harness.wait_for_state(DesktopServiceState::Running)) {
    std::fprintf(stderr, "the fake sidecar did not start\n");
    return 1;
  }
  auto app = tessaryn::testing::FakeShell::create(tessaryn::testing::FakeShell::Options{.multi_thread = true});
  auto guard = std::make_shared<PasteGuardState>();
  guard->enabled.store(true);
  std::stop_source stop;
  GuardThreadContext ctx{app, *guard, harness.supervisor(), stop.get_token()};
  std::atomic<bool> listening{false};
  ctx.listening = [&] { listening = true; };
  std::thread paste_guard([&] { (void)run_paste_guard(ctx); });
  while (!listening.load()) std::this_thread::sleep_for(10ms);

  auto other = platform::open_clipboard_connection({.takes_at_current_time = true});
  const auto period = std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(1.0 / per_second));
  const auto started = Steady::now();
  const auto until = started + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(minutes * 60));
  std::vector<Sample> samples;
  std::size_t presented = 0;
  std::size_t refused = 0;
  std::printf("%10s %8s %10s %10s %10s\n", "copies", "seconds", "rss KiB", "heap KiB", "presented");
  auto next = started;
  std::size_t i = 0;
  for (; Steady::now() < until; ++i) {
    auto copied = other->replace_text(other->sequence_number(), copy_text(i));
    if (!copied || !*copied) ++refused;
    if ((i + 1) % 1000 == 0) {
      presented += app->emitted().size();
      app->forget_records();
      Sample s{static_cast<double>(i + 1), resident_kib(), heap_kib()};
      samples.push_back(s);
      std::printf("%10zu %8.0f %10.0f %10.0f %10zu\n", i + 1,
                  std::chrono::duration<double>(Steady::now() - started).count(), s.rss_kib, s.heap_kib, presented);
      std::fflush(stdout);
    }
    next += period;
    std::this_thread::sleep_until(next);
  }
  stop.request_stop();
  paste_guard.join();

  // The first fifth is warm-up (allocator arenas, caches, the first connections).
  std::vector<Sample> steady(samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 5), samples.end());
  std::printf("\n%zu copies in %.1f minutes (%zu refused by the clipboard), %zu decisions presented\n", i,
              std::chrono::duration<double>(Steady::now() - started).count() / 60.0, refused, presented);
  if (!samples.empty()) {
    std::printf("rss: %.0f KiB after the first 1000 copies, %.0f KiB at the end\n", samples.front().rss_kib,
                samples.back().rss_kib);
    std::printf("heap in use: %.0f KiB after the first 1000 copies, %.0f KiB at the end\n", samples.front().heap_kib,
                samples.back().heap_kib);
  }
  std::printf("growth per 10,000 copies after the warm-up (%zu samples): rss %.1f KiB, heap in use %.1f KiB\n",
              steady.size(), slope_per_10k(steady, &Sample::rss_kib), slope_per_10k(steady, &Sample::heap_kib));
  return 0;
}
