/*
 * Wraps PCRE2 so that every compile and match runs under the caller's bounds, and turns each
 * engine failure into a sentence. compile() checks the pattern's length before the engine sees it.
 * It then builds the code and a match context that carries the step, depth and heap limits, and
 * records the number of a uniquely named "start" group. find() and find_all() share find_with(),
 * which moves a match's start to that group and skips matches whose group begins before the
 * requested offset. find_all() validates UTF-8 once, then has every call skip the engine's check.
 */
#include "base/regex.hpp"

#include <algorithm>
#include <array>
#include <utility>

// Must come before the include: it selects the 8-bit variant of the library's functions and types.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/text.hpp"

namespace tessaryn {

// Owns the code and match context together, so an early return from compile() frees whatever was
// already made.
struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;
  int start_group = -1;  // the group named "start", when there is one

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }
};

namespace {

// A negative length means the engine gave no message for this code, so the number is reported
// instead.
std::string engine_message(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

// Lives only for compile(); the compiled code does not need the context afterwards.
struct CompileContext {
  pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
  ~CompileContext() { pcre2_compile_context_free(context); }
};

struct MatchData {
  pcre2_match_data* data = nullptr;
  ~MatchData() { pcre2_match_data_free(data); }
};

}  // namespace

Regex::Regex(std::unique_ptr<Compiled> compiled) : compiled_(std::move(compiled)) {}
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

Result<Regex> Regex::compile(std::string_view pattern, const RegexLimits& limits) {
  // Checked before anything is allocated; the engine also gets the same bound below.
  if (pattern.size() > limits.max_pattern_bytes) return fail("The regular expression is too long.");
  CompileContext context;
  if (context.context == nullptr) return fail("The regular-expression engine could not start.");
  pcre2_set_max_pattern_length(context.context, limits.max_pattern_bytes);
  pcre2_set_parens_nest_limit(context.context, limits.max_nesting);

  // \C could split a UTF-8 character; the engine refuses it in patterns compiled this way.
  const std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_NEVER_BACKSLASH_C;
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto compiled = std::make_unique<Compiled>();
  // On failure the engine stores its error code and the byte offset where compiling stopped; both
  // go into the sentence.
  compiled->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                 &offset, context.context);
  if (compiled->code == nullptr) {
    return fail("The regular expression does not compile at offset " + std::to_string(offset) + ": " +
                engine_message(error) + ".");
  }
  compiled->match_context = pcre2_match_context_create(nullptr);
  if (compiled->match_context == nullptr) return fail("The regular-expression engine could not start.");
  pcre2_set_match_limit(compiled->match_context, limits.match_limit);
  pcre2_set_depth_limit(compiled->match_context, limits.depth_limit);
  pcre2_set_heap_limit(compiled->match_context, limits.heap_limit_kib);
  // A negative result means the pattern has no group of that name, or has several. Group numbers
  // start at 1, so only a positive result is kept, and -1 stays as "none".
  const int start_group = pcre2_substring_number_from_name(compiled->code, reinterpret_cast<PCRE2_SPTR>("start"));
  if (start_group > 0) compiled->start_group = start_group;
  // Where the engine has no machine-code compiler (or refuses), the interpreter serves.
  if (limits.jit) (void)pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
  return Regex(std::move(compiled));
}

namespace {

// What a failed match call means: no match (none), or the sentence of a limit or fault.
Result<std::optional<RegexMatch>> no_match_or_failure(int result) {
  switch (result) {
    case PCRE2_ERROR_NOMATCH:
    case PCRE2_ERROR_PARTIAL:
      return std::nullopt;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
      return fail("The regular expression needs more work than allowed for this text.");
    default:
      // Ill-formed UTF-8 in the subject among others: the text cannot match.
      if (result <= PCRE2_ERROR_UTF8_ERR1 && result >= PCRE2_ERROR_UTF8_ERR21) return std::nullopt;
      return fail("The regular expression could not be matched: " + engine_message(result) + ".");
  }
}

}  // namespace

Result<bool> Regex::search(std::string_view subject) const {
  auto found = find(subject, 0);
  if (!found) return fail(std::move(found.error()));
  return found->has_value();
}

namespace {

Result<std::optional<RegexMatch>> find_with(const Regex::Compiled& compiled, pcre2_match_data* data,
                                            std::string_view subject, std::size_t start, bool checked_utf8) {
  // An offset past the end is a miss, not an engine error.
  if (start > subject.size()) return std::nullopt;
  std::uint32_t options = checked_utf8 ? PCRE2_NO_UTF_CHECK : 0;
  std::size_t from = start;
  for (;;) {
    const int result = pcre2_match(compiled.code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), from,
                                   options, data, compiled.match_context);
    if (result < 0) return no_match_or_failure(result);
    const PCRE2_SIZE* offsets = pcre2_get_ovector_pointer(data);
    // \K in a lookbehind can put the end before the start; such a match is read as empty.
    RegexMatch found{offsets[0], std::max(offsets[0], offsets[1])};
    const auto group = static_cast<std::uint32_t>(compiled.start_group);
    // The whole match stands when there is no start group or the group took no part in it. The
    // result is one more than the highest group set, so result <= group means it was not set.
    if (compiled.start_group < 0 || static_cast<std::uint32_t>(result) <= group || offsets[2 * group] == PCRE2_UNSET) {
      return found;
    }
    found.start = offsets[2 * group];
    // Example: (?<=\b(?<start>\d{3}))-\d{2} on "123-45" matches "-45" at 3 with its group at 0.
    // From start 0 the result is [0, 6). From start 2 the group lies before 2, so the search
    // retries from 4 and finds none.
    if (found.start >= start && found.start <= found.end) return found;
    // It begins before where the search was asked to: look on past this one.
    if (offsets[0] >= subject.size()) return std::nullopt;
    from = offsets[0] + 1;
    while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) ++from;
    // Checked once is checked for every later call over the same subject.
    options |= PCRE2_NO_UTF_CHECK;
  }
}

}  // namespace

Result<std::optional<RegexMatch>> Regex::find(std::string_view subject, std::size_t start, bool checked_utf8) const {
  MatchData match;
  match.data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (match.data == nullptr) return fail("The regular-expression engine could not start.");
  return find_with(*compiled_, match.data, subject, start, checked_utf8);
}

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject, bool checked_utf8) const {
  std::vector<RegexMatch> matches;
  // Ill-formed text yields no matches rather than a failure, like find() does with the engine's
  // UTF-8 errors.
  if (!checked_utf8 && !is_valid_utf8(subject)) return matches;
  MatchData match;
  match.data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (match.data == nullptr) return fail("The regular-expression engine could not start.");
  std::size_t position = 0;
  while (position <= subject.size()) {
    auto found = find_with(*compiled_, match.data, subject, position, true);
    if (!found) return fail(std::move(found.error()));
    if (!*found) break;
    const RegexMatch next = **found;
    matches.push_back(next);
    // Example: x* on "aé" (3 bytes) gives [0,0], then steps one byte to [1,1], then steps by the
    // length decode_utf8_at reports for é to [3,3]. That match is at the end, so the loop stops
    // with three matches.
    if (next.end > next.start) {
      position = next.end;
    } else if (next.end >= subject.size()) {
      break;
    } else {
      position = next.end + decode_utf8_at(subject, next.end).length;
    }
  }
  return matches;
}

}  // namespace tessaryn
