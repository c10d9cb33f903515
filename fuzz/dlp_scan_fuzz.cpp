// The DLP test scan over any text. Beyond not crashing: every finding lies inside the text on
// character boundaries; each detector's findings come in scan order, rising and not overlapping;
// a text without findings comes back unchanged, well-formed text stays well-formed; and the
// findings and the redacted text are those of the detectors applied to whole texts one after the
// other (the scan itself searches only the stretches between earlier replacements).
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/encoding.hpp"
#include "base/text.hpp"
#include "fuzz_support.hpp"
#include "guard/dlp.hpp"

namespace {

std::size_t detector_rank(const std::string& name) {
  const auto& specs = tessaryn::dlp_detector_specs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == name) return i;
  }
  return specs.size();
}

bool on_boundary(std::string_view text, std::size_t offset) {
  return offset == text.size() || (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = tessaryn::fuzz::as_text(data, size);
  auto result = tessaryn::test_dlp_scan(text);
  if (!result) return 0;  // only a text built to exhaust the engine's limits
  FUZZ_CHECK(result->has_violations == !result->findings.empty());
  const bool well_formed = tessaryn::is_valid_utf8(text);
  if (!well_formed) FUZZ_CHECK(result->findings.empty());
  if (result->findings.empty()) FUZZ_CHECK(result->redacted_text == text);
  if (well_formed) FUZZ_CHECK(tessaryn::is_valid_utf8(result->redacted_text));
  std::size_t previous_rank = 0;
  std::size_t previous_end = 0;
  for (const auto& finding : result->findings) {
    const std::size_t rank = detector_rank(finding.detector);
    FUZZ_CHECK(rank < tessaryn::dlp_detector_specs().size());
    FUZZ_CHECK(rank >= previous_rank);
    if (rank != previous_rank) previous_end = 0;
    FUZZ_CHECK(finding.start < finding.end && finding.end <= text.size());
    FUZZ_CHECK(finding.start >= previous_end);
    FUZZ_CHECK(on_boundary(text, finding.start) && on_boundary(text, finding.end));
    FUZZ_CHECK(tessaryn::is_lower_hex(finding.snippet_hash, 64));
    FUZZ_CHECK(finding.severity == tessaryn::dlp_detector_specs()[rank].severity);
    previous_rank = rank;
    previous_end = finding.end;
  }
  if (!well_formed) return 0;
  std::string redacted(text);
  std::size_t index = 0;
  for (std::size_t detector = 0; detector < tessaryn::dlp_detector_specs().size(); ++detector) {
    const auto in_text = tessaryn::dlp_detector_matches(detector, text);
    const auto in_redacted = tessaryn::dlp_detector_matches(detector, redacted);
    if (!in_text || !in_redacted) return 0;
    for (const auto& [start, end] : *in_text) {
      FUZZ_CHECK(index < result->findings.size());
      FUZZ_CHECK(result->findings[index].start == start && result->findings[index].end == end);
      FUZZ_CHECK(detector_rank(result->findings[index].detector) == detector);
      ++index;
    }
    std::string next;
    std::size_t copied = 0;
    for (const auto& [start, end] : *in_redacted) {
      next.append(redacted, copied, start - copied);
      next.append(tessaryn::dlp_detector_specs()[detector].token);
      copied = end;
    }
    next.append(redacted, copied);
    redacted = std::move(next);
  }
  FUZZ_CHECK(index == result->findings.size());
  FUZZ_CHECK(redacted == result->redacted_text);
  return 0;
}
