#pragma once
// Regular expressions that arrive from outside (an organisation's policy): PCRE2 in UTF mode
// with Unicode properties for \w, \d and the like. Compiling bounds the pattern's length and
// nesting; matching bounds the engine's steps, its backtracking depth and its heap, so that
// no pattern, however written, can make a match run away: a search that hits a bound fails
// with a sentence instead.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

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

  struct Compiled;

 private:
  explicit Regex(std::unique_ptr<Compiled> compiled);
  std::unique_ptr<Compiled> compiled_;
};

}  // namespace tessaryn
