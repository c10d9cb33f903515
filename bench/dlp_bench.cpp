// The DLP test scan over 1 MB of mixed text with a few findings (throughput), and over 1 MB texts
// built to make the detectors' patterns backtrack (time per scan; the goal is no scan over 100 ms).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "guard/dlp.hpp"

namespace {

using namespace tessaryn;

constexpr std::size_t megabyte = 1 << 20;

std::string repeat_to(std::string_view unit, std::size_t size) {
  std::string text;
  text.reserve(size + unit.size());
  while (text.size() < size) text.append(unit);
  text.resize(size);
  return text;
}

// Prose, code, numbers and other scripts, as pasted text looks, with ten findings spread out.
std::string mixed_text() {
  const std::string_view paragraphs[] = {
      "The quarterly report lists 1,204 orders shipped between 2026-01-04 and 2026-03-28; returns fell "
      "to 2.1% after the new packaging. See ticket OPS-4471 for the carrier's answer.\n",
      "for (int i = 0; i < count; ++i) { total += prices[i] * quantities[i]; } // sum of line items\n",
      "Réunion à 14h30 avec l'équipe : budget, calendrier et risques. Überprüfung der Verträge folgt.\n",
      "会議は来週の火曜日に延期されました。資料は共有フォルダにあります。\n",
      "Call me at +1 (555) 010-2299 or write to support@example.com; order #88231-44 ships Monday.\n",
      "SELECT id, name, created_at FROM customers WHERE region = 'EMEA' ORDER BY created_at DESC;\n",
  };
  const std::string_view findings[] = {
      "Patient SSN 123-45-6789 was on the form.\n",
      "Card on file: 4111111111111111 (expires 09/29).\n",
      "export OPENAI_KEY=sk-proj-abcdefghijklmnop1234\n",
      "Diagnosis: J45901 noted by the clinic.\n",
      "token ghp_abcdefghijklmnopqrstuvwxyz0123456789\n",
  };
  std::string text;
  text.reserve(megabyte + 512);
  std::size_t paragraph = 0;
  std::size_t finding = 0;
  const std::size_t finding_every = megabyte / 10;
  while (text.size() < megabyte) {
    if (text.size() / finding_every > finding) {
      text.append(findings[finding % std::size(findings)]);
      ++finding;
    } else {
      text.append(paragraphs[paragraph++ % std::size(paragraphs)]);
    }
  }
  return text;
}

void run_scan(benchmark::State& state, const std::string& text) {
  std::size_t findings = 0;
  for (auto _ : state) {
    auto result = test_dlp_scan(text);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    findings = result->findings.size();
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["findings"] = static_cast<double>(findings);
}

void BM_DlpScanMixedText(benchmark::State& state) {
  static const std::string text = mixed_text();
  run_scan(state, text);
}
BENCHMARK(BM_DlpScanMixedText)->Unit(benchmark::kMillisecond)->UseRealTime();

// Texts that put each pattern's overlapping parts against each other, 1 MB each.
const std::pair<const char*, std::string> adversarial[] = {
    // The dot at the end keeps the engine from ruling the text out at once.
    {"jwt_first_segments_without_dot", repeat_to("eyJ=", megabyte - 2) + " ."},
    {"jwt_third_segment_without_word_end", "eyJa.b." + repeat_to("=", megabyte - 8) + " "},
    {"secret_key_dashes", "sk" + repeat_to("-", megabyte - 3) + " "},
    {"secret_key_prefixes", repeat_to("sk-", megabyte)},
    {"code_host_runs_without_word_end", repeat_to("ghp_" + std::string(300, 'a') + "_", megabyte)},
    {"chat_token_dashes", repeat_to("xoxb-", megabyte / 2) + repeat_to("-", megabyte / 2)},
    {"registry_tokens_glued_to_underscore", repeat_to("npm_" + std::string(40, 'a') + "_", megabyte)},
    {"health_keyword_and_blanks", repeat_to("diagnosis" + std::string(200, ' '), megabyte)},
    {"ssn_fragments", repeat_to("123-45-", megabyte)},
    {"digit_run", repeat_to("4111111111111111", megabyte)},
    {"card_candidates", repeat_to("4111111111111 ", megabyte)},
    {"key_header_fragments", repeat_to("-----BEGIN RSA PRIVATE KEY----", megabyte)},
    {"arabic_indic_digits", repeat_to("\xD9\xA1\xD9\xA2\xD9\xA3-", megabyte)},
};

void register_adversarial() {
  for (const auto& [name, text] : adversarial) {
    benchmark::RegisterBenchmark((std::string("BM_DlpScanAdversarial/") + name).c_str(),
                                 [&text](benchmark::State& state) { run_scan(state, text); })
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
}

}  // namespace

int main(int argc, char** argv) {
  register_adversarial();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
