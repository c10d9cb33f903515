#pragma once
// The DLP test scan: the five built-in sensitive-data detectors run over a text the front end
// hands in, each found item replaced by its detector's token. Findings carry where an item was
// and a random identifier, never the item itself.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace tessaryn {

inline constexpr std::string_view dlp_log_target = "tessaryn_desktop_lib::services::dlp";
inline constexpr std::string_view dlp_detector_unavailable = "The local sensitive-data detector could not be initialized safely.";

struct DlpFinding {
  std::string detector;
  std::string severity;
  std::uint64_t start = 0;  // byte offsets in the unredacted text (UTF-8)
  std::uint64_t end = 0;
  std::string snippet_hash;  // SHA-256 of a fresh version-4 UUID, lower-case hexadecimal
};

struct DlpScanResult {
  bool has_violations = false;
  std::string redacted_text;
  std::vector<DlpFinding> findings;  // in detector order, then in match order
};

struct DlpDetectorSpec {
  std::string_view name;
  std::string_view severity;
  std::string_view token;
  // One or more patterns that together act as one alternation, tried in this order at each
  // position (leftmost match first, the earlier pattern on a tie). \b in them is Perl's word
  // boundary (its Unicode word characters), not the engine's own.
  std::vector<std::string_view> patterns;
};

// The five detectors in scan order: PRIVATE_KEY, API_TOKEN, US_SSN, CREDIT_CARD, PHI.
const std::array<DlpDetectorSpec, 5>& dlp_detector_specs();

// The matches of one detector (by its place in dlp_detector_specs()) in well-formed text:
// leftmost-first and not overlapping, its patterns taken as one alternation.
Result<std::vector<std::pair<std::size_t, std::size_t>>> dlp_detector_matches(std::size_t detector,
                                                                              std::string_view text);

// Scans the text. Fails only when a detector cannot be had (dlp_detector_unavailable) or, for a
// text built to exhaust the engine, when a detector's search reaches its limits.
Result<DlpScanResult> test_dlp_scan(std::string_view text);

nlohmann::ordered_json dlp_scan_result_json(const DlpScanResult& result);

}  // namespace tessaryn
