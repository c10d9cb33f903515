#pragma once
// Regular expressions that arrive from outside (an organisation's policy): PCRE2 in UTF mode
// with Unicode properties for \w, \d and the like. Compiling bounds the pattern's length and
// nesting; matching bounds the engine's steps, its backtracking depth and its heap, so that
// no pattern, however written, can make a match run away: a search that hits a bound fails
// with a sentence instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tessaryn {

struct RegexLimits {
  std::size_t max_pattern_bytes = 10'000;
  std::uint32_t max_nesting = 250;
  // Calls of the engine's internal match function per search.
  std::uint32_t match_limit = 1'000'000;
  // Nested backtracking frames per search.
  std::uint32_t depth_limit = 10'000;
  // Heap the engine may take for its backtracking frames, in KiB.
  std::uint32_t heap_limit_kib = 20'480;
  // Compiles the pattern to machine code where the engine can (patterns of our own that scan
  // long texts). The match limit still holds there; the depth and heap limits do not, the
  // engine's own stack bound takes their place.
  bool jit = false;
};

// Byte offsets of one match in the subject: [start, end).
struct RegexMatch {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const RegexMatch&) const = default;
};

class Regex {
 public:
  // Compiles `pattern` (UTF-8). The failure names why, with the offset the engine reports.
  static Result<Regex> compile(std::string_view pattern, const RegexLimits& limits = {});

  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Whether the pattern matches anywhere in `subject` (UTF-8; ill-formed text is no match).
  // Fails when a limit of the search was reached.
  Result<bool> search(std::string_view subject) const;

  // The first match starting at or after byte `start` (which must not split a character),
  // none when there is none. A pattern with a capture group named "start" (set in every match)
  // has its matches begin where that group begins: a pattern may then begin its search at a
  // later, cheaper-to-find part and look back for the rest, e.g. (?<=\b(?<start>\d{3}))-\d{2}.
  // `checked_utf8`: the caller has already found the whole subject well-formed, so the engine
  // does not check it again on every call.
  Result<std::optional<RegexMatch>> find(std::string_view subject, std::size_t start, bool checked_utf8 = false) const;

  // Every leftmost-first, non-overlapping match, in order (an empty match moves the search on
  // by one character). Ill-formed UTF-8 has none; `checked_utf8` as for find().
  Result<std::vector<RegexMatch>> find_all(std::string_view subject, bool checked_utf8 = false) const;

  struct Compiled;

 private:
  explicit Regex(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tessaryn
