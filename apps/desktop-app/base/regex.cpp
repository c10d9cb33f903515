#include "base/regex.hpp"

#include <array>
#include <utility>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace tessaryn {

struct Regex::Compiled {
  pcre2_code* code = nullptr;
  pcre2_match_context* match_context = nullptr;

  Compiled() = default;
  Compiled(const Compiled&) = delete;
  Compiled& operator=(const Compiled&) = delete;
  ~Compiled() {
    pcre2_match_context_free(match_context);
    pcre2_code_free(code);
  }
};

namespace {

std::string engine_message(int code) {
  std::array<PCRE2_UCHAR, 256> buffer{};
  const int length = pcre2_get_error_message(code, buffer.data(), buffer.size());
  if (length < 0) return "unknown error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(length));
}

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
  return Regex(std::move(compiled));
}

Result<bool> Regex::search(std::string_view subject) const {
  MatchData match;
  match.data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
  if (match.data == nullptr) return fail("The regular-expression engine could not start.");
  const int result = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0,
                                 match.data, compiled_->match_context);
  if (result >= 0) return true;
  switch (result) {
    case PCRE2_ERROR_NOMATCH:
    case PCRE2_ERROR_PARTIAL:
      return false;
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
      return fail("The regular expression needs more work than allowed for this text.");
    default:
      // Ill-formed UTF-8 in the subject among others: the text cannot match.
      if (result <= PCRE2_ERROR_UTF8_ERR1 && result >= PCRE2_ERROR_UTF8_ERR21) return false;
      return fail("The regular expression could not be matched: " + engine_message(result) + ".");
  }
}

}  // namespace tessaryn
