// The pipe client's cost for a burst of file opens that find no free observation permit: reads
// of 4096 bytes through the line framer and the per-line handling (UTF-8 check, the process-start
// test, the switch and the permit), with both permits held by running observations.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "base/file_observer_messages.hpp"
#include "guard/file_observation.hpp"
#include "guard/file_observer_client.hpp"

namespace {

using namespace tessaryn;

// 4096-byte reads of a stream of file-open records from a few applications.
std::vector<std::string> recorded_reads(std::size_t& lines) {
  const char* names[] = {"claude.exe", "winword.exe", "code.exe", "chatgpt.exe"};
  std::string stream;
  lines = 0;
  for (std::uint32_t i = 0; stream.size() < (1u << 20); ++i) {
    ObservedOpen open{1, 4000 + i % 64, names[i % 4],
                      "C:\\Users\\ann\\Documents\\Projects\\Quarterly plan " + std::to_string(i % 500) + ".docx"};
    stream += serialize_observed_open(open).value();
    stream += '\n';
    ++lines;
  }
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < stream.size(); at += observer_read_block) {
    reads.push_back(stream.substr(at, observer_read_block));
  }
  return reads;
}

void BM_DroppedFileOpenLines(benchmark::State& state) {
  std::size_t lines = 0;
  const auto reads = recorded_reads(lines);
  auto guard = std::make_shared<PasteGuardState>();
  guard->enabled = true;
  FileObserverClient client;
  client.guard = guard.get();
  auto first = try_take_observation_permit(*guard);
  auto second = try_take_observation_permit(*guard);
  ObserverLineFramer framer;
  for (auto _ : state) {
    for (const auto& read : reads) {
      framer.append(read);
      while (auto line = framer.next_line()) handle_observer_line(client, *line);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * lines));
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * lines), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DroppedFileOpenLines)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
