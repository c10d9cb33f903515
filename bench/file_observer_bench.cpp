// The file observer's hot path: the filter and deduplication over a recorded mix of kernel file
// opens (most filtered out, some repeated), and the decoding of one file-create event record.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "filter.hpp"
#include "trace_session.hpp"

namespace {

using namespace tessaryn::observer;

// A recorded-like stream of 4096 opens: system and program files, application data, browser
// and sync clients, tool folders, and user documents opened by editors and AI applications,
// each document open repeated a few times as applications do.
std::vector<FileOpenEvent> recorded_stream() {
  const std::vector<FileOpenEvent> kinds = {
      {"C:\\Windows\\System32\\kernel32.dll", "winword.exe", 4100},
      {"C:\\Windows\\Fonts\\segoeui.ttf", "winword.exe", 4100},
      {"C:\\Program Files\\Microsoft Office\\root\\Office16\\WINWORD.EXE", "winword.exe", 4100},
      {"C:\\Users\\ann\\AppData\\Local\\Microsoft\\Office\\16.0\\cache.dat", "winword.exe", 4100},
      {"C:\\Users\\ann\\AppData\\Roaming\\Code\\User\\settings.json", "code.exe", 5200},
      {"C:\\ProgramData\\Microsoft\\Windows Defender\\Scans\\mpcache.bin", "msmpeng.exe", 3300},
      {"C:\\Users\\ann\\Documents\\Budget 2026.xlsx", "explorer.exe", 2200},
      {"C:\\Users\\ann\\Downloads\\report.pdf", "chrome.exe", 6100},
      {"C:\\Users\\ann\\OneDrive\\notes.docx", "onedrive.exe", 7300},
      {"C:\\Users\\ann\\src\\app\\node_modules\\react\\index.js", "node.exe", 8800},
      {"C:\\Users\\ann\\src\\app\\.git\\objects\\pack\\pack-1.idx", "git.exe", 8900},
      {"C:\\Users\\ann\\AppData\\Local\\Temp\\~$dget.xlsx", "excel.exe", 4500},
      {"C:\\$Recycle.Bin\\S-1-5-21\\desktop.ini", "explorer.exe", 2200},
      {"D:\\Backups\\archive.tmp", "robocopy.exe", 9100},
  };
  std::vector<FileOpenEvent> stream;
  std::uint32_t n = 0;
  while (stream.size() < 4096) {
    for (const auto& kind : kinds) stream.push_back(kind);
    // A user document opened three times in a row, and an AI application reading a file.
    const std::string doc = "C:\\Users\\ann\\Documents\\Plan " + std::to_string(n % 300) + ".docx";
    for (int i = 0; i < 3; ++i) stream.push_back({doc, "winword.exe", 4100});
    stream.push_back({"C:\\Users\\ann\\Projects\\notes-" + std::to_string(n % 200) + ".md", "claude.exe", 6600});
    ++n;
  }
  return stream;
}

void BM_FilterAndDeduplicate(benchmark::State& state) {
  const auto stream = recorded_stream();
  std::size_t lines = 0;
  ObservationSink sink = [&lines](std::string) { ++lines; };
  RecentOpens recent;
  MonotonicTime now{};
  for (auto _ : state) {
    for (const auto& event : stream) {
      now += std::chrono::milliseconds(2);  // about 500 opens a second: the 5 s window holds many
      handle_observed_open(sink, recent, now, event);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["passed"] = benchmark::Counter(static_cast<double>(lines) / static_cast<double>(state.iterations()));
  state.counters["events/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * stream.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FilterAndDeduplicate);

std::vector<std::byte> file_create_record(const std::u16string& name) {
  std::vector<std::byte> out(16 + 16, std::byte{0xAB});
  for (char16_t unit : name) {
    out.push_back(static_cast<std::byte>(unit & 0xFF));
    out.push_back(static_cast<std::byte>(unit >> 8));
  }
  out.push_back(std::byte{0});
  out.push_back(std::byte{0});
  return out;
}

void BM_DecodeFileCreateEvent(benchmark::State& state) {
  const auto data = file_create_record(u"\\Device\\HarddiskVolume3\\Users\\ann\\Documents\\Quarterly plan.docx");
  std::size_t opens = 0;
  auto context = std::make_unique<EtwContext>();
  context->on_open = [&opens](FileOpenEvent event) { opens += event.path.size() > 0; };
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    context->drives.emplace_back("\\Device\\HarddiskVolume" + std::to_string(letter - 'A' + 1), std::string(1, letter) + ":");
  }
  context->namer = [](std::uint32_t) { return std::optional<std::string>("winword.exe"); };
  install_etw_context(std::move(context));
  RawEventRecord record;
  record.provider = kKernelFileProvider;
  record.id = 12;
  record.header_flags = kEventHeaderFlag64BitHeader;
  record.process_id = 4100;
  record.user_data = data;
  for (auto _ : state) dispatch_etw_event(record);
  install_etw_context(nullptr);
  benchmark::DoNotOptimize(opens);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeFileCreateEvent);

}  // namespace

BENCHMARK_MAIN();
