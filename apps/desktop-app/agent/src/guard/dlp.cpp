#include "guard/dlp.hpp"

#include <mutex>
#include <optional>

#include "base/crypto.hpp"
#include "base/logging.hpp"
#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tessaryn {

namespace {

// The API-token forms, by their vendors' published prefixes. The secret-key form's sub-prefixes
// are made of the characters its body allows, so a single "-" or "_" after "sk" matches the same
// texts as a run of them would, without the run and the body competing for the same characters.
constexpr std::string_view api_token_pattern =
    R"((?i)\b(?:)"
    R"(sk[-_](?:proj-|ant-api[0-9]{2}-|live_|test_)?[a-z0-9_-]{8,})"
    R"(|gh[pousr]_[a-z0-9]{20,255})"
    R"(|github_pat_[a-z0-9_]{20,255})"
    R"(|glpat-[a-z0-9_-]{16,})"
    R"(|xox[baprs]-[a-z0-9-]{10,})"
    R"(|npm_[a-z0-9]{20,})"
    R"(|hf_[a-z0-9]{16,})"
    R"(|(?:AKIA|ASIA)[a-z0-9]{16})"
    R"(|AIza[a-z0-9_-]{35})"
    R"()\b)";

// JSON Web Tokens, the last alternative. When no dot follows the first segment, no start inside
// that segment can do better, so the search moves past it instead of trying each "eyJ" again.
constexpr std::string_view json_web_token_pattern =
    R"((?i)\beyJ[a-z0-9_=-]++(*SKIP)\.[a-z0-9_=-]+(?:\.[a-z0-9_=+/.-]+)?\b)";

const std::array<DlpDetectorSpec, 5> detector_specs{{
    {"PRIVATE_KEY", "CRITICAL", "[TESSARYN_REDACTED_PRIVATE_KEY]",
     {R"(-----BEGIN (?:RSA |EC |OPENSSH |DSA )?PRIVATE KEY-----)"}},
    {"API_TOKEN", "HIGH", "[TESSARYN_REDACTED_SECRET]", {api_token_pattern, json_web_token_pattern}},
    // \b\d{3}-\d{2}-\d{4}\b, searched from its first dash: with Unicode digits no cheap first
    // character exists, and trying the whole pattern at every position of a long text is slow.
    {"US_SSN", "HIGH", "[TESSARYN_REDACTED_SSN]", {R"((?<=\b(?<start>\d{3}))-\d{2}-\d{4}\b)"}},
    {"CREDIT_CARD", "HIGH", "[TESSARYN_REDACTED_PAYMENT_CARD]",
     {R"(\b(?:4[0-9]{12}(?:[0-9]{3})?|5[1-5][0-9]{14}|3[47][0-9]{13}|3(?:0[0-5]|[68][0-9])[0-9]{11}|6(?:011|5[0-9]{2})[0-9]{12}|(?:2131|1800|35\d{3})\d{11})\b)"}},
    {"PHI", "HIGH", "[TESSARYN_REDACTED_HEALTH_DATA]",
     {R"((?i)\b(?:mrn|patient id|diagnosis|prescription)\s*[:=]\s*[a-zA-Z0-9-]{4,20}\b)"}},
}};

enum DetectorIndex : std::size_t { private_key, api_token, us_ssn, credit_card, phi };

// Generous bounds: the built-in patterns never need them on texts of a few megabytes; they only
// stop a text built to exhaust the engine.
constexpr RegexLimits detector_limits{
    .match_limit = 50'000'000,
    .depth_limit = 100'000,
    .heap_limit_kib = 65'536,
    .jit = true,
};

struct Detector {
  const DlpDetectorSpec* spec = nullptr;
  std::vector<Regex> parts;

  // Leftmost-first, non-overlapping matches of the parts taken as one alternation, in text the
  // caller found well-formed.
  Result<std::vector<RegexMatch>> find_all(std::string_view text) const {
    if (parts.size() == 1) return parts.front().find_all(text, true);
    std::vector<RegexMatch> matches;
    // Each part's first match at or after the position; it stays valid while it starts there.
    std::vector<std::optional<RegexMatch>> next(parts.size());
    std::vector<bool> exhausted(parts.size(), false);
    std::size_t position = 0;
    while (position <= text.size()) {
      std::optional<std::size_t> chosen;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        if (exhausted[i]) continue;
        if (!next[i] || next[i]->start < position) {
          auto found = parts[i].find(text, position, true);
          if (!found) return fail(std::move(found.error()));
          next[i] = *found;
          if (!next[i]) {
            exhausted[i] = true;
            continue;
          }
        }
        if (!chosen || next[i]->start < next[*chosen]->start) chosen = i;
      }
      if (!chosen) break;
      const RegexMatch match = *next[*chosen];
      matches.push_back(match);
      if (match.end > match.start) {
        position = match.end;
      } else if (match.end >= text.size()) {
        break;
      } else {
        position = match.end + decode_utf8_at(text, match.end).length;
      }
    }
    return matches;
  }
};

// Perl's word characters under Unicode rules: alphabetic characters, marks, decimal digits,
// connector punctuation and the two joiners. PCRE2's own \w takes every number ("²", "½") and
// leaves out the marks, "‿", the joiners and the alphabetic symbols ("Ⓐ").
constexpr std::string_view perl_word_class = R"(\p{Alphabetic}\p{M}\p{Nd}\p{Pc}\p{Join_Control})";

// The pattern with each \b made Perl's word boundary: a word character on exactly one side (the
// ends of the text count as non-word). "A word character follows" is written as "no non-word
// character and not the end", a negative assertion, which leaves the engine its quick search for
// a match's first character (a positive one made the scan about ten times slower). The built-in
// patterns hold no \b inside a class.
std::string with_perl_boundaries(std::string_view pattern) {
  const std::string word = "[" + std::string(perl_word_class) + "]";
  const std::string non_word = "[^" + std::string(perl_word_class) + "]";
  const std::string boundary =
      "(?:(?<=" + word + ")(?!" + word + ")|(?<!" + word + ")(?!" + non_word + "|\\z))";
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      if (pattern[i + 1] == 'b') {
        out += boundary;
      } else {
        out.append(pattern.substr(i, 2));
      }
      ++i;
      continue;
    }
    out += pattern[i];
  }
  return out;
}

Result<Detector> compile_detector(const DlpDetectorSpec& spec) {
  Detector detector{&spec, {}};
  for (std::string_view pattern : spec.patterns) {
    auto compiled = Regex::compile(with_perl_boundaries(pattern), detector_limits);
    if (!compiled) return fail(std::move(compiled.error()));
    detector.parts.push_back(std::move(*compiled));
  }
  return detector;
}

// Each detector is compiled on first use; the detector, or why it failed, stays for the process.
Result<const Detector*> load_dlp_detector(DetectorIndex index) {
  static std::array<std::once_flag, 5> once;
  static std::array<std::optional<Result<Detector>>, 5> detectors;
  std::call_once(once[index], [index] { detectors[index].emplace(compile_detector(detector_specs[index])); });
  const Result<Detector>& detector = *detectors[index];
  if (!detector) {
    log_error(dlp_log_target, "A built-in desktop DLP detector could not compile.",
              {{"detector", detector_specs[index].name}, {"error", detector.error()}});
    return fail(std::string(dlp_detector_unavailable));
  }
  return &*detector;
}

// The SHA-256 of a fresh version-4 UUID: it names the finding and tells nothing of its content.
std::string snippet_hash(const Uuid& id) { return sha256_hex(std::span<const std::uint8_t>(id.bytes)); }

// The redacted text as pieces: ranges of the input, and the tokens that replaced what lay between
// them. No pattern matches across or inside a token ("[", "]" and the token's letters are outside
// every pattern's reach, and the brackets are no word characters), so the matches in the redacted
// text are those of each input range searched on its own: a range's edges then read as the start
// and end of a text, which for \b and look-behind is what the brackets beside it are. The text is
// put together once at the end instead of after every detector.
struct Piece {
  std::size_t start = 0;  // an input range [start, end) when `token` is empty
  std::size_t end = 0;
  std::string_view token;
};

void split_piece(std::vector<Piece>& out, const Piece& piece, const std::vector<RegexMatch>& matches,
                 std::string_view token) {
  std::size_t from = piece.start;
  for (const RegexMatch& match : matches) {
    if (piece.start + match.start > from) out.push_back({from, piece.start + match.start, {}});
    out.push_back({0, 0, token});
    from = piece.start + match.end;
  }
  if (piece.end > from) out.push_back({from, piece.end, {}});
}

std::string join_pieces(std::string_view text, const std::vector<Piece>& pieces) {
  std::size_t size = 0;
  for (const Piece& piece : pieces) size += piece.token.empty() ? piece.end - piece.start : piece.token.size();
  std::string out;
  out.reserve(size);
  for (const Piece& piece : pieces) {
    if (piece.token.empty()) {
      out.append(text.substr(piece.start, piece.end - piece.start));
    } else {
      out.append(piece.token);
    }
  }
  return out;
}

}  // namespace

const std::array<DlpDetectorSpec, 5>& dlp_detector_specs() { return detector_specs; }

Result<std::vector<std::pair<std::size_t, std::size_t>>> dlp_detector_matches(std::size_t detector,
                                                                              std::string_view text) {
  if (detector >= detector_specs.size()) return fail(std::string(dlp_detector_unavailable));
  auto loaded = load_dlp_detector(static_cast<DetectorIndex>(detector));
  if (!loaded) return fail(std::move(loaded.error()));
  auto found = (*loaded)->find_all(text);
  if (!found) return fail(std::move(found.error()));
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  for (const RegexMatch& match : *found) matches.emplace_back(match.start, match.end);
  return matches;
}

Result<DlpScanResult> test_dlp_scan(std::string_view text) {
  std::array<const Detector*, 5> detectors{};
  for (DetectorIndex index : {api_token, us_ssn, credit_card, private_key, phi}) {
    auto detector = load_dlp_detector(index);
    if (!detector) return fail(std::move(detector.error()));
    detectors[index] = *detector;
  }

  DlpScanResult result;
  // No pattern matches ill-formed text. Well-formed text stays so through the replacements, which
  // cut only at match boundaries, so it is checked once here and not again on every search.
  if (!is_valid_utf8(text)) {
    result.redacted_text = std::string(text);
    return result;
  }
  std::vector<Piece> pieces{{0, text.size(), {}}};
  bool replaced = false;
  for (const Detector* detector : detectors) {
    auto found = detector->find_all(text);
    if (!found) return fail(std::move(found.error()));
    // One draw of the random source for all of a detector's findings: a system call per finding
    // would cost more than the search on texts with many.
    const std::vector<Uuid> ids = uuid_v4_batch(found->size());
    result.findings.reserve(result.findings.size() + found->size());
    for (std::size_t i = 0; i < found->size(); ++i) {
      const RegexMatch& match = (*found)[i];
      result.findings.push_back({std::string(detector->spec->name), std::string(detector->spec->severity), match.start,
                                 match.end, snippet_hash(ids[i])});
    }
    // Later detectors replace within what the earlier ones left; until something was replaced,
    // that is the input itself and its matches are the ones just found.
    if (!replaced) {
      if (found->empty()) continue;
      pieces.clear();
      split_piece(pieces, {0, text.size(), {}}, *found, detector->spec->token);
      replaced = true;
      continue;
    }
    std::vector<Piece> next;
    next.reserve(pieces.size());
    for (const Piece& piece : pieces) {
      if (!piece.token.empty()) {
        next.push_back(piece);
        continue;
      }
      auto in_piece = detector->find_all(text.substr(piece.start, piece.end - piece.start));
      if (!in_piece) return fail(std::move(in_piece.error()));
      split_piece(next, piece, *in_piece, detector->spec->token);
    }
    pieces = std::move(next);
  }
  result.redacted_text = replaced ? join_pieces(text, pieces) : std::string(text);
  result.has_violations = !result.findings.empty();
  return result;
}

nlohmann::ordered_json dlp_scan_result_json(const DlpScanResult& result) {
  nlohmann::ordered_json findings = nlohmann::ordered_json::array();
  for (const DlpFinding& finding : result.findings) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["detector"] = finding.detector;
    item["severity"] = finding.severity;
    item["start"] = finding.start;
    item["end"] = finding.end;
    item["snippet_hash"] = finding.snippet_hash;
    findings.push_back(std::move(item));
  }
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["has_violations"] = result.has_violations;
  json["redacted_text"] = result.redacted_text;
  json["findings"] = std::move(findings);
  return json;
}

}  // namespace tessaryn
